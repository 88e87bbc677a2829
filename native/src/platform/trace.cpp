#include "platform/trace.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qox {
namespace {

double clock_ms(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The start time in monotonic milliseconds, or a negative value when off.
double start_ms() {
  static const double start = [] {
    const char* v = std::getenv("QOX_TRACE_STARTUP");
    if (!v || !*v) return -1.0;
    char* end = nullptr;
    const double us = std::strtod(v, &end);
    return end && *end == '\0' && us > 0 ? us / 1e3 : -1.0;
  }();
  return start;
}

void write_mark(double monotonic_ms, std::string_view label) {
  char head[32];
  const int n = std::snprintf(head, sizeof head, "%9.1f ", monotonic_ms - start_ms());
  std::string line(head, n > 0 ? static_cast<size_t>(n) : 0);
  line += label;
  line += '\n';
  // One write so that marks from several threads do not interleave.
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

bool trace_on() { return start_ms() > 0; }

void trace_mark(std::string_view label) {
  if (trace_on()) write_mark(clock_ms(CLOCK_MONOTONIC), label);
}

void trace_mark_at_epoch_ms(double epoch_ms, std::string_view label) {
  if (!trace_on()) return;
  write_mark(epoch_ms - (clock_ms(CLOCK_REALTIME) - clock_ms(CLOCK_MONOTONIC)), label);
}

}  // namespace qox
