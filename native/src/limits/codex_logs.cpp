#include "limits/codex_logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <system_error>

#include "limits/readings.h"
#include "platform/paths.h"
#include "platform/utf8.h"

namespace qox {
namespace fs = std::filesystem;

namespace {

// How far back all the files of one look together are read: a tree of
// huge logs without a usable line costs a bounded time.
constexpr std::uint64_t kTotalBackwardBytes = 128ull << 20;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool read_at(int fd, char* buf, std::size_t n, std::uint64_t at) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd, buf + done, n - done, static_cast<off_t>(at + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

bool for_each_line_backward_counted(const fs::path& file, const std::function<bool(std::string_view)>& line,
                                    const BackwardLimits& limits, std::uint64_t& bytes_read) {
  // Non-blocking open: a FIFO named like a log must not hang the look.
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;

  const std::size_t block = std::max<std::size_t>(1, limits.block);
  std::string buf(block, '\0');
  std::string carry;  // the end of the line being read backward, in file order
  bool overlong = false;
  std::uint64_t pos = static_cast<std::uint64_t>(st.st_size);

  // Hands one whole line over; true when the reader wants no more.
  const auto emit = [&](std::string_view head) {
    const bool skip = overlong || head.size() + carry.size() > limits.max_line;
    bool stop = false;
    if (!skip) {
      std::string whole;
      whole.reserve(head.size() + carry.size());
      whole.append(head).append(carry);
      if (!whole.empty() && whole.back() == '\r') whole.pop_back();
      stop = line(whole);
    }
    carry.clear();
    overlong = false;
    return stop;
  };

  while (pos > 0) {
    if (bytes_read >= limits.max_bytes) return true;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block, pos));
    pos -= n;
    if (!read_at(fd.get(), buf.data(), n, pos)) return false;
    bytes_read += n;
    std::size_t end = n;
    for (std::size_t i = n; i-- > 0;) {
      if (buf[i] != '\n') continue;
      if (emit(std::string_view(buf.data() + i + 1, end - i - 1))) return true;
      end = i;
    }
    // The start of this block belongs to a line that began earlier.
    if (!overlong) {
      if (carry.size() + end > limits.max_line) {
        overlong = true;
        carry.clear();
      } else {
        carry.insert(0, buf.data(), end);
      }
    }
  }
  emit({});
  return true;
}

struct LogFile {
  fs::path path;
  std::int64_t mtime_ns = 0;
};

std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

void collect_log_files(const fs::path& folder, int depth, std::vector<LogFile>& out);

// The newest first; equal times by path, the last first (as names sort).
void sort_newest_first(std::vector<LogFile>& files) {
  std::sort(files.begin(), files.end(), [](const LogFile& a, const LogFile& b) {
    if (a.mtime_ns != b.mtime_ns) return a.mtime_ns > b.mtime_ns;
    return a.path > b.path;
  });
}

}  // namespace

std::optional<fs::directory_entry> next_ok_dir_entry(fs::directory_iterator& it) {
  std::error_code ec;
  if (it == fs::directory_iterator()) return std::nullopt;
  fs::directory_entry entry = *it;
  it.increment(ec);
  if (ec) it = fs::directory_iterator();
  return entry;
}

// Codex appends a resumed conversation to that conversation's first log,
// so a file's name tells when it was started, not when it was last
// written: the files are taken by modification time.
void collect_jsonl_files(const fs::path& folder, int depth, std::vector<fs::path>& list, std::size_t limit) {
  std::vector<LogFile> found;
  collect_log_files(folder, depth, found);
  sort_newest_first(found);
  for (auto& f : found) {
    if (list.size() >= limit) break;
    list.push_back(std::move(f.path));
  }
}

namespace {

void collect_log_files(const fs::path& folder, int depth, std::vector<LogFile>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  while (auto e = next_ok_dir_entry(it)) {
    std::error_code dec;
    if (depth != 3 && e->is_directory(dec)) {
      collect_log_files(e->path(), depth + 1, out);
    } else if (e->path().extension() == ".jsonl") {
      struct stat st {};
      // One that vanished meanwhile sorts last; it is passed over when read.
      out.push_back({e->path(), ::stat(e->path().c_str(), &st) == 0 ? mtime_ns(st) : 0});
    }
  }
}

}  // namespace

bool for_each_line_backward(const fs::path& file, const std::function<bool(std::string_view)>& line,
                            const BackwardLimits& limits) {
  std::uint64_t read = 0;
  return for_each_line_backward_counted(file, line, limits, read);
}

std::optional<Reading> newest_codex_reading(const fs::path& sessions) {
  std::uint64_t budget = kTotalBackwardBytes;
  std::vector<LogFile> files;
  collect_log_files(sessions, 0, files);
  sort_newest_first(files);
  if (files.size() > kCodexLogFiles) files.resize(kCodexLogFiles);

  // The account's newest line, and the newest line of each model's own
  // bucket (Codex logs the bucket a turn counted against, so those lines
  // may come after the account's).
  std::optional<CodexLimitLine> account;
  std::map<std::string, CodexLimitLine> buckets;
  for (const auto& file : files) {
    if (budget == 0) break;
    // A file last written before the reading in hand holds nothing newer.
    if (account && file.mtime_ns / 1'000'000'000 < static_cast<std::int64_t>(account->reading.seen_at)) break;
    BackwardLimits limits;
    limits.max_bytes = std::min(limits.max_bytes, budget);
    std::uint64_t read = 0;
    for_each_line_backward_counted(
        file.path,
        [&](std::string_view line) {
          // A line that is not UTF-8 is nobody's reading.
          if (!valid_utf8(line)) return false;
          auto found = codex_limit_line(line);
          if (!found) return false;
          if (found->account()) {
            if (!account || found->reading.seen_at > account->reading.seen_at) account = std::move(*found);
            return true;
          }
          auto [it, fresh] = buckets.try_emplace(found->limit_id, *found);
          if (!fresh && found->reading.seen_at > it->second.reading.seen_at) it->second = std::move(*found);
          return false;
        },
        limits, read);
    budget -= std::min(budget, read);
  }
  if (!account) return std::nullopt;

  // Buckets read since the account's line follow its windows, named after
  // their model; the account's first window stays the one sampled.
  Reading reading = std::move(account->reading);
  const std::uint64_t account_at = reading.seen_at;
  for (auto& [id, bucket] : buckets) {
    if (bucket.reading.seen_at < account_at) continue;
    const std::string group = bucket.limit_name.empty() ? id : bucket.limit_name;
    for (auto& w : bucket.reading.windows) {
      w.group = group;
      reading.windows.push_back(std::move(w));
    }
    reading.seen_at = std::max(reading.seen_at, bucket.reading.seen_at);
  }
  return reading;
}

std::optional<fs::path> codex_sessions_dir() {
  if (const char* home = std::getenv("CODEX_HOME"); home && *home && fs::path(home).is_absolute())
    return fs::path(home) / "sessions";
  if (auto p = profile_dir()) return *p / ".codex" / "sessions";
  return std::nullopt;
}

std::vector<LimitsReport> refresh_codex_limits(LimitsStore& store) {
  return refresh_codex_limits(store, codex_sessions_dir());
}

bool record_codex_reading(LimitsStore& store, const std::optional<fs::path>& sessions) {
  if (!sessions) return false;
  const auto reading = newest_codex_reading(*sessions);
  return reading && record_limits_reading(store, *reading);
}

std::vector<LimitsReport> refresh_codex_limits(LimitsStore& store, const std::optional<fs::path>& sessions) {
  record_codex_reading(store, sessions);
  return build_limits_report(store);
}

}  // namespace qox
