#pragma once
// Deleting a folder's chats clears each of them the way the chat commands
// clear one chat. The chat list reaches that step through this hook, so it
// does not depend on the chat commands; they install their clear at setup.
#include <string>

namespace qox {

struct AppState;

/// Clears one chat: ends what runs in it and removes its session, log, Stat
/// and stored agent conversation id.
using ChatClearer = void (*)(AppState& state, const std::string& key);

/// Installs the clearer used by "chats_delete" (setup step).
void set_chat_clearer(ChatClearer fn);

/// The installed clearer; until one is installed, a clear of the same steps
/// kept by the chat list itself.
ChatClearer chat_clearer();

}  // namespace qox
