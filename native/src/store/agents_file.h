#pragma once
// agents.json: the automation agents and their runs.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/result.h"
#include "records/agents_records.h"

namespace qox {

/// The note of a run that an exit of the program cut off.
inline constexpr const char* kRunCutOffNote = "o Qox Util foi fechado no meio desta execução";

/// Closes the runs that were running or asking: state "stopped", the
/// cut-off note, no question, and their running or asking steps "skipped".
/// Other runs and steps, and every `ended`, stay as they are.
void close_cut_off_runs(std::vector<Run>& runs);

/// Reads agents.json and closes the runs a previous exit cut off. A missing
/// file gives no agents and no runs; an unreadable one is kept aside first.
/// Nothing is written back here.
AgentsFile load_agents_file(const std::filesystem::path& path);

/// Writes agents.json whole, compact. The caller holds the automations' lock;
/// the runtime ignores a failure and writes again at the next change.
Status save_agents_file(const std::filesystem::path& path, const AgentsFile& file);

}  // namespace qox
