/*
 * Runs one helper program to its end or its time limit while collecting what it writes. run_child
 * makes two pipes, hands their writing ends to spawn, then loops: check for the child's end, check
 * the deadline, poll, and let drain empty whichever pipe is ready. The result is filled in along
 * the way, so output read before a timeout is still returned. A child that outlives the limit is
 * either killed and reaped here or handed to the reaper thread.
 */
#include "proc/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "proc/pidfd.h"
#include "proc/reaper.h"
#include "proc/spawn.h"

namespace qox::proc {
namespace {

using Clock = std::chrono::steady_clock;

// Reads what is there without blocking, keeping at most `cap` bytes; false
// once the pipe is closed.
bool drain(int fd, std::string& into, std::size_t cap, bool& truncated) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // With cap 5000 and 4000 bytes held, a read of 4096 keeps 1000 and marks the output
      // truncated. Reading goes on past the cap so that the writer never stalls on a full pipe.
      const std::size_t room = cap > into.size() ? cap - into.size() : 0;
      const std::size_t keep = std::min(room, static_cast<std::size_t>(n));
      into.append(buf, keep);
      if (keep < static_cast<std::size_t>(n)) truncated = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // An empty pipe that is still open gives true; end of file or another error gives false, and
    // the caller stops polling it.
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
  // Only our reading ends wait without blocking: the program gets plain
  // pipes, on which a write to a full pipe waits as it would anywhere else.
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    run.spawn_error = errno;
    return run;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    run.spawn_error = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return run;
  }
  for (const int fd : {out_pipe[0], err_pipe[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  SpawnOptions options{.argv = argv, .search_path = true};
  options.env.assign(env.begin(), env.end());
  if (!cwd.empty()) options.cwd = cwd;
  options.out = out_pipe[1];
  options.err = err_pipe[1];
  const Spawned child = spawn(options);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // Our copies of the writing ends are closed by now; one left open here would keep the pipes from
  // ever reaching end of file.
  if (!child) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    run.spawn_error = child.error;
    return run;
  }
  const pid_t pid = child.pid;
  run.started = true;

  // The pidfd wakes the wait as soon as the program ends.
  const int exit_fd = open_pidfd(pid);
  const auto deadline = Clock::now() + limit;
  bool out_open = true, err_open = true;
  int st = 0;
  for (;;) {
    // Checked before the deadline, so a child that has already ended counts as finished even when
    // the limit is used up.
    const pid_t w = ::waitpid(pid, &st, WNOHANG);
    if (w == pid) {
      run.finished = true;
      run.status = exit_status(st);
      break;
    }
    const auto now = Clock::now();
    if (now >= deadline) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // With 20 ms left and a 50 ms interval this waits 20. A remainder under 1 ms truncates to 0
    // and is raised to 1, so the loop does not spin.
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
      (void)reap(pid);
    } else {
      reap_later(pid);
    }
  }
  return run;
}

}  // namespace qox::proc
