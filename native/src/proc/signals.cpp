#include "proc/signals.h"

#include <signal.h>

#include <cerrno>

#include "proc/pidfd.h"
#include "proc/table.h"

namespace qox::proc {
namespace {

bool ended(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

}  // namespace

bool running_as(uint32_t pid, uint64_t start_ticks) {
  if (pid == 0) return false;
  const auto st = proc::read_stat(pid);
  return st && !ended(st->state) && st->start_ticks == start_ticks;
}

SignalOutcome signal_process(uint32_t pid, uint64_t start_ticks, int sig) {
  if (pid == 0) return SignalOutcome::Gone;
  OwnedFd pidfd{open_pidfd(static_cast<pid_t>(pid))};
  if (!pidfd) return errno == ESRCH ? SignalOutcome::Gone : SignalOutcome::Refused;
  // The identity is read while the pidfd is held; the pidfd's process being
  // still alive afterwards proves that the identity read was its own.
  if (!running_as(pid, start_ticks)) return SignalOutcome::Gone;
  if (send_pidfd_signal(pidfd.get(), 0) != 0) return errno == ESRCH ? SignalOutcome::Gone : SignalOutcome::Refused;
  if (send_pidfd_signal(pidfd.get(), sig) != 0) return errno == ESRCH ? SignalOutcome::Gone : SignalOutcome::Refused;
  return SignalOutcome::Sent;
}

int signal_group(pid_t pgid, int sig) { return pgid > 0 ? ::kill(-pgid, sig) : -1; }

}  // namespace qox::proc
