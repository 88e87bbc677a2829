#include "platform/utf8.h"
#include "json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace qox::json {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

}  // namespace

void append_string(std::string& out, std::string_view text) {
  out += '"';
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t run = 0;  // start of the pending plain run
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      std::size_t skip = 0;
      const std::size_t len = utf8_sequence_length(s + i, n - i, skip);
      if (len) {
        i += len;
        continue;
      }
      out.append(text.data() + run, i - run);
      out += "\xEF\xBF\xBD";
      i += skip;
      run = i;
      continue;
    }
    out.append(text.data() + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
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
    ++i;
    run = i;
  }
  out.append(text.data() + run, n - run);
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
