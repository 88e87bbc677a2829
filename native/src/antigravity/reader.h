#pragma once
// The reader of one agy run's standard output: each JSON event translated
// into agent event stream lines, plain text passed on as error output, and
// the end of the run once the output ends.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "launch/child.h"
#include "launch/launch.h"

namespace qox {

/// Where a reader's lines go (the chat's line handler).
struct AgentLineSink {
  std::function<void(const std::string&)> output;  ///< a line of the agent event stream
  std::function<void(const std::string&)> error;   ///< raw error-output text
  /// The run ended: its exit code when this reader's child was waited for;
  /// `ended_by_us` when the child was no longer registered under this run
  /// (a stop, a clear or a newer run took it).
  std::function<void(std::optional<int> code, bool ended_by_us)> end;
};

/// Reads `out` to its end, then closes it, removes the map entry of `key`
/// when it still carries `run`, waits for that child and hands on the end.
/// Never stops reading before the end, so the child is never left blocked.
/// The end of a reader's run: closes `out`, then takes the entry when it is
/// still this run's and waits for its child.
void end_agent_run(Fd& out, ProcessMap& map, const std::string& key, std::uint64_t run, const AgentLineSink& sink);

void antigravity_reader_thread(Fd out, ProcessMap& map, const std::string& key, std::uint64_t run,
                               const AgentLineSink& sink);

}  // namespace qox
