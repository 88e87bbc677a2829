#pragma once
// Loading each stored file into its AppState member at start. A missing,
// unreadable or invalid file gives the record's default (an invalid one is
// first kept aside as <name>.bad-<seconds>).
#include <filesystem>
#include <memory>

#include "app/app_state.h"

namespace qox {

/// store.json of the data folder, copied first from the former identifier's
/// folder when missing.
void load_store_into(AppState& s, const std::filesystem::path& data_dir);
void load_remote_into(RemoteAccess& r);
void load_accounts_into(AccountsState& a);
void load_server_into(ServerPanel& p);
void load_chat_index_into(AppState& s, const std::filesystem::path& file);
void load_limits_into(AppState& s, const std::filesystem::path& file);
void load_memory_into(AppState& s, const std::filesystem::path& file);
void load_whatsapp_into(WhatsappBridge& w, const std::filesystem::path& file);
// agents.json: load_agents_runtime (agents/agents_store.h).
void load_push_into(AppState& s, const std::filesystem::path& file);

/// At exit: the automation runs and orchestras the exit cuts are closed as
/// such, every agent is ended, and the orchestras are given a few seconds
/// to store their cut steps and their close note after them.
void close_chats_at_exit(AppState& s);

/// At exit, after the agents were ended: lets the saves they set off (turns
/// closed, memory, runs, the index) and the pending chat-log lines finish,
/// a few seconds at most, so that ending the process cuts no write.
void finish_stored_writes(AppState& s);

}  // namespace qox
