#include "platform/utf8.h"
#include "json/writer.h"
#include "json/text_scan.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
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

void append_valid_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + text.size() / 8 + 2);
  out += '"';
  append_body<false>(out, text);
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
