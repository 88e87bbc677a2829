#pragma once
// Small UTF-8 helpers for the texts that step logs and names turn into.
#include <cstddef>
#include <string>
#include <string_view>

namespace qox::play {

/// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view bytes);

/// The text without Unicode white space at either end (expects valid UTF-8).
std::string trim_unicode(std::string_view text);

/// The last `count` characters (code points) of a valid UTF-8 text.
std::string last_chars(std::string_view text, size_t count);

}  // namespace qox::play
