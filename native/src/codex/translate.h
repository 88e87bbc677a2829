#pragma once
// Codex's JSON events ("codex exec --json", one per line) turned into lines
// of the agent event stream, so a Codex turn reads like any other.
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qox {

/// What one Codex turn has translated so far; owned by its reader alone.
struct CodexTurnState {
  /// The message of the latest "error" event.
  std::optional<std::string> last_error;
  /// When the reader started: the origin of "duration_ms".
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  /// Put before every item id: Codex numbers each turn's items from
  /// "item_0", and a chat keeps one card per id.
  std::string id_prefix;
  /// Items whose tool_use line was already written.
  std::set<std::string> announced_ids;
  /// A result line was written (at most one per turn).
  bool result_sent = false;
};

/// The tool_use line of an item, or nothing when the item was announced
/// already (Codex repeats a command at its completion).
std::optional<std::string> codex_tool_use_line(CodexTurnState& state, const std::string& id, const std::string& name,
                                               const nlohmann::json& input);

/// The command a shell runs when Codex gives it wrapped in its shell's call
/// ("/bin/bash -lc 'ls -a'" gives "ls -a"); any other command as it is.
std::string codex_shown_command(std::string_view command);

/// A prefix of item ids that no earlier turn of the chat used.
std::string codex_turn_prefix();

/// The tool_result line of an item.
std::string codex_tool_result_line(const std::string& id, const std::string& content, bool is_error);

/// The turn's result line: success without `error`, failure with it; nothing
/// once a result was written. `now` gives the success's duration.
std::optional<std::string> codex_result_line(CodexTurnState& state, const std::optional<std::string>& error,
                                             std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

/// What one line of Codex's output becomes: stream lines for the session, or
/// (for a line that is not JSON) the line itself as an error-output line.
struct CodexLines {
  std::vector<std::string> out;
  std::optional<std::string> err;
};

/// Translates one output line (already valid UTF-8). A blank line gives
/// nothing; an event without a counterpart gives no line.
CodexLines translate_codex_line(CodexTurnState& state, std::string_view line,
                                std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

/// Translates one parsed event.
std::vector<std::string> translate_codex_event(CodexTurnState& state, const nlohmann::json& event,
                                               std::chrono::steady_clock::time_point now =
                                                   std::chrono::steady_clock::now());

/// At the end of the output: the failure result carrying the last error
/// message, when there was one and no result was written.
std::optional<std::string> codex_end_line(CodexTurnState& state);

}  // namespace qox
