/*
 * Repairs, trims and cuts UTF-8 text by whole code points. Repair and trimming share one strict
 * decoder, while cutting from the end only counts lead bytes and so relies on repaired text.
 */
#include "play/text.h"

#include <cstdint>

namespace qox::play {
namespace {

// Decodes one code point at `i`. Returns the bytes it takes; `ok` false marks
// an invalid sequence whose maximal valid prefix is that many bytes long.
size_t decode(std::string_view s, size_t i, uint32_t& cp, bool& ok) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = at(0);
  ok = false;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c < 0x80) {
    cp = c;
    ok = true;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F;
    // The narrower second byte shuts out overlong forms (after E0 and F0), surrogates (after ED)
    // and values above U+10FFFF (after F4).
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  for (size_t k = 1; k < len; ++k) {
    // At least 1 is returned even on failure, so callers that step by it move on. E2 82 at the end
    // of the text gives 2, and valid_utf8 writes one U+FFFD for both bytes.
    if (i + k >= s.size()) return k;
    const unsigned char b = at(k);
    if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) return k;
    cp = (cp << 6) | (b & 0x3F);
  }
  ok = true;
  return len;
}

bool is_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

std::string valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    uint32_t cp;
    bool ok;
    const size_t n = decode(bytes, i, cp, ok);
    if (ok) {
      out.append(bytes.substr(i, n));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += n;
  }
  return out;
}

std::string trim_unicode(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    uint32_t cp;
    bool ok;
    const size_t n = decode(text, begin, cp, ok);
    if (!ok || !is_space(cp)) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    // Steps back from the last byte to its lead byte: for E3 80 80 (U+3000) that is two bytes.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    uint32_t cp;
    bool ok;
    const size_t n = decode(text, start, cp, ok);
    // The decoded length must reach `end` exactly, or stray bytes would be cut off with the space.
    if (!ok || n != end - start || !is_space(cp)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string last_chars(std::string_view text, size_t count) {
  size_t start = text.size();
  size_t seen = 0;
  while (start > 0 && seen < count) {
    --start;
    // Continuation bytes are not counted, so the cut lands on a lead byte: the last 1 of "aé" is
    // both bytes of "é".
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++seen;
  }
  return std::string(text.substr(start));
}

}  // namespace qox::play
