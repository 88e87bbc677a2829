/*
 * Turns an agent kind and folder into a chat key and back, copying the folder text unchanged, so
 * "/a" and "/a/" name different chats unless normalize_path ran first.
 */
#include "session/chat_key.h"

namespace qox {

std::string normalize_path(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  // An empty path skips this and stays empty.
  if (end == 0 && !path.empty()) return "/";
  return std::string(path.substr(0, end));
}

std::string chat_key_for(AgentKind kind, std::string_view folder) {
  std::string key;
  if (kind != AgentKind::claude) {
    key = agent_kind_name(kind);
    key += ':';
  }
  key += "dir:";
  key += folder;
  return key;
}

std::optional<ChatKeyParts> parse_chat_key(std::string_view key) {
  constexpr std::string_view claude_prefix = "dir:";
  // Tested before the search below, so a Claude folder containing the mark stays whole:
  // "dir:/a:dir:/b" gives "/a:dir:/b".
  if (key.starts_with(claude_prefix)) return ChatKeyParts{AgentKind::claude, std::string(key.substr(claude_prefix.size()))};
  constexpr std::string_view mark = ":dir:";
  const auto at = key.find(mark);
  if (at == std::string_view::npos) return std::nullopt;
  const auto kind = agent_kind_from_name(key.substr(0, at));
  // The Claude form is only the bare "dir:" one.
  if (!kind || *kind == AgentKind::claude) return std::nullopt;
  return ChatKeyParts{*kind, std::string(key.substr(at + mark.size()))};
}


}  // namespace qox
