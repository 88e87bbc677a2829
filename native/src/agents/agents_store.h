#pragma once
// The automations' one store: agents.json's agents and runs, and what only
// lives in memory (notices, live runs, answers, queued firings, the id
// counter), behind one mutex that is never held across a host call.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agents/agents_host.h"
#include "platform/result.h"
#include "records/agents_records.h"

namespace qox {

inline constexpr std::size_t kAgentsMax = 40;
inline constexpr std::size_t kStepsMax = 8;
inline constexpr std::size_t kRunsPerAgent = 30;
inline constexpr std::size_t kQueuedMax = 10;
inline constexpr std::size_t kNoticesMax = 10;
inline constexpr std::size_t kStepTextMax = 6000;

inline constexpr const char* kAgentGone = "esse agente não existe mais";

/// A firing that arrived while the agent had a live run.
struct QueuedTrigger {
  std::string cause;
  std::string payload;
};

/// The live run of an agent.
struct LiveRun {
  std::optional<std::string> session_key;  ///< the chat of the assistant turn in progress
  bool stop = false;                       ///< the person asked to stop
};

/// Starts a run of an agent: (agent id, cause, payload, by_person,
/// by_trigger) → the run id (empty when queued) or the error text.
using RunStarter = std::function<Result<std::string>(const std::string& id, const std::string& cause,
                                                     const std::string& payload, bool by_person, bool by_trigger)>;

struct AgentsStore : std::enable_shared_from_this<AgentsStore> {
  std::filesystem::path path;  ///< agents.json
  std::filesystem::path home;  ///< ~/.qox-util/agentes: own folders of agents without a cwd
  std::shared_ptr<AgentsHost> host;
  /// How runs start (set once, before the threads that fire agents start);
  /// empty: a firing is only logged.
  RunStarter start_run;

  std::mutex mutex;
  /// Gates waiting for an answer sleep on it; an answer or a stop wakes all.
  std::condition_variable wake;
  std::vector<Agent> agents;  ///< at most 40 made here (more read from the file are kept)
  std::vector<Run> runs;      ///< oldest first, at most 30 per agent
  std::vector<AgentNotice> notices;
  std::map<std::string, LiveRun> live;
  std::map<std::string, bool> answers;  ///< run id → the person's answer
  std::map<std::string, std::vector<QueuedTrigger>> queued;
  std::uint64_t counter = 0;  ///< restarts at 0; one more per new agent or run id
  /// Ephemeral agents whose triggered run failed or was refused: kept (off)
  /// so the person sees that run, deleted once she marks the notices seen.
  std::set<std::string> delete_when_seen;

  /// Set once the program is exiting (under `mutex`): the runs it cuts off
  /// were closed as stopped with the exit's note, and nothing their threads
  /// do afterwards changes them, tells the person or starts another run.
  bool closing = false;

  // Coalesced writes of agents.json (under `mutex`).
  std::chrono::steady_clock::time_point last_write{};
  bool dirty = false;
  bool flush_pending = false;
};

/// Reads agents.json (missing or unreadable: empty; an unreadable file is
/// kept aside), closes the runs an exit cut off, and refuses agents whose id
/// could not name a folder inside the agents folder (the file is first
/// copied aside). Nothing is written here.
std::shared_ptr<AgentsStore> load_agents_runtime(const std::filesystem::path& agents_path,
                                                 const std::filesystem::path& agents_folder,
                                                 std::shared_ptr<AgentsHost> host);

/// True when `id` may name a file or folder: 1 to 64 ASCII letters, digits,
/// "-" or "_".
bool safe_agent_id(const std::string& id);

/// Writes agents.json now (the caller holds the lock). A failure is logged
/// and answered "não consegui salvar: <reason>"; memory keeps the change and
/// the next write takes the whole state again (for changes nobody is
/// answered about: a fired mark, a step's progress).
Status save_agents(AgentsStore& store);

/// What agents.json holds of the store: its agents and runs.
struct AgentsSnapshot {
  std::vector<Agent> agents;
  std::vector<Run> runs;
};
/// A copy of the agents and runs, taken under the lock before a change.
AgentsSnapshot agents_snapshot(const AgentsStore& store);
/// Writes a change a caller answers for (the caller holds the lock): when
/// agents.json refuses it, the agents and runs go back to `before`, so that
/// memory holds what the disk holds and trying again adds nothing twice.
Status save_agents_or_restore(AgentsStore& store, AgentsSnapshot before);
/// Writes agents.json at most once every 250 ms (for a step's text growing
/// line by line); a change left over is written by a short-lived thread.
/// The caller holds the lock.
void save_agents_soon(AgentsStore& store);
/// Writes a change that `save_agents_soon` left for later (at exit).
void flush_agents(AgentsStore& store);

/// A new id: `prefix` ("a" or "r"), the seconds and the counter, never one
/// that an agent, a run or an agent's folder already has. Under the lock.
std::string next_agent_id(AgentsStore& store, const std::string& prefix, std::uint64_t secs);

/// Copies for the view: agents in store order, runs newest first, ids of
/// agents with a live run, unseen notices.
AgentsView agents_view(AgentsStore& store);

/// Asks the agent's live run to stop (its queued firings are dropped) and
/// interrupts the turn in progress.
void stop_agent_run(AgentsStore& store, const std::string& id);

/// Stops the agent's run, then removes the agent, its runs and its queued
/// firings; saves and emits. The error is a failed save's (the agent and its
/// runs are then kept).
Status delete_agent(AgentsStore& store, const std::string& id);

/// The person saw the notices ("agents_noticed"): empties them, deletes the
/// ephemeral agents kept only to show a failed or refused run (unless she
/// switched one on again), and emits, even when there was nothing.
void agents_noticed(AgentsStore& store);

/// Switches an agent on or off (switching on arms its trigger and clears
/// pending) and sets its trust; "esse agente não existe mais" when gone. A
/// refused save changes nothing and is the error.
Status update_agent_switches(AgentsStore& store, const std::string& id, std::optional<bool> enabled,
                             std::optional<bool> trusted);

/// True when an assistant may replace or delete the agent: it is pending, or
/// every step is a notice (a reminder).
bool assistant_may_change(const Agent& agent);

}  // namespace qox
