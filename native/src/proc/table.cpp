/*
 * Turns the text and links of /proc, and the kernel's answers about sockets, into plain values.
 * Small helpers read whole files or links and parse strict numbers; the public parsers work on
 * text alone, and the readers fetch that text and hand it to them. ProcDir and StatHandle own a
 * descriptor where -1 means not open, and their readers then come back empty. Listening sockets
 * are asked of netlink first and read from the text tables only when that fails. Boot time, tick
 * rate and page size are worked out on first use and kept for the whole run.
 */
#include "proc/table.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qox::proc {
namespace {

// Reads a whole (small or large) file relative to `dirfd`; nothing on error,
// with the error number in *err when asked.
std::optional<std::string> read_all_at(int dirfd, const char* name, int* err = nullptr) {
  const int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (err) *err = errno;
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal may interrupt the read before any byte came, so it is tried again; any other error
    // drops what was read so far, and a caller never gets half a file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error number is saved before close, which may overwrite errno.
      if (err) *err = errno;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<std::string> read_link_at(int dirfd, const char* name, int* err = nullptr) {
  char buf[PATH_MAX + 1];
  // readlinkat writes no closing NUL, so the string is built from the returned length.
  const ssize_t n = ::readlinkat(dirfd, name, buf, PATH_MAX);
  if (n < 0) {
    if (err) *err = errno;
    return std::nullopt;
  }
  return std::string(buf, static_cast<size_t>(n));
}

bool is_denied(int err) { return err == EACCES || err == EPERM; }

// The whole view must be decimal digits after an optional minus: "12a", "-" and an empty text are
// refused, and `out` is then left as it was.
template <class T>
bool parse_num(std::string_view s, T& out) {
  if (s.empty()) return false;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '-') {
    neg = true;
    i = 1;
  }
  if (i == s.size()) return false;
  unsigned long long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  out = neg ? static_cast<T>(-static_cast<long long>(v)) : static_cast<T>(v);
  return true;
}

bool parse_hex(std::string_view s, uint64_t& out) {
  // Sixteen hex digits fill 64 bits exactly, so the length limit is what keeps the sum below from
  // overflowing.
  if (s.empty() || s.size() > 16) return false;
  uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else return false;
    v = v * 16 + d;
  }
  out = v;
  return true;
}

// Splits on runs of blanks.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    const size_t b = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

// Each line reads "id:controllers:path". The path is all that follows the second colon, so colons
// inside it survive. The unified line wins at once wherever it stands, while the systemd one is
// only remembered until the end. The result points into `text`, which must outlive it.
std::optional<std::string_view> cgroup_path(std::string_view text) {
  std::optional<std::string_view> named;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    const size_t c1 = line.find(':');
    if (c1 == std::string_view::npos) continue;
    const size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, c1);
    const std::string_view ctl = line.substr(c1 + 1, c2 - c1 - 1);
    const std::string_view path = line.substr(c2 + 1);
    if (id == "0" && ctl.empty()) return path;
    if (ctl == "name=systemd") named = path;
  }
  return named;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// The name lies between the first "(" and the last ")", as a program may put either in its own
// name: "12 (a) b) S 1 ..." gives pid 12 and the name "a) b".
std::optional<Stat> parse_stat(std::string_view text) {
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  Stat st;
  std::string_view head = text.substr(0, open);
  while (!head.empty() && (head.back() == ' ' || head.back() == '\t')) head.remove_suffix(1);
  while (!head.empty() && (head.front() == ' ' || head.front() == '\t')) head.remove_prefix(1);
  if (!parse_num(head, st.pid)) return std::nullopt;
  st.comm.assign(text.data() + open + 1, close - open - 1);
  // Walked field by field without a copy: this runs for every process on
  // every scan. Field 3 (state) comes first; field 24 (rss) is the last one read.
  const std::string_view rest = text.substr(close + 1);
  size_t i = 0;
  // f[k] holds field k + 3 of the line, so f[1] is the parent (field 4), f[19] the start ticks
  // (field 22) and f[21] the rss (field 24).
  std::string_view f[22];
  for (int k = 0; k < 22; ++k) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
    const size_t b = i;
    while (i < rest.size() && rest[i] != ' ' && rest[i] != '\t' && rest[i] != '\n') ++i;
    // A line cut short is refused whole; this also ensures that f[0] has a first character to read
    // as the state.
    if (i == b) return std::nullopt;
    f[k] = rest.substr(b, i - b);
  }
  st.state = f[0][0];
  if (!parse_num(f[1], st.ppid) || !parse_num(f[2], st.pgrp) || !parse_num(f[3], st.session) ||
      !parse_num(f[4], st.tty_nr) || !parse_num(f[5], st.tpgid) || !parse_num(f[6], st.flags) ||
      !parse_num(f[19], st.start_ticks))
    return std::nullopt;
  long long rss = 0;
  if (!parse_num(f[21], rss)) return std::nullopt;
  // The count is read as signed, and a negative one becomes 0 instead of a huge unsigned number.
  st.rss_pages = rss > 0 ? static_cast<uint64_t>(rss) : 0;
  return st;
}

uint64_t boot_time_secs() {
  // The lambda runs once, on the first call, even with several threads calling; a failure is kept
  // as 0 in the same way and not tried again.
  static const uint64_t boot = [] {
    const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return uint64_t{0};
    const auto text = read_all_at(dir, "stat");
    ::close(dir);
    if (!text) return uint64_t{0};
    // The leading newline ties the match to the start of a line. The pattern is 7 characters long,
    // hence the number starts at `at + 7`.
    const size_t at = text->find("\nbtime ");
    if (at == std::string::npos) return uint64_t{0};
    const size_t b = at + 7;
    const size_t e = text->find('\n', b);
    uint64_t v = 0;
    if (!parse_num(std::string_view(*text).substr(b, e == std::string::npos ? std::string::npos : e - b), v))
      return uint64_t{0};
    return v;
  }();
  return boot;
}

uint64_t ticks_per_sec() {
  static const uint64_t hz = [] {
    const long v = ::sysconf(_SC_CLK_TCK);
    // sysconf gives -1 when it has no answer; the fallback also keeps start_secs_of from dividing
    // by zero.
    return v > 0 ? static_cast<uint64_t>(v) : uint64_t{100};
  }();
  return hz;
}

uint64_t page_size() {
  static const uint64_t ps = [] {
    const long v = ::sysconf(_SC_PAGESIZE);
    return v > 0 ? static_cast<uint64_t>(v) : uint64_t{4096};
  }();
  return ps;
}

// The division drops the part of a second: at 100 ticks a second, 12345 ticks add 123 seconds to
// the boot time.
uint64_t start_secs_of(uint64_t start_ticks) { return boot_time_secs() + start_ticks / ticks_per_sec(); }

std::vector<uint32_t> list_pids() {
  std::vector<uint32_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    // A quick test that skips names such as "self" or "stat"; parse_num then refuses a name that
    // only begins with a digit.
    if (*n < '1' || *n > '9') continue;
    uint32_t pid = 0;
    if (parse_num(std::string_view(n), pid)) out.push_back(pid);
  }
  ::closedir(d);
  // readdir promises no order, so the ascending one is made here.
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<uint32_t> last_pid() {
  const auto loadavg = read_all_at(AT_FDCWD, "/proc/loadavg");
  if (!loadavg) return std::nullopt;
  // "0.12 0.34 0.56 2/345 6789\n": the last number.
  std::string_view text(*loadavg);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  const size_t at = text.rfind(' ');
  if (at == std::string_view::npos) return std::nullopt;
  uint32_t pid = 0;
  // For the line above, what follows the last blank is "6789"; the trailing newline had to go
  // first, since parse_num takes digits only.
  if (!parse_num(text.substr(at + 1), pid)) return std::nullopt;
  return pid;
}

// The link /proc/self names the reader by its pid in the namespace /proc was mounted for, while
// getpid answers in the caller's own. The two differ, or the link cannot be read, when /proc
// belongs to another namespace.
bool proc_is_own_namespace() {
  char link[32];
  const ssize_t n = ::readlink("/proc/self", link, sizeof link);
  return n > 0 && std::string_view(link, static_cast<size_t>(n)) == std::to_string(::getpid());
}

// The table is read once and indexed by parent, then walked from `root` with a stack, so a process
// comes before those below it but the pids are not sorted. The start ticks let a caller tell later
// whether a pid still means the same process.
std::vector<std::pair<uint32_t, uint64_t>> descendants_of(uint32_t root) {
  std::multimap<uint32_t, std::pair<uint32_t, uint64_t>> children;
  for (const uint32_t pid : list_pids()) {
    const auto st = read_stat(pid);
    // Zombies and dead entries have nothing left to run, and kernel threads are no program's
    // children; a process that vanished since the listing gives no stat and is passed over.
    if (!st || st->state == 'Z' || st->state == 'X' || st->kernel_thread()) continue;
    children.emplace(st->ppid, std::make_pair(pid, st->start_ticks));
  }
  std::vector<std::pair<uint32_t, uint64_t>> out;
  std::vector<uint32_t> todo{root};
  while (!todo.empty()) {
    const uint32_t parent = todo.back();
    todo.pop_back();
    const auto [from, to] = children.equal_range(parent);
    for (auto it = from; it != to; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second.first);
    }
  }
  return out;
}

namespace {

// /proc/PID/stat in one read: the kernel hands the whole line at once, so
// reading on to the end would only cost another system call.
std::optional<Stat> read_stat_at(int dirfd, const char* name) {
  const int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  // No bytes, or an error, is what a process that ended between open and read leaves here.
  if (n <= 0) return std::nullopt;
  return parse_stat(std::string_view(buf, static_cast<size_t>(n)));
}

}  // namespace

StatHandle::~StatHandle() {
  if (fd_ >= 0) ::close(fd_);
}

StatHandle& StatHandle::operator=(StatHandle&& o) noexcept {
  // Without this test, moving a handle onto itself would close its descriptor and then lose it.
  // Otherwise the old descriptor is closed first and the source set to -1, so that one object
  // alone closes the new one.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

std::optional<Stat> StatHandle::read() const {
  if (fd_ < 0) return std::nullopt;
  char buf[1024];
  ssize_t n;
  do {
    // Reading at offset 0 makes the kernel write the line afresh on each call and leaves the file
    // position alone; a plain read would find the end of the file the second time.
    n = ::pread(fd_, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  return parse_stat(std::string_view(buf, static_cast<size_t>(n)));
}

std::optional<Stat> read_stat(uint32_t pid) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  return read_stat_at(AT_FDCWD, path);
}

std::optional<uint64_t> process_start_secs(uint32_t pid) {
  const auto st = read_stat(pid);
  if (!st) return std::nullopt;
  return start_secs_of(st->start_ticks);
}

std::optional<Unit> parse_cgroup_unit(std::string_view text) {
  const auto path = cgroup_path(text);
  if (!path) return std::nullopt;
  std::string_view p = *path;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  const size_t slash = p.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  // ".service" is 8 characters long, so a component that is nothing but the ending is refused.
  if (last.size() <= 8 || !ends_with(last, ".service")) return std::nullopt;
  Unit u;
  u.name = std::string(last);
  // Any component "user@UID.service" above the unit means the user's manager.
  const std::string_view above = slash == std::string_view::npos ? std::string_view{} : p.substr(0, slash);
  size_t i = 0;
  while (i < above.size()) {
    size_t e = above.find('/', i);
    if (e == std::string_view::npos) e = above.size();
    const std::string_view comp = above.substr(i, e - i);
    if (comp.substr(0, 5) == "user@" && ends_with(comp, ".service")) u.user = true;
    i = e + 1;
  }
  return u;
}

// Takes the last number of the line: "NSpid: 4321 1" is true, as the innermost namespace sees pid
// 1, and "NSpid: 4321" is false. A text without the line gives false.
bool parse_namespace_init(std::string_view status) {
  size_t i = 0;
  while (i < status.size()) {
    size_t e = status.find('\n', i);
    if (e == std::string_view::npos) e = status.size();
    std::string_view line = status.substr(i, e - i);
    i = e + 1;
    if (line.substr(0, 6) != "NSpid:") continue;
    line.remove_prefix(6);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    const size_t blank = line.find_last_of(" \t");
    const std::string_view last = blank == std::string_view::npos ? line : line.substr(blank + 1);
    return last == "1";
  }
  return false;
}

std::string without_deleted_mark(std::string path) {
  constexpr std::string_view kMark = " (deleted)";
  if (!ends_with(path, kMark)) return path;
  struct stat st {};
  // lstat does not follow links, so a link that bears this very name counts as existing even when
  // its target is gone.
  if (::lstat(path.c_str(), &st) == 0) return path;  // a name that really ends so
  path.resize(path.size() - kMark.size());
  return path;
}

ProcDir::ProcDir(uint32_t pid) : pid_(pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%u", pid);
  // A failed open leaves -1 and is not reported here; ok() tells, and the methods check it before
  // they read.
  fd_ = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

ProcDir::~ProcDir() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<Stat> ProcDir::stat() const {
  if (fd_ < 0) return std::nullopt;
  return read_stat_at(fd_, "stat");
}

StatHandle ProcDir::stat_handle() const {
  if (fd_ < 0) return StatHandle();
  // The new handle owns a descriptor of its own and so may outlive this ProcDir; a failed openat
  // passes -1, which makes a handle that is not ok().
  return StatHandle(::openat(fd_, "stat", O_RDONLY | O_CLOEXEC));
}

std::optional<std::string> ProcDir::exe(bool* denied) const {
  if (denied) *denied = false;
  if (fd_ < 0) return std::nullopt;
  int err = 0;
  auto exe = read_link_at(fd_, "exe", &err);
  if (!exe) {
    // Only a refusal sets the flag: a process that vanished also yields no path, but leaves
    // `denied` false.
    if (denied) *denied = is_denied(err);
    return std::nullopt;
  }
  return without_deleted_mark(std::move(*exe));
}

std::optional<std::string> ProcDir::environ() const {
  if (fd_ < 0) return std::nullopt;
  return read_all_at(fd_, "environ");
}

// Each detail is read on its own, so one that fails leaves the others to be filled. A refused
// command line, program link or folder link sets `denied`; a missing cgroup or status text only
// leaves its field at the default.
Details ProcDir::details(bool with_script) const {
  Details d;
  if (fd_ < 0) return d;
  struct stat sb{};
  if (::fstat(fd_, &sb) == 0) d.uid = sb.st_uid;
  int err = 0;
  if (auto cmd = read_all_at(fd_, "cmdline", &err)) {
    d.cmdline = std::move(*cmd);
  } else if (is_denied(err)) {
    d.denied = true;
  }
  err = 0;
  d.exe = read_link_at(fd_, "exe", &err);
  if (!d.exe && is_denied(err)) d.denied = true;
  err = 0;
  d.cwd = read_link_at(fd_, "cwd", &err);
  if (!d.cwd && is_denied(err)) d.denied = true;
  // A folder or program removed while the process runs reads "… (deleted)".
  if (d.exe) d.exe = without_deleted_mark(std::move(*d.exe));
  if (d.cwd) d.cwd = without_deleted_mark(std::move(*d.cwd));
  if (const auto cg = read_all_at(fd_, "cgroup")) d.unit = parse_cgroup_unit(*cg);
  if (const auto status = read_all_at(fd_, "status")) d.namespace_init = parse_namespace_init(*status);
  const size_t nul = d.cmdline.find('\0');
  // Arguments end in NUL. For "python3\0app.py\0" `nul` is 7 and `arg1_end` 14, so argument 1 is
  // the 6 bytes from 8 on, and with the folder "/srv" it becomes "/srv/app.py". An empty argument
  // 1 is left out, which makes arg[0] below valid.
  const size_t arg1_end = nul == std::string::npos ? nul : d.cmdline.find('\0', nul + 1);
  if (with_script && nul != std::string::npos && arg1_end != std::string::npos && arg1_end > nul + 1) {
    std::string arg = d.cmdline.substr(nul + 1, arg1_end - nul - 1);
    if (arg[0] != '/' && d.cwd) arg = *d.cwd + "/" + arg;
    if (arg[0] == '/') {
      char buf[PATH_MAX];
      // realpath fails for a path that does not exist, so an option such as "-m" normally leaves
      // `script` empty.
      if (::realpath(arg.c_str(), buf)) d.script = std::string(buf);
    }
  }
  return d;
}

std::vector<std::pair<int, uint64_t>> ProcDir::socket_fds(bool* denied) const {
  std::vector<std::pair<int, uint64_t>> out;
  if (denied) *denied = false;
  if (fd_ < 0) return out;
  const int dfd = ::openat(fd_, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    if (denied && is_denied(errno)) *denied = true;
    return out;
  }
  // On success the stream takes over `dfd`, and closedir closes it; only the failure path closes
  // it by hand. It stays usable for readlinkat while the stream is open.
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return out;
  }
  char link[64];
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const ssize_t n = ::readlinkat(dfd, e->d_name, link, sizeof link - 1);
    // "socket:[" and "]" take 9 characters, so anything shorter is no socket, and the length
    // `s.size() - 9` below cannot wrap. For "socket:[81234]" it is 14 - 9 = 5 digits. A descriptor
    // closed meanwhile gives -1 and is skipped here too.
    if (n < 9) continue;
    const std::string_view s(link, static_cast<size_t>(n));
    if (s.substr(0, 8) != "socket:[" || s.back() != ']') continue;
    uint64_t inode = 0;
    int num = 0;
    if (parse_num(s.substr(8, s.size() - 9), inode) && parse_num(std::string_view(e->d_name), num))
      out.emplace_back(num, inode);
  }
  ::closedir(d);
  return out;
}

// The process is looked up by its pid anew, not through a held directory, so the inode is what
// tells the expected socket from whatever a reused pid or descriptor number now shows.
bool fd_is_socket(uint32_t pid, int fd, uint64_t inode) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/fd/%d", pid, fd);
  char link[64];
  const ssize_t n = ::readlink(path, link, sizeof link - 1);
  if (n < 9) return false;
  const std::string_view s(link, static_cast<size_t>(n));
  uint64_t v = 0;
  return s.substr(0, 8) == "socket:[" && s.back() == ']' && parse_num(s.substr(8, s.size() - 9), v) && v == inode;
}

std::vector<ListenSocket> parse_net_tcp(std::string_view text) {
  std::vector<ListenSocket> out;
  size_t pos = text.find('\n');  // the heading line
  if (pos == std::string_view::npos) return out;
  ++pos;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const auto f = fields(text.substr(pos, end - pos));
    pos = end + 1;
    // sl local rem st queues tr retrnsmt uid timeout inode
    if (f.size() < 10 || f[3] != "0A") continue;
    const size_t colon = f[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    uint64_t port = 0, uid = 0, inode = 0;
    // The port is hex: "0100007F:1F90" gives 1F90, which is 8080. The owner and the inode further
    // on are decimal.
    if (!parse_hex(f[1].substr(colon + 1), port) || port > 0xFFFF) continue;
    if (!parse_num(f[7], uid) || !parse_num(f[9], inode)) continue;
    out.push_back(ListenSocket{inode, static_cast<uint16_t>(port), static_cast<uint32_t>(uid)});
  }
  return out;
}

namespace {

// One dump of one address family; false when the kernel refuses or
// answers with an error (no inet_diag module, a filtered sandbox).
bool dump_listeners(int fd, uint8_t family, uint32_t seq, std::vector<ListenSocket>& out) {
  // Header and request lie in one block so that a single sendto carries both; the empty braces
  // zero the fields not set below.
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.nlh.nlmsg_seq = seq;
  msg.req.sdiag_family = family;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  // One bit a state: TCP_LISTEN is 10, so the mask is 1 << 10, and the kernel leaves out sockets
  // in other states.
  msg.req.idiag_states = 1u << TCP_LISTEN;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof msg)) return false;
  // The buffer is read through nlmsghdr pointers, hence the alignment.
  alignas(nlmsghdr) char buf[32 * 1024];
  for (;;) {
    // A dump may come in several datagrams, each with several messages, so reading goes on until
    // the kernel's DONE message. An error before that returns false with the rows so far still in
    // `out`, and the caller has to discard them.
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      // Both families share one socket; the number tells the answers to this request from any left
      // of another.
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      // The length is checked before the payload is read as an inet_diag_msg.
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (m->idiag_state != TCP_LISTEN) continue;
      out.push_back(ListenSocket{m->idiag_inode, ntohs(m->id.idiag_sport), m->idiag_uid});
    }
  }
}

}  // namespace

std::optional<std::vector<ListenSocket>> read_listen_sockets_netlink() {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  std::vector<ListenSocket> out;
  // Both families must succeed. If either fails the whole list is dropped, so that the fallback
  // starts from nothing and no socket is listed twice.
  const bool ok = dump_listeners(fd, AF_INET, 1, out) && dump_listeners(fd, AF_INET6, 2, out);
  ::close(fd);
  if (!ok) return std::nullopt;
  return out;
}

std::vector<ListenSocket> read_listen_sockets() {
  // An empty list is a valid answer and is returned as such; only a failure leads to the text
  // tables.
  if (auto sockets = read_listen_sockets_netlink()) return std::move(*sockets);
  return read_listen_sockets_proc();
}

std::vector<ListenSocket> read_listen_sockets_proc() {
  std::vector<ListenSocket> out;
  const int dir = ::open("/proc/net", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return out;
  for (const char* name : {"tcp", "tcp6"}) {
    // A table that cannot be read, such as tcp6 without IPv6, is skipped and the other still
    // counts.
    if (const auto text = read_all_at(dir, name)) {
      auto rows = parse_net_tcp(*text);
      out.insert(out.end(), rows.begin(), rows.end());
    }
  }
  ::close(dir);
  return out;
}

std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len = 0;
    // `lo` and `hi` bound the second byte alone. E0 and F0 raise the lower bound to refuse
    // overlong forms, ED lowers the upper one to refuse surrogates, and F4 lowers it to stop at
    // U+10FFFF. Bytes that can start nothing (80 to C1, F5 to FF) keep `len` at 0.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) len = 3;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) len = 3;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    // Counts the bytes used up, at least one, so that the loop moves on even at a byte that starts
    // nothing.
    size_t k = 1;
    if (len) {
      // Maximal subpart: each byte that continues a valid prefix is taken.
      for (; k < len && i + k < n; ++k) {
        const unsigned char b = p[i + k];
        const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) break;
      }
      if (k == len) {
        out.append(s.substr(i, len));
        i += len;
        continue;
      }
    }
    // One mark stands for the whole broken piece: in E2 82 41 the first two bytes become one
    // U+FFFD, and 41 is then read by itself as "A".
    out += "\xEF\xBF\xBD";
    i += k;
  }
  return out;
}

}  // namespace qox::proc
