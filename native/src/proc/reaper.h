#pragma once
// The program's one reaper: children that are left running when their
// starter moves on (a step that outlived its check, a helper past its limit)
// are collected here once they end, so that none stays a zombie.
#include <sys/types.h>

namespace qox::proc {

/// Hands `pid`, a child of ours, to the reaper thread, which waits for it
/// without blocking anyone. When the system refuses that thread, the caller
/// waits for the child itself before this returns.
void reap_later(pid_t pid);

}  // namespace qox::proc
