#pragma once
// What turns without a shell (WhatsApp requests) changed in a folder. A
// command the person allowed "always" there runs what the folder holds (a
// test script, a makefile, any test file a runner picks up), so once such
// a turn changed anything there, the remembered commands ask once more,
// naming what changed. Known by comparing the folder before and after each
// such turn: the same for every agent program and every file.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "launch/project_writes.h"

namespace qox {

struct FileStamp {
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::uint64_t size = 0;
  std::uint64_t ino = 0;
  unsigned mode = 0;
  bool operator==(const FileStamp&) const = default;
};

/// Every entry below a folder but its subfolders themselves, by path
/// relative to it. `complete` is false when the walk stopped at its bound
/// or a folder could not be read: what lies past it is not known.
struct FolderSnapshot {
  std::map<std::string, FileStamp> files;
  bool complete = true;
};

FolderSnapshot snapshot_folder(const std::string& folder);
/// Entries looked at before a snapshot gives up (tests lower it).
void set_snapshot_limit(std::size_t entries);

/// The relative paths added, removed or changed from `before` to `after`.
std::vector<std::string> changed_between(const FolderSnapshot& before, const FolderSnapshot& after);

/// The rule's files of `folder` as `snap` (a snapshot of it) found them.
std::shared_ptr<const RuleView> rule_view_of(const std::string& folder, const FolderSnapshot& snap);

/// What turns without a shell changed in each folder that the person has
/// not seen yet, and how the files the write rule reads looked before the
/// first of them: until the person has seen the changes, such turns are
/// judged by that view as well, so none widens the rule for itself or the
/// next. Shared by every chat: a turn of one agent changes what
/// another's remembered commands run. Kept in memory, as the remembered
/// commands are.
class ShelllessChanges {
 public:
  struct Unseen {
    std::vector<std::string> files;  ///< relative to the folder, sorted
    bool unknown = false;            ///< the folder was too big to compare whole
  };
  /// A turn without a shell starts in `folder`, which looked like `before`
  /// (its rule's files like `view`).
  void turn_started(const std::string& folder, FolderSnapshot before,
                    std::shared_ptr<const RuleView> view = nullptr);
  /// That turn ended and the folder looks like `after`.
  void turn_ended(const std::string& folder, const FolderSnapshot& after);
  /// What such turns changed in `folder` since the person last saw it; a
  /// turn still running is compared as the folder is now. Nothing when
  /// nothing changed.
  std::optional<Unseen> unseen(const std::string& folder);
  /// The person saw what changed in `folder` and let a command run.
  void seen(const std::string& folder);
  /// The views of the rule's files from before the unseen changes in
  /// `folders` (see RuleView).
  RuleViews rule_views(const std::vector<std::string>& folders);

 private:
  struct Record {
    std::set<std::string> changed;
    bool unknown = false;
    std::optional<FolderSnapshot> before;  ///< while turns run: the folder before the first
    /// The rule's files before the first turn whose changes are unseen.
    std::shared_ptr<const RuleView> view;
    int running = 0;
  };
  std::mutex mutex_;
  std::map<std::string, Record> records_;
};

/// The key a folder is recorded under: its resolved path.
std::string changes_folder_key(const std::string& folder);

}  // namespace qox
