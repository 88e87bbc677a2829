#pragma once
// Short-lived helper programs (systemctl, pkexec): started from an argument
// vector, never a shell, watched with a time limit and always reaped.
#include <chrono>
#include <filesystem>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qox::proc {

/// What became of one helper program.
struct ChildRun {
  bool started = false;   // false: the program could not be started
  int spawn_error = 0;    // errno of a failed start (ENOENT when not found)
  bool finished = false;  // false: still running when the limit ran out
  int status = -1;        // exit status, or 128 + signal
  std::string out;
  std::string err;
  bool truncated = false;  // output past `max_output` was read and dropped
};

/// What to do with a helper that outlives its limit.
enum class OnTimeout {
  Kill,   // SIGKILL it and reap it at once
  Leave,  // leave it running; the reaper (proc/reaper.h) collects it when it ends
};

/// Runs `argv` (argv[0] looked up on PATH) as `spawn` starts a child, with
/// standard input from /dev/null,
/// `env` added to (or replacing entries of) this program's environment, and
/// its output captured. Waits until it ends or `limit` passes, checking at
/// least every `poll`. Each stream keeps at most `max_output` bytes; the rest
/// is still read (the program never blocks on a full pipe) and dropped.
/// A non-empty `cwd` is the program's working folder (a folder that cannot
/// be entered fails the start with its errno).
ChildRun run_child(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                   std::chrono::milliseconds poll, const std::map<std::string, std::string>& env = {},
                   OnTimeout on_timeout = OnTimeout::Kill, std::size_t max_output = SIZE_MAX,
                   const std::filesystem::path& cwd = {});

}  // namespace qox::proc
