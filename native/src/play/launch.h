#pragma once
// Starting a person's shell command as a detached child, and reaping it.
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "platform/result.h"

namespace qox::play {

/// Starts `/bin/sh -c command` in its own session (so it is its own process
/// group), in `cwd`, with standard input from /dev/null and standard output
/// and error both to `out_fd`. Signal handlers and mask are reset and no other
/// descriptor is inherited. The error is the system's text.
Result<pid_t> start_detached(const std::string& command, const std::filesystem::path& cwd, int out_fd);

}  // namespace qox::play
