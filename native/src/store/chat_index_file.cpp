#include "store/chat_index_file.h"

#include "proc/table.h"
#include "platform/utf8.h"
#include "store/stored_file.h"

namespace qox {
namespace {

// Titles and previews come from outside: one invalid UTF-8 byte in them
// becomes U+FFFD instead of costing every chat its title and seen mark.
std::optional<ChatIndexFile> read_index(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  if (!valid_utf8(*text)) *text = proc::valid_utf8(*text);
  if (auto value = json::read<ChatIndexFile>(*text)) return std::move(*value);
  return std::nullopt;
}

}  // namespace

ChatIndexFile load_chats_index(const std::filesystem::path& path) {
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(st)) return {};
  if (auto index = read_index(path)) return std::move(*index);
  keep_bad_file(path);
  return {};
}

ChatIndexFile peek_chats_index(const std::filesystem::path& path) { return read_index(path).value_or(ChatIndexFile{}); }

std::string serialize_chats_index(const ChatIndexFile& index) { return json::write(index); }

Status save_chats_index(const std::filesystem::path& path, const ChatIndexFile& index) {
  return write_stored(path, serialize_chats_index(index));
}

}  // namespace qox
