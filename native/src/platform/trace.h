#pragma once
// A start-up timeline for measuring where the time goes (./bench.sh startup
// with TRACE=1). Off unless the environment variable QOX_TRACE_STARTUP holds
// the CLOCK_MONOTONIC time, in microseconds, at which the program was started;
// then every mark is written to stderr as "<ms since that time> <label>".
#include <string_view>

namespace qox {

/// True when the timeline is being written (read once).
bool trace_on();

/// Writes one mark of the timeline, from any thread; nothing when off.
void trace_mark(std::string_view label);

/// As trace_mark, for a moment given as milliseconds since the Unix epoch
/// (what a page's performance clock gives).
void trace_mark_at_epoch_ms(double epoch_ms, std::string_view label);

}  // namespace qox
