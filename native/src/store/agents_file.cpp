/*
 * Stores the agents and their runs as one compact JSON file, and on loading closes the runs left
 * open, in memory only.
 */
#include "store/agents_file.h"

#include "store/stored_file.h"

namespace qox {

void close_cut_off_runs(std::vector<Run>& runs) {
  for (auto& run : runs) {
    // A run in any other state is skipped whole, so its steps keep their states too.
    if (run.state != "running" && run.state != "asking") continue;
    run.state = "stopped";
    run.note = kRunCutOffNote;
    run.asking.reset();
    for (auto& step : run.steps)
      if (step.state == "running" || step.state == "asking") step.state = "skipped";
  }
}

AgentsFile load_agents_file(const std::filesystem::path& path) {
  AgentsFile file = load_stored<AgentsFile>(path);
  close_cut_off_runs(file.runs);
  return file;
}

Status save_agents_file(const std::filesystem::path& path, const AgentsFile& file) {
  return write_stored(path, json::write(file));
}

}  // namespace qox
