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
  std::function<void(std::optional<int>)> end;     ///< the run ended, with its exit code when taken
};

/// Reads `out` to its end, then closes it, removes the map entry of `key`
/// when it still carries `run`, waits for that child and hands on the end.
void antigravity_reader_thread(Fd out, ProcessMap& map, const std::string& key, std::uint64_t run,
                               const AgentLineSink& sink);

}  // namespace qox
