#pragma once
// Agent programs as child processes: started from an argument vector (never
// a shell), in their own process group below a keeper that ends them and all
// they start with this program (proc::SpawnOptions::ends_with_program), with
// the three standard streams piped and every other descriptor closed; always
// reaped.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "proc/pidfd.h"

namespace qox {

/// An owned file descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}

  int get() const { return fd_.get(); }
  explicit operator bool() const { return static_cast<bool>(fd_); }
  int release() { return fd_.release(); }
  /// Closes the descriptor (and its end watch) and holds `fd` instead.
  void reset(int fd = -1);

  /// For the read end of an agent program's output: a descriptor that turns
  /// readable once the program itself has ended (owned; -1 for none).
  int end_watch() const { return end_watch_.get(); }
  void set_end_watch(int fd) { end_watch_.reset(fd); }

 private:
  proc::OwnedFd fd_;
  proc::OwnedFd end_watch_;
};

/// How long an agent's output is still read after the program itself ended:
/// what it wrote last is in the pipe by then, and something it left behind
/// holding the pipe (a child in a session of its own) cannot keep its turn
/// going.
inline constexpr std::chrono::milliseconds kAgentOutputGrace{2000};

/// read(2) of `fd` (EINTR is the caller's) that also watches `end_watch`
/// (none when -1): once that turns readable, `ended` is set and the pipe
/// counts as ended (0) `kAgentOutputGrace` later, whatever still holds it.
ssize_t read_agent_output(int fd, int end_watch, std::optional<std::chrono::steady_clock::time_point>& ended,
                          char* buf, std::size_t n);

/// How to start one agent program.
struct SpawnSpec {
  std::string program;            ///< full path of the program file
  std::vector<std::string> args;  ///< the arguments after argument 0
  /// Added to this program's environment in order; a later pair replaces an
  /// earlier one (or an inherited variable) of the same name.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> cwd;  ///< working folder; none keeps ours
};

class AgentChild;

/// A started child with the parent's ends of its three pipes.
struct StartedChild {
  std::shared_ptr<AgentChild> child;
  Fd in;   ///< write end of its standard input
  Fd out;  ///< read end of its standard output
  Fd err;  ///< read end of its standard error
};

/// One running agent program. The process is reaped exactly once: by
/// `wait`, or when the last owner drops it (then it is killed first).
class AgentChild {
 public:
  /// Starts the program; the error is the system's text for why it could
  /// not run (missing, not executable, a folder, no such working folder).
  static Result<StartedChild> start(const SpawnSpec& spec);

  ~AgentChild();
  AgentChild(const AgentChild&) = delete;
  AgentChild& operator=(const AgentChild&) = delete;

  /// The program's pid (it leads its process group).
  pid_t pid() const { return program_; }
  /// SIGKILL to the child itself (its group is left alone); nothing once it
  /// has been reaped, and never a reused pid.
  void kill();
  /// Waits for the end; the exit code, or nothing when a signal ended it.
  /// Every later call answers the same at once.
  std::optional<int> wait();
  /// True once `wait` has collected the child.
  bool reaped() const;
  /// True once the child has ended, whether or not `wait` collected it yet
  /// (the program's pid is not ours to wait on: its keeper's end is asked).
  bool exited() const;

 private:
  AgentChild(pid_t keeper, pid_t program, int pidfd, int program_pidfd)
      : pid_(keeper), program_(program), pidfd_(pidfd), program_pidfd_(program_pidfd) {}
  /// SIGKILL to the program itself, so that its keeper collects it and ends
  /// with its status; the keeper only where the program cannot be named.
  void kill_program();
  pid_t pid_;      // the keeper: our child, reaped here; its end is the program's
  pid_t program_;
  Fd pidfd_;
  Fd program_pidfd_;  // the program, held while its keeper has not collected it
  mutable std::mutex wait_mutex_;
  bool reaped_ = false;
  std::optional<int> code_;
};

/// The standard input of an agent process that stays open across turns.
/// Writes are serialised by its own lock (no table or map lock is needed
/// while one waits) and give up after a time limit, so an agent that stops
/// reading cannot hold anyone for long.
class AgentInput {
 public:
  explicit AgentInput(Fd fd);
  /// Writes the whole text within `limit`. The error is the system's text
  /// ("o processo fechou a entrada" when the agent has ended, "tempo
  /// esgotado" when it stopped reading); after an error the input is closed.
  Status write_all(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(5));
  /// Closes the input (the agent sees its end).
  void close();

 private:
  std::mutex mutex_;
  Fd fd_;
};

/// The system's error text for errno `err`, in Portuguese for the errors an
/// agent start or write meets, the C library's text otherwise.
std::string system_error_text(int err);

}  // namespace qox
