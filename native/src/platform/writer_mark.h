#pragma once
// What names the process that writes a temporary file or a commit's
// journal: a pid alone is handed out again, so a leftover file would be
// taken for a living writer's (or a living writer's for a leftover).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qox {

/// This system's boot id (/proc/sys/kernel/random/boot_id), empty when
/// unknown.
const std::string& boot_id();

/// The mark of the process `pid` that started at `start_ticks`:
/// "<pid>-<start ticks>-<boot id>".
std::string mark_of(long pid, std::uint64_t start_ticks);

/// This process's mark (mark_of; the boot id is empty when it cannot be
/// read). No other process of any boot has it.
std::string writer_mark();

/// The mark at the start of `text` ("<digits>-<digits>-<boot id>", the boot
/// id's lower-case hex digits and dashes) and what follows it: the mark ends
/// where `text` does, or before `rest_dash` dash-separated fields at its end.
/// Nothing when `text` has no such form.
std::optional<std::string_view> mark_in(std::string_view text, int rest_dash = 0);

/// Whether the writer `mark` names runs now: its pid, with the same start
/// ticks, in this boot. False for anything that is not a mark.
bool writer_runs_now(std::string_view mark);

}  // namespace qox
