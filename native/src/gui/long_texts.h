#pragma once
// A large event for the window, taken apart so that the page never reads a
// long text out of JSON: each long string goes as plain text in pieces, and
// the rest of the payload says where each one belongs.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qox::gui {

struct LongTexts {
  /// The JSON text with null in each long string's place.
  std::string rest;
  /// JSON: one [path, pieces] per long string, in the order of `pieces`; a
  /// path is the keys and indices from the root down to the string.
  std::string where;
  /// Each long string cut at character boundaries into pieces of at most
  /// the given size, one string after the other.
  std::vector<std::string> pieces;
};

/// Takes the strings of at least `long_at` bytes out of `json_text`; nothing
/// when the text is not one valid JSON value, holds no such string, or one
/// of them holds a NUL (which a plain text cannot carry to the page).
std::optional<LongTexts> take_long_texts(std::string_view json_text, std::size_t long_at, std::size_t piece_bytes);

}  // namespace qox::gui
