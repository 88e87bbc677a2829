#pragma once
// The one shared state of remote access (the AppState member remote_access)
// and the records the relay link works with.
//
// Lock order where two are held: pairing_mutex → settings_mutex →
// devices_mutex; relay_mutex is held by restart_relay while it takes
// devices_mutex and then settings_mutex one after the other, and no code
// takes relay_mutex while holding any of the others.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "remote/remote_host.h"
#include "platform/result.h"
#include "records/remote_records.h"

namespace qox {

/// The one pairing code on offer: one device may pair with it until it
/// expires or five wrong proofs used it up.
struct PairingCode {
  std::array<std::uint8_t, 16> code{};
  std::uint64_t expires = 0;  ///< now_secs at creation + 300
  std::uint8_t failures = 0;
};

/// A device request's outcome on its way back to the relay link.
struct RelayReply {
  nlohmann::json id;
  Result<nlohmann::json> result = nlohmann::json();
  std::uint64_t connection = 0;
};
/// A chat line for the devices watching that chat.
struct RelayChatEvent {
  std::string key;
  std::string line;  ///< the line's JSON text
};
/// The link dropped waiting lines of a chat to stay within its bound: the
/// devices watching it are told to load it again.
struct RelayChatReload {
  std::string key;
};
/// A forgotten device whose connections are to be dropped.
struct RelayForget {
  std::string device_id;
};
/// What other threads post to the running relay link.
using RelayMessage = std::variant<RelayReply, RelayChatEvent, RelayForget, RelayChatReload>;

/// The running relay thread's queue sender and stop signal; empty while no
/// relay thread runs.
struct RelayControl {
  std::function<void(RelayMessage)> post;
  std::function<void()> stop;
  /// Waits for the thread to end (after stop); does nothing on the thread
  /// itself.
  std::function<void()> join;
  /// The thread has ended: join returns at once.
  std::function<bool()> ended;
  explicit operator bool() const { return static_cast<bool>(post) || static_cast<bool>(stop); }
};

struct RemoteAccess;
/// Starts a relay thread for the state and gives its control.
using RelayStarter = std::function<RelayControl(const std::shared_ptr<RemoteAccess>&)>;

struct RemoteAccess {
  std::filesystem::path settings_path;  ///< remote.json
  std::shared_ptr<RemoteHost> host;

  std::mutex settings_mutex;
  RemoteSettings settings;
  /// Devices removed since the program started (under settings_mutex): a
  /// hello from one is told it is not paired even when strangers have used
  /// up the link's refusals.
  std::set<std::string> removed_devices;

  std::mutex pairing_mutex;
  std::optional<PairingCode> pending_pairing;

  std::mutex relay_mutex;
  RelayControl relay_control;
  /// Threads stopped by a restart and not yet joined: stop_relay waits for
  /// them, a restart joins the ones already ended.
  std::vector<RelayControl> stopped_relays;
  /// How restart_relay starts the relay thread; none: no thread is started.
  RelayStarter relay_starter;

  std::mutex devices_mutex;
  std::map<std::string, std::uint32_t> connected_devices;  ///< device id → live sessions

  std::atomic<std::uint64_t> live_sessions{0};
  std::atomic<bool> online{false};  ///< the relay answered "ready" on the current link
};

}  // namespace qox
