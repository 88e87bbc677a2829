#pragma once
// AppState: the one shared record of the running program, built once by the
// setup step and registered with the application handle. Members are in
// their declared order; each guards itself (its own mutex, or the locks of
// the subsystem whose shared handle it is), and none is replaced after setup.
//
// Lock order where two are held: store → chat_index → memory_store →
// limits_store; a subsystem's own locks are taken before none of these.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/shell.h"
#include "app/subsystems.h"
#include "records/args.h"
#include "records/mcp_server_entry.h"
#include "records/results.h"
#include "store/chat_index_file.h"
#include "store/limits_store.h"
#include "store/memory_file.h"
#include "store/store.h"

namespace qox {

/// A value behind its own mutex.
template <class T>
struct Locked {
  mutable std::mutex mutex;
  T value{};
};

/// The entry for `exe` (none when the executable's path is unknown).
std::optional<McpServerEntry> mcp_server_entry(const std::filesystem::path& exe,
                                               const std::filesystem::path& data_dir);

struct AppState {
  Locked<Store> store;
  std::filesystem::path logs_dir;
  std::shared_ptr<SessionTable> sessions;
  std::shared_ptr<OrchestraRegistry> orchestras;
  std::shared_ptr<RemoteAccess> remote_access;
  Locked<UpdateStatus> update_state;
  ReceivedFiles received_files;
  std::shared_ptr<AccountsState> accounts;
  std::shared_ptr<ServerPanel> server_panel;
  Locked<std::vector<WatchedSite>> watched_sites;
  std::filesystem::path chats_dir;
  ChatIndex chat_index;
  LimitsStore limits_store;
  MemoryStore memory_store;
  std::shared_ptr<WhatsappBridge> whatsapp_bridge;
  std::shared_ptr<AgentsStore> agents_store;
  std::filesystem::path data_dir;
  std::optional<McpServerEntry> mcp_server;
  /// Shared with the push threads, which may outlive a command.
  std::shared_ptr<PushState> push_state = std::make_shared<PushState>();

  /// The window side of the application handle, for the commands that act on
  /// the window (the theme). Never null once registered.
  Shell* shell = nullptr;
  /// The home folder (~/.qox-util).
  std::filesystem::path home_dir;
  /// What the page last told it shows of the process panel; none until it
  /// tells, and then every change is sent.
  Locked<std::optional<ProcessView>> process_view;
};

}  // namespace qox
