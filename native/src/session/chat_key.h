#pragma once
// Chat keys: the text that names one chat (one agent kind in one folder)
// in the session table, the process maps, the chat index, the log names and
// every "chat" event. The page builds the same keys from the same rules.
#include <optional>
#include <string>
#include <string_view>

#include "records/enums.h"

namespace qox {

/// The one folder normalization behind every key: trailing "/" are removed
/// (a text of only "/" stays "/"); case, blanks and every other character are
/// kept. Nothing is resolved or checked on disk.
std::string normalize_path(std::string_view path);

/// "dir:" + folder for Claude Code, "<kind>:dir:" + folder for the others.
/// The folder is used as given: callers pass a normalized one.
std::string chat_key_for(AgentKind kind, std::string_view folder);

/// The kind and folder part of a chat key.
struct ChatKeyParts {
  AgentKind kind = AgentKind::claude;
  std::string folder;
  bool operator==(const ChatKeyParts&) const = default;
};

/// The inverse of chat_key_for; nothing for orchestration keys ("orq:",
/// "orq-plan:"), "claude:dir:", unknown or differently cased kinds.
std::optional<ChatKeyParts> parse_chat_key(std::string_view key);

}  // namespace qox
