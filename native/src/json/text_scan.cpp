#include "json/text_scan.h"

#include <cstdint>
#include <cstring>

#include "platform/utf8.h"

namespace qox::json {

#if defined(__SSE2__)

namespace {

// One bit per byte of a 64-byte block (bit i: byte i) for each byte class the
// check needs. The signed comparisons order the bytes >= 0x80 among
// themselves (0x80 is the smallest); ASCII bytes compare as larger than all
// of them, so each class is masked with `hi`.
struct Block {
  const __m128i* at;

  static std::uint64_t bits(unsigned a, unsigned b, unsigned c, unsigned d) {
    return std::uint64_t{a} | (std::uint64_t{b} << 16) | (std::uint64_t{c} << 32) | (std::uint64_t{d} << 48);
  }
  __m128i lane(int k) const { return _mm_loadu_si128(at + k); }
  static unsigned mm(__m128i v) { return static_cast<unsigned>(_mm_movemask_epi8(v)); }
  // Bytes above `byte` (as unsigned, among the bytes >= 0x80).
  std::uint64_t above(unsigned char byte) const {
    const __m128i t = _mm_set1_epi8(static_cast<char>(byte));
    return bits(mm(_mm_cmpgt_epi8(lane(0), t)), mm(_mm_cmpgt_epi8(lane(1), t)), mm(_mm_cmpgt_epi8(lane(2), t)),
                mm(_mm_cmpgt_epi8(lane(3), t)));
  }
  std::uint64_t equal(unsigned char byte) const {
    const __m128i t = _mm_set1_epi8(static_cast<char>(byte));
    return bits(mm(_mm_cmpeq_epi8(lane(0), t)), mm(_mm_cmpeq_epi8(lane(1), t)), mm(_mm_cmpeq_epi8(lane(2), t)),
                mm(_mm_cmpeq_epi8(lane(3), t)));
  }
  std::uint64_t high() const { return bits(mm(lane(0)), mm(lane(1)), mm(lane(2)), mm(lane(3))); }
};

struct Check {
  std::uint64_t need = 0;     // continuation bytes owed to the next block (its bits 0-2)
  std::uint64_t special = 0;  // E0/ED/F0/F4 at the previous block's last byte: bits 0-3
  std::uint64_t error = 0;

  void block(const char* p) {
    const Block b{reinterpret_cast<const __m128i*>(p)};
    const std::uint64_t hi = b.high();
    if (hi == 0) {
      // ASCII where continuation bytes were owed.
      error |= need;
      need = 0;
      special = 0;
      return;
    }
    const std::uint64_t ge_c0 = b.above(0xBF) & hi;  // leading bytes, C0 and C1 included
    const std::uint64_t ge_c2 = b.above(0xC1) & hi;
    const std::uint64_t ge_e0 = b.above(0xDF) & hi;  // leads of three or four bytes
    const std::uint64_t cont = hi & ~ge_c0;
    std::uint64_t owed = need | (ge_c0 << 1) | (ge_e0 << 2);
    std::uint64_t next_need = (ge_c0 >> 63) | (ge_e0 >> 62);
    std::uint64_t bad = ge_c0 & ~ge_c2;  // C0, C1: always overlong
    if (ge_e0 != 0 || special != 0) {
      const std::uint64_t ge_f0 = b.above(0xEF) & hi;  // leads of four bytes
      const std::uint64_t ge_f5 = b.above(0xF4) & hi;  // beyond U+10FFFF
      owed |= ge_f0 << 3;
      next_need |= ge_f0 >> 61;
      bad |= ge_f5;
      // The second byte's narrower range after E0 (no overlong form), ED (no
      // surrogate), F0 (no overlong form) and F4 (not above U+10FFFF). A
      // second byte that is no continuation at all fails as owed.
      const std::uint64_t e0 = b.equal(0xE0), ed = b.equal(0xED), f0 = b.equal(0xF0), f4 = b.equal(0xF4);
      const std::uint64_t ge_a0 = b.above(0x9F), ge_90 = b.above(0x8F);
      const std::uint64_t after_e0 = (e0 << 1) | (special & 1), after_ed = (ed << 1) | ((special >> 1) & 1);
      const std::uint64_t after_f0 = (f0 << 1) | ((special >> 2) & 1), after_f4 = (f4 << 1) | ((special >> 3) & 1);
      bad |= (after_e0 & ~ge_a0) | (after_ed & ge_a0) | (after_f0 & ~ge_90) | (after_f4 & ge_90);
      special = (e0 >> 63) | ((ed >> 63) << 1) | ((f0 >> 63) << 2) | ((f4 >> 63) << 3);
    } else {
      special = 0;
    }
    // Every continuation byte must be owed and every owed byte a continuation.
    error |= (owed ^ cont) | bad;
    need = next_need;
  }
};

}  // namespace

bool utf8_valid_blocks(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  Check check;
  while (end - p >= 64) {
    check.block(p);
    p += 64;
  }
  // The tail, padded with ASCII: a sequence cut by the end owes its
  // continuation bytes to the padding and fails.
  char last[64];
  std::memset(last, 0, sizeof last);
  if (end != p) std::memcpy(last, p, static_cast<std::size_t>(end - p));
  check.block(last);
  return check.error == 0 && check.need == 0;
}

#else

bool utf8_valid_blocks(std::string_view text) { return qox::valid_utf8(text); }

#endif

}  // namespace qox::json
