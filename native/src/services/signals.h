#pragma once
// Signalling one process that is named by (pid, start time), never by the pid
// alone: a pid reused by a newer process is never signalled.
#include <cstdint>
#include <optional>
#include <string>

namespace qox::services {

/// Boot time of the machine, whole seconds since 1970 (read once).
uint64_t boot_time();

/// What /proc says about one process now.
struct ProcState {
  uint64_t start_time = 0;  // whole seconds since 1970
  char state = '?';         // R, S, D, Z, …
  int32_t pgrp = 0;         // process group
  int32_t tty = 0;          // controlling terminal's device number, 0 for none
  bool ended() const { return state == 'Z' || state == 'X' || state == 'x'; }
};

/// The process's state, or nothing when there is no such pid.
std::optional<ProcState> read_proc_state(uint32_t pid);

/// Whether a process with this pid and exactly this start time exists now
/// and has not ended (a zombie waiting to be reaped has ended).
bool process_still_running(uint32_t pid, uint64_t start_time);

enum class SignalOutcome {
  Sent,     // delivered to the very process that was named
  Gone,     // no such process any more (or the pid now belongs to another)
  Refused,  // the system did not allow it
};

/// Sends `sig` through a pidfd, after checking that the pid still names the
/// process that started at `start_time` and that the pidfd refers to it.
SignalOutcome signal_process(uint32_t pid, uint64_t start_time, int sig);

}  // namespace qox::services
