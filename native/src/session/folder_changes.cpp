#include "session/folder_changes.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

namespace qox {
namespace {

namespace fs = std::filesystem;

// A large tree (installed packages, build output) is walked in a second or
// so; past this many entries what changed is not known.
std::atomic<std::size_t> snapshot_limit{400000};

void merge_changes(std::set<std::string>& into, const FolderSnapshot& before, const FolderSnapshot& after,
                   bool& unknown) {
  for (auto& f : changed_between(before, after)) into.insert(std::move(f));
  if (!before.complete || !after.complete) unknown = true;
}

}  // namespace

void set_snapshot_limit(std::size_t entries) { snapshot_limit = entries; }

std::string changes_folder_key(const std::string& folder) {
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(folder, ec);
  return (ec ? fs::path(folder).lexically_normal() : p).generic_string();
}

FolderSnapshot snapshot_folder(const std::string& folder) {
  FolderSnapshot snap;
  const std::size_t limit = snapshot_limit.load();
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end;
  if (ec) {
    snap.complete = false;
    return snap;
  }
  std::size_t seen = 0;
  for (; it != end; it.increment(ec)) {
    if (ec || ++seen > limit) {
      snap.complete = false;
      return snap;
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) {
      snap.complete = false;
      continue;
    }
    if (S_ISDIR(st.st_mode)) continue;
    FileStamp stamp;
    stamp.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    // A rename, a chmod or a link's new target change the ctime alone.
    stamp.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    stamp.size = static_cast<std::uint64_t>(st.st_size);
    stamp.ino = static_cast<std::uint64_t>(st.st_ino);
    stamp.mode = st.st_mode;
    snap.files.emplace(it->path().lexically_relative(folder).generic_string(), stamp);
  }
  if (ec) snap.complete = false;
  return snap;
}

std::vector<std::string> changed_between(const FolderSnapshot& before, const FolderSnapshot& after) {
  std::vector<std::string> out;
  auto a = before.files.begin(), b = after.files.begin();
  while (a != before.files.end() || b != after.files.end()) {
    if (b == after.files.end() || (a != before.files.end() && a->first < b->first)) {
      out.push_back((a++)->first);
    } else if (a == before.files.end() || b->first < a->first) {
      out.push_back((b++)->first);
    } else {
      if (!(a->second == b->second)) out.push_back(a->first);
      ++a;
      ++b;
    }
  }
  return out;
}

std::shared_ptr<const RuleView> rule_view_of(const std::string& folder, const FolderSnapshot& snap) {
  std::vector<std::string> files, links;
  for (const auto& [rel, stamp] : snap.files) {
    if (S_ISLNK(stamp.mode)) links.push_back(rel);
    else if (is_rule_file(rel)) files.push_back(rel);
  }
  return std::make_shared<const RuleView>(capture_rule_view(folder, files, links));
}

void ShelllessChanges::turn_started(const std::string& folder, FolderSnapshot before,
                                    std::shared_ptr<const RuleView> view) {
  std::lock_guard lock(mutex_);
  Record& r = records_[changes_folder_key(folder)];
  // The first view stays until the person has seen what changed since.
  if (!r.view) r.view = std::move(view);
  if (r.running++ == 0) r.before = std::move(before);
}

void ShelllessChanges::turn_ended(const std::string& folder, const FolderSnapshot& after) {
  std::lock_guard lock(mutex_);
  const auto it = records_.find(changes_folder_key(folder));
  if (it == records_.end() || it->second.running == 0) return;
  Record& r = it->second;
  if (r.before) merge_changes(r.changed, *r.before, after, r.unknown);
  // Turns that overlap are compared from the first one's start, until the
  // last one ends.
  if (--r.running == 0) {
    r.before.reset();
    // Nothing changed: nothing for the person to see, no view to keep.
    if (r.changed.empty() && !r.unknown) records_.erase(it);
  }
}

std::optional<ShelllessChanges::Unseen> ShelllessChanges::unseen(const std::string& folder) {
  std::lock_guard lock(mutex_);
  const auto it = records_.find(changes_folder_key(folder));
  if (it == records_.end()) return std::nullopt;
  const Record& r = it->second;
  std::set<std::string> changed = r.changed;
  bool unknown = r.unknown;
  if (r.running > 0 && r.before) merge_changes(changed, *r.before, snapshot_folder(it->first), unknown);
  if (changed.empty() && !unknown) return std::nullopt;
  return Unseen{std::vector<std::string>(changed.begin(), changed.end()), unknown};
}

void ShelllessChanges::seen(const std::string& folder) {
  std::lock_guard lock(mutex_);
  const auto it = records_.find(changes_folder_key(folder));
  if (it == records_.end()) return;
  Record& r = it->second;
  r.changed.clear();
  r.unknown = false;
  if (r.running > 0) {
    r.before = snapshot_folder(it->first);
    r.view = rule_view_of(it->first, *r.before);
  }
  if (r.running == 0) records_.erase(it);
}

RuleViews ShelllessChanges::rule_views(const std::vector<std::string>& folders) {
  std::set<std::string> keys;
  for (const auto& f : folders)
    if (!f.empty()) keys.insert(changes_folder_key(f));
  std::lock_guard lock(mutex_);
  RuleViews out;
  for (const auto& [folder, r] : records_)
    if (r.view && std::any_of(keys.begin(), keys.end(), [&](const std::string& k) {
          return k == folder || k.starts_with(folder + "/") || folder.starts_with(k + "/");
        }))
      out.push_back(r.view);
  return out;
}

}  // namespace qox
