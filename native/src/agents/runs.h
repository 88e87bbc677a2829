#pragma once
// Runs of automation agents: one live run per agent on a thread of its own,
// its steps in order (notices, gates, assistant turns), asking the person,
// and what happens when a run ends.
#include <optional>
#include <string>

#include "agents/agents_store.h"
#include "platform/result.h"

namespace qox {

inline constexpr const char* kRunNotAsking = "essa execução não está mais esperando resposta";

/// What decides a run's permissions: who started it and what fired it.
struct RunStart {
  bool by_person = false;
  bool by_trigger = false;
};


/// Starts a run of the agent (a firing while it runs is queued: empty id).
Result<std::string> start_agent_run(AgentsStore& store, const std::string& id, const std::string& cause,
                                    const std::string& payload, bool by_person, bool by_trigger);

/// Puts the person's answer to a run that waits in a gate.
Status answer_agent_run(AgentsStore& store, const std::string& run_id, bool allow);

/// True when the agent's live run was asked to stop or it has none.
bool live_run_flag(AgentsStore& store, const std::string& id);

/// Whether the step needs the person's yes before it runs, given what was
/// approved so far in the run.
bool step_needs_asking(const Agent& agent, const Step& step, RunStart start, bool approved);
/// Whether a run starts approved (no gate passed yet).
bool run_starts_approved(const Agent& agent, RunStart start);
/// Whether web tools are allowed to the run's assistant steps.
bool run_web_allowed(const Agent& agent, RunStart start);

/// The turn of an assistant step: prompt, message and its extras.
AgentTurn assistant_step_turn(const Agent& agent, std::size_t step_index, const Run& run,
                              const std::vector<std::pair<std::string, std::string>>& earlier,
                              const std::string& folder, bool web_allowed);

/// The texts an assistant line adds to a step: the non-blank text blocks of
/// a top-level "assistant" line, trimmed.
std::vector<std::string> assistant_line_texts(const nlohmann::json& line);

/// The program is exiting: every run still going or asking is closed now as
/// "stopped" with the note "o Qox Util foi fechado no meio desta execução"
/// and saved, before the exit ends their agents; whatever their threads meet
/// afterwards (an agent that ended under them) changes nothing and sends the
/// person no notice. Later starts are refused.
void close_runs_at_exit(AgentsStore& store);

/// Sets the store's `start_run` to start_agent_run.
void install_agent_runs(AgentsStore& store);

}  // namespace qox
