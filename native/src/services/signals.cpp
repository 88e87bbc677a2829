#include "services/signals.h"

#include <signal.h>
#include "services/pidfd.h"
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

namespace qox::services {
namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

uint64_t boot_time() {
  // Read once: the kernel recomputes btime from the wall clock, so later
  // reads may drift by a second and break (pid, start time) identities.
  static const uint64_t btime = [] {
    std::ifstream in("/proc/stat");
    std::string key;
    uint64_t value = 0;
    while (in >> key) {
      if (key == "btime") {
        in >> value;
        return value;
      }
      in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return uint64_t{0};
  }();
  return btime;
}

std::optional<ProcState> read_proc_state(uint32_t pid) {
  if (pid == 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  // The name may hold blanks and parentheses: the fields follow the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  ProcState st;
  std::string field;
  unsigned long long start_ticks = 0;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    try {
      if (i == 3) st.state = field.empty() ? '?' : field[0];
      else if (i == 5) st.pgrp = static_cast<int32_t>(std::stol(field));
      else if (i == 7) st.tty = static_cast<int32_t>(std::stol(field));
      else if (i == 22) start_ticks = std::stoull(field);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (i == 22) {
      static const long hz = ::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100;
      st.start_time = boot_time() + start_ticks / static_cast<unsigned long long>(hz);
      return st;
    }
  }
  return std::nullopt;
}

bool process_still_running(uint32_t pid, uint64_t start_time) {
  const auto st = read_proc_state(pid);
  return st && !st->ended() && st->start_time == start_time;
}

SignalOutcome signal_process(uint32_t pid, uint64_t start_time, int sig) {
  if (pid == 0) return SignalOutcome::Gone;
  Fd pidfd{open_pidfd(static_cast<pid_t>(pid))};
  if (pidfd.fd < 0) return errno == ESRCH ? SignalOutcome::Gone : SignalOutcome::Refused;
  // Read the pid's identity while the pidfd is held, then make sure the
  // pidfd's process is still alive: then the identity read was its own.
  const auto st = read_proc_state(pid);
  if (!st || st->ended() || st->start_time != start_time) return SignalOutcome::Gone;
  if (send_pidfd_signal(pidfd.fd, 0) != 0)
    return errno == ESRCH ? SignalOutcome::Gone : SignalOutcome::Refused;
  if (send_pidfd_signal(pidfd.fd, sig) != 0)
    return errno == ESRCH ? SignalOutcome::Gone : SignalOutcome::Refused;
  return SignalOutcome::Sent;
}

}  // namespace qox::services
