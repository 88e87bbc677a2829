#pragma once
// Text helpers of the chat code: UTF-8 repair for what agents and files hand
// us, Unicode white space, and the word test of the signed-out check.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text/text.h"

namespace qox {

/// Replaces every ill-formed UTF-8 sequence of `text` with U+FFFD, in place
/// (one replacement per maximal ill-formed part). Valid text is untouched.
void repair_utf8(std::string& text);
/// The repaired copy of `text`.
std::string repaired_utf8(std::string_view text);

/// The code point at text[i] of a valid UTF-8 text; `i` moves past it.
char32_t next_code_point(std::string_view text, std::size_t& i);

/// A Unicode letter or number, or "_".
bool is_word_char(char32_t cp);

/// True when the text holds nothing but Unicode white space.
bool is_blank(std::string_view text);
/// A valid UTF-8 text without leading and trailing Unicode white space.
std::string_view trim_view(std::string_view text);
/// The words of a text, split at every run of Unicode white space.
std::vector<std::string_view> split_words(std::string_view text);
/// Whether `needle` (at least two bytes) occurs in `text`: the quick test
/// for a quoted type name in every streamed line. Candidates are found by
/// the needle's first and last bytes sixteen positions at a time, so JSON's
/// many quotation marks do not slow it down.
bool contains_text(std::string_view text, std::string_view needle);

/// What one pass over a chat line learns for the log and the relay, so
/// that neither looks at the line again for these.
struct LineFacts {
  bool valid_utf8 = true;
  bool raw_newline = false;         ///< a "\n" byte
  bool names_qox = false;           ///< "\"qox_" occurs: the program's own line types
  bool names_can_use_tool = false;  ///< "\"can_use_tool\"" occurs: a permission request
  /// Read whole as one JSON value by the stream reader (never set by
  /// line_facts): a transport may carry it as a value, not as a string.
  bool checked_json = false;
  bool raw_return = false;  ///< a "\r" byte
  bool operator==(const LineFacts&) const = default;
};
LineFacts line_facts(std::string_view text);

/// The text without terminal escape sequences (control sequences, terminal
/// commands such as a window title up to BEL or ESC \, and ESC with the
/// character after it) and without other control characters but line feed
/// and tab; a carriage return before a line feed goes too.
std::string without_terminal_escapes(std::string_view text);

/// ASCII and Unicode lower case of a valid UTF-8 text.
std::string lower_text(std::string_view text);

}  // namespace qox
