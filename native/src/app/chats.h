#pragma once
// Opening a chat as the page and paired phones do it.
#include <string>

#include "records/enums.h"
#include "session/chat_commands.h"

namespace qox {

struct AppState;

/// Marks the chat seen in the chats index (emitting "chats") and answers its
/// state, with the log's lines when `replay` is set.
SessionStatus open_chat(AppState& s, const std::string& key, AgentKind kind, bool replay);

}  // namespace qox
