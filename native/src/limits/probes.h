#pragma once
// Asking the agent programs for their usage: Claude Code through one minimal
// message (only when the person asks, it spends a little of the plan), and
// Antigravity through agy's "/usage", which runs no model. Both run in the
// system's temporary folder with a time limit.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "limits/readings.h"
#include "platform/result.h"
#include "records/results.h"
#include "store/limits_store.h"

namespace qox {

/// The arguments of the Claude probe after the program's path.
const std::vector<std::string>& claude_probe_args();
/// The arguments of agy's usage question after the program's path.
const std::vector<std::string>& antigravity_usage_args();

/// The reading of the last usable "rate_limit_event" line of Claude Code's
/// stream output (invalid UTF-8 replaced); error kClaudeNoLimits when none.
Result<Reading> claude_reading_from_output(std::string_view output, std::uint64_t seen_at);

/// Runs Claude Code once with the probe's arguments and reads its limits.
/// Errors: "não encontrei o Claude Code nesta máquina", "não consegui iniciar
/// o Claude Code: …", kClaudeNoLimits.
Result<Reading> claude_probe_reading(std::uint64_t seen_at);

/// Runs "agy -p /usage --output-format json" and reads its answer. Errors:
/// "não encontrei a CLI do Antigravity (agy) nesta máquina", "não consegui
/// iniciar o Antigravity: …", kAgyNoLimits.
Result<Reading> read_antigravity_usage(std::uint64_t seen_at);

/// The page's "limits_ask_claude": the probe stamped now, stored, then the
/// report after a look at Codex's logs.
Result<std::vector<LimitsReport>> limits_ask_claude(LimitsStore& store);
/// The page's "limits_ask_antigravity": agy's usage stamped now, stored,
/// then the report after a look at Codex's logs.
Result<std::vector<LimitsReport>> limits_ask_antigravity(LimitsStore& store);

/// The body of the thread started after each Antigravity turn: one usage
/// reading; `on_stored` runs when the store took it. Failures end it
/// silently.
void antigravity_limits_thread(LimitsStore& store, const std::function<void()>& on_stored);

}  // namespace qox
