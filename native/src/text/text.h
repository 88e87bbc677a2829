#pragma once
// Text helpers shared by the automations, the knowledge files and the
// assistants: folding for comparisons, cutting by characters, quoting
// outside text for a prompt, and reading texts from JSON objects.
//
// "Characters" are Unicode scalar values; texts are UTF-8.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qox {

/// The form in which names and words are compared: composed (NFC, so text
/// sent decomposed folds alike), lower case by the full Unicode rules, the
/// Portuguese accents on a, c, e, i, o, u removed (ñ, å, æ, ø, ý, ÿ stay),
/// white space trimmed at both ends.
std::string fold_text(std::string_view text);

/// The name as a file system that folds case sees it: full Unicode case
/// folding ("ſ" is "s", the Kelvin sign "k"), composed.
std::string case_folded(std::string_view name);

/// The text when it has at most `n` characters, else its first `n`
/// characters followed by "…".
std::string cut_chars(std::string_view text, std::size_t n);

/// Outside text as a block the assistant reads as information: three double
/// quotes, the text, three double quotes, on three lines. Every run of three
/// or more double quotes inside becomes two, so the text can never close the
/// block early.
std::string quote_block(std::string_view text);

/// The text without C0 control characters other than line feed and tab
/// (a NUL would end a command-line argument early; the others only garble).
std::string without_controls(std::string_view text);

/// The value, trimmed, of the first key whose value is a JSON string; empty
/// when none is (values of other types are passed over).
std::string first_text_field(const nlohmann::json& object, std::initializer_list<std::string_view> keys);

/// The first key whose value is a JSON array gives the list (even an empty
/// one): its string elements trimmed, the empty ones and non-strings left
/// out. No key with an array: an empty list.
std::vector<std::string> read_word_list(const nlohmann::json& object, std::string_view first,
                                        std::string_view second);

/// The number of characters (an invalid byte counts as one).
std::size_t char_count(std::string_view text);

/// The first `n` characters, without a mark.
std::string first_chars(std::string_view text, std::size_t n);

/// The longest beginning of whole user-perceived characters (extended
/// grapheme clusters: an emoji sequence, a letter with its marks) that holds
/// at most `n` characters, so a cut never leaves half a sequence behind.
std::string first_graphemes(std::string_view text, std::size_t n);

/// The bidirectional embedding, override and isolate controls (U+202A to
/// U+202E, U+2066 to U+2069): in a name they make "….exe" read as another
/// ending.
bool is_bidi_control(char32_t cp);

/// The text without bidirectional controls.
std::string without_bidi_controls(std::string_view text);

/// The last `n` characters.
std::string last_chars(std::string_view text, std::size_t n);

/// Unicode white space (the White_Space property).
bool is_white_space(char32_t cp);

/// The text without Unicode white space at either end.
std::string trim_text(std::string_view text);

/// The text without ASCII white space (blank, tab, CR, LF, FF, VT) at either
/// end: for the output of programs, whose columns are ASCII.
std::string_view trim_ascii(std::string_view text);

/// The text with ASCII capitals made small; other bytes as they are.
std::string lower_ascii(std::string_view text);

/// The non-empty parts joined by `sep`.
std::string join_nonempty(const std::vector<std::string>& parts, std::string_view sep);

/// The text's white-space separated pieces joined by single blanks.
std::string collapse_white(std::string_view text);

/// The text with invalid UTF-8 replaced by U+FFFD.
std::string valid_text(std::string_view bytes);

}  // namespace qox
