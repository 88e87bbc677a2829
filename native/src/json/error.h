#pragma once
// Reading errors in the exact words the person sees. Texts read from JSON
// text carry " at line L column C"; texts read from a parsed value carry none.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qox::json {

/// One reading error: its message and, when read from text, its position
/// (line counted from 1, column in bytes of that line; 0 means none).
struct ReadError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  bool positioned() const { return line != 0; }
  /// The full text: the message, plus " at line L column C" when positioned.
  std::string text() const;
};

/// Syntax errors of the reader.
enum class Syntax : std::uint8_t {
  eof_list,             // "EOF while parsing a list"
  eof_object,           // "EOF while parsing an object"
  eof_string,           // "EOF while parsing a string"
  eof_value,            // "EOF while parsing a value"
  expected_colon,       // "expected `:`"
  expected_list_comma,  // "expected `,` or `]`"
  expected_object_comma,  // "expected `,` or `}`"
  expected_ident,       // "expected ident"
  expected_value,       // "expected value"
  expected_quote,       // "expected `\"`"
  invalid_escape,       // "invalid escape"
  invalid_number,       // "invalid number"
  number_out_of_range,  // "number out of range"
  invalid_unicode,      // "invalid unicode code point"
  control_character,    // "control character (\u0000-\u001F) found while parsing a string"
  key_must_be_string,   // "key must be a string"
  lone_surrogate,       // "lone leading surrogate in hex escape"
  trailing_comma,       // "trailing comma"
  trailing_characters,  // "trailing characters"
  end_of_hex_escape,    // "unexpected end of hex escape"
  recursion_limit,      // "recursion limit exceeded"
};

/// The message of a syntax error.
std::string_view syntax_text(Syntax code);

/// What stood where something else was expected, as the error texts name it:
/// "null", "boolean `true`", "integer `7`", "floating point `1.5`",
/// "string \"x\"", "sequence", "map".
struct Unexpected {
  enum class Kind : std::uint8_t { null, boolean, unsigned_int, signed_int, floating, string, sequence, map };
  Kind kind = Kind::null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string_view s;

  static Unexpected null() { return {}; }
  static Unexpected boolean(bool v) { Unexpected x; x.kind = Kind::boolean; x.b = v; return x; }
  static Unexpected unsigned_int(std::uint64_t v) { Unexpected x; x.kind = Kind::unsigned_int; x.u = v; return x; }
  static Unexpected signed_int(std::int64_t v) { Unexpected x; x.kind = Kind::signed_int; x.i = v; return x; }
  static Unexpected floating(double v) { Unexpected x; x.kind = Kind::floating; x.f = v; return x; }
  static Unexpected string(std::string_view v) { Unexpected x; x.kind = Kind::string; x.s = v; return x; }
  static Unexpected sequence() { Unexpected x; x.kind = Kind::sequence; return x; }
  static Unexpected map() { Unexpected x; x.kind = Kind::map; return x; }

  std::string describe() const;
};

// The record and field messages (without position).
std::string missing_field(std::string_view key);        // "missing field `key`"
std::string duplicate_field(std::string_view key);      // "duplicate field `key`"
std::string invalid_length(std::size_t n, std::string_view expected);  // "invalid length n, expected …"
std::string invalid_type(const Unexpected& found, std::string_view expected);
std::string invalid_value(const Unexpected& found, std::string_view expected);
/// "unknown variant `name`, expected one of `a`, `b`, `c`" ("expected `a` or `b`"
/// for two names, "expected `a`" for one).
std::string unknown_variant(std::string_view name, std::span<const std::string> names);

/// "N elements in sequence" / "1 element in sequence": what a tagged variant's
/// array form expected when it got more values than fields.
std::string elements_in_sequence(std::size_t n);

}  // namespace qox::json
