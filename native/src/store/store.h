#pragma once
// store.json in memory (`Store`, kept behind AppState's store mutex) and the
// helpers every user of it calls with that mutex held: saving, the id maker,
// dropping a chat's conversation id and copying the favourites.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "records/store_records.h"

namespace qox {

struct Store {
  std::filesystem::path path;  ///< store.json in the data folder
  Data data;
  /// (root pid, start time) of the process groups the program itself ended;
  /// the history merge marks them "killed". Never stored.
  std::set<std::pair<std::uint32_t, std::uint64_t>> killed_roots;
  std::uint64_t id_seq = 0;    ///< ids issued by next_id in this run
  std::uint64_t rev = 1;       ///< raised by every save_store
  /// The saves `rev` counts that the history merge and clear made: the
  /// history changes with a busy machine's every new server, and a page that
  /// does not show it need not read the rest of the store again for that.
  std::uint64_t history_saves = 0;
  std::uint64_t saved_at = 0;  ///< when save_store was last called
  /// The last save failed: memory holds changes the file lacks, so the next
  /// command that would skip its save as a no-op writes anyway.
  bool unsaved = false;
};

/// Loads store.json of `data_dir` into a new Store (rev 1, saved_at now).
/// When the file is missing, a store.json of the former identifier's sibling
/// folder ("dev.malvorin.app" beside the data folder) is copied in first.
/// A missing or unreadable file gives the empty Data (an unreadable one is
/// kept aside first).
Store load_store(const std::filesystem::path& data_dir);

/// Raises `rev`, stamps `saved_at`, and writes `data` pretty through
/// store.json.tmp and a rename. A failed write leaves store.json as it was,
/// is logged, sets `unsaved` and answers "não consegui salvar: <reason>";
/// memory keeps the change and the next save writes the whole state again
/// (for changes nobody is answered about, such as the history merge).
Status save_store(Store& store);

/// Saves a change a caller answers for: `before` is `data` as it was before
/// the change. When the write fails, `data` goes back to `before`, so that
/// memory holds what the disk holds and a retry cannot add the change twice.
Status save_store_or_restore(Store& store, Data before);

/// A new id for a favourite or a history entry: hex of now×1000 + n followed
/// by n mod 256 as at least two hex digits, n counting the ids of this run.
/// An id already held by a favourite or history entry is skipped.
std::string next_id(Store& store);
std::string next_id(Store& store, std::uint64_t now);

/// Drops the chat's conversation id and what it received of the rules;
/// saves only when there was either. The error is the save's (both are
/// then kept, as the file keeps them).
Status remove_chat_setting(Store& store, const std::string& chat_key);

/// A copy of the favourites, so that the caller can release the lock.
std::vector<Favorite> favorites_snapshot(const Store& store);

/// Whether a history merge that only refreshed last-seen times should save:
/// 60 seconds or more since the last save (a clock that went back counts 0).
bool refresh_save_due(const Store& store, std::uint64_t now);

}  // namespace qox
