#pragma once
// Codex writes its usage windows into its own session logs
// (~/.codex/sessions/YYYY/MM/DD/*.jsonl); the newest such line, by its own
// time, is its reading. The logs can be large: they are read from their end in blocks,
// only as far back as the newest usable line.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "records/limits_records.h"
#include "records/results.h"
#include "store/limits_store.h"

namespace qox {

/// At most this many of the newest log files are looked at.
inline constexpr std::size_t kCodexLogFiles = 12;

/// The next entry of a folder listing, or none at its end; a listing that
/// fails to advance ends there, keeping what was read.
std::optional<std::filesystem::directory_entry> next_ok_dir_entry(std::filesystem::directory_iterator& it);

/// Adds to `list` the most recently written ".jsonl" files under `folder`
/// (at `depth`) and its folders down to depth 3, the newest first (equal
/// times: the last path first), until `list` holds `limit`. Folders three
/// levels down are not entered; folders and entries that cannot be read are
/// passed over.
void collect_jsonl_files(const std::filesystem::path& folder, int depth, std::vector<std::filesystem::path>& list,
                         std::size_t limit = kCodexLogFiles);

/// Bounds of one backward read.
struct BackwardLimits {
  std::size_t block = 64 * 1024;              ///< bytes read at a time
  std::size_t max_line = 1024 * 1024;         ///< longer lines are passed over
  std::uint64_t max_bytes = 64ull << 20;      ///< how far back from the end
};

/// Hands the lines of `file` to `line`, last first (lines end at "\n"; a
/// "\r" before it is dropped), until `line` answers true, the start of the
/// file, or `limits.max_bytes` read. Lines longer than `limits.max_line` are
/// passed over without being held. False when the file cannot be opened or
/// read.
bool for_each_line_backward(const std::filesystem::path& file, const std::function<bool(std::string_view)>& line,
                            const BackwardLimits& limits = {});

/// The newest Codex reading of the account under `sessions`, by the time
/// of its line, among the 12 most recently written files: the windows of
/// the account's newest line, then those of each model's own bucket logged
/// since (their group the model's "limit_name"), stamped with the newest of
/// those lines. None without a usable line of the account.
std::optional<Reading> newest_codex_reading(const std::filesystem::path& sessions);

/// Codex's sessions folder: $CODEX_HOME/sessions when CODEX_HOME is set,
/// else ~/.codex/sessions; none without a profile folder.
std::optional<std::filesystem::path> codex_sessions_dir();

/// Stores the newest Codex reading under `sessions`; whether the store took
/// it (false when there is none or it is not newer than the stored one).
bool record_codex_reading(LimitsStore& store, const std::optional<std::filesystem::path>& sessions);

/// Stores the newest Codex reading (when there is one) and answers the
/// limits report.
std::vector<LimitsReport> refresh_codex_limits(LimitsStore& store);
/// The same over an explicit sessions folder (none: no Codex reading).
std::vector<LimitsReport> refresh_codex_limits(LimitsStore& store,
                                               const std::optional<std::filesystem::path>& sessions);

}  // namespace qox
