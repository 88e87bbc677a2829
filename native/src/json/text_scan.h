#pragma once
// Block-at-a-time scans behind the reader's fast paths. Each answers exactly
// what the byte-at-a-time code answers (same position, same verdict), only
// sixteen or sixty-four bytes at a time; SSE2 is part of every x86-64, other
// machines take the plain loops.
#include <cstddef>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qox::json {

/// A byte that ends a plain run of string text: a quotation mark, a reverse
/// solidus or a control character.
inline bool string_special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

/// The first byte of [p, end) that is string_special, or end.
#if defined(__SSE2__)
/// One bit per byte of `x` that is string_special.
inline unsigned string_special_mask(__m128i x) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i solidus = _mm_set1_epi8('\\');
  const __m128i control_top = _mm_set1_epi8(0x1F);
  // x <= 0x1F (unsigned) exactly where min(x, 0x1F) == x.
  const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, solidus)),
                                   _mm_cmpeq_epi8(_mm_min_epu8(x, control_top), x));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

inline const char* find_string_special(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const unsigned mask = string_special_mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  while (p < end && !string_special(static_cast<unsigned char>(*p))) ++p;
  return p;
}

/// Copies the bytes of [p, end) before the first string_special one to `w`,
/// advancing both to it. Copies sixteen bytes at a time: `w` must have 15
/// bytes of room beyond what is copied.
inline void copy_string_run(const char*& p, const char* end, char*& w) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), x);
    const unsigned mask = string_special_mask(x);
    if (mask != 0) {
      const int n = __builtin_ctz(mask);
      p += n;
      w += n;
      return;
    }
    p += 16;
    w += 16;
  }
#endif
  while (p < end && !string_special(static_cast<unsigned char>(*p))) *w++ = *p++;
}

/// True when the whole text is well-formed UTF-8: the same answer as
/// qox::valid_utf8 (no overlong forms, no surrogates, nothing above
/// U+10FFFF), checked sixty-four bytes at a time.
bool utf8_valid_blocks(std::string_view text);

}  // namespace qox::json
