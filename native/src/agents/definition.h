#pragma once
// Agent definitions written by assistants: the "```agente" block of a chat
// answer (or the same JSON object handed over by the request folder), read
// with its Portuguese keys and English synonyms, validated with the
// person's words, saved, and written back as a block.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agents/agents_host.h"
#include "platform/result.h"
#include "records/agents_records.h"

namespace qox {

struct AgentsStore;

/// The rule of the chat in which agents are made.
extern const char* const BUILD_HINT;

/// The day of a single-date schedule as written, resolved at validation.
struct DaySpec {
  enum Kind { today, tomorrow, day_month, full } kind = full;
  std::uint32_t day = 0, month = 0, year = 0;
  std::string text;  ///< the folded text, for the messages
};

/// A definition as read, before validation: the agent, and the date still
/// to resolve.
struct AgentDefinition {
  Agent agent;
  std::optional<DaySpec> day;
};

/// One step object.
Result<Step> parse_agent_step(const nlohmann::json& object);

/// The definition object, read without validation.
Result<AgentDefinition> parse_agent_definition(const nlohmann::json& object);

/// Checks and completes a definition (names, steps, trigger, folder, date);
/// the date is resolved against `now`.
Result<Agent> validate_agent(AgentDefinition definition, const LocalNow& now);

/// Finds the first "```agente" block of the text, reads and validates it.
Result<Agent> parse_agent_block(const std::string& text, const LocalNow& now);

/// "agents_save": replaces the agent with the definition's id, else the one
/// with the same folded name, else adds a new one (at most 40); saves,
/// emits and answers the saved agent.
Result<Agent> save_agent_block(AgentsStore& store, const std::string& block);

/// The agent written back as a block for the assistant to change.
std::string agent_block(const Agent& agent);

}  // namespace qox
