#pragma once
// Signalling one process named by (pid, start ticks), never by the pid alone:
// a pid reused by a newer process is never signalled; and signalling the
// process group of a child of ours.
#include <sys/types.h>

#include <cstdint>

namespace qox::proc {

/// Whether the pid runs now with exactly these start ticks (clock ticks after
/// boot) and has not ended; a zombie waiting to be reaped has ended.
bool running_as(uint32_t pid, uint64_t start_ticks);

enum class SignalOutcome {
  Sent,     // delivered to the very process that was named
  Gone,     // no such process any more, or the pid now names another
  Refused,  // the system did not allow it
};

/// Sends `sig` through a pidfd, after checking that the pid still names the
/// process that started at `start_ticks` and that the pidfd refers to it.
SignalOutcome signal_process(uint32_t pid, uint64_t start_ticks, int sig);

/// Sends `sig` to the process group `pgid`: the group of a child of ours
/// started in a group of its own, whose id stays ours while the child is
/// not reaped. 0, or -1 with errno set.
int signal_group(pid_t pgid, int sig);

}  // namespace qox::proc
