#include "platform/files.h"
#include "platform/kept_aside.h"
#include "platform/staged_writes.h"

#include <fcntl.h>
#include <stdio.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/clock.h"
#include "platform/disk_sync.h"
#include "platform/log.h"
#include "platform/private_dirs.h"
#include "platform/writer_mark.h"

namespace qox {
namespace fs = std::filesystem;

namespace {

// Reads a regular file to its end through `fd` (closed here); nothing past
// `max` bytes. Non-blocking open: a FIFO or a device at the name must not
// hang the reader.
std::optional<std::string> read_regular(int fd, std::uint64_t max) {
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (n > 0 && text.size() + static_cast<std::uint64_t>(n) > max)) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

std::optional<std::string> read_file(const fs::path& path) {
  return read_regular(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC), UINT64_MAX);
}

std::optional<std::string> read_file_bounded(const fs::path& path, std::uint64_t max) {
  return read_regular(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC), max);
}

namespace {

// Opens a new temporary file: never an existing name, never through a link.
int create_new(const fs::path& tmp, unsigned mode) {
  return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

// Opens the named temporary sibling new. A regular file left there by a
// write that died is ours to replace; anything else under that name (a
// planted link) is left alone, and the result is -1 with EEXIST.
int open_named(const fs::path& tmp, unsigned mode) {
  int fd = create_new(tmp, mode);
  struct stat st {};
  if (fd < 0 && errno == EEXIST && ::lstat(tmp.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    ::unlink(tmp.c_str());
    fd = create_new(tmp, mode);
  }
  return fd;
}

// A sibling of `path` unique to this process and call
// ("<name>.tmp-<writer's mark>-<n>"); -1 with errno set when none could be
// made.
int open_unique(const fs::path& path, unsigned mode, fs::path& tmp) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = path;
    tmp += ".tmp-" + writer_mark() + "-" + std::to_string(counter.fetch_add(1));
    const int fd = create_new(tmp, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Renames over stored files go through one gate and are counted for the
// targets a staged change waits to commit: its commit sees whether another
// thread saved a target after it was staged.
std::mutex g_rename_gate;
struct Watched {
  int stagers = 0;
  std::uint64_t saves = 0;
};
std::map<std::string, Watched> g_watched;

bool rename_counted(const fs::path& tmp, const fs::path& path) {
  std::lock_guard gate(g_rename_gate);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return false;
  if (const auto it = g_watched.find(path.string()); it != g_watched.end()) ++it->second.saves;
  return true;
}

// Writes `text` whole through `fd` (a short write goes on); false with
// errno set when the file takes no more (ENOSPC when a write took nothing).
bool write_whole(int fd, std::string_view text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Writes and flushes `content` through the open temporary file, gives it
// `mode` and renames it over `path`; the temporary file goes on failure.
Status publish(int fd, const fs::path& tmp, const fs::path& path, const std::string& content, unsigned mode) {
  if (!write_whole(fd, content)) {
    const std::string err = std::strerror(errno);
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(err);
  }
  ::fchmod(fd, mode);
  if (!sync_to_disk(fd, DiskSync::file)) {
    const std::string err = std::strerror(errno);
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(err);
  }
  if (::close(fd) != 0) {
    const std::string err = std::strerror(errno);
    ::unlink(tmp.c_str());
    return fail(err);
  }
  if (StagedWrites* staged = StagedWrites::current()) {
    staged->stage(tmp, path);
    return {};
  }
  if (!rename_counted(tmp, path)) {
    const std::string err = std::strerror(errno);
    ::unlink(tmp.c_str());
    return fail(err);
  }
  // Done only once the new name is on the disk too: a power cut after the
  // answer brings back this save, never the one before it. The file itself
  // is in place: a folder that cannot be flushed is logged, not refused.
  if (!sync_folder_of(path))
    write_log("não consegui levar ao disco a pasta de " + path.filename().string() + ": " + std::strerror(errno));
  return {};
}

}  // namespace

Status write_file_atomic(const fs::path& path, const std::string& content, const std::string& tmp_suffix,
                         unsigned mode) {
  if (tmp_suffix.empty()) return write_file_through({}, path, content, mode);
  fs::path tmp = path;
  tmp += tmp_suffix;
  return write_file_through(tmp, path, content, mode);
}

namespace {

std::atomic<int> g_writes_in_flight{0};
std::atomic<std::int64_t> g_last_write_ns{0};

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Counts a write from its first step to its rename, for the exit's wait.
struct WriteInFlight {
  WriteInFlight() {
    g_last_write_ns = steady_ns();
    ++g_writes_in_flight;
  }
  ~WriteInFlight() {
    --g_writes_in_flight;
    g_last_write_ns = steady_ns();
  }
};

}  // namespace

namespace {
thread_local StagedWrites* t_staged = nullptr;
}  // namespace

StagedWrites::StagedWrites(fs::path journal_dir) : journal_dir_(std::move(journal_dir)), outer_(t_staged) {
  t_staged = this;
}

StagedWrites::~StagedWrites() {
  t_staged = outer_;
  for (const auto& s : staged_) ::unlink(s.tmp.c_str());
  unwatch();
}

StagedWrites* StagedWrites::current() { return t_staged; }

void StagedWrites::unwatch() {
  std::lock_guard gate(g_rename_gate);
  for (const auto& s : staged_) {
    const auto it = g_watched.find(s.path.string());
    if (it != g_watched.end() && --it->second.stagers == 0) g_watched.erase(it);
  }
}

void StagedWrites::stage(const fs::path& tmp, const fs::path& path) {
  std::lock_guard gate(g_rename_gate);
  for (auto it = staged_.begin(); it != staged_.end(); ++it) {
    if (it->path != path) continue;
    ::unlink(it->tmp.c_str());
    it->tmp = tmp;
    it->saves = g_watched[path.string()].saves;
    // Keeps its place: the order is that of the first write.
    return;
  }
  Watched& w = g_watched[path.string()];
  ++w.stagers;
  staged_.push_back({tmp, path, w.saves});
}

void StagedWrites::stage_removal(const fs::path& path) { removals_.push_back(path); }

namespace {

constexpr std::string_view kJournalPrefix = "gravacao-em-curso-";

// One path a line in a journal: a backslash and a line break are escaped.
std::string journal_field(const fs::path& p) {
  std::string out;
  for (const char c : p.native()) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

fs::path journal_path(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 1 < field.size()) {
      out += field[++i] == 'n' ? '\n' : field[i];
    } else {
      out += field[i];
    }
  }
  return out;
}

// A name beside `path` that nothing holds, for the copy a commit keeps
// until it is done.
fs::path aside_name(const fs::path& path) {
  static std::atomic<unsigned> counter{0};
  fs::path aside = path;
  aside += ".antes-" + writer_mark() + "-" + std::to_string(counter.fetch_add(1));
  return aside;
}

std::atomic<bool> g_links_refused{false};

// A second name for `target` at `aside` (which nothing holds), for a commit
// to put back: a hard link, or a copy where the file system refuses those.
// False with errno ENOENT when there is no target.
bool keep_aside(const fs::path& target, const fs::path& aside) {
  if (!g_links_refused && ::link(target.c_str(), aside.c_str()) == 0) return true;
  if (!g_links_refused && errno != EPERM && errno != EMLINK && errno != ENOTSUP && errno != EOPNOTSUPP) return false;
  const int in = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    errno = EINVAL;
    return false;
  }
  const auto text = read_regular(in, UINT64_MAX);
  if (!text) return false;
  const int out = create_new(aside, st.st_mode & 07777);
  if (out < 0) return false;
  // On the disk before the target is replaced: it is what a crash puts back.
  bool ok = write_whole(out, *text) && sync_to_disk(out, DiskSync::file);
  const int err = errno;
  ok = ::close(out) == 0 && ok;
  if (!ok) {
    ::unlink(aside.c_str());
    errno = err ? err : EIO;
  }
  return ok;
}

// Writes the journal whole and on the disk (no gate: called under it).
bool write_journal(const fs::path& file, const std::string& text) {
  fs::path tmp;
  const int fd = open_unique(file, 0600, tmp);
  if (fd < 0) return false;
  bool ok = write_whole(fd, text) && sync_to_disk(fd, DiskSync::file);
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(tmp.c_str(), file.c_str()) == 0 && sync_folder_of(file);
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

void remove_journal(const fs::path& file) {
  ::unlink(file.c_str());
  // Gone for good before anything else is written: a journal left over a
  // finished commit would be carried out again at the next start.
  sync_folder_of(file);
}

// Finishes a commit the journal `file` describes: every staged file still
// waiting is renamed over its target, every removal made, every copy kept
// aside removed. Each staged file was whole and on the disk before the
// journal was written, so the commit can always be carried to its end.
void finish_journal(const fs::path& file) {
  const auto text = read_file(file);
  if (!text) return;
  std::size_t from = 0, steps = 0;
  std::vector<fs::path> folders;
  while (from < text->size()) {
    auto end = text->find('\n', from);
    if (end == std::string::npos) end = text->size();
    const std::string line = text->substr(from, end - from);
    from = end + 1;
    std::vector<std::string> f;
    for (std::size_t at = 0;;) {
      const auto tab = line.find('\t', at);
      f.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    struct stat st {};
    if (f.size() == 4 && f[0] == "mover") {
      const fs::path tmp = journal_path(f[1]), target = journal_path(f[2]), aside = journal_path(f[3]);
      if (::lstat(tmp.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::rename(tmp.c_str(), target.c_str()) == 0) ++steps;
      if (!f[3].empty()) ::unlink(aside.c_str());
      folders.push_back(target.parent_path());
    } else if (f.size() == 3 && f[0] == "apagar") {
      const fs::path target = journal_path(f[1]), aside = journal_path(f[2]);
      if (::lstat(aside.c_str(), &st) == 0) {
        std::error_code ec;
        fs::remove(aside, ec);
      } else if (::lstat(target.c_str(), &st) == 0) {
        std::error_code ec;
        if (fs::remove(target, ec)) ++steps;
      }
      folders.push_back(target.parent_path());
    }
  }
  for (const auto& dir : folders) sync_folder_of(dir / ".");
  remove_journal(file);
  write_log("gravação interrompida concluída: " + std::to_string(steps) + " passos feitos agora");
}

}  // namespace

Status StagedWrites::commit() {
  // Renames need no room on the disk: once every file is written, the
  // change is made whole. The gate keeps other saves out until it is.
  struct Step {
    fs::path tmp, target, aside;
    bool kept = false;  ///< the target's former file is at `aside`
    bool done = false;
  };
  std::vector<Step> moves, removals;
  std::optional<std::string> first;
  fs::path journal;
  {
    std::lock_guard gate(g_rename_gate);
    for (const auto& s : staged_) {
      const auto it = g_watched.find(s.path.string());
      if (it != g_watched.end() && it->second.saves != s.saves) {
        // Saved since by another thread, from memory that held this change.
        ::unlink(s.tmp.c_str());
        continue;
      }
      moves.push_back({s.tmp, s.path, aside_name(s.path)});
    }
    for (const auto& path : removals_) removals.push_back({{}, path, aside_name(path)});
    if (!journal_dir_.empty() && (!moves.empty() || !removals.empty())) {
      // What is to be done, on the disk before any of it is: the staged
      // files and their folders first.
      std::string text;
      std::vector<fs::path> folders;
      for (const auto& m : moves) {
        text += "mover\t" + journal_field(m.tmp) + "\t" + journal_field(m.target) + "\t" + journal_field(m.aside) + "\n";
        if (std::find(folders.begin(), folders.end(), m.tmp.parent_path()) == folders.end())
          folders.push_back(m.tmp.parent_path());
      }
      for (const auto& r : removals) text += "apagar\t" + journal_field(r.target) + "\t" + journal_field(r.aside) + "\n";
      bool synced = true;
      for (const auto& dir : folders) synced = sync_folder_of(dir / ".") && synced;
      journal = journal_dir_ / (std::string(kJournalPrefix) + writer_mark());
      if (!synced || !write_journal(journal, text)) {
        first = std::strerror(errno ? errno : EIO);
        journal.clear();
      }
    }
    // Each target's former file is kept aside (a second name) until the
    // whole change is made; a removal is a move aside.
    auto step = [&](Step& m, bool removal) -> bool {
      if (!removal) {
        if (keep_aside(m.target, m.aside))
          m.kept = true;
        else if (errno != ENOENT)
          return false;
        if (::rename(m.tmp.c_str(), m.target.c_str()) != 0) {
          const int err = errno;
          if (m.kept) ::unlink(m.aside.c_str());
          m.kept = false;
          errno = err;
          return false;
        }
      } else {
        if (::rename(m.target.c_str(), m.aside.c_str()) == 0)
          m.kept = true;
        else if (errno != ENOENT)
          return false;
      }
      m.done = true;
      if (after_step_) after_step_();
      return true;
    };
    for (auto& m : moves) {
      if (first) break;
      if (!step(m, false)) first = std::strerror(errno);
    }
    for (auto& r : removals) {
      if (first) break;
      if (!step(r, true)) first = std::strerror(errno);
    }
    if (first) {
      // Put back, last first: every file as it was before the commit.
      for (auto it = removals.rbegin(); it != removals.rend(); ++it)
        if (it->done && it->kept) ::rename(it->aside.c_str(), it->target.c_str());
      for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
        if (!it->done) {
          ::unlink(it->tmp.c_str());
          continue;
        }
        if (it->kept)
          ::rename(it->aside.c_str(), it->target.c_str());
        else
          ::unlink(it->target.c_str());
      }
    } else {
      for (const auto& m : moves)
        if (m.kept) ::unlink(m.aside.c_str());
      for (const auto& r : removals) {
        if (!r.kept) continue;
        std::error_code ec;
        fs::remove(r.aside, ec);
      }
    }
  }
  std::vector<fs::path> folders;
  for (const auto* list : {&moves, &removals})
    for (const auto& m : *list)
      if (m.done && std::find(folders.begin(), folders.end(), m.target.parent_path()) == folders.end())
        folders.push_back(m.target.parent_path());
  for (const auto& dir : folders)
    if (!sync_folder_of(dir / "."))
      write_log("não consegui levar ao disco a pasta " + dir.filename().string() + ": " + std::strerror(errno));
  if (!journal.empty()) remove_journal(journal);
  unwatch();
  staged_.clear();
  removals_.clear();
  if (first) return fail(*first);
  return {};
}

void refuse_hard_links(bool refused) { g_links_refused = refused; }

bool remove_file_staged(const fs::path& path, std::error_code& ec) {
  ec.clear();
  if (StagedWrites* staged = StagedWrites::current()) {
    staged->stage_removal(path);
    return true;
  }
  return fs::remove(path, ec);
}

void wait_for_stored_writes(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  const std::int64_t quiet_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(quiet).count();
  while (std::chrono::steady_clock::now() < until) {
    if (g_writes_in_flight.load() == 0 && steady_ns() - g_last_write_ns.load() >= quiet_ns) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Status write_file_through(const fs::path& tmp, const fs::path& path, const std::string& content, unsigned mode) {
  const WriteInFlight counted;
  fs::path used = tmp;
  int fd = -1;
  // A staged sibling waits for its commit: a name no other write takes.
  if (!tmp.empty() && !StagedWrites::current()) {
    fd = open_named(tmp, mode);
    if (fd < 0 && errno != EEXIST) return fail(std::strerror(errno));
  }
  if (fd < 0) {
    fd = open_unique(path, mode, used);
    if (fd < 0) return fail(std::strerror(errno));
  }
  return publish(fd, used, path, content, mode);
}

Status make_dirs(const fs::path& dir, unsigned mode) {
  if (dir.empty()) return fail(std::strerror(ENOENT));
  fs::path at;
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), mode) == 0) {
      // The umask may have taken bits the folder needs; it never adds any.
      ::chmod(at.c_str(), mode);
      continue;
    }
    if (errno == EEXIST) continue;
    return fail(std::strerror(errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return fail(std::strerror(ENOTDIR));
  return {};
}

Status ensure_private_dir(const fs::path& dir) {
  if (auto st = make_dirs(dir, 0700); !st) return st;
  // The folder itself is never a link: re-moding one would change its target.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return fail("a pasta é um link: " + dir.string());
    return fail(std::strerror(errno));
  }
  ::fchmod(fd, 0700);
  ::close(fd);
  return {};
}

Status ensure_private_dir_beneath(const fs::path& root, const fs::path& dir) {
  if (is_link(root)) return fail("a pasta é um link: " + root.string());
  const fs::path top = root.lexically_normal();
  const fs::path rel = dir.lexically_normal().lexically_relative(top);
  if (rel.empty() || *rel.begin() == "..") {
    // Not below the root: only the folder itself is looked at.
    if (auto st = ensure_private_dir(dir); !st) return st;
    if (is_link(dir)) return fail("a pasta é um link: " + dir.string());
    return {};
  }
  if (auto st = make_dirs(top, 0700); !st) return st;
  if (is_link(top)) return fail("a pasta é um link: " + top.string());
  // Down from the root one folder at a time, each looked at before anything
  // is made in it: a link planted at any of them would carry the new
  // folders (and the writes below them) elsewhere.
  fs::path at = top;
  for (const auto& part : rel) {
    if (part == ".") continue;
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return fail("a pasta é um link: " + at.string());
      if (!S_ISDIR(st.st_mode)) return fail(std::strerror(ENOTDIR));
      continue;
    }
    if (errno != ENOENT) return fail(std::strerror(errno));
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return fail(std::strerror(errno));
    if (is_link(at)) return fail("a pasta é um link: " + at.string());
  }
  return ensure_private_dir(dir);
}

Result<fs::path> resolve_data_dir(const fs::path& data) {
  if (!is_link(data)) {
    if (auto st = ensure_private_dir(data); !st) return fail(st.error());
    return data;
  }
  // Moved to another disk and left behind as a link: the folder it leads to
  // is used when it is the person's own and private, looked at after
  // resolving every link on the way.
  char* real = ::realpath(data.c_str(), nullptr);
  if (!real) return fail("a pasta de dados do Qox Util é um link que não leva a uma pasta: " + data.string());
  const fs::path target(real);
  ::free(real);
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail("a pasta de dados do Qox Util é um link que não leva a uma pasta: " + data.string());
  if (st.st_uid != ::geteuid() || (st.st_mode & 0777) != 0700)
    return fail("a pasta de dados do Qox Util é um link para uma pasta que não é só sua (precisa ser sua, com modo "
                "0700), não vou usá-la: " +
                data.string() + " → " + target.string());
  return target;
}

int open_in_private_dir(const fs::path& file, int flags, unsigned mode) {
  const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0 && errno == ENOENT && (flags & O_CREAT)) {
    if (auto st = ensure_private_dir(dir); !st) {
      errno = ELOOP;
      return -1;
    }
    dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (dfd < 0) {
    if (errno == ENOTDIR && is_link(dir)) errno = ELOOP;
    return -1;
  }
  struct stat dst {};
  if (::fstat(dfd, &dst) == 0 && dst.st_uid == ::geteuid() && (dst.st_mode & 0777) != 0700) ::fchmod(dfd, 0700);
  // Non-blocking open: a FIFO at the name must not hang the writer; only a
  // regular file is used.
  int fd = ::openat(dfd, file.filename().c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
  int err = errno;
  ::close(dfd);
  if (fd < 0) {
    errno = err;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Our files are private, whatever mode an older run or the umask left.
  if ((flags & O_CREAT) && (st.st_mode & 07777) != mode && st.st_uid == ::geteuid()) ::fchmod(fd, mode);
  return fd;
}

namespace {

// "<digits>-<digits>" as a whole: the writer's pid and its counter.
std::optional<pid_t> pid_of_pair(std::string_view pair) {
  const auto dash = pair.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 >= pair.size()) return std::nullopt;
  for (std::size_t i = 0; i < pair.size(); ++i)
    if (i != dash && (pair[i] < '0' || pair[i] > '9')) return std::nullopt;
  if (dash > 9) return std::nullopt;
  const long pid = std::stol(std::string(pair.substr(0, dash)));
  if (pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Whether a writer that named a file by `pair` ("<mark>-<n>", or the
// "<pid>-<n>" of files written before marks) is gone; nothing when `pair`
// is neither.
std::optional<bool> writer_gone(std::string_view pair) {
  if (const auto mark = mark_in(pair, 1)) return !writer_runs_now(*mark);
  const auto pid = pid_of_pair(pair);
  if (!pid) return std::nullopt;
  return ::kill(*pid, 0) != 0 && errno != EPERM;
}

// Whether the name is a temporary sibling a write that died left: a stored
// file's own temporary sibling ("store.json.tmp": only the running program
// writes it, under its owner's lock, so at start it is always a dead
// write's), or one named by its writer that no longer runs. Nothing for any
// other name.
std::optional<bool> temp_left_over(std::string_view name) {
  constexpr std::string_view kJsonTmp = ".json.tmp";
  if (name.size() > kJsonTmp.size() && name.substr(name.size() - kJsonTmp.size()) == kJsonTmp) return true;
  if (const auto at = name.rfind(".tmp-"); at != std::string_view::npos && at > 0) return writer_gone(name.substr(at + 5));
  constexpr std::string_view kPart = ".parte";
  if (name.size() > kPart.size() && name.substr(name.size() - kPart.size()) == kPart) {
    const std::string_view stem = name.substr(0, name.size() - kPart.size());
    if (const auto dot = stem.rfind('.'); dot != std::string_view::npos && dot > 0) return writer_gone(stem.substr(dot + 1));
  }
  return std::nullopt;
}

}  // namespace

void sweep_stale_temps(const fs::path& dir) {
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return;
  std::error_code ec;
  // A commit of several files that a crash cut off is finished first: its
  // staged files are temporary siblings the sweep would take.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(kJournalPrefix, 0) != 0) continue;
    // Only the program holding the data folder commits with a journal, so
    // one whose writer is not this very process was cut off; a pid alone
    // (a journal written before marks) may have been handed out again.
    const std::string_view writer = std::string_view(name).substr(kJournalPrefix.size());
    if (const auto mark = mark_in(writer)) {
      if (*mark == writer_mark()) continue;
    } else if (!pid_of_pair(std::string(writer) + "-0")) {
      continue;
    }
    struct stat st {};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    finish_journal(it->path());
  }
  ec.clear();
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // A writer still running may be about to rename it.
    if (temp_left_over(name) != true) continue;
    struct stat st {};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(dfd, name.c_str(), 0) == 0) write_log("sobra de uma gravação interrompida apagada: " + name);
  }
  ::close(dfd);
}

bool is_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

namespace {

// "<name>.bad-<seconds>", then "-2", "-3"… for the n-th name of the same second.
fs::path bad_name(const fs::path& path, std::uint64_t secs, int n) {
  fs::path bad = path;
  bad += ".bad-" + std::to_string(secs);
  if (n > 1) bad += "-" + std::to_string(n);
  return bad;
}

// Moves `from` to `to` only when nothing holds `to`; errno EEXIST when
// something does. A file system without the no-replace rename gets a hard
// link and an unlink, which never replace either.
bool move_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

constexpr int kBadNames = 1000;

// The files kept aside and not yet told to the person, and the record of
// those told (none before the start's look).
std::mutex g_kept_mutex;
std::vector<std::string> g_kept;
std::optional<fs::path> g_told_record;

void note_kept(const fs::path& path) {
  std::lock_guard lock(g_kept_mutex);
  if (std::find(g_kept.begin(), g_kept.end(), path.string()) == g_kept.end()) g_kept.push_back(path.string());
}

// "<name>.bad-<digits>" or "<name>.bad-<digits>-<digits>".
bool kept_name(const std::string& name) {
  const auto at = name.rfind(".bad-");
  if (at == std::string::npos || at == 0) return false;
  const std::string tail = name.substr(at + 5);
  const auto dash = tail.find('-');
  const auto digits = [](std::string_view v) {
    return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (dash == std::string::npos) return digits(tail);
  return digits(std::string_view(tail).substr(0, dash)) && digits(std::string_view(tail).substr(dash + 1));
}

// The told files the record names that are still there, one path a line.
std::vector<std::string> read_told(const fs::path& record) {
  std::vector<std::string> out;
  const auto text = read_file(record);
  if (!text) return out;
  std::size_t from = 0;
  while (from < text->size()) {
    auto end = text->find('\n', from);
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(from, end - from);
    from = end + 1;
    std::error_code ec;
    if (!line.empty() && fs::is_regular_file(fs::symlink_status(line, ec))) out.push_back(std::move(line));
  }
  return out;
}

}  // namespace

void find_kept_aside(const fs::path& data_dir, const std::vector<fs::path>& folders) {
  const fs::path record = data_dir / kKeptToldName;
  const auto told = read_told(record);
  std::vector<std::pair<std::uint64_t, std::string>> found;
  for (const auto& dir : folders) {
    std::error_code ec;
    if (is_link(dir)) continue;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!kept_name(name)) continue;
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (std::find(told.begin(), told.end(), it->path().string()) != told.end()) continue;
      found.emplace_back(static_cast<std::uint64_t>(st.st_mtim.tv_sec), it->path().string());
    }
  }
  std::sort(found.begin(), found.end());
  std::lock_guard lock(g_kept_mutex);
  g_told_record = record;
  for (auto& [secs, path] : found)
    if (std::find(g_kept.begin(), g_kept.end(), path) == g_kept.end()) g_kept.push_back(std::move(path));
}

std::vector<std::string> kept_aside_untold() {
  std::lock_guard lock(g_kept_mutex);
  return g_kept;
}

void kept_aside_told(const std::vector<std::string>& paths) {
  std::lock_guard lock(g_kept_mutex);
  std::erase_if(g_kept, [&](const std::string& p) { return std::find(paths.begin(), paths.end(), p) != paths.end(); });
  if (!g_told_record || paths.empty()) return;
  // The told ones stay told across starts; names of files gone are dropped.
  auto told = read_told(*g_told_record);
  for (const auto& p : paths)
    if (std::find(told.begin(), told.end(), p) == told.end()) told.push_back(p);
  std::string text;
  for (const auto& p : told) text += p + "\n";
  if (auto st = write_file_atomic(*g_told_record, text); !st)
    write_log("não consegui anotar os arquivos guardados já avisados: " + st.error());
}

void keep_bad_file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  const std::uint64_t secs = now_secs();
  // An earlier copy kept aside in the same second is never replaced.
  for (int n = 1; n <= kBadNames; ++n) {
    const fs::path bad = bad_name(path, secs, n);
    if (move_no_replace(path, bad)) {
      write_log("arquivo ilegível guardado como " + bad.filename().string());
      note_kept(bad);
      return;
    }
    if (errno != EEXIST) break;
  }
  write_log("não consegui guardar o arquivo ilegível " + path.filename().string() + ": " + std::strerror(errno));
}

std::optional<fs::path> keep_copy_aside(const fs::path& path) {
  const auto text = read_file(path);
  if (!text) return std::nullopt;
  const std::uint64_t secs = now_secs();
  for (int n = 1; n <= kBadNames; ++n) {
    const fs::path copy = bad_name(path, secs, n);
    const int fd = create_new(copy, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    ::close(fd);
    // Written whole through a sibling, then put in the name just taken.
    if (!write_file_through({}, copy, *text, 0600)) {
      ::unlink(copy.c_str());
      return std::nullopt;
    }
    note_kept(copy);
    return copy;
  }
  return std::nullopt;
}

FileLock::FileLock(const fs::path& lock_path) {
  fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) return;
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

}  // namespace qox
