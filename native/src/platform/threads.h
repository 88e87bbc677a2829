#pragma once
#include <cstddef>
#include <functional>
#include <string>

namespace qox {

/// Runs `body`, writing an escaping exception to the log as the thread's fatal
/// line instead of letting it end the process. Returns false when it threw.
bool run_guarded(const std::function<void()>& body);

/// Starts a detached plain thread whose body is guarded as above; the thread
/// carries `name` in fatal lines ("sem nome" when empty). Returns false when
/// the system could not start it.
bool spawn_thread(std::function<void()> body, std::string name = {});

/// Runs work(i) once for every i in [0, n): on the calling thread and on up
/// to `helpers` more threads, all of which have ended when this returns. A
/// helper the system cannot start (a process limit, no memory for its stack)
/// leaves its share to the others, the calling thread at worst. The first
/// exception work throws is rethrown here once every thread has ended; the
/// items not yet begun are then left undone.
void run_spread(std::size_t n, std::size_t helpers, const std::function<void(std::size_t)>& work);

}  // namespace qox
