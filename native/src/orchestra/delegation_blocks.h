#pragma once
// The "delegar" block with which a chat's assistant hands tasks to the other
// assistants at the end of an answer.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "records/args.h"
#include "records/enums.h"

namespace qox {

/// At most this many tasks are taken from one block.
inline constexpr std::size_t kMaxDelegatedTasks = 4;

/// The tasks of the first "```delegar" block of `answer`: its body (up to
/// the next fence, or the end of the text) read as a JSON array of tasks, an
/// object with such an array under "tarefas" or "tasks", or one task object.
/// Tasks for no assistant, for `sender` itself, or with an empty text are
/// dropped; the first 4 valid ones are kept. Empty when there is no block or
/// its body is not JSON.
std::vector<DelegatedTask> parse_delegation_blocks(std::string_view answer, AgentKind sender);

}  // namespace qox
