/*
 * Converts between UTF-8 bytes and code points, so that trimming works on whole characters and
 * never cuts a multi-byte sequence.
 */
#include "remote/text.h"

#include "platform/utf8.h"

namespace qox {

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    std::size_t skip = 0;
    const std::size_t len = utf8_sequence_length(s + i, n - i, skip);
    // An invalid sequence becomes one U+FFFD; skip must be at least 1 here, or the loop would not
    // advance.
    if (len == 0) {
      out.push_back(0xFFFD);
      i += skip;
      continue;
    }
    // The mask keeps the lead byte's payload bits, and each continuation byte adds six: C3 A9
    // gives 3, then 3 * 64 + 41 = 233, U+00E9.
    char32_t cp = s[i] & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

std::string utf8_of(const std::vector<char32_t>& cps) {
  std::string out;
  for (char32_t cp : cps) append_code_point_utf8(out, cp);
  return out;
}

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

std::string trim_white_space(std::string_view text) {
  auto cps = code_points(text);
  std::size_t b = 0, e = cps.size();
  while (b < e && is_white_space(cps[b])) ++b;
  while (e > b && is_white_space(cps[e - 1])) --e;
  return utf8_of(std::vector<char32_t>(cps.begin() + b, cps.begin() + e));
}

}  // namespace qox
