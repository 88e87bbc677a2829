#pragma once
// The workbench's one WebSocket to the relay server: a thread of its own
// with a single-threaded event loop, a supervisor that opens a session,
// watches it with pings and opens the next one after a growing pause, and
// the queue through which other threads reach the devices.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "remote/remote_access.h"

namespace qox {

/// The link's timings; the defaults are the product's, tests shorten them.
struct RelayTimings {
  std::chrono::milliseconds open_limit{15000};   ///< name look-up, TLS and WebSocket handshakes together
  std::chrono::milliseconds tick{25000};         ///< ping period; the first tick comes at once
  std::chrono::milliseconds first_pause{2000};   ///< pause after a failed session, doubled each time
  std::chrono::milliseconds longest_pause{60000};
  int silent_ticks_allowed = 3;                  ///< the next silent tick ends the session
  /// A device session whose first frame has not opened by then is dropped.
  std::chrono::milliseconds pending_limit{10000};
};

/// Bytes of chat lines the link holds for the relay at most.
inline constexpr std::size_t kMaxQueuedChatBytes = 16u << 20;

struct RelayLinkOptions {
  RelayTimings timings;
  /// A PEM file of certificates trusted besides the system's (tests).
  std::string extra_ca_file;
  /// Told of every pause before it begins (tests).
  std::function<void(std::chrono::milliseconds)> on_pause;
  /// Bytes of chat lines waiting to go to the relay; past it the waiting
  /// lines are dropped and their chats' devices told to load them again.
  std::size_t max_queued_chat_bytes = kMaxQueuedChatBytes;
};

/// Largest WebSocket message taken from the relay; a larger one ends the
/// session.
inline constexpr std::size_t kMaxRelayMessage = 4u << 20;

/// The parts of a relay address: "ws://" or "wss://", host, optional port,
/// optional path.
struct RelayEndpoint {
  bool tls = false;
  std::string host;         ///< for name look-up and certificate checks (no brackets)
  std::string port;         ///< "80"/"443" when not given
  std::string host_header;  ///< as written in the address
  std::string path;         ///< "" or "/…", without a trailing "/"
};
std::optional<RelayEndpoint> parse_relay_endpoint(std::string_view address);

/// The starter that restart_relay calls: a new relay thread and its control.
RelayStarter make_relay_starter(RelayLinkOptions options = {});

}  // namespace qox
