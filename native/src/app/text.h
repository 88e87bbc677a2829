#pragma once
// Small text helpers shared by the settings and link commands and the chats.
#include <cstdint>
#include <string>
#include <vector>

namespace qox {

/// The code points of a UTF-8 text; an invalid byte gives U+FFFD.
std::vector<char32_t> utf8_code_points(const std::string& text, bool* valid = nullptr);

/// Appends one code point to a UTF-8 text.
void append_utf8(std::string& out, char32_t cp);

/// Unicode white space (the blank, tabs, line breaks, U+0085, U+00A0, U+1680,
/// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_space(char32_t cp);

/// Collapses every run of white space to one blank, trims, and clips to 220
/// characters followed by "…" (221 in all) when longer.
std::string clip_line(const std::string& text);

}  // namespace qox
