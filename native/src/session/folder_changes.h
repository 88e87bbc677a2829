#pragma once
// What turns without a shell (WhatsApp requests) changed. A command the
// person allowed "always" runs what its folder holds (a test script, a
// makefile, any test file a runner picks up) and what the folders above it
// hold (a workspace root, a conftest.py, an included makefile), so once such
// a turn changed a file in a folder that nests with the chat's, the
// remembered commands ask once more, naming it. Known by comparing each
// folder a turn was given before and after it, and recorded by the files'
// own paths: the same for every agent program, every file and every way the
// folders were given.
#include <cstdint>
#include <map>
#include <memory>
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
/// relative to it. Git's object store and refs are left out: data no tool
/// runs. Subfolders that could not be read are skipped and listed in
/// `unreadable`; `complete` is false only when the walk stopped at its
/// bound or the folder itself could not be read: what lies past it is not
/// known.
struct FolderSnapshot {
  std::map<std::string, FileStamp> files;
  std::set<std::string> unreadable;
  bool complete = true;
};

FolderSnapshot snapshot_folder(const std::string& folder);
/// Entries looked at before a snapshot gives up (tests lower it).
void set_snapshot_limit(std::size_t entries);

/// The relative paths added, removed or changed from `before` to `after`.
std::vector<std::string> changed_between(const FolderSnapshot& before, const FolderSnapshot& after);

/// The rule's files of `folder` as `snap` (a snapshot of it) found them.
std::shared_ptr<const RuleView> rule_view_of(const std::string& folder, const FolderSnapshot& snap);

/// What turns without a shell changed that the person has not seen yet, by
/// file, and how the files the write rule reads looked before the first of
/// them in each folder such a turn was given: until the person has seen the
/// changes, such turns are judged by that view as well, so none widens the
/// rule for itself or the next. Shared by every chat: a turn of one agent
/// changes what another's remembered commands run. Kept in memory, as the
/// remembered commands are.
class ShelllessChanges {
 public:
  struct Unseen {
    std::vector<std::string> files;   ///< absolute, sorted
    std::vector<std::string> stamps;  ///< each file's stamp as found (see seen)
    std::vector<std::string> unread;  ///< folders that could not be read, absolute
    std::vector<std::string> unknown; ///< folders too big to compare whole, absolute
  };
  /// A turn without a shell starts in `folder`, which looked like `before`
  /// (its rule's files like `view`).
  void turn_started(const std::string& folder, FolderSnapshot before,
                    std::shared_ptr<const RuleView> view = nullptr);
  /// That turn ended and the folder looks like `after`.
  void turn_ended(const std::string& folder, const FolderSnapshot& after);
  /// Whether such a turn runs now.
  bool running();
  /// Looks at the folders of the turns still running as they are now, for
  /// the next unseen(): the walk happens here, outside every lock the
  /// chats share.
  void refresh();
  /// What such turns changed in a folder nesting with one of `folders` (the
  /// folder itself, one below it, one above it) since the person last saw
  /// it; a turn still running counts as its last refresh found it. Nothing
  /// when nothing changed.
  std::optional<Unseen> unseen(const std::vector<std::string>& folders);
  /// The person saw `shown` (what a card named) and let a command run:
  /// exactly those files as they were then count as seen; one changed since
  /// stays unseen.
  void seen(const Unseen& shown);
  /// The views of the rule's files from before the unseen changes in
  /// `folders` (see RuleView).
  RuleViews rule_views(const std::vector<std::string>& folders);

 private:
  using Stamps = std::map<std::string, std::optional<FileStamp>>;  ///< nothing: gone
  struct Root {
    /// While turns run: the baseline, and what the person saw of files
    /// changed since it (relative path to stamp text).
    std::shared_ptr<const FolderSnapshot> before;
    std::map<std::string, std::string> seen;
    /// While turns run: what the last refresh found changed from `before`.
    std::optional<Stamps> now;
    FolderSnapshot now_state;  ///< that refresh's unreadable folders and completeness, no files
    std::set<std::string> unreadable;  ///< relative
    bool unknown = false;
    /// The rule's files before the first turn whose changes are unseen.
    std::shared_ptr<const RuleView> view;
    int running = 0;
  };
  /// The changes `raw` (from `r.before`) less what the person saw of them.
  static Stamps unseen_part(const Root& r, const Stamps& raw);
  void drop_settled();
  std::mutex mutex_;
  std::map<std::string, Root> roots_;
  /// By absolute path: how the file was after the turn that changed it
  /// (nothing: it was gone).
  Stamps changed_;
};

/// The key a folder is recorded under: its resolved path.
std::string changes_folder_key(const std::string& folder);

}  // namespace qox
