/*
 * Folds each process scan into the stored history and hands back a snapshot of the result. A scan
 * runs first, without the store's mutex; the merge, the save and the reading of the counters then
 * share one hold of it. Merging refreshes or appends what the scan saw, then finishes open items
 * it did not see, then trims the list.
 */
#include "scan/history.h"

#include <algorithm>
#include <set>
#include <utility>

#include "platform/clock.h"
#include "scan/scan.h"

namespace qox::scan {
namespace {

// Recently seen items end now; an item last seen long ago (a pause between
// scans, or a run of the program that ended) ends when it was last seen.
constexpr std::uint64_t kRecentSecs = 60;

bool recordable(const ProcessEntry& e) {
  return !e.is_protected && (e.category == "dev" || e.category == "db");
}

}  // namespace

void merge_history(Store& store, const std::vector<ProcessEntry>& entries, std::uint64_t now) {
  // The history shown is the one on disk: a merge the file refuses is taken
  // back whole, and the next scan finds the same changes again.
  Data before = store.data;
  // The marks live outside Data, so restoring the data does not bring them back: without this
  // copy, a refused save would lose them and the next scan would record "ended" for a killed
  // group.
  const auto killed_before = store.killed_roots;
  auto& history = store.data.history;
  bool changed = false;
  bool any_recordable = false;
  std::set<std::pair<std::uint32_t, std::uint64_t>> seen;

  for (const auto& e : entries) {
    if (!recordable(e)) continue;
    any_recordable = true;
    seen.emplace(e.root, e.started);
    // Root and start time together identify a group, as a pid can be reused. Finished items never
    // match, so a group that shows up again gets a new item.
    const auto it = std::find_if(history.begin(), history.end(), [&](const HistoryItem& h) {
      return !h.ended && h.root == e.root && h.started == e.started;
    });
    if (it != history.end()) {
      // This alone does not count as a change; it reaches the disk with the next save.
      it->last_seen = now;
      bool added = false;
      for (const auto port : e.ports) {
        if (std::find(it->ports.begin(), it->ports.end(), port) == it->ports.end()) {
          it->ports.push_back(port);
          added = true;
        }
      }
      if (added) {
        std::sort(it->ports.begin(), it->ports.end());
        changed = true;
      }
      continue;
    }
    HistoryItem item;
    item.id = next_id(store, now);
    item.name = e.project ? *e.project : e.name;
    item.category = e.category;
    item.ports = e.ports;
    item.command = e.command;
    item.cwd = e.cwd;
    item.root = e.root;
    item.started = e.started;
    item.last_seen = now;
    history.push_back(std::move(item));
    changed = true;
  }

  for (auto& h : history) {
    if (h.ended || seen.count({h.root, h.started})) continue;
    // If the clock was set back, the unsigned subtraction would wrap to a huge age; zero is used
    // instead.
    const std::uint64_t age = now > h.last_seen ? now - h.last_seen : 0;
    // With last_seen 1000, a scan at 1045 ends the item at 1045, but one at 1100 ends it at 1000.
    h.ended = age <= kRecentSecs ? now : std::max(h.last_seen, h.started);
    const auto killed = store.killed_roots.find({h.root, h.started});
    if (killed != store.killed_roots.end()) {
      store.killed_roots.erase(killed);
      h.how = "killed";
    } else {
      h.how = "ended";
    }
    changed = true;
  }

  // Items are appended, so the first finished one is the oldest. When all are still running the
  // list stays over the limit.
  while (history.size() > kHistoryLimit) {
    const auto first_done = std::find_if(history.begin(), history.end(), [](const HistoryItem& h) { return h.ended; });
    if (first_done == history.end()) break;
    history.erase(first_done);
    changed = true;
  }

  if (changed || (any_recordable && refresh_save_due(store, now))) {
    ++store.history_saves;
    if (auto st = save_store_or_restore(store, std::move(before)); !st) store.killed_roots = killed_before;
  }
}

ProcessSnapshot record_scan(std::mutex& store_mutex, Store& store, std::vector<ProcessEntry> entries,
                            std::uint64_t now) {
  ProcessSnapshot snap;
  snap.entries = std::move(entries);
  std::lock_guard<std::mutex> lock(store_mutex);
  merge_history(store, snap.entries, now);
  // History saves are taken out of the revision and reported apart: store.rev 12 with 5 history
  // saves gives rev 7 and history_rev 5.
  snap.rev = store.rev - store.history_saves;
  snap.history_rev = store.history_saves;
  snap.history_count = store.data.history.size();
  return snap;
}

ProcessSnapshot scan_and_record(std::mutex& store_mutex, Store& store, Reading how) {
  // The scan takes the process table's lock, never inside the store's.
  auto entries = scan_processes(how);
  return record_scan(store_mutex, store, std::move(entries), now_secs());
}

std::vector<HistoryItem> history_list(std::mutex& store_mutex, const Store& store) {
  std::lock_guard<std::mutex> lock(store_mutex);
  return store.data.history;
}

Status history_clear(std::mutex& store_mutex, Store& store) {
  std::lock_guard<std::mutex> lock(store_mutex);
  Data before = store.data;
  auto& h = store.data.history;
  h.erase(std::remove_if(h.begin(), h.end(), [](const HistoryItem& x) { return x.ended.has_value(); }), h.end());
  // Counted as in a merge, since record_scan subtracts this number from the revision.
  ++store.history_saves;
  return save_store_or_restore(store, std::move(before));
}

}  // namespace qox::scan
