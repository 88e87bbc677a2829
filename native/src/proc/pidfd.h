#pragma once
// Processes named by a pidfd (a descriptor bound to one process, never to a
// later process that reuses its pid), owned descriptors, and the reaping of
// our own children. pidfd calls go through syscall(2): Debian 12's
// <sys/pidfd.h> cannot be included from C++ (it lacks the C linkage block).
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <utility>

namespace qox::proc {

/// A descriptor owned by its holder, closed when dropped.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() { reset(); }
  OwnedFd(OwnedFd&& o) noexcept : fd_(o.release()) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  /// Closes the descriptor held and holds `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

/// A pidfd for `pid`; -1 (errno set) when the process is gone or the kernel
/// has none. It turns readable once the process has ended.
int open_pidfd(pid_t pid);

/// Sends `sig` to the process behind `pidfd`; 0, or -1 with errno set.
int send_pidfd_signal(int pidfd, int sig);

/// Waits until the process behind `pidfd` has ended or `limit` has passed
/// (no limit when none is given); true once it has ended. It is not reaped.
bool wait_pidfd(int pidfd, std::optional<std::chrono::milliseconds> limit = std::nullopt);

/// waitpid(pid, …, 0), again after EINTR: the raw wait status, or nothing
/// when `pid` is not (or no longer) a child of ours.
std::optional<int> reap(pid_t pid);

/// A wait status as one number: the exit code, or 128 + the ending signal.
int exit_status(int wait_status);

}  // namespace qox::proc
