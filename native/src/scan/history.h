#pragma once
// The process history: every scan made for the page, the tray or a paired
// device is merged into store.json's history, so that what ran (development
// servers and databases) is remembered with its ports, restart command and
// how it ended.
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "records/results.h"
#include "records/store_records.h"
#include "scan/process_table.h"
#include "store/store.h"

namespace qox::scan {

/// At most this many items are kept; only finished ones are dropped.
inline constexpr std::size_t kHistoryLimit = 300;

/// Merges one scan into `store` (the caller holds the store's lock): items
/// seen again are refreshed (new ports added), new groups appended, groups no
/// longer seen finished ("killed" when the program ended them, else "ended"),
/// and finished items beyond the limit dropped, oldest first. Only unprotected
/// "dev" and "db" groups are recorded. Writes store.json on a change, or
/// every 60 s while recorded groups run. Never fails.
void merge_history(Store& store, const std::vector<ProcessEntry>& entries, std::uint64_t now);

/// Scans the machine (before taking the store lock, the table read as `how`
/// says), merges the result and returns the snapshot with the store revision
/// after the merge.
ProcessSnapshot scan_and_record(std::mutex& store_mutex, Store& store, Reading how = Reading::all);

/// The same with the scan and the clock given (for tests and callers that
/// already scanned).
ProcessSnapshot record_scan(std::mutex& store_mutex, Store& store, std::vector<ProcessEntry> entries,
                            std::uint64_t now);

/// A copy of the history, oldest first.
std::vector<HistoryItem> history_list(std::mutex& store_mutex, const Store& store);

/// Drops every finished item (running ones stay, in order) and writes
/// store.json, also when nothing was dropped; the error is the save's.
Status history_clear(std::mutex& store_mutex, Store& store);

}  // namespace qox::scan
