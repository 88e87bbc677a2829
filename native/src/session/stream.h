#pragma once
// The agent event stream: one JSON object per line in the vocabulary of
// Claude Code's stream output plus the program's own "qox_" lines. Agent
// lines travel as the exact text the agent wrote; the lines and stdin objects
// the program builds itself are written with their keys in ascending byte
// order, compact.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launch/child.h"
#include "platform/large_buffer.h"
#include "records/enums.h"
#include "session/text.h"

namespace qox {

/// One line parsed as JSON; nothing when it is not valid JSON.
std::optional<nlohmann::json> parse_stream_line(std::string_view line);

/// The line's "type" when it is an object whose "type" is a text; else "".
std::string stream_line_type(const nlohmann::json& line);

/// Whether the session writes an agent's stream line of this type to the
/// chat's log as it arrives ("assistant", "user", "result"); the other
/// types are only shown.
bool chat_log_keeps(std::string_view type);

/// What the session reads of an assistant line: whether it is the main
/// agent's (no "parent_tool_use_id", or null), the non-blank texts of its
/// "text" content blocks, and the files its edit tools name, in order.
struct AssistantContent {
  bool main_agent = true;
  bool has_content = false;  ///< message.content is an array
  std::size_t blocks = 0;    ///< its elements, of any kind
  std::vector<std::string> texts;
  std::vector<std::string> edited;
  bool operator==(const AssistantContent&) const = default;
};

/// A stream line checked as JSON exactly as parse_stream_line checks it, but
/// read only as far as the relay needs: the root's "type" (empty when the
/// line is no object or its type no text) and, for an object, what an
/// assistant line says. No tree is built, so the lines whose members are
/// not needed cost a scan.
struct StreamLineScan {
  std::string type;
  AssistantContent assistant;
  /// A main-agent text delta (Claude Code's partial message: a
  /// "stream_event" whose event is a "content_block_delta" holding a
  /// "text_delta"): its content block and the text it types.
  bool typed = false;
  std::int64_t typed_index = 0;
  std::string typed_text;
};

/// What a page transport that draws typing may take in place of a stream
/// line: the text a main-agent delta types (`delta`; valid UTF-8 without
/// NUL, so that it crosses as a plain string).
struct LineTyping {
  bool delta = false;
  std::int64_t index = 0;
  std::string text;
};
/// Fills `out` (reusing what it holds); false when the line is not valid
/// JSON, `out` then being unspecified.
/// `utf8_valid` is the line's UTF-8 check when one was made already (its
/// facts), so that it is not made again.
bool scan_stream_line(std::string_view line, StreamLineScan& out, std::optional<bool> utf8_valid = std::nullopt);

/// Compact text of a value the program built, object keys in ascending byte
/// order at every depth, invalid UTF-8 as U+FFFD.
std::string write_sorted(const nlohmann::json& value);

/// The person's line. `files` absent for messages whose sender keeps none;
/// "queued": true only when the message waits in the queue; "typing": true
/// besides when it was queued while the agent typed an answer whose line
/// had not come yet (the page draws it below that answer); "leaving": true
/// besides when no turn ran and it waited for the process of the answer
/// before to end (its own turn is to come, merged with any sent meanwhile);
/// "sent": the mark a phone gave the message, when one did.
std::string qox_user_line(std::uint64_t at, const std::optional<std::vector<std::string>>& files, bool queued,
                          std::string_view text, bool typing = false, std::string_view sent = {},
                          bool leaving = false);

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
/// The stored note of `dropped` waiting messages given up ("dropped" tells a
/// replay, and the chat list, which of the person's lines were never sent).
/// With `failure` they were to be sent and could not: the note says why.
std::string qox_dropped_note_line(std::uint64_t dropped, const std::optional<std::string>& failure = std::nullopt);

/// The project memory block the agent received at the start of a turn.
std::string qox_memory_line(std::uint64_t news, AgentKind provider, std::string_view text);

/// The interrupt control request written to Claude Code's input; its id is
/// "qox-" and the milliseconds since 1970 at sending.
nlohmann::json interrupt_request(std::uint64_t now_ms);

/// Milliseconds since 1970 from the wall clock.
std::uint64_t now_millis();

/// A line handed out by LineReader::next_batch: its text (valid until the
/// next call) and what one pass over it learnt.
struct ReadLine {
  std::string_view text;
  LineFacts facts;
};
/// The lines of one read of a stream.
struct LineBatch {
  std::vector<ReadLine> lines;
  std::deque<std::string> owned;  ///< lines that spanned reads or were repaired
  std::vector<LargeBuffer> large;  ///< lines of a megabyte or more
  void clear() {
    lines.clear();
    owned.clear();
    large.clear();
  }
};

/// Reads the lines of a child's output: a line ends at "\n" (a "\r" before
/// it is dropped), the last line may lack it, invalid UTF-8 becomes U+FFFD
/// and reading goes on. A line longer than `max_line` bytes keeps its first
/// `max_line` bytes; the rest of it is read and thrown away, so the pipe is
/// always drained and memory stays bounded.
class LineReader {
 public:
  static constexpr std::size_t kDefaultMaxLine = 64u << 20;
  explicit LineReader(int fd, std::size_t max_line = kDefaultMaxLine) : fd_(fd), max_line_(max_line) {}
  /// Reads an agent's output: once the program itself has ended, the stream
  /// ends soon after even when something it left behind still holds it.
  explicit LineReader(const Fd& fd, std::size_t max_line = kDefaultMaxLine)
      : fd_(fd.get()), end_watch_(fd.end_watch()), max_line_(max_line) {}

  /// The next line, or nothing at the end of the stream or on a read error.
  std::optional<std::string> next();

  /// The same lines as next() gives, all those that one read of the stream
  /// completes at a time (a line spanning reads comes with the read that
  /// ends it), so that their handling can be shared; the texts are views into
  /// the reader's buffer or `batch`, valid until the next call. False at the
  /// end of the stream. A reader uses either this or next(), not both.
  bool next_batch(LineBatch& batch);

  /// Runs `fn` before each read of the stream, that is whenever every byte
  /// read so far has been handed out and the next read may wait.
  void before_read(std::function<void()> fn) { before_read_ = std::move(fn); }

 private:
  bool fill();
  bool read_some(char* to, std::size_t n, std::size_t& got);
  bool fill_long(const char*& end);
  void carry(const char* bytes, std::size_t n);
  std::size_t carried() const { return long_.size() ? long_.size() : carry_.size(); }
  void end_carried(LineBatch& batch);
  void add_line(LineBatch& batch, std::string_view line);

  int fd_;
  int end_watch_ = -1;
  std::optional<std::chrono::steady_clock::time_point> ended_;
  std::size_t max_line_;
  std::unique_ptr<char[]> buf_ = std::make_unique<char[]>(kBuffer);
  std::size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
  std::string carry_;     ///< next_batch: the start of a line the buffer does not end
  LargeBuffer long_;      ///< next_batch: that start once it holds kLongLine bytes
  bool partial_ = false;  ///< next_batch: a line has started and not ended
  std::function<void()> before_read_;
  static constexpr std::size_t kBuffer = 64 * 1024;
  static constexpr std::size_t kLongLine = 1024 * 1024;
};

}  // namespace qox
