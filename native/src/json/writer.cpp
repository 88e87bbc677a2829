#include "platform/utf8.h"
#include "json/writer.h"
#include "json/text_scan.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#include <tmmintrin.h>
#endif

namespace qox::json {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// The escape of a control character.
void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '\b': out += "\\b"; break;
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\f': out += "\\f"; break;
    case '\r': out += "\\r"; break;
    default:
      out += "\\u00";
      out += hex_digits[c >> 4];
      out += hex_digits[c & 0xF];
  }
}

// Escapes the ASCII byte `c` at `at`; answers where the next plain run
// starts. A quotation mark or reverse solidus only gains its reverse solidus
// and starts the run, saving an append for JSON's most common escape.
std::size_t escape(std::string& out, unsigned char c, std::size_t at) {
  if (c == '"' || c == '\\') {
    out += '\\';
    return at;
  }
  append_escape(out, c);
  return at + 1;
}

// The string body, sixteen bytes at a time: a block's bytes that need a
// look (quotation marks, reverse solidi, control characters and, unless the
// text is known to be valid, bytes of multi-byte sequences) are taken from
// its bit mask in order; the plain runs between them are copied whole.
template <bool kCheckUtf8>
void append_body(std::string& out, std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t run = 0;    // start of the pending plain run
  std::size_t i = 0;
  std::size_t valid = 0;  // bytes before this are checked UTF-8
  // Handles s[j] >= 0x80 at or past `valid`.
  auto multibyte = [&](std::size_t j) {
    std::size_t skip = 0;
    const std::size_t len = utf8_sequence_length(s + j, n - j, skip);
    if (len) {
      valid = j + len;
      return;
    }
    out.append(text.data() + run, j - run);
    out += "\xEF\xBF\xBD";
    valid = run = j + skip;
  };
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    unsigned mask = string_special_mask(a);
    if constexpr (kCheckUtf8) mask |= static_cast<unsigned>(_mm_movemask_epi8(a));
    while (mask) {
      const std::size_t j = i + static_cast<std::size_t>(__builtin_ctz(mask));
      mask &= mask - 1;
      if (j < valid) continue;
      const unsigned char c = s[j];
      if (kCheckUtf8 && c >= 0x80) {
        multibyte(j);
        continue;
      }
      out.append(text.data() + run, j - run);
      run = escape(out, c, j);
    }
  }
  if (i < valid) i = valid;
#endif
  while (i < n) {
    const unsigned char c = s[i];
    if (c >= 0x20 && c != '"' && c != '\\' && (!kCheckUtf8 || c < 0x80)) {
      ++i;
      continue;
    }
    if (kCheckUtf8 && c >= 0x80) {
      multibyte(i);
      i = valid;
      continue;
    }
    out.append(text.data() + run, i - run);
    run = escape(out, c, i);
    ++i;
  }
  out.append(text.data() + run, n - run);
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + text.size() / 8 + 2);
  out += '"';
  append_body<true>(out, text);
  out += '"';
}

namespace {

#if defined(__SSE2__)
// Inserting a reverse solidus before the marked bytes of eight: for each
// 8-bit mark mask, the shuffle that spreads the eight bytes over their
// places (0x80 leaves a zero), the reverse solidi to put in the gaps, and
// the length of the result.
struct EscapeSpread {
  alignas(16) unsigned char shuffle[256][16];
  alignas(16) unsigned char solidus[256][16];
  unsigned char length[256];
};

constexpr EscapeSpread make_escape_spread() {
  EscapeSpread t{};
  for (int m = 0; m < 256; ++m) {
    int o = 0;
    for (int k = 0; k < 8; ++k) {
      if ((m >> k) & 1) {
        t.shuffle[m][o] = 0x80;
        t.solidus[m][o] = '\\';
        ++o;
      }
      t.shuffle[m][o] = static_cast<unsigned char>(k);
      ++o;
    }
    for (int r = o; r < 16; ++r) t.shuffle[m][r] = 0x80;
    t.length[m] = static_cast<unsigned char>(o);
  }
  return t;
}

constexpr EscapeSpread escape_spread = make_escape_spread();

// The blocks of `s` up to the first control character (or the last whole
// block), written escaped at `w`; answers how many bytes were taken. Each
// store writes sixteen bytes, so `w` needs that much room beyond the
// escaped text. Needs a byte shuffle (SSSE3); without one the general path
// writes the whole text.
using EscapeBlocks = std::size_t (*)(const unsigned char* s, std::size_t n, char*& w);

__attribute__((target("ssse3"))) std::size_t escape_blocks_ssse3(const unsigned char* s, std::size_t n, char*& w) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i solidus = _mm_set1_epi8('\\');
  const __m128i control_top = _mm_set1_epi8(0x1F);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const auto marks =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, solidus))));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(x, control_top), x)) != 0) break;
    if (marks == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w), x);
      w += 16;
      continue;
    }
    const unsigned low = marks & 0xFF, high = marks >> 8;
    const __m128i a = _mm_or_si128(
        _mm_shuffle_epi8(x, _mm_load_si128(reinterpret_cast<const __m128i*>(escape_spread.shuffle[low]))),
        _mm_load_si128(reinterpret_cast<const __m128i*>(escape_spread.solidus[low])));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), a);
    w += escape_spread.length[low];
    const __m128i b = _mm_or_si128(
        _mm_shuffle_epi8(_mm_srli_si128(x, 8),
                         _mm_load_si128(reinterpret_cast<const __m128i*>(escape_spread.shuffle[high]))),
        _mm_load_si128(reinterpret_cast<const __m128i*>(escape_spread.solidus[high])));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), b);
    w += escape_spread.length[high];
  }
  return i;
}

EscapeBlocks pick_escape_blocks() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3") ? escape_blocks_ssse3 : nullptr;
}
#endif

}  // namespace

void append_valid_string(std::string& out, std::string_view text) {
  // A line of JSON quoted as a string has a quotation mark every few bytes:
  // whole blocks are escaped at once, which costs far less than taking each
  // run and escape on its own. A long text goes in pieces, so the room
  // written into stays small. Control characters, rare here, and the last
  // partial block go the general way.
  out.reserve(out.size() + text.size() + text.size() / 8 + 2);
  out += '"';
  std::size_t i = 0;
#if defined(__SSE2__)
  static const EscapeBlocks escape_blocks = pick_escape_blocks();
  constexpr std::size_t kPiece = 64 * 1024;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  while (escape_blocks && text.size() - i >= 16) {
    const std::size_t piece = std::min(text.size() - i, kPiece);
    const std::size_t at = out.size();
    out.resize(at + 2 * piece + 16);
    char* w = out.data() + at;
    const std::size_t took = escape_blocks(s + i, piece, w);
    out.resize(static_cast<std::size_t>(w - out.data()));
    i += took;
    if (took < piece / 16 * 16) break;  // a control character
  }
#endif
  append_body<false>(out, text.substr(i));
  out += '"';
}

void append_f64(std::string& out, double value) {
  if (value - value != 0) {
    out += "null";
    return;
  }
  char buf[40];
  const bool negative = std::signbit(value);
  char* w = buf;
  if (negative) *w++ = '-';
  if (value == 0) {
    out.append(buf, w);
    out += "0.0";
    return;
  }
  // Shortest round-trip digits, then laid out by the decimal exponent.
  char sci[40];
  const auto res = std::to_chars(sci, sci + sizeof sci, negative ? -value : value, std::chars_format::scientific);
  char digits[24];
  int nd = 0;
  const char* q = sci;
  for (; q < res.ptr && *q != 'e'; ++q)
    if (*q != '.') digits[nd++] = *q;
  int e = 0;
  std::from_chars(q + 1 + (q[1] == '+' ? 1 : 0), res.ptr, e);
  const int kk = e + 1;  // digits * 10^(kk - nd)
  const int k = kk - nd;
  if (k >= 0 && kk <= 16) {
    std::memcpy(w, digits, static_cast<std::size_t>(nd));
    w += nd;
    for (int z = 0; z < k; ++z) *w++ = '0';
    *w++ = '.';
    *w++ = '0';
  } else if (kk > 0 && kk <= 16) {
    std::memcpy(w, digits, static_cast<std::size_t>(kk));
    w += kk;
    *w++ = '.';
    std::memcpy(w, digits + kk, static_cast<std::size_t>(nd - kk));
    w += nd - kk;
  } else if (kk > -5 && kk <= 0) {
    *w++ = '0';
    *w++ = '.';
    for (int z = 0; z < -kk; ++z) *w++ = '0';
    std::memcpy(w, digits, static_cast<std::size_t>(nd));
    w += nd;
  } else {
    *w++ = digits[0];
    if (nd > 1) {
      *w++ = '.';
      std::memcpy(w, digits + 1, static_cast<std::size_t>(nd - 1));
      w += nd - 1;
    }
    *w++ = 'e';
    w = std::to_chars(w, buf + sizeof buf, kk - 1).ptr;
  }
  out.append(buf, w);
}

std::string format_f64(double value) {
  std::string out;
  append_f64(out, value);
  return out;
}

void Writer::u64(std::uint64_t v) {
  before_value();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void Writer::i64(std::int64_t v) {
  before_value();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

}  // namespace qox::json
