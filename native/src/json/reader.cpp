/*
 * Reads JSON text through one cursor, p_, that moves from begin_ to end_. Strings are returned as
 * views or decoded copies, numbers as unsigned, signed or floating values, and unwanted values are
 * checked and passed over without being built. Errors leave as a thrown Fail whose line and column
 * are worked out from the cursor only at that moment, so the place where the cursor stands before
 * a failure decides the reported position. Most methods expect the caller to have consumed the
 * opening quote or minus sign already.
 */
#include "platform/utf8.h"
#include "json/reader.h"
#include "json/text_scan.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>

namespace qox::json {

// Checks the whole text once, so strings need no check of their own when it passes. A negative
// result does not fail here: each string is then checked as it is read. The reader keeps pointers
// into the text, which must outlive it.
TextReader::TextReader(std::string_view text) : TextReader(text, utf8_valid_blocks(text)) {}

TextReader::TextReader(std::string_view text, bool utf8_valid)
    : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), utf8_valid_(utf8_valid) {}

Unexpected Number::unexpected() const {
  switch (kind) {
    case Kind::u64: return Unexpected::unsigned_int(u);
    case Kind::i64: return Unexpected::signed_int(i);
    default: return Unexpected::floating(f);
  }
}

// ---------------------------------------------------------------- errors ----

TextReader::Pos TextReader::position_of(const char* at) const {
  std::size_t line = 1;
  const char* line_start = begin_;
  for (const char* q = begin_; q < at; ++q) {
    if (*q == '\n') {
      ++line;
      line_start = q + 1;
    }
  }
  return {line, static_cast<std::size_t>(at - line_start)};
}

void TextReader::fail_at(const char* at, Syntax code) const {
  const Pos pos = position_of(at);
  throw Fail{ReadError{std::string(syntax_text(code)), pos.line, pos.column}};
}

// Reports the bytes consumed so far, so callers step over an offending byte first when the column
// should include it.
void TextReader::fail_now(Syntax code) const { fail_at(p_, code); }

// Counts the next byte as well, although it has not been consumed, and stays at the end when none
// is left. For "[x" with the cursor on x the column is 2.
void TextReader::fail_peek(Syntax code) const { fail_at(p_ < end_ ? p_ + 1 : end_, code); }

void TextReader::fail_here(std::string message) const {
  const Pos pos = position_of(p_);
  throw Fail{ReadError{std::move(message), pos.line, pos.column}};
}

// Throws without a position; place can fill it in later from the cursor, overwriting what the
// error held.
void TextReader::fail_later(std::string message) { throw Fail{ReadError{std::move(message), 0, 0}}; }

void TextReader::place(Fail& f) const {
  const Pos pos = position_of(p_);
  f.error.line = pos.line;
  f.error.column = pos.column;
}

// Expects the cursor on the first byte of the value, as number_or_fail leaves it after ws().
// Scalars are consumed before the error is thrown, so the position lies behind them, and a
// malformed number or string reports its own syntax error instead. Each case ends in a throw,
// hence no breaks.
void TextReader::fail_invalid_type(std::string_view expected) {
  switch (peek()) {
    case 'n':
      eat();
      ident("ull");
      fail_here(invalid_type(Unexpected::null(), expected));
    case 't':
      eat();
      ident("rue");
      fail_here(invalid_type(Unexpected::boolean(true), expected));
    case 'f':
      eat();
      ident("alse");
      fail_here(invalid_type(Unexpected::boolean(false), expected));
    case '-': {
      // The minus must be consumed first: number(false) finds the start of its text one byte back.
      eat();
      const Number n = number(false);
      fail_here(invalid_type(n.unexpected(), expected));
    }
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      const Number n = number(true);
      fail_here(invalid_type(n.unexpected(), expected));
    }
    case '"': {
      eat();
      const std::string_view s = str();
      fail_here(invalid_type(Unexpected::string(s), expected));
    }
    // The bracket is not consumed, so the position lies just before it.
    case '[': fail_here(invalid_type(Unexpected::sequence(), expected));
    case '{': fail_here(invalid_type(Unexpected::map(), expected));
    default: fail_peek(Syntax::expected_value);
  }
}

// --------------------------------------------------------------- strings ----

namespace {

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes a code point's UTF-8 form at `w` and returns the end.
char* put_utf8(char* w, std::uint32_t c) {
  // Needs room for up to four bytes at `w`. Surrogates are not tested here; escape has already
  // combined or refused them. 0xE9 becomes C3 A9.
  if (c < 0x80) {
    *w++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *w++ = static_cast<char>(0xC0 | (c >> 6));
    *w++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *w++ = static_cast<char>(0xE0 | (c >> 12));
    *w++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *w++ = static_cast<char>(0xF0 | (c >> 18));
    *w++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *w++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return w;
}

}  // namespace

// Starts just behind the opening quote and ends behind the closing one. Without escapes the result
// is a view into the input; with escapes it is a view of scratch_, which the next escaped string
// overwrites, so a caller that needs it longer must copy it.
std::string_view TextReader::str() {
  const char* start = p_;
  p_ = find_string_special(p_, end_);
  if (p_ == end_) fail_now(Syntax::eof_string);
  const unsigned char c = static_cast<unsigned char>(*p_);
  if (c == '"') {
    std::string_view s(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    if (!utf8_valid_ && !qox::valid_utf8(s)) fail_now(Syntax::invalid_unicode);
    return s;
  }
  if (c == '\\') {
    str_escaped(start, scratch_);
    return scratch_;
  }
  // Neither a quote nor a backslash: the byte is stepped over so that the column includes it.
  ++p_;
  fail_now(Syntax::control_character);
}

// Scans as str does, but leaves the result in the caller's string, so later reads do not disturb
// it. If an escaped string fails, `out` may be left with unfinished text.
void TextReader::str_into(std::string& out) {
  const char* start = p_;
  p_ = find_string_special(p_, end_);
  if (p_ == end_) fail_now(Syntax::eof_string);
  const unsigned char c = static_cast<unsigned char>(*p_);
  if (c == '"') {
    const std::string_view s(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    if (!utf8_valid_ && !qox::valid_utf8(s)) fail_now(Syntax::invalid_unicode);
    out.assign(s);
    return;
  }
  if (c == '\\') {
    str_escaped(start, out);
    return;
  }
  ++p_;
  fail_now(Syntax::control_character);
}

// A string from `start` whose first escape is ahead, decoded into `out`.
// No escape is longer decoded than written, so the raw text up to the
// closing quote bounds the decoded text, which is then written in place
// without growing `out` as it goes (plus the room copy_string_run needs).
// Every quote before the closing one follows a reverse solidus, so the
// first quote that does not is at or past it. Whatever is consumed before a
// write lies before that quote, so a text that fails stays within the
// bound too.
void TextReader::str_escaped(const char* start, std::string& out) {
  const char* stop = p_ + 1;
  for (;;) {
    stop = static_cast<const char*>(std::memchr(stop, '"', static_cast<std::size_t>(end_ - stop)));
    if (stop == nullptr) {
      stop = end_;
      break;
    }
    // A quote after an escaped backslash is passed over too, although it may be the closing one.
    // That only makes the bound larger.
    if (stop[-1] != '\\') break;
    ++stop;
  }
  out.resize(static_cast<std::size_t>(stop - start) + 15);
  char* const base = out.data();
  // The caller has already scanned the part before the first escape, so it is copied as it stands.
  const std::size_t before = static_cast<std::size_t>(p_ - start);
  std::memcpy(base, start, before);
  char* w = base + before;
  for (;;) {
    copy_string_run(p_, end_, w);
    if (p_ == end_) fail_now(Syntax::eof_string);
    const unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      out.resize(static_cast<std::size_t>(w - base));
      if (!utf8_valid_ && !qox::valid_utf8(out)) fail_now(Syntax::invalid_unicode);
      return;
    }
    if (c == '\\') {
      ++p_;
      w = escape(w);
      continue;
    }
    ++p_;
    fail_now(Syntax::control_character);
  }
}

char* TextReader::escape(char* w) {
  const int c = next();
  if (c < 0) fail_now(Syntax::eof_string);
  switch (c) {
    case '"': *w++ = '"'; return w;
    case '\\': *w++ = '\\'; return w;
    case '/': *w++ = '/'; return w;
    case 'b': *w++ = '\b'; return w;
    case 'f': *w++ = '\f'; return w;
    case 'n': *w++ = '\n'; return w;
    case 'r': *w++ = '\r'; return w;
    case 't': *w++ = '\t'; return w;
    case 'u': break;
    default: fail_now(Syntax::invalid_escape);
  }
  auto hex4 = [this]() -> std::uint32_t {
    // With fewer than four bytes left the error is put at the end of the text, whatever those
    // bytes are.
    if (end_ - p_ < 4) {
      p_ = end_;
      fail_now(Syntax::eof_string);
    }
    std::uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
      const int v = hex_value(static_cast<unsigned char>(*p_));
      // The digit is consumed before it is judged, so the column includes a bad one.
      ++p_;
      if (v < 0) fail_now(Syntax::invalid_escape);
      n = (n << 4) | static_cast<std::uint32_t>(v);
    }
    return n;
  };
  const std::uint32_t n1 = hex4();
  // A trailing surrogate cannot come first. Below, a value outside the leading range is a complete
  // code point by itself.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) fail_now(Syntax::lone_surrogate);
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    return put_utf8(w, n1);
  }
  // A leading surrogate must be followed by \u and a trailing one.
  if (p_ == end_) fail_now(Syntax::eof_string);
  if (*p_ != '\\') {
    ++p_;
    fail_now(Syntax::end_of_hex_escape);
  }
  ++p_;
  if (p_ == end_) fail_now(Syntax::eof_string);
  if (*p_ != 'u') {
    ++p_;
    fail_now(Syntax::end_of_hex_escape);
  }
  ++p_;
  const std::uint32_t n2 = hex4();
  if (n2 < 0xDC00 || n2 > 0xDFFF) fail_now(Syntax::lone_surrogate);
  // Each half supplies ten bits: D83D DE00 gives (0x3D << 10) | 0x200 = 0xF600, plus 0x10000 is
  // 0x1F600.
  return put_utf8(w, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
}

void TextReader::skip_str() {
  // A skipped value is still part of the text: it must be UTF-8 like the rest.
  const char* start = p_;
  // Each pass ends at a quote or handles one escape. `start` stays put, so the UTF-8 check at the
  // closing quote covers the whole raw string.
  for (;;) {
    p_ = find_string_special(p_, end_);
    if (p_ == end_) fail_now(Syntax::eof_string);
    const unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      if (!utf8_valid_ && !qox::valid_utf8(std::string_view(start, static_cast<std::size_t>(p_ - start))))
        fail_now(Syntax::invalid_unicode);
      ++p_;
      return;
    }
    if (c != '\\') fail_now(Syntax::control_character);
    ++p_;
    const int e = next();
    if (e < 0) fail_now(Syntax::eof_string);
    switch (e) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        break;
      case 'u': {
        if (end_ - p_ < 4) {
          p_ = end_;
          fail_now(Syntax::eof_string);
        }
        // Only the four hex digits are checked; pairing of surrogates is left to escape, which
        // decodes.
        for (int k = 0; k < 4; ++k) {
          const int v = hex_value(static_cast<unsigned char>(*p_));
          ++p_;
          if (v < 0) fail_now(Syntax::invalid_escape);
        }
        break;
      }
      default: fail_now(Syntax::invalid_escape);
    }
  }
}

// --------------------------------------------------------------- numbers ----

namespace {

// Takes an int so that the negative result of peek at the end of the text counts as no digit.
inline bool digit(int c) { return c >= '0' && c <= '9'; }

// Converts number text independently of the process locale.
double strtod_c(const char* start, const char* stop) {
  // Created once, on the first call, and kept for later ones. The copy below supplies the
  // terminating zero that strtod_l needs.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  std::string text(start, stop);
  return strtod_l(text.c_str(), nullptr, c_locale);
}

}  // namespace

// Starts on the first digit, with any minus already consumed. Integers that fit become u64, or i64
// when negative; fractions, exponents and larger integers become f64.
Number TextReader::number(bool positive) {
  const char* start = positive ? p_ : p_ - 1;
  const int c = next();
  if (c < 0) fail_now(Syntax::eof_value);
  std::uint64_t sig = 0;
  if (c == '0') {
    // A zero may not be followed by another digit, so 01 is refused.
    if (digit(peek())) fail_peek(Syntax::invalid_number);
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<std::uint64_t>(c - '0');
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    for (;;) {
      const int d = peek();
      if (!digit(d)) break;
      const auto dv = static_cast<std::uint64_t>(d - '0');
      // Tests before multiplying, so sig never wraps: 18446744073709551615 still fits, while the
      // same number ending in 6 goes on as a float. The digit is not yet consumed, and long_number
      // continues from it.
      if (sig >= max / 10 && (sig > max / 10 || dv > max % 10)) return long_number(start, positive);
      eat();
      sig = sig * 10 + dv;
    }
  } else {
    fail_now(Syntax::invalid_number);
  }
  const int d = peek();
  if (d == '.' || d == 'e' || d == 'E') return long_number(start, positive);
  Number n;
  if (positive) {
    n.kind = Number::Kind::u64;
    n.u = sig;
    return n;
  }
  // -0 and anything below the 64-bit range are floats.
  if (sig == 0 || sig > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
    n.kind = Number::Kind::f64;
    n.f = -static_cast<double>(sig);
    return n;
  }
  n.kind = Number::Kind::i64;
  // The subtraction is unsigned, so even 9223372036854775808 turns into the smallest int64 without
  // signed overflow.
  n.i = static_cast<std::int64_t>(0 - sig);
  return n;
}

// The rest of a number that is read as a float: more integer digits,
// a fraction, an exponent. `start` is where its text began (sign included).
Number TextReader::long_number(const char* start, bool positive) {
  // Records whether any digit before the exponent differs from zero; such a number can overflow,
  // while 0e999 is simply zero. Digits that number has already consumed are looked at again.
  bool nonzero = false;
  const char* q = positive ? start : start + 1;
  for (; q < p_; ++q)
    if (*q >= '1' && *q <= '9') nonzero = true;
  while (digit(peek())) {
    if (*p_ != '0') nonzero = true;
    eat();
  }
  if (peek() == '.') {
    eat();
    bool any = false;
    while (digit(peek())) {
      if (*p_ != '0') nonzero = true;
      eat();
      any = true;
    }
    // At least one digit must follow the point: "1." at the end of the text reports the end, "1.x"
    // an invalid number.
    if (!any) {
      if (peek() >= 0) fail_peek(Syntax::invalid_number);
      fail_peek(Syntax::eof_value);
    }
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    bool positive_exp = true;
    if (peek() == '+') {
      eat();
    } else if (peek() == '-') {
      eat();
      positive_exp = false;
    }
    const int c = next();
    if (c < 0) fail_now(Syntax::eof_value);
    if (!digit(c)) fail_now(Syntax::invalid_number);
    // The exponent is computed only to notice when it passes 32 bits; the conversion itself reads
    // the text again.
    std::int32_t exp = c - '0';
    while (digit(peek())) {
      eat();
      const int dv = p_[-1] - '0';
      constexpr std::int32_t max = std::numeric_limits<std::int32_t>::max();
      // 1e2147483648 fails here, whereas 1e-2147483648 and 0e2147483648 give zero once the
      // remaining digits are consumed.
      if (exp >= max / 10 && (exp > max / 10 || dv > max % 10)) {
        // An exponent beyond 32 bits: out of range upwards, zero downwards.
        if (nonzero && positive_exp) fail_now(Syntax::number_out_of_range);
        while (digit(peek())) eat();
        Number n;
        n.kind = Number::Kind::f64;
        n.f = positive ? 0.0 : -0.0;
        return n;
      }
      exp = exp * 10 + dv;
    }
  }
  Number n;
  n.kind = Number::Kind::f64;
  n.f = number_text_to_double(start, positive, !nonzero);
  return n;
}

// Converts the text from `start` to the cursor, which must therefore stand right behind the
// number. All-zero digits skip conversion and keep only the sign.
double TextReader::number_text_to_double(const char* start, bool positive, bool zero_digits) {
  if (zero_digits) return positive ? 0.0 : -0.0;
  double v = 0;
  const auto res = std::from_chars(start, p_, v);
  if (res.ec == std::errc() && res.ptr == p_) return v;
  // Used when from_chars reports a range error. 1e400 becomes infinity, whose difference with
  // itself is NaN and thus not 0, so it fails; 1e-400 becomes zero and is kept.
  v = strtod_c(start, p_);
  if (v - v != 0) fail_now(Syntax::number_out_of_range);  // overflow to infinity
  return v;
}

Number TextReader::number_or_fail(std::string_view expected) {
  const int c = ws();
  if (c < 0) fail_peek(Syntax::eof_value);
  if (c == '-') {
    eat();
    return number(false);
  }
  if (digit(c)) return number(true);
  fail_invalid_type(expected);
}

// Checks the form only and converts nothing, so a skipped number has no range limit.
void TextReader::skip_number() {
  // The sign, if any, was consumed.
  const int c = p_ < end_ ? static_cast<unsigned char>(*p_) : 0;
  if (c == '0') {
    ++p_;
    if (digit(peek())) fail_peek(Syntax::invalid_number);
  } else if (c >= '1' && c <= '9') {
    ++p_;
    while (digit(peek())) eat();
  } else {
    if (p_ < end_) ++p_;
    fail_now(Syntax::invalid_number);
  }
  if (peek() == '.') {
    eat();
    bool any = false;
    while (digit(peek())) {
      eat();
      any = true;
    }
    if (!any) fail_peek(Syntax::invalid_number);
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    // Zero stands for the end of the text; it is no digit, so a missing exponent fails like a
    // wrong one.
    const int d = p_ < end_ ? static_cast<unsigned char>(*p_) : 0;
    if (p_ < end_) ++p_;
    if (!digit(d)) fail_now(Syntax::invalid_number);
    while (digit(peek())) eat();
  }
}

// ------------------------------------------------------------ structure ----

void TextReader::skip_value() {
  // Iterative, so that skipped values of any depth cost no stack.
  std::string stack;
  // The innermost open container, as its opening bracket, or 0 for none. `stack` holds the ones
  // around it, one byte for each level.
  int enclosing = 0;
  for (;;) {
    const int c = ws();
    if (c < 0) fail_peek(Syntax::eof_value);
    int frame = 0;
    switch (c) {
      case 'n': eat(); ident("ull"); break;
      case 't': eat(); ident("rue"); break;
      case 'f': eat(); ident("alse"); break;
      case '-': eat(); skip_number(); break;
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': skip_number(); break;
      case '"': eat(); skip_str(); break;
      case '[':
      case '{':
        if (enclosing) stack.push_back(static_cast<char>(enclosing));
        enclosing = 0;
        eat();
        frame = c;
        break;
      default: fail_peek(Syntax::expected_value);
    }
    bool accept_comma;
    // Right after an opening bracket no comma may come: either the container closes at once or its
    // first element follows.
    if (frame) {
      accept_comma = false;
    } else if (enclosing) {
      frame = enclosing;
      enclosing = 0;
      accept_comma = true;
    } else if (!stack.empty()) {
      frame = stack.back();
      stack.pop_back();
      accept_comma = true;
    } else {
      return;
    }
    for (;;) {
      const int d = ws();
      if (d == ',' && accept_comma) {
        // Another element must follow, so in [1,] the next pass meets the bracket and fails with
        // "expected value".
        eat();
        break;
      }
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        eat();
        // The outermost container has closed. Otherwise the loop goes on with the parent, so a run
        // such as ]]} is closed here without returning to the value switch.
        if (stack.empty()) return;
        frame = stack.back();
        stack.pop_back();
        accept_comma = true;
        continue;
      }
      if (d < 0) fail_peek(frame == '[' ? Syntax::eof_list : Syntax::eof_object);
      if (accept_comma) fail_peek(frame == '[' ? Syntax::expected_list_comma : Syntax::expected_object_comma);
      break;
    }
    // The key and colon are consumed here, so the outer loop can expect a value in objects and
    // arrays alike.
    if (frame == '{') {
      int d = ws();
      if (d != '"') fail_peek(d < 0 ? Syntax::eof_object : Syntax::key_must_be_string);
      eat();
      skip_str();
      d = ws();
      if (d != ':') fail_peek(d < 0 ? Syntax::eof_object : Syntax::expected_colon);
      eat();
    }
    enclosing = frame;
  }
}

// Ends an array after the caller has read the elements it wants. A comma is looked behind: ",]" is
// a trailing comma, while a further element counts as trailing characters.
void TextReader::end_array() {
  const int c = ws();
  if (c == ']') {
    eat();
    return;
  }
  if (c == ',') {
    eat();
    fail_peek(ws() == ']' ? Syntax::trailing_comma : Syntax::trailing_characters);
  }
  if (c < 0) fail_peek(Syntax::eof_list);
  fail_peek(Syntax::trailing_characters);
}

void TextReader::end_object() {
  const int c = ws();
  if (c == '}') {
    eat();
    return;
  }
  // Unlike in end_array, the comma is not consumed and what follows it is not looked at; the
  // column is that of the comma.
  if (c == ',') fail_peek(Syntax::trailing_comma);
  if (c < 0) fail_peek(Syntax::eof_object);
  fail_peek(Syntax::trailing_characters);
}

}  // namespace qox::json
