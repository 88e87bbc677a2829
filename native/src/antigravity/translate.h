#pragma once
// Antigravity's stream-json events (one per line from agy during a turn)
// turned into lines of the agent event stream, plus the small JSON lookups
// the translation shares with other parts of the program.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qox {

/// What one agy run has translated so far.
struct AntigravityTranslation {
  std::map<std::uint64_t, std::string> step_texts;  ///< answer text per running step
  std::set<std::string> announced;                  ///< tool-call ids already written
  bool text_sent = false;                           ///< an answer text line was written
};

/// The lines (in order, possibly none) for one parsed agy event.
std::vector<nlohmann::json> translate_antigravity_event(AntigravityTranslation& state,
                                                        const nlohmann::json& event);

/// The member `key` of an object when it is a string; otherwise "".
std::string json_string_field(const nlohmann::json& value, std::string_view key);

/// The string at the JSON Pointer "/parameters/<name>" inside `value`
/// (object members by name, array elements by decimal index, "~1" and "~0"
/// unescaped); "" when the pointer leads nowhere or not to a string.
std::string json_pointer_get(const nlohmann::json& value, std::string_view name);

/// {"message":{"content":[{"text":text,"type":"text"}]},"type":"assistant"}.
nlohmann::json assistant_text_line(const std::string& text);

/// The note for one element of agy's `denied_actions`.
nlohmann::json antigravity_denied_note(const nlohmann::json& item);

/// A line as written to the stream: compact, keys sorted, invalid UTF-8
/// replaced.
std::string compact_line(const nlohmann::json& line);

/// The member `key` when `v` is an object that has it; null otherwise.
const nlohmann::json& json_member(const nlohmann::json& v, std::string_view key);
/// True when the text holds only ASCII white space.
bool is_blank_ascii(std::string_view s);

}  // namespace qox
