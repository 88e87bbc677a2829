#pragma once
// Limits on how often something may happen: a token bucket, and a log line
// per kind of event that is written at most once per period and says how
// many were passed over meanwhile.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace qox {

/// `rate` events per second on average, up to `burst` at once.
class TokenBucket {
 public:
  using clock = std::chrono::steady_clock;
  TokenBucket(double rate, double burst) : rate_(rate), burst_(burst), tokens_(burst) {}
  /// Takes one event's token when there is one.
  bool take(clock::time_point now) {
    refill(now);
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }
  /// How long until the next token (zero when one is there).
  clock::duration wait(clock::time_point now) {
    refill(now);
    if (tokens_ >= 1 || rate_ <= 0) return clock::duration::zero();
    return std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>((1 - tokens_) / rate_));
  }

 private:
  void refill(clock::time_point now) {
    if (started_ && now > last_) {
      tokens_ += std::chrono::duration<double>(now - last_).count() * rate_;
      if (tokens_ > burst_) tokens_ = burst_;
    }
    if (!started_ || now > last_) last_ = now;
    started_ = true;
  }
  double rate_, burst_, tokens_;
  clock::time_point last_{};
  bool started_ = false;
};

/// One log line per kind of event at most every `period`; the next line
/// of that kind counts the ones left out.
class RateLog {
 public:
  using clock = std::chrono::steady_clock;
  explicit RateLog(clock::duration period = std::chrono::seconds(10)) : period_(period) {}
  /// The line to write now for this event, or "" when it is left out.
  std::string line(const std::string& kind, const std::string& detail, clock::time_point now) {
    auto& k = kinds_[kind];
    if (k.written && now - k.last < period_) {
      ++k.left_out;
      return {};
    }
    std::string out = kind + (detail.empty() ? "" : ": " + detail);
    if (k.left_out > 0) out += " (mais " + std::to_string(k.left_out) + " desde a última linha)";
    k = Kind{now, 0, true};
    return out;
  }

 private:
  struct Kind {
    clock::time_point last{};
    std::uint64_t left_out = 0;
    bool written = false;
  };
  clock::duration period_;
  std::map<std::string, Kind> kinds_;
};

}  // namespace qox
