#pragma once
// chats/index.json: the chat folders and the statistics of every chat. The
// tool-server process reads the same file; writes replace it by a rename, so
// a reader never meets a half-written index.
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/result.h"
#include "records/chat_index_records.h"

namespace qox {

/// The index in memory: the path of index.json and, behind one mutex, its
/// two maps.
struct ChatIndex {
  std::filesystem::path path;
  mutable std::mutex mutex;
  ChatIndexFile index;
};

/// Reads chats/index.json; missing or unreadable gives both maps empty (an
/// unreadable file is kept aside first).
ChatIndexFile load_chats_index(const std::filesystem::path& path);

/// The same read for the tool-server process, which does not own the file:
/// an unreadable index reads as empty and is left where it is.
ChatIndexFile peek_chats_index(const std::filesystem::path& path);

/// The compact JSON text of the index: "folders", then "chats".
std::string serialize_chats_index(const ChatIndexFile& index);

/// Writes the index, creating the chats folder; the caller holds the index
/// lock. A failure leaves the file as it was.
Status save_chats_index(const std::filesystem::path& path, const ChatIndexFile& index);

}  // namespace qox
