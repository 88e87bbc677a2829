#pragma once
// The server panel as the application holds it: its settings and the deploy.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "records/settings_records.h"
#include "server/server_host.h"

namespace qox {

/// The last deploy of the server panel.
struct DeployState {
  bool running = false;
  uint64_t started = 0;
  std::optional<uint64_t> ended;
  std::optional<bool> ok;
  std::vector<std::string> lines;
};

/// The server panel: server.json and the deploy. Three locks, never two at
/// once except deploy_mutex → pid_mutex while a run starts: `mutex` guards
/// the settings, `deploy_mutex` the last run, `pid_mutex` the running shell
/// (which is reaped only under it, so its process group cannot be reused
/// while the lock is held).
struct ServerPanel {
  std::filesystem::path path;
  std::shared_ptr<ServerHost> host;
  std::mutex mutex;
  Config config;
  std::mutex deploy_mutex;
  DeployState deploy;
  std::mutex pid_mutex;
  std::optional<int> deploy_pid;
};

}  // namespace qox
