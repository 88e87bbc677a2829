/*
 * Builds the wording of JSON reading errors. Syntax codes map to fixed literals, while the field,
 * type, value, length and variant messages are put together from their arguments. A found value
 * passes through Unexpected::describe, which quotes strings by way of debug_quoted, and that in
 * turn uses decode and shown_escaped so that invisible characters become readable. Nothing here
 * keeps state or throws errors of its own; a position is added only when ReadError::text is
 * called.
 */
#include "json/error.h"

#include <cstdio>

#include "json/writer.h"

namespace qox::json {

std::string ReadError::text() const {
  if (!positioned()) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string_view syntax_text(Syntax code) {
  switch (code) {
    case Syntax::eof_list: return "EOF while parsing a list";
    case Syntax::eof_object: return "EOF while parsing an object";
    case Syntax::eof_string: return "EOF while parsing a string";
    case Syntax::eof_value: return "EOF while parsing a value";
    case Syntax::expected_colon: return "expected `:`";
    case Syntax::expected_list_comma: return "expected `,` or `]`";
    case Syntax::expected_object_comma: return "expected `,` or `}`";
    case Syntax::expected_ident: return "expected ident";
    case Syntax::expected_value: return "expected value";
    case Syntax::expected_quote: return "expected `\"`";
    case Syntax::invalid_escape: return "invalid escape";
    case Syntax::invalid_number: return "invalid number";
    case Syntax::number_out_of_range: return "number out of range";
    case Syntax::invalid_unicode: return "invalid unicode code point";
    case Syntax::control_character: return "control character (\\u0000-\\u001F) found while parsing a string";
    case Syntax::key_must_be_string: return "key must be a string";
    case Syntax::lone_surrogate: return "lone leading surrogate in hex escape";
    case Syntax::trailing_comma: return "trailing comma";
    case Syntax::trailing_characters: return "trailing characters";
    case Syntax::end_of_hex_escape: return "unexpected end of hex escape";
    case Syntax::recursion_limit: return "recursion limit exceeded";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new code lacks its text.
  return "expected value";
}

namespace {

// Decodes one UTF-8 character at `i` (the text is valid UTF-8 when it comes
// from the reader); an invalid byte stands for itself.
char32_t decode(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // Takes the low six bits of the byte k places on. It checks no bounds, so each branch below
  // tests the remaining length before calling it.
  auto cont = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]) & 0x3Fu; };
  if (b < 0x80) {
    i += 1;
    return b;
  }
  // Two-byte form: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
  if (b >= 0xC0 && b < 0xE0 && i + 1 < s.size()) {
    char32_t c = ((b & 0x1Fu) << 6) | cont(1);
    i += 2;
    return c;
  }
  if (b >= 0xE0 && b < 0xF0 && i + 2 < s.size()) {
    char32_t c = ((b & 0x0Fu) << 12) | (cont(1) << 6) | cont(2);
    i += 3;
    return c;
  }
  if (b >= 0xF0 && i + 3 < s.size()) {
    char32_t c = ((b & 0x07u) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
    i += 4;
    return c;
  }
  // A stray continuation byte or a cut-off sequence moves on by one byte, so the caller's loop
  // still ends. shown_escaped does not list 0xFFFD, so debug_quoted copies the original byte
  // unchanged.
  i += 1;
  return 0xFFFD;
}

// Characters that a debug listing of a text shows as \u{…}: controls, format
// characters, separators, private use, noncharacters, and combining marks.
bool shown_escaped(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0xAD || c == 0x34F || c == 0x61C || c == 0x6DD || c == 0x70F || c == 0x180E) return true;
  if ((c >= 0x300 && c <= 0x36F) || (c >= 0x483 && c <= 0x489) || (c >= 0x591 && c <= 0x5BD) ||
      (c >= 0x600 && c <= 0x605) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
      (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
      (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xD800 && c <= 0xF8FF) || (c >= 0xFE00 && c <= 0xFE0F) ||
      (c >= 0xFE20 && c <= 0xFE2F) || c == 0xFEFF || (c >= 0xFFF0 && c <= 0xFFFB) || c == 0xFFFE ||
      c == 0xFFFF || (c >= 0xE0000 && c <= 0xE01EF) || c >= 0xF0000)
    return true;
  return false;
}

// The text between quotation marks as a debug listing shows it.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    // The start is kept so that a printable character is copied as its original bytes instead of
    // being encoded again.
    const std::size_t start = i;
    const char32_t c = decode(s, i);
    switch (c) {
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (shown_escaped(c)) {
      // decode yields at most 0x1FFFFF, six hex digits, so the longest text takes 11 bytes with
      // its terminator.
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

}  // namespace

// Reads only the field that kind selects. The string is held as a view, so its text must still
// exist when this runs.
std::string Unexpected::describe() const {
  switch (kind) {
    case Kind::null: return "null";
    case Kind::boolean: return b ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_int: return "integer `" + std::to_string(u) + "`";
    case Kind::signed_int: return "integer `" + std::to_string(i) + "`";
    case Kind::floating: {
      // f - f is 0 for finite numbers only; for infinities and NaN it is NaN, and they get fixed
      // names instead of going to format_f64.
      if (f - f == 0) return "floating point `" + format_f64(f) + "`";
      return f != f ? "floating point `NaN`" : (f > 0 ? "floating point `inf`" : "floating point `-inf`");
    }
    case Kind::string: return "string " + debug_quoted(s);
    case Kind::sequence: return "sequence";
    case Kind::map: return "map";
  }
  return "null";
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

std::string invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

// An unsigned 7 where "a string" was expected gives "invalid type: integer `7`, expected a
// string".
std::string invalid_type(const Unexpected& found, std::string_view expected) {
  return "invalid type: " + found.describe() + ", expected " + std::string(expected);
}

std::string invalid_value(const Unexpected& found, std::string_view expected) {
  return "invalid value: " + found.describe() + ", expected " + std::string(expected);
}

std::string unknown_variant(std::string_view name, std::span<const std::string> names) {
  std::string out = "unknown variant `" + std::string(name) + "`, ";
  // An empty list is answered first, because the cases below index into names.
  if (names.empty()) return out + "there are no variants";
  out += "expected ";
  if (names.size() == 1) return out + "`" + names[0] + "`";
  if (names.size() == 2) return out + "`" + names[0] + "` or `" + names[1] + "`";
  out += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "`" + names[i] + "`";
  }
  return out;
}

std::string elements_in_sequence(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

}  // namespace qox::json
