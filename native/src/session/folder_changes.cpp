#include "session/folder_changes.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <filesystem>

namespace qox {
namespace {

namespace fs = std::filesystem;

// A large tree (installed packages, build output) is walked in a second or
// so; past this many entries what changed is not known.
std::atomic<std::size_t> snapshot_limit{400000};

std::string join_rel(const std::string& dir, const char* name) {
  return dir.empty() ? std::string(name) : dir + "/" + name;
}

std::string last_part(const std::string& rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// A repository's own folder: ".git", or one of the repositories git keeps
// inside it for submodules and worktrees.
bool is_git_dir(const std::string& rel) {
  if (last_part(rel) == ".git") return true;
  const std::string in = "/" + rel;
  for (const char* nested : {"/.git/modules/", "/.git/worktrees/"}) {
    const auto at = in.find(nested);
    if (at != std::string::npos && at + std::char_traits<char>::length(nested) < in.size()) return true;
  }
  return false;
}

// What a repository holds that no tool runs: its object store, its refs and
// their logs, the index, and the project id Kilo keeps there ("kilo"). Its
// configuration, hooks and info files are read by git as commands and stay.
bool git_data(const char* name, bool folder) {
  static constexpr std::string_view kFolders[] = {"objects", "refs", "logs"};
  static constexpr std::string_view kFiles[] = {"HEAD", "ORIG_HEAD", "FETCH_HEAD", "packed-refs", "index", "kilo"};
  const std::string_view n(name);
  if (folder) return std::find(std::begin(kFolders), std::end(kFolders), n) != std::end(kFolders);
  return std::find(std::begin(kFiles), std::end(kFiles), n) != std::end(kFiles);
}

bool within(const std::string& path, const std::string& folder) {
  if (folder == "/") return path.starts_with('/');
  return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string joined(const std::string& dir, const std::string& rel) { return dir == "/" ? "/" + rel : dir + "/" + rel; }

// A file below a folder, or in a folder above it, is one a command there
// may read or run.
bool file_nests(const std::string& file, const std::string& folder) {
  return within(file, folder) || within(folder, parent_of(file));
}

bool folders_nest(const std::string& a, const std::string& b) { return within(a, b) || within(b, a); }

std::string stamp_text(const std::optional<FileStamp>& s) {
  if (!s) return "-";
  char buf[128];
  std::snprintf(buf, sizeof buf, "%" PRId64 ".%" PRId64 ".%" PRIu64 ".%" PRIu64 ".%u", s->mtime_ns, s->ctime_ns,
                s->size, s->ino, s->mode);
  return buf;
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
  const int root = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    snap.complete = false;
    return snap;
  }
  // One folder open at a time, each opened from the root by its relative
  // path: a deep tree needs no descriptor per level.
  std::vector<std::string> folders = {""};
  std::size_t seen = 0;
  while (!folders.empty()) {
    const std::string rel = std::move(folders.back());
    folders.pop_back();
    const int fd = rel.empty() ? ::dup(root) : ::openat(root, rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!dir) {
      const int err = errno;
      if (fd >= 0) ::close(fd);
      // Gone meanwhile: its files count as removed. Anything else was not
      // read, and is said so.
      if (err == ENOENT || err == ENOTDIR) continue;
      if (rel.empty()) snap.complete = false;
      else snap.unreadable.insert(rel);
      continue;
    }
    const bool git = !rel.empty() && is_git_dir(rel);
    while (const dirent* e = ::readdir(dir)) {
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      if (++seen > limit) {
        snap.complete = false;
        ::closedir(dir);
        ::close(root);
        return snap;
      }
      struct stat st {};
      if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) snap.unreadable.insert(join_rel(rel, name));
        continue;
      }
      const bool is_dir = S_ISDIR(st.st_mode);
      if (git && git_data(name, is_dir)) continue;
      if (is_dir) {
        folders.push_back(join_rel(rel, name));
        continue;
      }
      FileStamp stamp;
      stamp.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      // A rename, a chmod or a link's new target change the ctime alone.
      stamp.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
      stamp.size = static_cast<std::uint64_t>(st.st_size);
      stamp.ino = static_cast<std::uint64_t>(st.st_ino);
      stamp.mode = st.st_mode;
      snap.files.emplace(join_rel(rel, name), stamp);
    }
    ::closedir(dir);
  }
  ::close(root);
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

namespace {

// The files added, removed or changed from `before` to `after`, each as it
// is in `after`.
std::map<std::string, std::optional<FileStamp>> stamps_between(const FolderSnapshot& before,
                                                                const FolderSnapshot& after) {
  std::map<std::string, std::optional<FileStamp>> out;
  for (const auto& rel : changed_between(before, after)) {
    const auto found = after.files.find(rel);
    out.emplace(rel, found == after.files.end() ? std::nullopt : std::optional(found->second));
  }
  return out;
}

}  // namespace

ShelllessChanges::Stamps ShelllessChanges::unseen_part(const Root& r, const Stamps& raw) {
  Stamps out;
  for (const auto& [rel, stamp] : raw) {
    const auto saw = r.seen.find(rel);
    if (saw == r.seen.end() || saw->second != stamp_text(stamp)) out.emplace(rel, stamp);
  }
  // Seen changed, and back as it was before since.
  for (const auto& [rel, saw] : r.seen) {
    if (raw.contains(rel) || !r.before) continue;
    const auto was = r.before->files.find(rel);
    const std::optional<FileStamp> stamp = was == r.before->files.end() ? std::nullopt : std::optional(was->second);
    if (saw != stamp_text(stamp)) out.emplace(rel, stamp);
  }
  return out;
}

void ShelllessChanges::turn_started(const std::string& folder, FolderSnapshot before,
                                    std::shared_ptr<const RuleView> view) {
  std::lock_guard lock(mutex_);
  Root& r = roots_[changes_folder_key(folder)];
  // The first view stays until the person has seen what changed since.
  if (!r.view) r.view = std::move(view);
  if (r.running++ == 0) {
    r.unreadable.insert(before.unreadable.begin(), before.unreadable.end());
    if (!before.complete) r.unknown = true;
    r.before = std::make_shared<const FolderSnapshot>(std::move(before));
    r.seen.clear();
    r.now.reset();
  }
}

void ShelllessChanges::turn_ended(const std::string& folder, const FolderSnapshot& after) {
  const std::string key = changes_folder_key(folder);
  std::shared_ptr<const FolderSnapshot> before;
  {
    std::lock_guard lock(mutex_);
    const auto it = roots_.find(key);
    if (it == roots_.end() || it->second.running == 0) return;
    before = it->second.before;
  }
  // Compared outside the lock every check takes.
  const Stamps raw = before ? stamps_between(*before, after) : Stamps();
  std::lock_guard lock(mutex_);
  const auto it = roots_.find(key);
  if (it == roots_.end() || it->second.running == 0) return;
  Root& r = it->second;
  if (r.before) {
    const Stamps changes = unseen_part(r, r.before == before ? raw : stamps_between(*r.before, after));
    for (const auto& [rel, stamp] : changes) changed_[joined(key, rel)] = stamp;
    if (!r.before->complete || !after.complete) r.unknown = true;
  }
  r.unreadable.insert(after.unreadable.begin(), after.unreadable.end());
  // What it changed is recorded: turns that overlap it are compared from
  // here on, until the last one ends.
  if (--r.running == 0) r.before.reset();
  else r.before = std::make_shared<const FolderSnapshot>(after);
  r.seen.clear();
  r.now.reset();
  drop_settled();
}

bool ShelllessChanges::running() {
  std::lock_guard lock(mutex_);
  return std::any_of(roots_.begin(), roots_.end(), [](const auto& r) { return r.second.running > 0; });
}

void ShelllessChanges::refresh() {
  std::vector<std::pair<std::string, std::shared_ptr<const FolderSnapshot>>> running;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, r] : roots_)
      if (r.running > 0 && r.before) running.emplace_back(key, r.before);
  }
  for (const auto& [key, before] : running) {
    FolderSnapshot now = snapshot_folder(key);
    Stamps raw = stamps_between(*before, now);
    now.files.clear();
    std::lock_guard lock(mutex_);
    const auto it = roots_.find(key);
    // Kept only against the baseline it was compared with.
    if (it == roots_.end() || it->second.running == 0 || it->second.before != before) continue;
    it->second.now = std::move(raw);
    it->second.now_state = std::move(now);
  }
}

std::optional<ShelllessChanges::Unseen> ShelllessChanges::unseen(const std::vector<std::string>& folders) {
  std::vector<std::string> keys;
  for (const auto& f : folders)
    if (!f.empty()) keys.push_back(changes_folder_key(f));
  auto nests = [&](const std::string& file) {
    return std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return file_nests(file, k); });
  };
  std::lock_guard lock(mutex_);
  Stamps found;
  for (const auto& [path, stamp] : changed_)
    if (nests(path)) found[path] = stamp;
  Unseen out;
  for (const auto& [root, r] : roots_) {
    if (!std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return folders_nest(root, k); })) continue;
    const bool now = r.running > 0 && r.now;
    if (now) {
      for (const auto& [rel, stamp] : unseen_part(r, *r.now)) {
        const std::string path = joined(root, rel);
        if (nests(path)) found[path] = stamp;
      }
    }
    std::set<std::string> unreadable = r.unreadable;
    if (now) unreadable.insert(r.now_state.unreadable.begin(), r.now_state.unreadable.end());
    for (const auto& rel : unreadable) {
      const std::string path = joined(root, rel);
      if (std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return folders_nest(path, k); }))
        out.unread.push_back(path);
    }
    if (r.unknown || (now && !r.now_state.complete)) out.unknown.push_back(root);
  }
  if (found.empty() && out.unknown.empty()) return std::nullopt;
  for (const auto& [path, stamp] : found) {
    out.files.push_back(path);
    out.stamps.push_back(stamp_text(stamp));
  }
  std::sort(out.unread.begin(), out.unread.end());
  return out;
}

void ShelllessChanges::seen(const Unseen& shown) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < shown.files.size() && i < shown.stamps.size(); ++i) {
    const std::string& path = shown.files[i];
    const std::string& stamp = shown.stamps[i];
    if (const auto it = changed_.find(path); it != changed_.end() && stamp_text(it->second) == stamp)
      changed_.erase(it);
    // A turn still running is compared from what the person saw of the
    // file: a later change to it is a change again.
    for (auto& [root, r] : roots_)
      if (r.running > 0 && r.before && within(path, root) && path != root)
        r.seen[path.substr(root == "/" ? 1 : root.size() + 1)] = stamp;
  }
  for (const auto& root : shown.unknown)
    if (const auto it = roots_.find(root); it != roots_.end()) it->second.unknown = false;
  drop_settled();
}

void ShelllessChanges::drop_settled() {
  for (auto it = roots_.begin(); it != roots_.end();) {
    const std::string& root = it->first;
    const Root& r = it->second;
    const std::string prefix = root == "/" ? root : root + "/";
    const auto below = changed_.lower_bound(prefix);
    const bool changes = below != changed_.end() && below->first.starts_with(prefix);
    // Nothing unseen and nothing running: nothing for the person to see,
    // no view to keep.
    if (r.running == 0 && !r.unknown && !changes) it = roots_.erase(it);
    else ++it;
  }
}

RuleViews ShelllessChanges::rule_views(const std::vector<std::string>& folders) {
  std::set<std::string> keys;
  for (const auto& f : folders)
    if (!f.empty()) keys.insert(changes_folder_key(f));
  std::lock_guard lock(mutex_);
  RuleViews out;
  for (const auto& [folder, r] : roots_)
    if (r.view && std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return folders_nest(k, folder); }))
      out.push_back(r.view);
  return out;
}

}  // namespace qox
