/*
 * Starts short-lived programs under a time limit, with or without collecting their standard
 * output, and cuts a child's output stream into text lines. A capturing run goes through spawn,
 * drain and then the reaping of the child; a quiet run goes through spawn and wait_bounded, which
 * polls for the exit instead. The line readers all end up in read_lines_watched. No state is kept
 * between calls.
 */
#include "antigravity/program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "proc/pidfd.h"
#include "proc/signals.h"
#include "proc/spawn.h"
#include "proc/table.h"

namespace qox {
namespace fs = std::filesystem;

namespace {

// Checked before a block is appended, so the kept text can exceed it by less than one 8192-byte
// read. Output beyond it is still read and dropped, which keeps the child from blocking on a full
// pipe.
constexpr size_t kCaptureLimit = 16 * 1024 * 1024;

struct Spawned {
  pid_t pid = -1;
  int out = -1;  // read end of its standard output, or -1
};

// Starts the child in its own process group, standard output to a pipe
// when `capture`.
std::optional<Spawned> spawn(const std::vector<std::string>& argv, bool capture) {
  if (argv.empty()) return std::nullopt;
  int pipefd[2] = {-1, -1};
  // Close-on-exec keeps both ends out of other programs started meanwhile; an inherited write end
  // would hold the pipe open after the child is gone.
  if (capture && ::pipe2(pipefd, O_CLOEXEC) != 0) return std::nullopt;
  proc::SpawnOptions options{.argv = argv};
  if (capture) options.out = pipefd[1];
  options.grouping = proc::Grouping::OwnGroup;
  const proc::Spawned child = proc::spawn(options);
  // Our copy of the write end has to go, or drain would never see the end of the output.
  if (capture) ::close(pipefd[1]);
  if (!child) {
    if (capture) ::close(pipefd[0]);
    return std::nullopt;
  }
  return Spawned{child.pid, capture ? pipefd[0] : -1};
}

// Drains `fd` until its end; past the deadline the child's group is killed
// once and the draining goes on until the last writer is gone.
std::string drain(pid_t pid, int fd, std::chrono::milliseconds limit) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  char buf[8192];
  while (true) {
    int wait_ms = -1;
    if (!killed) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        proc::signal_group(pid, SIGKILL);
        killed = true;
      } else {
        // With 2500 ms left the waits are at most 1000, 1000 and 500 ms, each followed by a new
        // look at the deadline. After the kill the wait stays at -1, without limit.
        wait_ms = static_cast<int>(std::min<long long>(left.count(), 1000));
      }
    }
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, wait_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.size() < kCaptureLimit) out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Waits for a child without output until `limit`, then kills its group.
void wait_bounded(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // A result of 0 means the child still runs; an error other than EINTR means there is nothing
    // left to wait for.
    if (r == pid || (r < 0 && errno != EINTR)) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      proc::signal_group(pid, SIGKILL);
      (void)proc::reap(pid);
      return;
    }
    ::usleep(20000);
  }
}

}  // namespace

std::string path_text(const fs::path& path) { return proc::valid_utf8(path.native()); }

std::optional<std::string> run_capturing(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  auto child = spawn(argv, true);
  if (!child) return std::nullopt;
  // Draining comes before reaping: the pid stays reserved while drain may still signal its group,
  // and a child with much to write can finish.
  std::string out = drain(child->pid, child->out, limit);
  ::close(child->out);
  (void)proc::reap(child->pid);
  return out;
}

void run_quietly(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  if (auto child = spawn(argv, false)) wait_bounded(child->pid, limit);
}

void read_lines(int fd, const std::function<void(std::string)>& line) { read_lines_watched(fd, -1, line); }

void read_lines(const Fd& fd, const std::function<void(std::string)>& line) {
  read_lines_watched(fd.get(), fd.end_watch(), line);
}

void read_lines_watched(int fd, int end_watch, const std::function<void(std::string)>& line) {
  std::optional<std::chrono::steady_clock::time_point> ended;
  std::string pending;
  char buf[8192];
  // The UTF-8 repair works on a whole line, so a character split between two reads survives.
  auto deliver = [&](std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    line(proc::valid_utf8(raw));
  };
  while (true) {
    const ssize_t n = read_agent_output(fd, end_watch, ended, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Only the new bytes are searched, so a long line costs linear time.
    size_t search = pending.size();
    pending.append(buf, static_cast<size_t>(n));
    // With "ab" pending and "c\nde\nf" read, the search starts at 2, "abc" and "de" are delivered,
    // start ends at 7 and "f" stays pending. Without a newline start stays 0 and nothing is
    // erased.
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', search)) != std::string::npos; start = search = nl + 1)
      deliver(std::string_view(pending).substr(start, nl - start));
    pending.erase(0, start);
  }
  // Output ending in "\n" leaves nothing here, so no extra empty line is delivered.
  if (!pending.empty()) deliver(pending);
}

}  // namespace qox
