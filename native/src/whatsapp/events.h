#pragma once
// What one event line of the service does to the bridge, and what the end of
// the service's output does: decided under the bridge's lock, carried out by
// the reader after it lets go.
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "whatsapp/bridge.h"

namespace qox {

/// What the reader does after releasing the lock, in this order.
struct EventEffects {
  /// A command line for the service (the speech notice).
  std::optional<nlohmann::json> command;
  /// Ask Antigravity to add the WhatsApp tool server.
  bool register_antigravity = false;
  /// A "log" event's line for our log.
  std::optional<std::string> log_line;
  bool emit = false;       ///< the "whatsapp" event
  bool attention = false;  ///< bring the window up (an approval waits)
  /// The person's own message: (text, id) for the assistant's worker.
  std::optional<std::pair<std::string, std::string>> worker;
  /// A message of another chat, for the triggered automations.
  std::optional<IncomingMessage> incoming;
};

/// Applies one parsed event to the bridge. The caller holds the lock.
EventEffects apply_service_event(WhatsappBridge& bridge, const nlohmann::json& event);

/// What follows the end of the running service's output.
struct EndEffects {
  bool restart = false;     ///< start again after the pause
  bool forget = false;      ///< the phone logged this PC out: erase the local data
  bool enabled = false;     ///< the switch to store in config.json
  /// The ended process and its input, released by the caller after the lock.
  std::shared_ptr<AgentChild> child;
  std::shared_ptr<AgentInput> input;
};

/// The service of the running generation ended its output: forgets the
/// process, keeps the link off after a reason the service gave ("failed",
/// "expired", "logged_out"), else marks it "failed" with the reason from the
/// standard-error lines and counts the unexpected end. The caller holds the
/// lock and has checked the generation.
EndEffects end_of_service(WhatsappBridge& bridge);

/// The failure text from the kept standard-error lines.
std::string service_end_reason(const std::deque<std::string>& stderr_lines);

}  // namespace qox
