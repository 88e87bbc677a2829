#include "session/chat_log.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/clock.h"
#include "platform/disk_sync.h"
#include "platform/files.h"
#include "platform/staged_writes.h"
#include "platform/log.h"
#include "platform/private_dirs.h"
#include "platform/utf8.h"
#include "session/chat_key.h"
#include "session/stream.h"
#include "session/text.h"
#include "store/stored_file.h"

namespace qox {
namespace fs = std::filesystem;

namespace {

// Opens a log for reading only when it is a regular file reached without a
// symlink; -1 otherwise.
int open_log_for_reading(const fs::path& file, off_t& size) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  size = st.st_size;
  return fd;
}

std::string read_whole(int fd, off_t size) {
  std::string text;
  text.resize(static_cast<std::size_t>(size));
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  // The file may have grown meanwhile: read on to its end.
  char buf[65536];
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// A line read back from a log: one with more than white space, and no NUL
// (never in a written line: what a power cut left where the file's last
// bytes did not reach the disk).
bool kept_line(std::string_view line) { return !is_blank(line) && line.find('\0') == std::string_view::npos; }

// Writes the parts one after the other, whole (a short write goes on).
bool write_all(int fd, std::initializer_list<std::string_view> parts) {
  std::vector<iovec> iov;
  for (const auto part : parts)
    if (!part.empty()) iov.push_back({const_cast<char*>(part.data()), part.size()});
  std::size_t first = 0;
  while (first < iov.size()) {
    const ssize_t n = ::writev(fd, iov.data() + first, static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    auto left = static_cast<std::size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (first < iov.size()) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

// Open logs, so that a chat's stream of lines costs one write per line
// rather than an open and a close: a few descriptors, the least recently
// used closed first. A log removed by us leaves the cache first; one removed
// by anyone else is noticed (no links left) and opened again.
//
// A thread inside a ChatLogBatch gathers its lines per log and writes them
// together: every append of any thread goes through the same per-log buffer
// under one lock, so the file keeps the order of the calls, and a read of a
// log writes what is gathered first.
ChatLogLimits g_log_limits;

constexpr const char* kTurnCapNote =
    "Esta resposta passou do tamanho que o Qox Util grava por mensagem: o resto dela aparece aqui, mas não fica "
    "guardado na conversa.";
constexpr const char* kLowSpaceNote =
    "O disco está quase cheio: o Qox Util parou de gravar as conversas até haver espaço de novo.";

// A refused write is told before the first line shown after it: every line
// shown before the note is on disk, and none from it to the end of the
// answer is (the log went back to the last line shown).
constexpr const char* kDiskFull = "O disco encheu: ";
constexpr const char* kWriteFailed = "Não consegui gravar a conversa no disco: ";
constexpr const char* kRestNotKept = "daqui até o fim desta resposta, o que aparece não fica guardado na conversa.";
constexpr const char* kMessageNotKept =
    "a sua mensagem e esta resposta aparecem aqui, mas não ficam guardadas na conversa.";
constexpr const char* kEarlierNotKept = "o fim da resposta anterior não ficou guardado na conversa.";
constexpr const char* kMayNotBeKept = "o que aparece aqui desta resposta pode não ficar guardado na conversa.";

std::string note_line(const std::string& text) { return nlohmann::json{{"text", text}, {"type", "qox_note"}}.dump(); }

class LogFiles {
  // What the running turn of one chat wrote to its log.
  struct Budget {
    std::uint64_t bytes = 0;
    bool capped = false;
  };
  // A write the disk refused, not told yet.
  struct Untold {
    int err = 0;
    bool message = false;  ///< the person's own line was among the lost ones
    bool earlier = false;  ///< a later turn has started since
    bool unsynced = false;  ///< only a flush to the disk failed: the lines were written
  };

 public:
  ~LogFiles() {
    for (auto& e : open_) ::close(e.fd);
  }
  // Appends `line` and "\n" to `file`, at once unless `gather`, within the
  // turn's budget (a person's line starts a new one) and the disk's floor.
  // The note to show the person when this line is the first one refused.
  // `taken` says whether the line is on disk (or gathered to be written) at
  // the return.
  std::optional<std::string> append(const std::string& file, std::string_view line, bool gather, bool turn_starts,
                                    bool* taken = nullptr) {
    std::unique_lock lock(mutex_);
    if (taken) *taken = false;
    Budget& budget = budgets_[file];
    if (turn_starts) {
      // A new turn tries the disk again; a failure not told yet is still
      // told, as the earlier answer's.
      budget = Budget{};
      if (const auto it = untold_.find(file); it != untold_.end()) it->second.earlier = true;
    }
    if (budget.capped) return std::nullopt;
    const std::uint64_t before = budget.bytes;
    const std::uint64_t failures = failures_;
    auto note = append_locked(file, line, gather, turn_starts, budget);
    const bool failed = failures_ != failures;
    if (failed && turn_starts) {
      // The person's line itself was refused.
      Untold& u = untold_[file];
      u.message = true;
      u.earlier = false;
    }
    if (taken) *taken = !note && !failed && budget.bytes > before;
    // The person's own line is on the disk before it is shown back.
    if (turn_starts && !gather && !note && !failed) sync_unlocked(lock, file);
    return note;
  }
  // append() once its turn may take the line.
  std::optional<std::string> append_locked(const std::string& file, std::string_view line, bool gather,
                                           bool turn_starts, Budget& budget) {
    Entry* e = find(file);
    if (!e) e = open_log(file);
    if (!e) {
      // A log that cannot be opened (a read-only or full folder, something
      // not a file in its place) takes nothing: told as a failed write.
      const int err = errno ? errno : EIO;
      write_log("não consegui abrir a conversa " + fs::path(file).filename().string() + ": " + std::strerror(err));
      refused(file, err);
      return std::nullopt;
    }
    std::optional<std::string> note;
    if (budget.bytes + line.size() + 1 > g_log_limits.turn_cap) {
      budget.capped = true;
      note = note_line(kTurnCapNote);
    } else if (low_on_space(e->fd, turn_starts)) {
      budget.capped = true;
      if (!low_space_told_) note = note_line(kLowSpaceNote);
      low_space_told_ = true;
      return note;  // nothing more goes to this disk
    }
    if (note) {
      // The last line of this turn in its log says why the rest is missing.
      e->pending.append(*note);
    } else if (line.size() >= kGatherMax) {
      // A long line (a long answer) is written from where it is, after what
      // waits, rather than copied in.
      budget.bytes += line.size() + 1;
      write_pending(*e, line, !gather);
      return note;
    } else {
      e->pending.append(line);
      budget.bytes += line.size() + 1;
    }
    e->pending += '\n';
    if (!gather || e->pending.size() >= kGatherMax || note) write_pending(*e, std::nullopt, !gather || note);
    return note;
  }
  // Writes what `file` gathered and flushes the log to the disk (its name
  // too, for a new one): once per turn's end, not per line.
  void sync(const std::string& file) {
    std::unique_lock lock(mutex_);
    Entry* e = find(file);
    if (!e) return;
    write_pending(*e);
    sync_unlocked(lock, file);
  }
  // Writes what `file` gathered; the note of a refused write of it not told
  // yet (told once), when `told`.
  std::optional<std::string> flush(const std::string& file, bool told = false) {
    std::lock_guard lock(mutex_);
    if (Entry* e = find(file)) write_pending(*e);
    if (!told || untold_.empty()) return std::nullopt;
    const auto it = untold_.find(file);
    if (it == untold_.end()) return std::nullopt;
    const Untold u = it->second;
    untold_.erase(it);
    std::string text = u.err == ENOSPC || u.err == EDQUOT ? kDiskFull : kWriteFailed;
    text += u.unsynced ? kMayNotBeKept : u.message ? kMessageNotKept : u.earlier ? kEarlierNotKept : kRestNotKept;
    return note_line(text);
  }
  void flush_all() {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < open_.size();) {
      const std::size_t before = open_.size();
      write_pending(open_[i]);
      if (open_.size() == before) ++i;  // a failed write drops its entry
    }
  }
  // New bounds: the free space is looked at again before the next line.
  void set_limits(const ChatLogLimits& limits) {
    std::lock_guard lock(mutex_);
    g_log_limits = limits;
    space_checked_ = false;
    low_space_ = false;
    low_space_told_ = false;
  }
  void forget(const std::string& file) {
    std::lock_guard lock(mutex_);
    untold_.erase(file);  // nothing of a removed log is shown again
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (it->file != file) continue;
      ::close(it->fd);
      open_.erase(it);
      return;
    }
  }

 private:
  // The data folder's free space, looked at when a turn starts and after
  // every MiB written: under the floor, logs stop taking lines.
  bool low_on_space(int fd, bool now) {
    if (!now && since_space_check_ < (1u << 20) && space_checked_) {
      return low_space_;
    }
    since_space_check_ = 0;
    space_checked_ = true;
    struct statvfs vfs {};
    if (::fstatvfs(fd, &vfs) == 0) {
      const std::uint64_t free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
      low_space_ = free < g_log_limits.free_floor;
      if (!low_space_) low_space_told_ = false;
    }
    return low_space_;
  }

  struct Entry {
    std::string file;
    int fd;
    std::uint64_t used;
    std::string pending;  ///< lines gathered and not written yet
    off_t settled = -1;   ///< the log's size up to its last line that may have been shown
    bool unsynced = false;  ///< written since it was last flushed to the disk
    bool created = false;   ///< its name may not be on the disk yet
  };
  static constexpr std::size_t kMax = 16;
  static constexpr std::size_t kGatherMax = 256 * 1024;

  // Flushes to the disk what `file` wrote so far (and its name, for a new
  // log) with `lock` released meanwhile, so that the disk's wait holds no
  // other chat's line; returns with `lock` held once all of it is on the
  // disk: a sync of the same log already under way covers what it found
  // written, so a later caller waits for it and then flushes what is left.
  void sync_unlocked(std::unique_lock<std::mutex>& lock, const std::string& file) {
    for (;;) {
      // One under way may be flushing what this caller wrote: waited for.
      if (syncing_.contains(file)) {
        synced_cv_.wait(lock);
        continue;
      }
      const Entry* e = find(file);
      if (!e || (!e->unsynced && !e->created)) return;
      break;
    }
    Entry& e = *find(file);
    const bool data = e.unsynced, name = e.created;
    // Cleared now so that a line written meanwhile sets them again; put
    // back when the disk refuses.
    e.unsynced = false;
    e.created = false;
    const int fd = ::fcntl(e.fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      // No descriptor to spare: the flush is made here, as it stands.
      e.unsynced = data;
      e.created = name;
      sync_entry(e);
      return;
    }
    syncing_.insert(file);
    lock.unlock();
    const int err = flush_to_disk(fd, file, data, name);
    ::close(fd);
    lock.lock();
    syncing_.erase(file);
    synced_cv_.notify_all();
    if (err) unsynced(file, data, name, err);
  }
  void sync_entry(Entry& e) {
    const bool data = e.unsynced, name = e.created;
    e.unsynced = false;
    e.created = false;
    if (const int err = flush_to_disk(e.fd, e.file, data, name)) unsynced(e.file, data, name, err);
  }
  // Flushes the log's bytes (`data`) and its name (`name`) to the disk; the
  // error, or 0. A log removed meanwhile (its chat deleted, with its folder
  // perhaps) has nothing left to keep: 0.
  static int flush_to_disk(int fd, const std::string& file, bool data, bool name) {
    int err = 0;
    if (data && !sync_to_disk(fd, DiskSync::data)) err = errno ? errno : EIO;
    if (!err && name && !sync_folder_of(file)) err = errno ? errno : EIO;
    struct stat st {};
    if (err && ::fstat(fd, &st) == 0 && st.st_nlink == 0) return 0;
    return err;
  }
  // A flush the disk refused: what was written may not be kept, so the
  // log is flushed again next time and the person is told before the next
  // line shown (a turn's end among them) that this answer may not be kept.
  // Not a refused write: the lines are in the file.
  void unsynced(const std::string& file, bool data, bool name, int err) {
    write_log("não consegui levar ao disco a conversa " + fs::path(file).filename().string() + ": " +
              std::strerror(err));
    if (Entry* e = find(file)) {
      e->unsynced = e->unsynced || data;
      e->created = e->created || name;
    }
    const auto [it, added] = untold_.try_emplace(file, Untold{err});
    if (added) it->second.unsynced = true;
  }
  Entry* find(const std::string& file) {
    for (auto& e : open_) {
      if (e.file != file) continue;
      e.used = ++clock_;
      return &e;
    }
    return nullptr;
  }
  static int open_fd(const std::string& file) {
    // Through the chats folder's own descriptor: a link planted there is refused.
    // Read too: a log found cut is looked at before the next line goes on.
    const int fd = open_in_private_dir(file, O_RDWR | O_APPEND | O_CREAT, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      errno = EINVAL;
      return -1;
    }
    return fd;
  }
  // Where the log's last whole line ends (just past its line break; 0
  // when it holds none), read back from its end.
  static off_t last_line_end(int fd, off_t size) {
    char buf[64 * 1024];
    off_t end = size;
    while (end > 0) {
      const off_t from = std::max<off_t>(0, end - static_cast<off_t>(sizeof buf));
      const ssize_t n = ::pread(fd, buf, static_cast<std::size_t>(end - from), from);
      if (n != end - from) return size;  // unreadable: nothing is cut
      if (const void* nl = ::memrchr(buf, '\n', static_cast<std::size_t>(n)))
        return from + (static_cast<const char*>(nl) - buf) + 1;
      end = from;
    }
    return 0;
  }
  // Whether what follows the log's last line break (at `from`) is one
  // whole line.
  static bool whole_line_at_end(int fd, off_t from, off_t size) {
    std::string tail(static_cast<std::size_t>(size - from), '\0');
    if (::pread(fd, tail.data(), tail.size(), from) != static_cast<ssize_t>(tail.size())) return true;
    return tail.find('\0') == std::string::npos && parse_stream_line(tail).has_value();
  }
  Entry* open_log(const std::string& file) {
    const int fd = open_fd(file);
    if (fd < 0) return nullptr;
    // A log whose end is no whole line: a write that died with the program,
    // or a power cut that kept the file's length but not its last bytes
    // (read back as NULs). It goes back to its last whole line; a whole
    // line that only lacks its line break gets one.
    std::string start;
    struct stat st {};
    char last = '\n';
    if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
      const off_t from = last_line_end(fd, st.st_size);
      if (whole_line_at_end(fd, from, st.st_size)) {
        start = "\n";
      } else if (::ftruncate(fd, from) != 0 || ::fstat(fd, &st) != 0) {
        // Left as it is: the next line still starts on a line of its own.
        write_log("não consegui cortar o fim incompleto da conversa " + fs::path(file).filename().string() + ": " +
                  std::strerror(errno));
        start = "\n";
      }
    }
    if (open_.size() >= kMax) {
      auto oldest = std::min_element(open_.begin(), open_.end(),
                                     [](const Entry& a, const Entry& b) { return a.used < b.used; });
      write_pending(*oldest);
      // The write may have dropped an entry; look again.
      if (open_.size() >= kMax) {
        oldest = std::min_element(open_.begin(), open_.end(),
                                  [](const Entry& a, const Entry& b) { return a.used < b.used; });
        sync_entry(*oldest);
        ::close(oldest->fd);
        open_.erase(oldest);
      }
    }
    open_.push_back({file, fd, ++clock_, std::move(start)});
    // A log just made: its name goes to the disk with its first sync.
    open_.back().created = st.st_size == 0;
    return &open_.back();
  }
  // A write of `file` refused: the rest of its turn is not logged, and the
  // failure waits in `untold_` for the chat's next line shown.
  void refused(const std::string& file, int err) {
    ++failures_;
    budgets_[file].capped = true;
    const auto [it, added] = untold_.try_emplace(file, Untold{err});
    if (!added) it->second.err = err;
    it->second.unsynced = false;  // lines are lost for sure now
  }
  // Writes what `e` gathered, then `line` and its line break when given,
  // with one write; a log unlinked meanwhile by someone else is opened again
  // first. A write that anything may be shown after (`settles`, every one
  // but those a batch makes while it gathers) marks how far the log is
  // known to be shown from. A failed write (a full disk) loses those lines
  // and never leaves part of one: the log goes back to where it was settled,
  // so that no line of it is kept that was not shown before the note, the
  // entry is dropped, and the failure waits to be told.
  void write_pending(Entry& e, std::optional<std::string_view> line = std::nullopt, bool settles = true) {
    if (e.pending.empty() && !line) return;
    struct stat st {};
    if (::fstat(e.fd, &st) != 0 || st.st_nlink == 0) {
      const int fd = open_fd(e.file);
      if (fd >= 0) {
        ::close(e.fd);
        e.fd = fd;
        e.settled = -1;
      }
    }
    // Appends go to the end, and only this process appends to its logs.
    off_t whole = -1;
    if (::fstat(e.fd, &st) == 0) whole = st.st_size;
    if (e.settled < 0 || e.settled > whole) e.settled = whole;
    const std::string_view tail = line ? *line : std::string_view();
    errno = 0;
    if (!write_all(e.fd, {e.pending, tail, line ? std::string_view("\n") : std::string_view()})) {
      const int err = errno ? errno : ENOSPC;
      if (e.settled < 0 || ::ftruncate(e.fd, e.settled) != 0) {
        // Left cut: the next open starts the next line on a line of its own.
        write_log("não consegui desfazer a gravação cortada de " + fs::path(e.file).filename().string());
      }
      write_log("não consegui gravar a conversa " + fs::path(e.file).filename().string() + ": " + std::strerror(err));
      refused(e.file, err);
      if (err == ENOSPC || err == EDQUOT) {
        // Every log is on the same disk: none takes lines until there is room.
        space_checked_ = true;
        low_space_ = true;
        since_space_check_ = 0;
      }
      ::close(e.fd);
      open_.erase(open_.begin() + (&e - open_.data()));
      return;
    }
    const std::size_t written = e.pending.size() + (line ? tail.size() + 1 : 0);
    if (written > 0) e.unsynced = true;
    since_space_check_ += written;
    if (settles && whole >= 0) e.settled = whole + static_cast<off_t>(written);
    e.pending.clear();
  }

  std::mutex mutex_;
  std::condition_variable synced_cv_;  ///< a flush made outside the lock is done
  std::unordered_set<std::string> syncing_;  ///< logs being flushed outside the lock
  std::vector<Entry> open_;
  std::uint64_t clock_ = 0;
  std::unordered_map<std::string, Budget> budgets_;
  std::unordered_map<std::string, Untold> untold_;  ///< log → a refused write not told yet
  std::uint64_t failures_ = 0;                     ///< refused writes so far
  std::uint64_t since_space_check_ = 0;
  bool space_checked_ = false;
  bool low_space_ = false;
  bool low_space_told_ = false;
};

LogFiles& log_files() {
  static auto* files = new LogFiles();  // lives until exit: reader threads may still append
  return *files;
}

thread_local int batch_depth = 0;

// The log's path as a text, remembered for the last chat of this thread: a
// stream appends thousands of lines to one log.
const std::string& log_file_of(const fs::path& chats_dir, std::string_view key) {
  thread_local std::string dir, last_key, file;
  if (key != last_key || chats_dir.native() != dir) {
    dir = chats_dir.native();
    last_key = std::string(key);
    file = chat_log_path(chats_dir, key).native();
  }
  return file;
}

bool is_json_uint(const nlohmann::json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

}  // namespace

std::string chat_log_name(std::string_view key) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  char name[32];
  std::snprintf(name, sizeof name, "%016llx.jsonl", static_cast<unsigned long long>(h));
  return name;
}

fs::path chat_log_path(const fs::path& chats_dir, std::string_view key) { return chats_dir / chat_log_name(key); }

ChatLogBatch::ChatLogBatch() { ++batch_depth; }

ChatLogBatch::~ChatLogBatch() {
  if (--batch_depth == 0) flush_chat_logs();
}

void flush_chat_logs() { log_files().flush_all(); }

std::optional<std::string> flush_chat_log(const fs::path& chats_dir, std::string_view key) {
  return log_files().flush(log_file_of(chats_dir, key), true);
}

void sync_chat_log(const fs::path& chats_dir, std::string_view key) { log_files().sync(log_file_of(chats_dir, key)); }

void set_chat_log_limits(const ChatLogLimits& limits) { log_files().set_limits(limits); }

std::optional<std::string> append_chat_line(const fs::path& chats_dir, ChatIndex& index, std::string_view key,
                                            std::string_view line) {
  return append_chat_line(chats_dir, index, key, line, line_facts(line));
}

std::optional<std::string> append_chat_line(const fs::path& chats_dir, ChatIndex& index, std::string_view key,
                                            std::string_view line, const LineFacts& facts) {
  std::string fixed;
  std::string_view data = line;
  // One line per record: a raw line break (only ever JSON white space in a
  // valid line) would split it in two.
  if (!facts.valid_utf8 || facts.raw_newline) {
    fixed = repaired_utf8(line);
    std::replace(fixed.begin(), fixed.end(), '\n', ' ');
    data = fixed;
  }
  std::optional<nlohmann::json> parsed;
  if (facts.names_qox && contains_text(line, "\"qox_user\"")) {
    parsed = parse_stream_line(data);
    if (parsed && stream_line_type(*parsed) != "qox_user") parsed.reset();
  }
  // A person's line is written at once: the chat list counts it only when
  // the log took it.
  bool taken = false;
  auto note = log_files().append(log_file_of(chats_dir, key), data, batch_depth > 0 && !parsed, parsed.has_value(),
                                 &taken);

  // Messages given up while waiting are no chat's last message.
  if (facts.names_qox && contains_text(line, "\"dropped\"") && contains_text(line, "\"qox_note\"")) {
    const auto last = last_sent_text(chat_log_lines(chats_dir, key));
    std::lock_guard lock(index.mutex);
    const auto it = index.index.chats.find(std::string(key));
    if (it == index.index.chats.end()) return note;
    it->second.last = preview_text(last.value_or(std::string()));
    // A Stat the file does not take is counted again from the log (the
    // writer logs the failure).
    if (auto st = write_chats_index(index); !st) return note;
    return note;
  }
  if (!parsed || !taken) return note;
  std::string text;
  if (const auto it = parsed->find("text"); it != parsed->end() && it->is_string()) text = it->get<std::string>();
  std::uint64_t at = now_secs();
  if (const auto it = parsed->find("at"); it != parsed->end() && is_json_uint(*it)) at = it->get<std::uint64_t>();
  if (!parse_chat_key(key)) return note;

  std::lock_guard lock(index.mutex);
  Stat& stat = index.index.chats[std::string(key)];
  count_message(stat, text, at);
  // A Stat the file does not take is counted again from the log.
  if (auto st = write_chats_index(index); !st) return note;
  return note;
}

void count_message(Stat& stat, std::string_view text, std::uint64_t at) {
  const std::string preview = preview_text(text);
  if (stat.messages++ == 0) {
    stat.first = preview;
    stat.began = at;
  }
  stat.last = preview;
  stat.at = at;
}

std::optional<std::string> last_sent_text(const std::vector<std::string>& lines) {
  struct Said {
    std::string text;
    bool waiting = false;
    bool dropped = false;
  };
  std::vector<Said> said;
  for (const auto& line : lines) {
    const bool user = contains_text(line, "\"qox_user\"");
    if (!user && !contains_text(line, "\"dropped\"")) continue;
    const auto parsed = parse_stream_line(line);
    if (!parsed) continue;
    const std::string type = stream_line_type(*parsed);
    if (type == "qox_user") {
      const auto t = parsed->find("text");
      const auto q = parsed->find("queued");
      said.push_back({t != parsed->end() && t->is_string() ? t->get<std::string>() : std::string(),
                      q != parsed->end() && q->is_boolean() && q->get<bool>(), false});
    } else if (type == "qox_note") {
      const auto d = parsed->find("dropped");
      if (d == parsed->end() || !is_json_uint(*d)) continue;
      // The latest waiting lines are the ones given up.
      std::uint64_t n = d->get<std::uint64_t>();
      for (auto it = said.rbegin(); it != said.rend() && n > 0; ++it) {
        if (!it->waiting) continue;
        it->waiting = false;
        it->dropped = true;
        --n;
      }
    }
  }
  for (auto it = said.rbegin(); it != said.rend(); ++it)
    if (!it->dropped) return it->text;
  return std::nullopt;
}

std::vector<std::string> chat_log_lines(const fs::path& chats_dir, std::string_view key) {
  std::vector<std::string> lines;
  off_t size = 0;
  const fs::path file = chat_log_path(chats_dir, key);
  log_files().flush(file.native());
  const int fd = open_log_for_reading(file, size);
  if (fd < 0) return lines;
  std::string text = read_whole(fd, size);
  ::close(fd);
  repair_utf8(text);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view one(text.data() + start, end - start);
    if (kept_line(one)) lines.emplace_back(one);
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> read_file_tail_lines(const fs::path& file, std::size_t count) {
  std::vector<std::string> rev;
  if (count == 0) return rev;
  log_files().flush(file.native());
  off_t size = 0;
  const int fd = open_log_for_reading(file, size);
  if (fd < 0) return rev;
  // Pieces of the line being gathered, last piece first.
  std::vector<std::string> pieces;
  auto finish_line = [&](std::string_view head) {
    std::string line(head);
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) line += *it;
    pieces.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    repair_utf8(line);
    if (kept_line(line)) rev.push_back(std::move(line));
  };
  std::size_t chunk = 64 * 1024;
  std::string buf;
  off_t pos = size;
  while (pos > 0 && rev.size() < count) {
    const std::size_t n = static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(chunk), pos));
    pos -= static_cast<off_t>(n);
    buf.resize(n);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(fd, buf.data() + got, n - got, pos + static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    if (got < n) break;  // the file shrank under us: keep what was gathered
    std::size_t end = n;
    while (end > 0 && rev.size() < count) {
      const void* nl = ::memrchr(buf.data(), '\n', end);
      if (!nl) {
        pieces.emplace_back(buf.data(), end);
        end = 0;
        break;
      }
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data());
      finish_line(std::string_view(buf.data() + at + 1, end - at - 1));
      end = at;
    }
    // Long lines: read further back in larger steps.
    if (chunk < (8u << 20)) chunk *= 2;
  }
  if (pos == 0 && rev.size() < count && !pieces.empty()) finish_line({});
  ::close(fd);
  std::reverse(rev.begin(), rev.end());
  return rev;
}

std::vector<std::string> chat_log_tail(const fs::path& chats_dir, std::string_view key, std::size_t count) {
  return read_file_tail_lines(chat_log_path(chats_dir, key), count);
}

Status remove_chat_log(const fs::path& chats_dir, std::string_view key) {
  const fs::path file = chat_log_path(chats_dir, key);
  log_files().forget(file.native());
  std::error_code ec;
  remove_file_staged(file, ec);
  if (ec) {
    write_log("não consegui apagar " + file.filename().string() + ": " + ec.message());
    return fail("não consegui apagar a conversa: " + ec.message());
  }
  return {};
}

Status write_chats_index(const ChatIndex& index) {
  if (index.path.empty()) return {};
  if (auto st = save_chats_index(index.path, index.index); !st) return save_failed(index.path, st.error());
  return {};
}

Status write_chats_index_or_restore(ChatIndex& index, ChatIndexFile before) {
  auto st = write_chats_index(index);
  if (!st) index.index = std::move(before);
  return st;
}

Status mark_chat_seen(ChatIndex& index, std::string_view key, std::uint64_t time) {
  std::lock_guard lock(index.mutex);
  const auto it = index.index.chats.find(std::string(key));
  if (it == index.index.chats.end() || it->second.seen == time) return {};
  auto before = index.index;
  it->second.seen = time;
  return write_chats_index_or_restore(index, std::move(before));
}

bool chat_in_index(const ChatIndex& index, std::string_view key) {
  std::lock_guard lock(index.mutex);
  return index.index.chats.contains(std::string(key));
}

Status remove_chat_stat(ChatIndex& index, std::string_view key) {
  std::lock_guard lock(index.mutex);
  if (!index.index.chats.contains(std::string(key))) return {};
  auto before = index.index;
  index.index.chats.erase(std::string(key));
  return write_chats_index_or_restore(index, std::move(before));
}

std::vector<std::string> line_type_text(const nlohmann::json& blocks) {
  std::vector<std::string> texts;
  if (!blocks.is_array()) return texts;
  for (const auto& b : blocks) {
    if (!b.is_object()) continue;
    const auto type = b.find("type");
    if (type == b.end() || !type->is_string() || type->get_ref<const std::string&>() != "text") continue;
    const auto text = b.find("text");
    if (text == b.end() || !text->is_string()) continue;
    const auto& s = text->get_ref<const std::string&>();
    if (!is_blank(s)) texts.push_back(s);
  }
  return texts;
}

std::vector<TranscriptEntry> read_transcript_text(const std::vector<std::string>& lines) {
  std::vector<TranscriptEntry> out;
  std::uint64_t person_at = 0;
  for (const auto& line : lines) {
    const auto parsed = parse_stream_line(line);
    if (!parsed) continue;
    const std::string type = stream_line_type(*parsed);
    if (type == "assistant") {
      const auto parent = parsed->find("parent_tool_use_id");
      if (parent != parsed->end() && !parent->is_null()) continue;
      const auto msg = parsed->find("message");
      if (msg == parsed->end() || !msg->is_object()) continue;
      const auto content = msg->find("content");
      if (content == msg->end() || !content->is_array()) continue;
      const auto texts = line_type_text(*content);
      if (texts.empty()) continue;
      std::string joined;
      for (const auto& t : texts) {
        if (!joined.empty()) joined += "\n\n";
        joined += t;
      }
      out.push_back({person_at, false, std::move(joined)});
    } else if (type == "qox_user") {
      if (const auto at = parsed->find("at"); at != parsed->end() && is_json_uint(*at))
        person_at = at->get<std::uint64_t>();
      std::string text;
      if (const auto t = parsed->find("text"); t != parsed->end() && t->is_string()) text = t->get<std::string>();
      out.push_back({person_at, true, std::move(text)});
    }
  }
  return out;
}

std::string preview_text(std::string_view text) {
  const std::string fixed = repaired_utf8(text);
  std::string joined;
  for (const auto w : split_words(fixed)) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  std::size_t chars = 0, i = 0, cut = std::string::npos;
  while (i < joined.size()) {
    if (chars == 160) {
      cut = i;
      break;
    }
    (void)next_code_point(joined, i);
    ++chars;
  }
  if (cut == std::string::npos) return joined;
  joined.resize(cut);
  joined += "\xE2\x80\xA6";
  return joined;
}

}  // namespace qox
