/*
 * Runs a helper program to its end or to a time limit and gathers its exit code and the two output
 * streams. Control goes from building environment and arguments, through the spawn, into a loop
 * that reaps, checks the deadline and then polls; the pipes are emptied once more after it. A
 * failure before the child exists is told by spawn_error with started left unset, a timeout by
 * started without finished. The pipes must be non-blocking, because drain reads until nothing is
 * left.
 */
#include "services/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include "services/pidfd.h"
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

extern char** environ;

namespace qox::services {
namespace {

using Clock = std::chrono::steady_clock;

// Follows the shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 137.
int decode_status(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

// Reads what is there without blocking, keeping at most `cap` bytes; false
// once the pipe is closed.
bool drain(int fd, std::string& into, std::size_t cap, bool& truncated) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // With a cap of 5000 and 4096 bytes held, a further 4096 leave room for 904; the rest is
      // dropped and truncated is set. Reading goes on past the cap so that the pipe still empties.
      const std::size_t room = cap > into.size() ? cap - into.size() : 0;
      const std::size_t keep = std::min(room, static_cast<std::size_t>(n));
      into.append(buf, keep);
      if (keep < static_cast<std::size_t>(n)) truncated = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Would-block means the pipe is empty but open; end of file (n == 0) and other errors count as
    // closed.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

}  // namespace

ChildRun run_child(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                   std::chrono::milliseconds poll_every, const std::map<std::string, std::string>& env,
                   OnTimeout on_timeout, std::size_t max_output, const std::filesystem::path& cwd) {
  ChildRun run;
  if (argv.empty()) {
    run.spawn_error = EINVAL;
    return run;
  }
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    run.spawn_error = errno;
    return run;
  }
  if (::pipe2(err_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    run.spawn_error = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return run;
  }

  std::vector<std::string> envs;
  for (char** e = environ; e && *e; ++e) {
    const std::string kv = *e;
    const auto eq = kv.find('=');
    // Inherited entries that `env` overrides are left out, so a name does not appear twice.
    if (eq != std::string::npos && env.count(kv.substr(0, eq))) continue;
    envs.push_back(kv);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  // Pointers are taken only once envs is complete, since growing it could move the strings.
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& s : args) cargv.push_back(s.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  // The program ignores SIGPIPE; its helpers must not inherit that.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigfillset(&defaults);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, cargv[0], &fa, &attr, cargv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // posix_spawnp returns the error number itself. The parent's write ends are already closed, or
  // the reads would never see end of file.
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    run.spawn_error = rc;
    return run;
  }
  run.started = true;

  // The pidfd wakes the wait as soon as the program ends.
  const int exit_fd = open_pidfd(pid);
  const auto deadline = Clock::now() + limit;
  bool out_open = true, err_open = true;
  int st = 0;
  for (;;) {
    // Checked before the deadline, so a child that ended just in time still counts as finished.
    const pid_t w = ::waitpid(pid, &st, WNOHANG);
    if (w == pid) {
      run.finished = true;
      run.status = decode_status(st);
      break;
    }
    const auto now = Clock::now();
    if (now >= deadline) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // At least 1 ms: 0.4 ms left would round to 0 and spin. The poll_every ceiling bounds how late
    // an exit is noticed without a pidfd.
    const int wait_ms = static_cast<int>(std::max<long long>(1, std::min(left.count(), poll_every.count())));
    std::vector<pollfd> fds;
    if (out_open) fds.push_back({out_pipe[0], POLLIN, 0});
    if (err_open) fds.push_back({err_pipe[0], POLLIN, 0});
    if (exit_fd >= 0) fds.push_back({exit_fd, POLLIN, 0});
    if (fds.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
      continue;
    }
    if (::poll(fds.data(), fds.size(), wait_ms) > 0) {
      for (const auto& p : fds) {
        // A hang-up sets revents too, so drain sees the closed pipe and it leaves the next poll
        // set.
        if (!p.revents || p.fd == exit_fd) continue;
        if (p.fd == out_pipe[0]) out_open = drain(out_pipe[0], run.out, max_output, run.truncated);
        else err_open = drain(err_pipe[0], run.err, max_output, run.truncated);
      }
    }
  }
  if (exit_fd >= 0) ::close(exit_fd);
  // Whatever is already written (a grandchild may keep the pipes open).
  if (out_open) drain(out_pipe[0], run.out, max_output, run.truncated);
  if (err_open) drain(err_pipe[0], run.err, max_output, run.truncated);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);

  if (!run.finished) {
    if (on_timeout == OnTimeout::Kill) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
    } else {
      // The child runs on; this thread only reaps it, so that it leaves no zombie.
      std::thread([pid] {
        int s = 0;
        while (::waitpid(pid, &s, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    }
  }
  return run;
}

}  // namespace qox::services
