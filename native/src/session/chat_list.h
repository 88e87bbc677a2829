#pragma once
// The chat list drawn from the chat index alone (no log is read), the notes
// through which the page fills the folder side of the index, renaming a
// folder's chats and the folder title of notifications.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "records/args.h"
#include "records/enums.h"
#include "store/chat_index_file.h"

namespace qox {

/// One listed chat: its key and kind, its folder's description and its Stat.
struct ChatListRow {
  std::string key;
  AgentKind kind = AgentKind::claude;
  std::string cwd;
  std::string title;
  std::string context;
  Stat stat;
  bool operator==(const ChatListRow&) const = default;
};

/// Every chat of an agent kind with at least one message of the person,
/// newest message first (equal times by key, byte order). A chat whose
/// folder was never noted shows its key's folder and the folder's last
/// component as title.
std::vector<ChatListRow> list_chats(const ChatIndex& index);

/// The title of the chats of `folder` (compared after normalize_path); when
/// none is listed, the folder's last component as written (empty when it
/// ends with "/").
std::string folder_title(const ChatIndex& index, std::string_view folder);

/// Records one note of a folder: the Folder's cwd, first title, context and
/// time (never lowered); then, for each agent kind whose chat of the folder
/// has a log and no Stat, rebuilds the Stat from the log's person's lines.
/// A blank cwd records nothing. The error is a failed write of the index.
Status note_folder(const std::filesystem::path& chats_dir, ChatIndex& index, std::string_view cwd,
                   std::string_view title, std::string_view context, std::uint64_t time);

/// How many notes one call records; the rest are ignored.
inline constexpr std::size_t kMaxChatNotes = 200;

/// What a sweep of the notes looks at: folders the program knows of
/// (favourite steps, then history items) and the free-chats folder.
struct ChatSweep {
  std::vector<std::string> folders;
  std::optional<std::filesystem::path> free_chats_dir;
};

/// Records the first kMaxChatNotes notes (a note without a time is stamped
/// now), then, with a sweep, notes each known folder that has a log of one
/// of its chats and every free-chat folder on disk. Only ever adds. The
/// error is the first failed write of the index.
Status note_chats(const std::filesystem::path& chats_dir, ChatIndex& index, const std::vector<ChatNote>& notes,
                  const std::optional<ChatSweep>& sweep);

/// Renames the folder's chats to the first 80 characters of the trimmed
/// title. Fails with "dê um nome à conversa" for a blank title or a folder
/// that was never noted.
Status rename_chat_folder(ChatIndex& index, std::string_view cwd, std::string_view title);

/// Removes the folder's entry from the index (saved either way; the error
/// is a failed write).
Status forget_chat_folder(ChatIndex& index, std::string_view folder_key);

}  // namespace qox
