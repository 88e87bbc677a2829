#pragma once
// The delegation: the orchestra played when a chat's assistant ends its
// answer with a "delegar" block. The named assistants do the tasks in their
// own "orq:" conversations, and the results come back to the delegating
// assistant as a new turn of its chat, for at most 5 rounds in a row. The
// conductor plays it with `play_delegation` (orchestra.h).
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "orchestra/delegation_blocks.h"
#include "orchestra/orchestra.h"

namespace qox {

/// Rounds played in a row before a further delegation is refused.
inline constexpr int kMaxDelegationRounds = 5;

/// The orchestra request of a chat turn whose answer delegated `tasks`: the
/// chat's folder (the key's text after its first "dir:"), its context
/// without the chat's rule texts, its team as the preferences, a copy of the
/// message for the hand-back, choice "delegate".
Request delegation_request(const std::string& key, const Message& msg, std::vector<DelegatedTask> tasks);

/// The prompt a delegated task is given.
std::string delegated_task_prompt(AgentKind from, const std::string& task);

/// The result entry of one task: the assistant's name (with the "with"
/// label), its answer quoted, and its error when it reported one.
std::string delegation_result_entry(AgentKind who, const std::string& with, const std::string& text,
                                    const std::optional<std::string>& error);

/// The hand-back text of a round's result entries.
std::string delegation_handback_text(const std::vector<std::string>& entries);

}  // namespace qox
