/*
 * Joins two maps of the chat index into the rows of the chat list, and keeps the folder one up to
 * date. `chats` holds a Stat per chat key, `folders` a Folder per normalized path, and the folder
 * inside a chat's key links the two. Notes and sweeps all end in note_folder, which describes the
 * folder and then rebuilds missing Stats from the logs. The functions take index.mutex themselves,
 * and the logs are read outside it. A folder change the disk refuses is undone in memory, while a
 * rebuilt Stat stays, since its log can give it again.
 */
#include "session/chat_list.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/clock.h"
#include "session/chat_key.h"
#include "session/chat_log.h"
#include "session/free_chats.h"
#include "session/stream.h"
#include "session/text.h"

namespace qox {
namespace fs = std::filesystem;

namespace {

// Guards the get<std::uint64_t>() of a time: 5 passes, while -1, 5.0 and "5" do not and leave the
// time at 0.
bool is_json_uint(const nlohmann::json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// The part after the last "/"; the whole text when it has none.
std::string last_component(std::string_view folder) {
  const auto slash = folder.rfind('/');
  return std::string(slash == std::string_view::npos ? folder : folder.substr(slash + 1));
}

// A regular log file, not reached through a symlink.
bool log_exists(const fs::path& file) {
  struct stat st {};
  return ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The Stat of a log's person's lines; times missing from a line count as 0
// (the moment it was written is unknown now).
std::optional<Stat> stat_from_log(const fs::path& chats_dir, const std::string& key) {
  Stat stat;
  const auto lines = chat_log_lines(chats_dir, key);
  for (const auto& line : lines) {
    // A cheap search for the quoted name spares most lines the JSON parse; the type is still
    // checked after it, because the name may also stand inside another line's text.
    if (!::memmem(line.data(), line.size(), "\"qox_user\"", 10)) continue;
    const auto parsed = parse_stream_line(line);
    if (!parsed || stream_line_type(*parsed) != "qox_user") continue;
    std::string text;
    if (const auto t = parsed->find("text"); t != parsed->end() && t->is_string()) text = t->get<std::string>();
    std::uint64_t at = 0;
    if (const auto a = parsed->find("at"); a != parsed->end() && is_json_uint(*a)) at = a->get<std::uint64_t>();
    count_message(stat, text, at);
  }
  if (stat.messages == 0) return std::nullopt;
  // count_message left the last line here even if it was given up while waiting. With "a" sent and
  // "b" queued then dropped, `messages` stays 2 but `last` goes back to "a".
  stat.last = preview_text(last_sent_text(lines).value_or(std::string()));
  return stat;
}

}  // namespace

std::vector<ChatListRow> list_chats(const ChatIndex& index) {
  std::vector<ChatListRow> rows;
  std::lock_guard lock(index.mutex);
  for (const auto& [key, stat] : index.index.chats) {
    if (stat.messages == 0) continue;
    const auto parts = parse_chat_key(key);
    if (!parts) continue;
    ChatListRow row;
    row.key = key;
    row.kind = parts->kind;
    row.stat = stat;
    // For a key whose folder is "/home/ana/site" this gives "site", used when the folder has no
    // entry or an entry without a title.
    const std::string fallback = last_component(parts->folder);
    if (const auto f = index.index.folders.find(parts->folder); f != index.index.folders.end()) {
      row.cwd = f->second.cwd;
      row.context = f->second.context;
      row.title = f->second.title.empty() ? fallback : f->second.title;
    } else {
      row.cwd = parts->folder;
      row.title = fallback;
    }
    rows.push_back(std::move(row));
  }
  std::sort(rows.begin(), rows.end(), [](const ChatListRow& a, const ChatListRow& b) {
    if (a.stat.at != b.stat.at) return a.stat.at > b.stat.at;
    // Keys are unique in the map, so equal times still give one fixed order although std::sort is
    // not stable.
    return a.key < b.key;
  });
  return rows;
}

std::string folder_title(const ChatIndex& index, std::string_view folder) {
  const std::string want = normalize_path(folder);
  for (const auto& row : list_chats(index)) {
    // A row's cwd is kept as it was noted, not normalized, so both sides must go through
    // normalize_path to match.
    if (normalize_path(row.cwd) == want) return row.title;
  }
  return last_component(folder);
}

Status note_folder(const fs::path& chats_dir, ChatIndex& index, std::string_view cwd, std::string_view title,
                   std::string_view context, std::uint64_t time) {
  if (is_blank(cwd)) return {};
  const std::string folder = normalize_path(cwd);
  Status saved;
  {
    std::lock_guard lock(index.mutex);
    // Copied before operator[] below, which may insert the folder: restoring then removes a new
    // entry as well as undoing edits.
    auto before = index.index;
    Folder& f = index.index.folders[folder];
    f.cwd = std::string(cwd);
    const auto trimmed = trim_view(title);
    // Only an empty title is filled, so a name given by rename_chat_folder outlives later notes
    // and sweeps.
    if (f.title.empty() && !trimmed.empty()) f.title = std::string(trimmed);
    if (!context.empty()) f.context = std::string(context);
    f.at = std::max(f.at, time);
    saved = write_chats_index_or_restore(index, std::move(before));
  }
  for (const AgentKind kind : all_agent_kinds) {
    const std::string key = chat_key_for(kind, folder);
    // The lock is released by now, as chat_in_index takes it too. A chat that already has a Stat
    // is skipped, so its log is not read again at every note.
    if (chat_in_index(index, key) || !log_exists(chat_log_path(chats_dir, key))) continue;
    // The log is read without the index lock; a Stat counted meanwhile by a
    // new line of the person wins over the rebuilt one.
    auto stat = stat_from_log(chats_dir, key);
    if (!stat || !parse_chat_key(key)) continue;
    std::lock_guard lock(index.mutex);
    // A Stat counted from its log: one the file refuses is counted again.
    if (index.index.chats.emplace(key, std::move(*stat)).second && saved) saved = write_chats_index(index);
  }
  return saved;
}

Status note_chats(const fs::path& chats_dir, ChatIndex& index, const std::vector<ChatNote>& notes,
                  const std::optional<ChatSweep>& sweep) {
  // A note the file refuses is taken back; the first failed write is the
  // answer.
  Status saved;
  auto keep_first = [&saved](Status st) {
    // Later notes are still recorded after a failure; their own errors are dropped in favour of
    // the first.
    if (saved && !st) saved = std::move(st);
  };
  const std::size_t count = std::min(notes.size(), kMaxChatNotes);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& n = notes[i];
    keep_first(note_folder(chats_dir, index, n.cwd, n.title, n.context, n.at == 0 ? now_secs() : n.at));
  }
  if (!sweep) return saved;

  for (const auto& folder : sweep->folders) {
    if (is_blank(folder)) continue;
    const std::string normalized = normalize_path(folder);
    for (const AgentKind kind : all_agent_kinds) {
      if (!log_exists(chat_log_path(chats_dir, chat_key_for(kind, normalized)))) continue;
      // Time 0 cannot lower the folder's time, as note_folder keeps the larger one. One log is
      // enough to stop at, because note_folder goes through every agent kind itself.
      keep_first(note_folder(chats_dir, index, folder, fs::path(normalized).filename().string(), "", 0));
      break;
    }
  }

  if (!sweep->free_chats_dir) return saved;
  std::error_code ec;
  fs::directory_iterator it(*sweep->free_chats_dir, ec);
  // A free-chats folder that cannot be opened, a missing one included, ends the sweep without
  // counting as an error.
  if (ec) return saved;
  // Entries are taken as they are: a symlink is not a free chat's folder.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    // is_directory follows links, hence the second test. The separate error code makes an
    // unreadable entry a skipped one rather than the end of the loop.
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    const std::string path = it->path().string();
    if (is_free_chat_folder(sweep->free_chats_dir, path))
      keep_first(note_folder(chats_dir, index, path, "Chat livre", "", 0));
  }
  return saved;
}

Status rename_chat_folder(ChatIndex& index, std::string_view cwd, std::string_view title) {
  const auto trimmed = trim_view(title);
  if (trimmed.empty()) return fail("dê um nome à conversa");
  std::lock_guard lock(index.mutex);
  auto before = index.index;
  // Looked up with find, so renaming an unknown folder adds no entry.
  const auto it = index.index.folders.find(normalize_path(cwd));
  const bool found = it != index.index.folders.end();
  if (found) it->second.title = first_chars(trimmed, 80);
  const Status saved = write_chats_index_or_restore(index, std::move(before));
  if (!found) return fail("dê um nome à conversa");
  return saved;
}

Status forget_chat_folder(ChatIndex& index, std::string_view folder_key) {
  std::lock_guard lock(index.mutex);
  auto before = index.index;
  // The key is used as given, so it must already be in the normalized form note_folder stores. The
  // chats' Stats remain, and list_chats then shows them with the folder taken from their keys.
  index.index.folders.erase(std::string(folder_key));
  return write_chats_index_or_restore(index, std::move(before));
}

}  // namespace qox
