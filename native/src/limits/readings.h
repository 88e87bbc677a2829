#pragma once
// Usage readings: what Claude Code, Codex and Antigravity say about the
// person's usage windows, turned into Readings for the limits store. Pure
// functions of their input; the programs and files are read elsewhere
// (limits/probes.h, limits/codex_logs.h).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"
#include "records/limits_records.h"

namespace qox {

/// The answer when Claude's output carries no usable "rate_limit_event".
inline constexpr const char* kClaudeNoLimits = "o Claude respondeu sem informar os limites (ele está conectado?)";
/// The answer when agy's usage output is unusable.
inline constexpr const char* kAgyNoLimits = "o Antigravity respondeu sem informar os limites (ele está conectado?)";

/// A window of a Claude rate-limit object: used = "utilization" × 100
/// clamped to 0..100, resets_at = "resetsAt" (a non-negative integer).
/// None when either member is missing or of another kind.
std::optional<Window> claude_window_from_json(const nlohmann::json& object, std::string_view id,
                                              std::uint64_t minutes);

/// The reading of one "rate_limit_event" line: the windows of
/// "unifiedWindows" (five_hour, seven_day, seven_day_opus,
/// seven_day_sonnet, those usable), else the one window that
/// "rateLimitType" names. None without a usable window.
std::optional<Reading> claude_limits_reading(const nlohmann::json& line, std::uint64_t seen_at);

/// The id of a Codex window of `minutes`: "5h", "week", "{}d", "{}min" or
/// "{}h".
std::string codex_window_id(std::uint64_t minutes);

/// The next usable window of Codex's "rate_limits" object, walking "primary"
/// then "secondary" from `at` (advanced past the window answered); none at
/// the end.
std::optional<Window> next_codex_window(const nlohmann::json& rate_limits, std::size_t& at);

/// The bucket of the account itself in Codex's "limit_id"; other ids are
/// buckets of one model (e.g. "codex_other"), counted apart.
inline constexpr std::string_view kCodexAccountLimit = "codex";

/// One usable line of a Codex session log with the bucket it reports.
struct CodexLimitLine {
  Reading reading;
  std::string limit_id;    ///< empty when the log names none (older Codex)
  std::string limit_name;  ///< "limit_name", empty when null or absent
  /// Whether the line reports the account's own limit: "limit_id" is
  /// kCodexAccountLimit, or the log names no bucket.
  bool account() const { return limit_id.empty() || limit_id == kCodexAccountLimit; }
};

/// One line of a Codex session log: its payload's "rate_limits" windows,
/// plan "plan_type", bucket "limit_id"/"limit_name", stamped with the
/// line's "timestamp". None when the line is not such a line or gives no
/// window.
std::optional<CodexLimitLine> codex_limit_line(std::string_view line);

/// The reading of `codex_limit_line`, whatever its bucket.
std::optional<Reading> codex_reading_from_line(std::string_view line);

/// Seconds since 1970 of an RFC 3339 date-time ("2025-06-01T12:30:05.123Z",
/// "…-03:00"): the zone offset is applied; a text without a zone is taken as
/// UTC. None for a text shorter than 19 bytes, fields that are not numbers
/// or out of range (the day checked against its month), an unreadable zone,
/// or a time before 1970.
std::optional<std::uint64_t> parse_rfc3339(std::string_view text);

/// The label of an agy usage group: trailing " Models", then " models"
/// removed, " and " turned into " e ".
std::string antigravity_group_label(std::string_view name);

/// The next window of one agy group's "buckets" from `at` (advanced past the
/// bucket answered): a "5h" or "weekly" bucket that is not disabled, with a
/// numeric "remaining_fraction" and a readable "reset_time"; it carries
/// `group`. None at the end (or when `buckets` is not an array).
std::optional<Window> next_antigravity_window(const nlohmann::json& buckets, const std::string& group,
                                              std::size_t& at);

/// The reading of agy's "/usage" answer (one JSON value): each group's
/// windows, shorter first, groups in agy's order. Error kAgyNoLimits when
/// the answer is no JSON, lacks command.data.groups or gives no window.
Result<Reading> antigravity_usage_reading(std::string_view output, std::uint64_t seen_at);

}  // namespace qox
