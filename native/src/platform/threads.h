#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace qox {

/// Runs `body`, writing an escaping exception to the log as the thread's fatal
/// line instead of letting it end the process. Returns false when it threw.
bool run_guarded(const std::function<void()>& body);

/// How long a thread started by spawn_thread is meant to run.
enum class ThreadLife {
  Task,     ///< it ends once its work is done (or its owner stops it)
  Program,  ///< it runs as long as the program, and touches only what it owns
};

/// Starts a detached plain thread whose body is guarded as above; the thread
/// carries `name` in fatal lines ("sem nome" when empty). Returns false when
/// the system could not start it.
[[nodiscard]] bool spawn_thread(std::function<void()> body, std::string name = {},
                                ThreadLife life = ThreadLife::Task);

/// spawn_thread for work nobody waits on, whose loss only the log can tell:
/// a refused start is logged in the program's words.
void spawn_thread_or_log(std::function<void()> body, const std::string& name, ThreadLife life = ThreadLife::Task);

/// Tests: the next `count` starts of spawn_thread fail as they do when the
/// system refuses a thread (a process limit, no memory for its stack).
void refuse_next_thread_starts(int count);

/// Waits until every task thread (ThreadLife::Task) started by spawn_thread
/// has ended, or `limit` has passed; the names of those still running. A
/// program calls it before its statics are destroyed, so that no thread
/// finds what it uses gone.
std::vector<std::string> wait_for_task_threads(std::chrono::milliseconds limit);

/// Runs work(i) once for every i in [0, n): on the calling thread and on up
/// to `helpers` more threads, all of which have ended when this returns. A
/// helper the system cannot start (a process limit, no memory for its stack)
/// leaves its share to the others, the calling thread at worst. The first
/// exception work throws is rethrown here once every thread has ended; the
/// items not yet begun are then left undone.
void run_spread(std::size_t n, std::size_t helpers, const std::function<void(std::size_t)>& work);

}  // namespace qox
