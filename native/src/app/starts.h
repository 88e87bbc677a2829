#pragma once
// The background jobs the setup step starts, each at its own place in the
// order. An area whose subsystem runs a thread sets its slot in its
// app/commands_<area>.cpp (`register_<area>_starts`, called from the one list
// in commands.cpp); an empty slot starts nothing.
#include <filesystem>
#include <functional>
#include <memory>

namespace qox {

class App;
struct AppState;
struct RemoteAccess;
struct AgentsStore;
struct WhatsappBridge;
struct McpServerEntry;

struct BackgroundStarts {
  /// Right after the first log line, before the state is registered: the
  /// thread finds the state through the handle when it first needs it.
  std::function<void(const std::shared_ptr<App>&)> update_check;
  std::function<void(const std::shared_ptr<App>&)> site_watch;
  /// Once remote access is built from remote.json.
  std::function<void(const std::shared_ptr<RemoteAccess>&)> relay;
  /// After the state is registered, in this order.
  std::function<void(const McpServerEntry&)> mcp_registration;
  std::function<void(const std::shared_ptr<AgentsStore>&)> reminders;
  std::function<void(const std::filesystem::path& data_dir, const std::shared_ptr<AgentsStore>&)> request_folder;
  std::function<void(const std::shared_ptr<WhatsappBridge>&)> whatsapp_autostart;
};

/// Every area's slots, from the one list in commands.cpp.
void register_all_starts(BackgroundStarts& starts);

/// The areas' slots (app/commands_<area>.cpp each).
void register_watch_starts(BackgroundStarts& starts);
void register_update_starts(BackgroundStarts& starts);
void register_remote_starts(BackgroundStarts& starts);
void register_agents_starts(BackgroundStarts& starts);
void register_antigravity_starts(BackgroundStarts& starts);
void register_mcp_starts(BackgroundStarts& starts);
void register_whatsapp_starts(BackgroundStarts& starts);

}  // namespace qox
