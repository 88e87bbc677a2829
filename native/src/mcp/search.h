#pragma once
// Conversation search and reading for the tool server: what was said in any
// stored chat, read straight from the chat index and the chat logs of the
// data folder (the running program may be closed).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "records/enums.h"

namespace qox::mcp {

inline constexpr std::size_t kSearchDefault = 12;
inline constexpr std::size_t kSearchMax = 60;
inline constexpr std::size_t kReadDefault = 16;
inline constexpr std::size_t kReadMax = 80;
inline constexpr std::size_t kExcerptChars = 320;
inline constexpr std::size_t kExcerptBefore = 106;
inline constexpr std::size_t kReadTextChars = 2400;

/// One chat of the index, as the chat list shows it.
struct ChatRow {
  std::string key;
  std::string title;
  AgentKind kind = AgentKind::claude;
  std::string cwd;
  bool operator==(const ChatRow&) const = default;
};

/// One message found (or read): where it was said, by whom, and its text
/// (an excerpt for a search).
struct Hit {
  std::string title;
  std::string text;
  std::uint64_t at = 0;
  bool by_person = false;
  AgentKind kind = AgentKind::claude;
  bool operator==(const Hit&) const = default;
};

/// The end of one chat: its project, its assistant and its last messages.
struct ConversationEnd {
  std::string title;
  AgentKind kind = AgentKind::claude;
  std::vector<Hit> hits;  ///< oldest first
};

/// The chats of chats/index.json: most recent person's message first, equal
/// times by key. A chat without messages or with a key of no assistant is
/// left out; a folder never noted takes its last path component as title.
std::vector<ChatRow> load_chat_folders(const std::filesystem::path& data_dir);

/// The non-blank lines of the chat's log, unchanged; nothing when the log is
/// missing or unreadable.
std::vector<std::string> read_chat_lines(const std::filesystem::path& data_dir, std::string_view key);

/// One message of a log.
struct LogMessage {
  std::uint64_t at = 0;
  bool by_person = false;
  std::string text;
  /// False when the cheap test already ruled the words out (a person's
  /// line is still read, for the time it gives the lines after it).
  bool may_match = true;
  /// The line's number in the log (from 0).
  std::uint64_t line = 0;
};

/// Calls `each` with the person's and the main assistant's messages of a
/// log file, in order (as the transcript reader gives them), reading the
/// file in place without keeping it in memory. With `ascii_words`, an
/// assistant's line is parsed only when its text could hold every one of
/// these folded words (a cheap test that never drops a line whose message
/// does hold them). `each` returns false to stop.
/// `wanted`, when given, is asked before an assistant's line is parsed
/// whether a message of that time and line number could still matter.
void scan_log_messages(const std::filesystem::path& file, const std::vector<std::string>* ascii_words,
                       const std::function<bool(LogMessage&&)>& each,
                       const std::function<bool(std::uint64_t at, std::uint64_t line)>& wanted = {});

/// The query's folded words, split at white space.
std::vector<std::string> query_words(std::string_view query);

/// Whether the folded text holds every word.
bool folded_contains_all(std::string_view text, const std::vector<std::string>& words);

/// The excerpt of a found text: at most 320 characters of it, white space
/// collapsed, around the first place where a word occurs, "…" marking
/// what was left out.
std::string conversation_excerpt(std::string_view text, const std::vector<std::string>& words);

/// Position, in characters, of the first occurrence of `word` in `chars`.
std::optional<std::size_t> find_chars(const std::u32string& chars, const std::u32string& word);

/// Every message holding all the query's words, newest first (equal times
/// in chat-list and log order), at most `limit` (0 counts as 1, at most
/// 60). `project` limits the chats to those whose folded title or folder
/// holds it. `threads` 0: one per processor this process may use.
std::vector<Hit> search_conversations(const std::filesystem::path& data_dir, std::string_view query,
                                      std::string_view project, std::uint64_t limit, unsigned threads = 0);

/// The last `count` messages (0 counts as 1, at most 80) of the chat of the
/// project named (wholly or in part) by `project`, with the given assistant
/// or the project's most recent chat; or the sentence saying why not.
Result<ConversationEnd> read_conversation_end(const std::filesystem::path& data_dir, std::string_view project,
                                              std::optional<AgentKind> assistant, std::uint64_t count);

}  // namespace qox::mcp
