/*
 * Runs a command line through the shell as the leader of a session of its own, and returns its pid
 * without waiting, so the caller has to reap it.
 */
#include "play/launch.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "proc/spawn.h"

namespace qox::play {

Result<pid_t> start_detached(const std::string& command, const std::filesystem::path& cwd, int out_fd) {
  proc::SpawnOptions options{.argv = {"/bin/sh", "-c", command}};
  options.cwd = cwd;
  options.out = out_fd;
  options.err = out_fd;
  options.grouping = proc::Grouping::OwnSession;
  options.runtime_on_path = true;  // "npm run dev" where nvm's Node.js is not on PATH
  const proc::Spawned child = proc::spawn(options);
  // `error` holds an errno value.
  if (!child) return fail(std::strerror(child.error));
  return child.pid;
}

}  // namespace qox::play
