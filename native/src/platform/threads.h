#pragma once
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

}  // namespace qox
