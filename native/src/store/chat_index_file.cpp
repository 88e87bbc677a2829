#include "store/chat_index_file.h"

#include "store/stored_file.h"

namespace qox {

ChatIndexFile load_chats_index(const std::filesystem::path& path) { return load_stored<ChatIndexFile>(path); }

ChatIndexFile peek_chats_index(const std::filesystem::path& path) { return peek_stored<ChatIndexFile>(path); }

std::string serialize_chats_index(const ChatIndexFile& index) { return json::write(index); }

Status save_chats_index(const std::filesystem::path& path, const ChatIndexFile& index) {
  return write_stored(path, serialize_chats_index(index));
}

}  // namespace qox
