#pragma once
// Code points and the character classes remote access checks.
#include <string>
#include <string_view>
#include <vector>

#include "text/text.h"

namespace qox {

/// The code points of valid UTF-8 text (invalid sequences give U+FFFD).
std::vector<char32_t> code_points(std::string_view text);
/// The code points as UTF-8.
std::string utf8_of(const std::vector<char32_t>& cps);
/// Below U+0020, or U+007F to U+009F.
bool is_control(char32_t cp);
/// The text without white space at either end.
std::string trim_white_space(std::string_view text);

}  // namespace qox
