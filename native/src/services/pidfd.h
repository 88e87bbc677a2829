#pragma once
// pidfd calls through syscall(2): Debian 12's <sys/pidfd.h> cannot be
// included from C++ (it lacks the C linkage block).
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qox::services {

inline int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }

inline int send_pidfd_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0u));
}

}  // namespace qox::services
