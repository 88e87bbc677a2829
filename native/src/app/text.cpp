/*
 * Decodes UTF-8 by hand into code points and builds line clipping on top: clip_line decodes,
 * squeezes white space, then re-encodes what it keeps. Nothing is kept between calls.
 */
#include "app/text.h"

#include "platform/utf8.h"

namespace qox {

std::vector<char32_t> utf8_code_points(const std::string& text, bool* valid) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  bool ok = true;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    // Stays 0 for a stray continuation byte, 0xC0, 0xC1 or anything above 0xF4, so the byte counts
    // as invalid below.
    int len = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      len = 1;
      cp = c;
    } else if ((c & 0xE0) == 0xC0 && c >= 0xC2) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    }
    bool good = len > 0 && i + len <= n;
    for (int k = 1; good && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) good = false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Refuses overlong forms and surrogates: E0 80 80 decodes to 0, below 0x800.
    if (good && len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) good = false;
    if (good && len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) good = false;
    if (!good) {
      ok = false;
      out.push_back(0xFFFD);
      // Skips one byte, not len, so what follows a broken lead byte survives: E2 41 gives U+FFFD,
      // then "A".
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  if (valid) *valid = ok;
  return out;
}

void append_utf8(std::string& out, char32_t cp) { append_code_point_utf8(out, cp); }

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string clip_line(const std::string& text) {
  std::vector<char32_t> joined;
  bool pending_blank = false;
  for (char32_t cp : utf8_code_points(text)) {
    if (is_unicode_space(cp)) {
      // A blank is owed only after kept text, and paid only before more, so neither end gets one.
      pending_blank = !joined.empty();
      continue;
    }
    if (pending_blank) joined.push_back(U' ');
    pending_blank = false;
    joined.push_back(cp);
  }
  const size_t limit = 220;
  std::string out;
  // Counts code points, so the cut cannot split a multi-byte sequence.
  const size_t take = joined.size() > limit ? limit : joined.size();
  for (size_t i = 0; i < take; ++i) append_utf8(out, joined[i]);
  if (joined.size() > limit) out += "\xE2\x80\xA6";
  return out;
}

}  // namespace qox
