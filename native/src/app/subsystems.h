#pragma once
// The state of the feature subsystems as AppState holds it. Each carries its
// own mutex and the host interface it calls back through; the subsystems add
// their own members as they are built.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

#include "app/hosts.h"
#include "records/agents_records.h"
#include "records/remote_records.h"
#include "records/settings_records.h"
#include "session/session.h"

namespace qox {

/// Running orchestrations.
struct OrchestraRegistry {
  explicit OrchestraRegistry(std::shared_ptr<AssistantsHost> h) : host(std::move(h)) {}
  std::shared_ptr<AssistantsHost> host;
  std::mutex mutex;
};

/// Remote access: settings of remote.json, the link (offline until the relay
/// runs) and the paired devices' sessions.
struct RemoteAccess {
  std::filesystem::path path;
  std::shared_ptr<RemoteHost> host;
  std::mutex mutex;
  RemoteSettings settings;
  bool online = false;
};

/// Files received from paired devices.
struct ReceivedFiles {
  std::filesystem::path dir;
  std::mutex mutex;
};

/// Deploy accounts of accounts.json.
struct AccountsState {
  std::filesystem::path path;
  std::shared_ptr<CredentialStore> credentials;
  std::shared_ptr<AccountsFetcher> fetcher;
  std::mutex mutex;
  std::vector<Account> accounts;
};

/// The last deploy of the server panel.
struct DeployState {
  bool running = false;
  uint64_t started = 0;
  std::optional<uint64_t> ended;
  std::optional<bool> ok;
  std::vector<std::string> lines;
};

/// The server panel: server.json and the deploy.
struct ServerPanel {
  std::filesystem::path path;
  std::shared_ptr<ServerHost> host;
  std::mutex mutex;
  Config config;
  DeployState deploy;
};

/// The WhatsApp bridge's status as the page sees it.
struct WhatsappStatus {
  std::string state = "off";
};

/// The WhatsApp bridge: folders, settings of whatsapp/config.json, status.
struct WhatsappBridge {
  std::filesystem::path data_dir;     ///< data folder/whatsapp
  std::filesystem::path service_dir;  ///< where service.mjs is looked for
  std::shared_ptr<CredentialStore> credentials;
  std::shared_ptr<WhatsappHost> host;
  std::mutex mutex;
  WhatsappStatus status;
  AssistantSettings assistant;
  bool enabled = false;
};

/// The automations: agents.json's agents and runs, the id counter shared by
/// new agent and run ids, the agents with a live run and the unseen notices.
struct AgentsStore {
  std::filesystem::path path;  ///< agents.json
  std::filesystem::path home;  ///< ~/.qox-util/agentes
  std::shared_ptr<AgentsHost> host;
  std::mutex mutex;
  std::vector<Agent> agents;
  std::vector<Run> runs;  ///< oldest first
  std::uint64_t id_seq = 0;
  std::set<std::string> live;
  std::vector<AgentNotice> notices;
};

/// Web push: push.json's key and subscribed devices.
struct PushState {
  std::filesystem::path path;  ///< push.json
  std::mutex mutex;
  PushFile file;
};

}  // namespace qox
