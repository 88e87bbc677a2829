#pragma once
// What the automations need of the running application: the chat sessions
// that run assistant steps, the "agents" event, the ways the person hears
// from an agent, and the local clock. The application implements it; tests
// use a fake.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/agents_records.h"
#include "records/args.h"

namespace qox {

/// The local clock as one value.
struct LocalNow {
  std::uint64_t secs = 0;    ///< seconds since 1970
  std::uint32_t day = 0;     ///< local date YYYYMMDD
  std::uint32_t minute = 0;  ///< local time of day, hour × 60 + minute
  std::uint8_t weekday = 0;  ///< 0 Sunday … 6 Saturday

  bool operator==(const LocalNow&) const = default;
};

/// An assistant step's turn: the chat message plus what an unattended turn
/// of an automation carries beside it.
struct AgentTurn {
  Message message;
  std::vector<std::string> allowed;  ///< tool-name prefixes allowed without asking
  bool unattended = true;            ///< nobody answers questions: rules decide
  bool free_reads = false;           ///< read-only shell commands may pass
};

/// Receives every line of a turn's agent event stream: its text and its
/// parsed JSON.
using TurnLineFn = std::function<void(const std::string& line, const nlohmann::json& parsed)>;

/// The application's side of the automations, operations in their fixed
/// order. None is called with the agents store's lock held.
class AgentsHost {
 public:
  virtual ~AgentsHost() = default;
  /// Runs a turn in the chat and hands each line to `on_line` until it ends;
  /// nothing, or the error text the turn ended with.
  virtual std::optional<std::string> send_message(const std::string& key, const AgentTurn& turn,
                                                  const TurnLineFn& on_line) = 0;
  /// Forgets the chat: session, log and stored agent conversation id.
  virtual void forget_chat(const std::string& key) = 0;
  /// Ends the chat's agent process.
  virtual void halt_chat(const std::string& key) = 0;
  /// Interrupts the chat's running turn.
  virtual void interrupt_turn(const std::string& key) = 0;
  /// The "agents" event (no payload): the view reloads.
  virtual void emit_agents() = 0;
  /// A run waits in a gate.
  virtual void send_run_asking(const Agent& agent, const std::string& why) = 0;
  /// A run ended.
  virtual void send_run_outcome(const Agent& agent, const Run& run) = 0;
  /// A notice step (or a reminder) reached its turn.
  virtual void send_agent_notice(const Agent& agent, const std::string& text) = 0;
  /// An assistant built an agent that waits to be switched on.
  virtual void notify_pending_agent(const Agent& agent) = 0;
  /// The local clock.
  virtual LocalNow local_now() = 0;
};

/// The local clock from the system's local time (time zone included).
LocalNow local_now();
/// The local clock at `secs` seconds since 1970.
LocalNow local_now_at(std::uint64_t secs);

}  // namespace qox
