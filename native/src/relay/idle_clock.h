#pragma once
// When a silent workbench is pinged and when it is given up: by the time it
// was last heard, so it is dropped once it has been silent for the whole
// limit, never later, however the looks fall.
#include <algorithm>
#include <chrono>

namespace qox::relay {

class IdleClock {
 public:
  using clock = std::chrono::steady_clock;
  enum class Step { wait, ping, close };
  struct Look {
    Step step;
    clock::time_point next;  ///< when to look again (wait, ping)
  };

  IdleClock(std::chrono::milliseconds limit, clock::time_point now) : limit_(limit), last_heard_(now) {}

  /// Anything came from the workbench: a message, a pong, a ping.
  void heard(clock::time_point now) {
    last_heard_ = now;
    pinged_ = false;
  }
  clock::time_point last_heard() const { return last_heard_; }

  /// What to do now: close once silent for the limit; ping once when
  /// silent for a quarter of it (its pong is heard).
  Look look(clock::time_point now) {
    const auto deadline = last_heard_ + limit_;
    if (now >= deadline) return {Step::close, deadline};
    const auto ping_at = last_heard_ + std::max(limit_ / 4, std::chrono::milliseconds(1));
    if (!pinged_ && now >= ping_at) {
      pinged_ = true;
      return {Step::ping, deadline};
    }
    return {Step::wait, pinged_ ? deadline : std::min(ping_at, deadline)};
  }

 private:
  std::chrono::milliseconds limit_;
  clock::time_point last_heard_;
  bool pinged_ = false;
};

}  // namespace qox::relay
