#pragma once
// The state of the feature subsystems as AppState holds it. Each carries its
// own mutex and the host interface it calls back through; the subsystems add
// their own members as they are built.
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

#include "agents/agents_store.h"
#include "app/hosts.h"
#include "orchestra/orchestra.h"
#include "records/agents_records.h"
#include "records/remote_records.h"
#include "records/settings_records.h"
#include "remote/push.h"
#include "remote/received.h"
#include "remote/remote_access.h"
#include "session/session.h"
#include "whatsapp/bridge.h"

namespace qox {

/// Deploy accounts of accounts.json. `mutex` guards `accounts` and
/// `removed_ids`; it is never held while a provider is asked, and no other lock
/// is taken under it (the credential store takes none of ours).
struct AccountsState {
  std::filesystem::path path;
  std::shared_ptr<CredentialStore> credentials;
  std::shared_ptr<AccountsFetcher> fetcher;
  std::mutex mutex;
  std::vector<Account> accounts;
  /// Ids of the accounts removed in this run: never given again, since the
  /// removal deletes its token after the lock is released.
  std::set<std::string> removed_ids;
  /// A background refresh thread runs.
  std::atomic<bool> refreshing{false};
};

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
