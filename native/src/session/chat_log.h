#pragma once
// Chat logs and the chat index: one append-only log of stored stream lines
// per chat key in the chats folder, and chats/index.json with a Folder per
// chat folder and a Stat per chat, so that the chat list needs no log.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/text.h"
#include "store/chat_index_file.h"

namespace qox {

/// How many lines opening a chat reads back from its log.
inline constexpr std::size_t kChatLogTail = 800;

/// The log's file name: the 64-bit FNV-1a hash of the key's bytes as 16
/// lower-case hex digits, then ".jsonl". The key is hashed as given.
std::string chat_log_name(std::string_view key);

/// The log's path in the chats folder.
std::filesystem::path chat_log_path(const std::filesystem::path& chats_dir, std::string_view key);

/// Appends `line` and "\n" to the chat's log (created 0600 in a 0700 chats
/// folder; a symlink or folder in its place is never written through) and,
/// for a person's "qox_user" line of an agent chat key that the log took
/// (written at once), counts it in the chat's Stat and saves the index.
/// Never fails: a line that cannot be written is lost and not counted, so
/// the chat list never shows what the log does not hold.
///
/// One turn (from a person's line to the next) adds at most `turn_cap`
/// bytes to its log, and nothing is logged while the data folder has less
/// than `free_floor` free: an agent flooding its output cannot fill the
/// disk. The answer is the note to relay to the person when this line is
/// the first one refused (the turn cap's note also ends the turn's log; the
/// low-space note is given once until there is room again). A write the
/// disk refuses (full, in the middle of an answer) never leaves part of a
/// line: the log goes back to its last line that may have been shown, the
/// rest of the turn is not logged, and flush_chat_log answers the note that
/// says so before the next line of the chat is shown; a log found cut (a
/// write that died with the program) gets its next line on a line of its own.
std::optional<std::string> append_chat_line(const std::filesystem::path& chats_dir, ChatIndex& index,
                                            std::string_view key, std::string_view line);
/// The same for a line whose facts (line_facts) are known.
std::optional<std::string> append_chat_line(const std::filesystem::path& chats_dir, ChatIndex& index,
                                            std::string_view key, std::string_view line, const LineFacts& facts);

/// The bounds above.
struct ChatLogLimits {
  std::uint64_t turn_cap = 256ull << 20;
  std::uint64_t free_floor = 64ull << 20;
};
/// Replaces the bounds (tests use small ones).
void set_chat_log_limits(const ChatLogLimits& limits);

/// While one lives on a thread, that thread's appends are gathered per log
/// and written together when the last one ends or flush_chat_logs() runs: a
/// reader of an agent's output opens one around its lines and flushes before
/// it waits for more, so a pipe's worth of lines costs one write. Appends of
/// other threads and reads of a log write what is gathered first, so every
/// log keeps the order of the appends.
class ChatLogBatch {
 public:
  ChatLogBatch();
  ~ChatLogBatch();
  ChatLogBatch(const ChatLogBatch&) = delete;
  ChatLogBatch& operator=(const ChatLogBatch&) = delete;
};

/// Writes every line gathered by batches.
void flush_chat_logs();

/// Writes the chat's gathered lines; called before any line of the chat is
/// shown, so that nothing is shown that the log does not hold. When a write
/// of its log was refused and not told yet, the answer is the note to show
/// first (once): every line shown after it, to the end of that answer, is
/// not kept, and every line shown before it is.
std::optional<std::string> flush_chat_log(const std::filesystem::path& chats_dir, std::string_view key);

/// Writes the chat's gathered lines and flushes its log to the disk; called
/// before a turn's end is shown (a person's own line is flushed as it is
/// written), so that what is shown finished survives a power cut. A flush
/// the disk refuses is tried again at the next one and waits, as a refused
/// write does, for flush_chat_log to answer its note.
void sync_chat_log(const std::filesystem::path& chats_dir, std::string_view key);

/// Every line of the chat's log in file order, without its "\n", keeping
/// lines that hold more than white space (untrimmed, a "\r" kept). Invalid
/// UTF-8 becomes U+FFFD. Missing, unreadable, a folder or a symlink: empty.
std::vector<std::string> chat_log_lines(const std::filesystem::path& chats_dir, std::string_view key);

/// The last `count` non-blank lines of the chat's log in file order (a "\r"
/// before "\n" removed), read from the end of the file so that opening a
/// long chat costs what it shows. Same repairs and failures as chat_log_lines.
std::vector<std::string> chat_log_tail(const std::filesystem::path& chats_dir, std::string_view key,
                                       std::size_t count = kChatLogTail);

/// The same read on any file (the benchmark reads a log it made itself).
std::vector<std::string> read_file_tail_lines(const std::filesystem::path& file, std::size_t count);

/// Removes the chat's log (a missing one is no error); the error is
/// "não consegui apagar a conversa: <reason>".
Status remove_chat_log(const std::filesystem::path& chats_dir, std::string_view key);

/// Rewrites index.json from the maps; the caller holds index.mutex. A
/// failure is logged and given as "não consegui salvar: <reason>"; the maps
/// keep what they hold (the Stats are counted again from the logs).
Status write_chats_index(const ChatIndex& index);
/// The same write for a change a caller answers for: `before` is the index
/// as it was before the change, and a failed write puts it back.
Status write_chats_index_or_restore(ChatIndex& index, ChatIndexFile before);

/// Sets the chat's "seen" to `time` and saves; nothing without a Stat. A
/// failed write takes the mark back.
Status mark_chat_seen(ChatIndex& index, std::string_view key, std::uint64_t time);

/// Whether the chat has a Stat.
bool chat_in_index(const ChatIndex& index, std::string_view key);

/// Removes the chat's Stat and saves (when it had one); a failed write
/// keeps it.
Status remove_chat_stat(ChatIndex& index, std::string_view key);

/// One message of a conversation, for transcripts.
struct TranscriptEntry {
  std::uint64_t at = 0;
  bool by_person = false;
  std::string text;
  bool operator==(const TranscriptEntry&) const = default;
};

/// The person's and the main agent's messages of stored lines, in order;
/// an assistant message takes the time of the person's message before it.
std::vector<TranscriptEntry> read_transcript_text(const std::vector<std::string>& lines);

/// The non-blank texts of a message's "text" blocks, untrimmed, in order.
std::vector<std::string> line_type_text(const nlohmann::json& blocks);

/// One line of at most 160 characters (plus "…") of a message: words joined
/// by single blanks.
std::string preview_text(std::string_view text);

/// Counts one of the person's messages (its text and time) into a chat's
/// Stat: the first one sets where the chat began.
void count_message(Stat& stat, std::string_view text, std::uint64_t at);

/// The text of the person's latest line in a log's lines that was sent: a
/// waiting line given up by a later cancel note ("dropped") does not count.
/// Nothing when the log holds no person's line that was sent.
std::optional<std::string> last_sent_text(const std::vector<std::string>& lines);

}  // namespace qox
