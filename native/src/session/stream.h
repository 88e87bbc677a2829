#pragma once
// The agent event stream: one JSON object per line in the vocabulary of
// Claude Code's stream output plus the program's own "qox_" lines. Agent
// lines travel as the exact text the agent wrote; the lines and stdin objects
// the program builds itself are written with their keys in ascending byte
// order, compact.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/enums.h"

namespace qox {

/// One line parsed as JSON; nothing when it is not valid JSON.
std::optional<nlohmann::json> parse_stream_line(std::string_view line);

/// The line's "type" when it is an object whose "type" is a text; else "".
std::string stream_line_type(const nlohmann::json& line);

/// Compact text of a value the program built, object keys in ascending byte
/// order at every depth, invalid UTF-8 as U+FFFD.
std::string write_sorted(const nlohmann::json& value);

/// The person's line. `files` absent for messages whose sender keeps none;
/// "queued": true only when the message waits in the queue.
std::string qox_user_line(std::uint64_t at, const std::optional<std::vector<std::string>>& files, bool queued,
                          std::string_view text);

/// The end of a turn: the page's sign that the turn is over.
std::string qox_turn_line(const std::optional<std::string>& error, bool signed_out, bool stopped);

/// A permission request answered by a rule ("rule") or by somebody
/// ("person"). `tool_name` and `tool_use_id` are copied from the request
/// (null when absent there).
std::string qox_perm_line(bool allow, std::string_view by, const nlohmann::json& input, std::string_view request_id,
                          const nlohmann::json& tool_name, const nlohmann::json& tool_use_id);

/// A change of the waiting queue.
std::string qox_queue_line(std::uint64_t dropped, bool sending, const std::vector<std::string>& texts);

/// A note shown in the chat as it stands.
std::string qox_note_line(std::string_view text);

/// The project memory block the agent received at the start of a turn.
std::string qox_memory_line(std::uint64_t news, AgentKind provider, std::string_view text);

/// The interrupt control request written to Claude Code's input; its id is
/// "qox-" and the milliseconds since 1970 at sending.
nlohmann::json interrupt_request(std::uint64_t now_ms);

/// Milliseconds since 1970 from the wall clock.
std::uint64_t now_millis();

/// Reads the lines of a child's output: a line ends at "\n" (a "\r" before
/// it is dropped), the last line may lack it, invalid UTF-8 becomes U+FFFD
/// and reading goes on. A line longer than `max_line` bytes keeps its first
/// `max_line` bytes; the rest of it is read and thrown away, so the pipe is
/// always drained and memory stays bounded.
class LineReader {
 public:
  static constexpr std::size_t kDefaultMaxLine = 64u << 20;
  explicit LineReader(int fd, std::size_t max_line = kDefaultMaxLine) : fd_(fd), max_line_(max_line) {}

  /// The next line, or nothing at the end of the stream or on a read error.
  std::optional<std::string> next();

 private:
  bool fill();

  int fd_;
  std::size_t max_line_;
  char buf_[8192];
  std::size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
};

}  // namespace qox
