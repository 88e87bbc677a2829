#pragma once
// The hand-written reader over JSON text that every record codec drives.
// It reads straight into the destination values (no intermediate tree) and
// reports each failure with the message and position described in error.h.
// Failures are thrown as `Fail` inside the json layer and turned into a
// Result at the public entry points (record.h); nothing outside sees them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/error.h"

namespace qox::json {

/// Internal carrier of a reading error between the reader and the entry
/// points. An error without a position gets one from the nearest enclosing
/// list, map or record of the text, once it has tried to close.
struct Fail {
  ReadError error;
};

/// A number as the reader found it: an unsigned integer, a negative integer,
/// or a float (fractions, exponents, integers beyond 64 bits and -0).
struct Number {
  enum class Kind : std::uint8_t { u64, i64, f64 };
  Kind kind = Kind::u64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  Unexpected unexpected() const;
};

class TextReader {
 public:
  /// Checks the whole text's UTF-8 once: when it holds, no string needs its
  /// own check; when it fails, each string is checked as it is read, so that
  /// the error names the first string at fault and anything that fails
  /// before it still fails first.
  explicit TextReader(std::string_view text);
  /// The same for a text whose UTF-8 was checked already (`utf8_valid` is
  /// that check's result), so it is not checked again.
  TextReader(std::string_view text, bool utf8_valid);

  // ---- Bytes ----
  /// Skips whitespace; returns the next byte, or -1 at the end.
  int ws() {
    while (p_ < end_) {
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++p_;
        continue;
      }
      return c;
    }
    return -1;
  }
  int peek() const { return p_ < end_ ? static_cast<unsigned char>(*p_) : -1; }
  void eat() { ++p_; }
  int next() { return p_ < end_ ? static_cast<unsigned char>(*p_++) : -1; }
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

  // ---- Errors ----
  /// A syntax error at the byte just consumed.
  [[noreturn]] void fail_now(Syntax code) const;
  /// A syntax error at the byte about to be read.
  [[noreturn]] void fail_peek(Syntax code) const;
  /// A record or field error, placed at the current position.
  [[noreturn]] void fail_here(std::string message) const;
  /// A record or field error without a position yet.
  [[noreturn]] static void fail_later(std::string message);
  /// Gives an unpositioned error the current position.
  void place(Fail& f) const;
  /// Reads the value ahead only to name it in an invalid-type error.
  [[noreturn]] void fail_invalid_type(std::string_view expected);

  // ---- Nesting ----
  /// Enters an array or object at the byte ahead (the 128th level fails).
  void enter() {
    if (--depth_ == 0) fail_peek(Syntax::recursion_limit);
  }
  void leave() { ++depth_; }

  // ---- Tokens ----
  /// Reads the rest of a literal whose first byte was consumed.
  void ident(std::string_view rest) {
    for (char c : rest) {
      const int n = next();
      if (n < 0) fail_now(Syntax::eof_value);
      if (n != static_cast<unsigned char>(c)) fail_now(Syntax::expected_ident);
    }
  }
  /// Reads a string whose opening quote was consumed. The view stays valid
  /// until the next string is read.
  std::string_view str();
  /// The same, decoded straight into `out` (replacing its text; on a failure
  /// it holds part of the string).
  void str_into(std::string& out);
  /// Reads a number whose sign (if any) was consumed.
  Number number(bool positive);
  /// Reads a number at the byte ahead ("-" or a digit), or fails as an
  /// invalid type naming `expected`.
  Number number_or_fail(std::string_view expected);
  /// Skips one whole value of any kind (unknown keys); not limited in depth.
  void skip_value();

  // ---- Containers ----
  /// True when another element follows in an array whose "[" was consumed.
  bool next_element(bool& first) {
    const int c = ws();
    if (c < 0) fail_peek(Syntax::eof_list);
    if (c == ']') return false;
    if (first) {
      first = false;
      return true;
    }
    if (c == ',') {
      eat();
      const int d = ws();
      if (d == ']') fail_peek(Syntax::trailing_comma);
      if (d < 0) fail_peek(Syntax::eof_value);
      return true;
    }
    fail_peek(Syntax::expected_list_comma);
  }
  /// True when another member follows in an object whose "{" was consumed;
  /// the byte ahead is then the key's opening quote.
  bool next_key(bool& first) {
    const int c = ws();
    if (c < 0) fail_peek(Syntax::eof_object);
    if (c == '}') return false;
    if (first) {
      first = false;
      if (c == '"') return true;
      fail_peek(Syntax::key_must_be_string);
    }
    if (c == ',') {
      eat();
      const int d = ws();
      if (d == '"') return true;
      if (d == '}') fail_peek(Syntax::trailing_comma);
      if (d < 0) fail_peek(Syntax::eof_value);
      fail_peek(Syntax::key_must_be_string);
    }
    fail_peek(Syntax::expected_object_comma);
  }
  /// Reads a member's key (the quote ahead) and the colon after it.
  std::string_view key() {
    eat();
    return str();
  }
  void colon() {
    const int c = ws();
    if (c == ':') {
      eat();
      return;
    }
    if (c < 0) fail_peek(Syntax::eof_object);
    fail_peek(Syntax::expected_colon);
  }
  /// Closes an array: "]" or the matching error.
  void end_array();
  /// Closes an object: "}" or the matching error.
  void end_object();
  /// After the root value only whitespace may follow.
  void end_document() {
    if (ws() >= 0) fail_peek(Syntax::trailing_characters);
  }

 private:
  struct Pos {
    std::size_t line, column;
  };
  Pos position_of(const char* at) const;
  [[noreturn]] void fail_at(const char* at, Syntax code) const;
  void skip_str();
  void skip_number();
  double number_text_to_double(const char* start, bool positive, bool zero_digits);
  Number long_number(const char* start, bool positive);
  void str_escaped(const char* start, std::string& out);
  char* escape(char* w);

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 128;
  bool utf8_valid_;  // the whole text is UTF-8: strings skip their own check
  std::string scratch_;
};

}  // namespace qox::json
