#include "proc/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "platform/paths.h"
#include "platform/program_search.h"
#include "proc/pidfd.h"
#include "proc/started.h"

extern char** environ;

namespace qox::proc {

std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> order;
  std::map<std::string, std::string> values;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string name = entry.substr(0, eq);
    if (!values.count(name)) order.push_back(name);
    values[name] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : extra) {
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) continue;
    if (!values.count(name)) order.push_back(name);
    values[name] = value;
  }
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& n : order) out.push_back(n + "=" + values[n]);
  return out;
}

namespace {

// The descriptor limit this program started with, once it raised its own
// (written before the flag, and never again).
rlimit g_starting_limit{};
std::atomic<bool> g_limit_raised{false};

}  // namespace

void raise_descriptor_limit() {
  rlimit now{};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_cur >= now.rlim_max) return;
  if (!g_limit_raised.load()) g_starting_limit = now;
  const rlimit raised{now.rlim_max, now.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) g_limit_raised.store(true);
}

// Async-signal-safe: also run in a forked child before its exec.
void give_back_descriptor_limit() {
  if (g_limit_raised.load(std::memory_order_relaxed)) ::setrlimit(RLIMIT_NOFILE, &g_starting_limit);
}

namespace {

// Everything a child needs, made before it starts: after a fork only
// async-signal-safe calls are made.
struct Prepared {
  std::string program;  // what is executed: argv[0], or its path when found on $PATH
  std::vector<std::string> args;
  std::vector<char*> argv;
  std::vector<std::string> env;
  std::vector<char*> envp;
  char** envp_ptr = environ;  // this program's own environment when nothing is added
  std::string cwd;
  bool has_cwd = false;
  int streams[3] = {kDevNull, kDevNull, kDevNull};
  Grouping grouping = Grouping::Same;
  bool subreaper = false;
  bool lets_go = false;
  // For a kept program: where its keeper writes what it leaves running on
  // purpose (empty: nowhere), and this boot's id, part of each name there.
  std::string left_folder;
  std::string boot;
};

void prepare(const SpawnOptions& o, Prepared& p) {
  p.program = o.argv[0];
  p.args = o.argv;
  for (auto& a : p.args) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  // The PATH the child would get, and the folders a found program needs
  // ahead of it.
  std::string path_var;
  if (const char* v = std::getenv("PATH")) path_var = v;
  for (const auto& [name, value] : o.env)
    if (name == "PATH") path_var = value;
  std::vector<std::pair<std::string, std::string>> env = o.env;
  // The run the program belongs to, for the tool servers it starts.
  if (o.ends_with_program) {
    env.emplace_back(kProgramVariable, program_identity());
    p.left_folder = left_running_folder().string();
    p.boot = boot_id();
  }
  if (auto path = found_program_path(o.argv[0], o.runtime_on_path, path_var, profile_dir(), xdg_data_home()))
    env.emplace_back("PATH", std::move(*path));
  if (!env.empty()) {
    p.env = child_environment(env);
    for (auto& e : p.env) p.envp.push_back(e.data());
    p.envp.push_back(nullptr);
    p.envp_ptr = p.envp.data();
  }
  if (o.cwd) {
    p.cwd = o.cwd->string();
    p.has_cwd = true;
  }
  p.streams[0] = o.in;
  p.streams[1] = o.out;
  p.streams[2] = o.err;
  p.grouping = o.grouping;
  p.subreaper = o.subreaper;
  p.lets_go = o.lets_go_what_it_leaves;
}

// What a forked child reports through its pipe: a failed start (value: the
// errno), or how the program ended within a watch.
struct Report {
  enum Kind : int { None = 0, StartFailed = 1, Exited = 2, Killed = 3, Program = 4 } kind = None;
  int value = 0;
};

void send_report(int fd, Report r) { (void)!::write(fd, &r, sizeof r); }

// In a forked child: every signal at its default and none blocked, as a
// program expects to find them.
void reset_signals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// In a forked child: the set-up, then the program; on any failure the errno
// goes to `report_fd` and the child ends with 127.
[[noreturn]] void become(const Prepared& p, int report_fd, const int* streams = nullptr,
                         const Grouping* grouping = nullptr) {
  int err = 0;
  if (!streams) streams = p.streams;
  const Grouping group = grouping ? *grouping : p.grouping;
  if (group == Grouping::OwnGroup) ::setpgid(0, 0);
  if (group == Grouping::OwnSession) ::setsid();
  if (p.subreaper) ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  reset_signals();
  give_back_descriptor_limit();
  // Each stream's source first moves above 2, so that putting one in place
  // never overwrites the source of another.
  int high[3];
  for (int i = 0; i < 3 && err == 0; ++i) {
    const int src = streams[i] >= 0 ? streams[i] : ::open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
    high[i] = src < 0 ? -1 : ::fcntl(src, F_DUPFD, 3);
    if (high[i] < 0) err = errno;
  }
  for (int i = 0; i < 3 && err == 0; ++i) {
    if (::dup2(high[i], i) < 0) err = errno;
  }
  if (err == 0 && p.has_cwd && ::chdir(p.cwd.c_str()) != 0) err = errno;
  if (err == 0) {
    // Nothing but the three streams goes on to the program.
    ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
    ::execve(p.program.c_str(), p.argv.data(), p.envp_ptr);
    err = errno;
  }
  send_report(report_fd, Report{Report::StartFailed, err});
  ::_exit(127);
}

// Reads one report: false when the pipe closed (or `watch` ran out) first.
bool read_report(int fd, Report& got, std::optional<std::chrono::milliseconds> watch) {
  const auto deadline = std::chrono::steady_clock::now() + watch.value_or(std::chrono::milliseconds(0));
  size_t have = 0;
  while (have < sizeof got) {
    if (watch) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd pfd{fd, POLLIN, 0};
      const int pr = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (pr < 0 && errno == EINTR) continue;
      if (pr <= 0) return false;
    }
    const ssize_t n = ::read(fd, reinterpret_cast<char*>(&got) + have, sizeof got - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    have += static_cast<size_t>(n);
  }
  return true;
}

// A fork with a close-on-exec pipe for the child's report: the pid (0 in the
// child), or the errno of what failed (the pipe then closed again).
Spawned fork_reporting(int report[2]) {
  if (::pipe2(report, O_CLOEXEC) != 0) return Spawned{-1, errno};
  const pid_t pid = ::fork();
  if (pid >= 0) return Spawned{pid, 0};
  const int e = errno;
  ::close(report[0]);
  ::close(report[1]);
  return Spawned{-1, e};
}

Spawned spawn_forked(const Prepared& p) {
  int report[2];
  const Spawned forked = fork_reporting(report);
  if (!forked) return forked;
  const pid_t pid = forked.pid;
  if (pid == 0) become(p, report[1]);
  ::close(report[1]);
  Report got;
  const bool failed = read_report(report[0], got, std::nullopt);
  ::close(report[0]);
  if (failed) {
    (void)reap(pid);
    return Spawned{-1, got.value};
  }
  return Spawned{pid, 0};
}

// ---- programs that end with this one ----

// A pipe whose write end only this process holds (every fork closes it in
// the child): its read end turns readable, at its end, once this process is
// gone, however it ended. Keepers watch it.
struct LifePipe {
  std::mutex mutex;
  int read_end = -1;
  int write_end = -1;
  pid_t owner = 0;
};
LifePipe& life() {
  static LifePipe* l = new LifePipe();  // never destroyed: keepers may start at exit
  return *l;
}

void life_before_fork() { life().mutex.lock(); }
void life_after_fork_parent() { life().mutex.unlock(); }
void life_after_fork_child() {
  LifePipe& l = life();
  if (l.write_end >= 0) ::close(l.write_end);
  l.write_end = -1;
  l.owner = 0;  // the read end stays for a keeper; a child that starts one makes its own pipe
  // A fresh mutex: the parent's may have been held by the forking thread.
  new (&l.mutex) std::mutex();
}

// The read end of this process's life pipe, or -1 with errno.
int life_read_end() {
  static std::once_flag once;
  std::call_once(once, [] { ::pthread_atfork(life_before_fork, life_after_fork_parent, life_after_fork_child); });
  LifePipe& l = life();
  std::lock_guard lock(l.mutex);
  if (l.owner != ::getpid()) {
    // One inherited from the process that forked this one is not ours.
    if (l.read_end >= 0) ::close(l.read_end);
    l.read_end = l.write_end = -1;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    l.read_end = fds[0];
    l.write_end = fds[1];
    l.owner = ::getpid();
  }
  return l.read_end;
}

// The children of this (single-threaded) process as the kernel lists them;
// async-signal-safe.
int own_children(pid_t self, pid_t* out, int max) {
  char path[64] = "/proc/self/task/";
  char digits[16];
  int nd = 0;
  for (pid_t v = self; v > 0 && nd < 15; v /= 10) digits[nd++] = static_cast<char>('0' + v % 10);
  int at = 16;
  while (nd > 0) path[at++] = digits[--nd];
  for (const char* tail = "/children"; *tail;) path[at++] = *tail++;
  path[at] = 0;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  int n = 0;
  pid_t value = 0;
  bool in_number = false;
  char buf[1024];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        value = value * 10 + (buf[i] - '0');
        in_number = true;
      } else if (in_number) {
        if (n < max) out[n++] = value;
        value = 0;
        in_number = false;
      }
    }
  }
  if (in_number && n < max) out[n++] = value;
  ::close(fd);
  return n;
}

// A signal that told the keeper to end (0: none).
volatile sig_atomic_t g_keeper_told = 0;

// The keeper's end once this program is gone: the program (with the group it
// leads), then everything below the keeper (what the program orphaned was adopted by it), each with
// its group when that is not the keeper's, round after round as what is
// killed leaves its children to the keeper, until nothing is left.
[[noreturn]] void end_everything_below(pid_t self, pid_t program, pid_t spared_group) {
  if (::getpgid(program) == program) ::kill(-program, SIGKILL);
  ::kill(program, SIGKILL);
  for (int round = 0; round < 100000; ++round) {
    pid_t kids[256];
    const int n = own_children(self, kids, 256);
    for (int i = 0; i < n; ++i) {
      const pid_t g = ::getpgid(kids[i]);
      if (g > 1 && g != self && g != spared_group) ::kill(-g, SIGKILL);
      ::kill(kids[i], SIGKILL);
    }
    int st = 0;
    if (::waitpid(-1, &st, 0) < 0 && errno == ECHILD) break;
  }
  ::_exit(128 + SIGKILL);
}

// ---- the keeper's own readers of /proc (async-signal-safe: it is the fork
// of a threaded program) ----

// "<prefix><number><suffix>" into `out` (64 bytes).
void proc_path(char* out, const char* prefix, long number, const char* suffix) {
  int at = 0;
  for (const char* c = prefix; *c;) out[at++] = *c++;
  char digits[24];
  int nd = 0;
  do digits[nd++] = static_cast<char>('0' + number % 10);
  while ((number /= 10) > 0 && nd < 20);
  while (nd > 0) out[at++] = digits[--nd];
  for (const char* c = suffix; *c && at < 63;) out[at++] = *c++;
  out[at] = 0;
}

// The numbers named by the entries of folder `fd` (getdents64), at most `max`.
int numbered_entries(int fd, long* out, int max) {
  int n = 0;
  alignas(8) char buf[4096];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      const unsigned short reclen = *reinterpret_cast<unsigned short*>(buf + at + 16);
      const char* name = buf + at + 19;
      long v = 0;
      bool digits = *name != 0;
      for (const char* c = name; *c && digits; ++c) {
        digits = *c >= '0' && *c <= '9';
        v = v * 10 + (*c - '0');
      }
      if (digits && n < max) out[n++] = v;
      at += reclen;
    }
  }
  return n;
}

// What /proc/PID/stat says of `pid` (after the name's last ")"): its state,
// parent and start ticks. False when it cannot be read.
bool stat_of(pid_t pid, char& state, pid_t& parent, unsigned long long& ticks) {
  char path[64], buf[1024];
  proc_path(path, "/proc/", pid, "/stat");
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t got = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (got <= 0) return false;
  int close_paren = -1;
  for (int i = 0; i < got; ++i)
    if (buf[i] == ')') close_paren = i;
  // ") S PPID ...": the state is field 3, the parent 4, the start ticks 22.
  if (close_paren < 0 || close_paren + 4 >= got) return false;
  state = buf[close_paren + 2];
  int field = 3;
  parent = 0;
  ticks = 0;
  for (int at = close_paren + 2; at < got && field <= 22; ++at) {
    if (buf[at] == ' ') {
      ++field;
      continue;
    }
    if (buf[at] < '0' || buf[at] > '9') continue;
    if (field == 4) parent = parent * 10 + (buf[at] - '0');
    if (field == 22) ticks = ticks * 10 + static_cast<unsigned long long>(buf[at] - '0');
  }
  return field > 22;
}

// The parent of `pid`, or 0.
pid_t parent_of(pid_t pid) {
  char state;
  pid_t parent = 0;
  unsigned long long ticks;
  return stat_of(pid, state, parent, ticks) ? parent : 0;
}

// Whether `pid`'s parents lead up to the keeper `self`.
bool runs_below(pid_t pid, pid_t self) {
  pid_t up = parent_of(pid);
  for (int depth = 0; depth < 64 && up > 1 && up != self; ++depth) up = parent_of(up);
  return up == self;
}

// The inodes of the listening TCP sockets (state 0A) of /proc/net/tcp and
// tcp6, at most `max`.
int listening_inodes(unsigned long* out, int max) {
  int n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const int fd = ::open(table, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[4096];
    int field = 0;
    bool in_field = false, first_line = true, listen = false;
    unsigned long value = 0;
    char st[3] = {0, 0, 0};
    int st_len = 0;
    for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) > 0;) {
      for (ssize_t i = 0; i < got; ++i) {
        const char c = buf[i];
        if (c == '\n') {
          if (!first_line && listen && field >= 9 && n < max) out[n++] = value;
          first_line = false;
          field = 0;
          in_field = false;
          listen = false;
          value = 0;
          st_len = 0;
          continue;
        }
        if (c == ' ') {
          if (in_field) {
            if (field == 3) listen = st_len == 2 && st[0] == '0' && st[1] == 'A';
            ++field;
          }
          in_field = false;
          continue;
        }
        in_field = true;
        if (field == 3 && st_len < 2) st[st_len++] = c;
        if (field == 9) value = c >= '0' && c <= '9' ? value * 10 + static_cast<unsigned long>(c - '0') : value;
      }
    }
    ::close(fd);
  }
  return n;
}

// Whether `pid` holds one of the listening sockets `inodes` names.
bool listens(pid_t pid, const unsigned long* inodes, int count) {
  if (count == 0) return false;
  char path[64];
  proc_path(path, "/proc/", pid, "/fd");
  const int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  long fds[1024];
  const int n = numbered_entries(dir, fds, 1024);
  bool found = false;
  for (int i = 0; i < n && !found; ++i) {
    char name[24], link[64];
    proc_path(name, "", fds[i], "");
    const ssize_t len = ::readlinkat(dir, name, link, sizeof link - 1);
    if (len < 9) continue;
    link[len] = 0;
    // "socket:[INODE]"
    const char* prefix = "socket:[";
    bool sock = true;
    for (int k = 0; k < 8 && sock; ++k) sock = link[k] == prefix[k];
    if (!sock) continue;
    unsigned long v = 0;
    for (ssize_t k = 8; k < len && link[k] >= '0' && link[k] <= '9'; ++k) v = v * 10 + static_cast<unsigned long>(link[k] - '0');
    for (int k = 0; k < count && !found; ++k) found = inodes[k] == v;
  }
  ::close(dir);
  return found;
}

// Whether `text` (`len` bytes) holds "mcp" in any case.
bool says_mcp(const char* text, size_t len) {
  for (size_t i = 0; i + 3 <= len; ++i)
    if ((text[i] | 0x20) == 'm' && (text[i + 1] | 0x20) == 'c' && (text[i + 2] | 0x20) == 'p') return true;
  return false;
}

// What follows the last "/" of `text`.
const char* base_of(const char* text, size_t& len) {
  size_t from = 0;
  for (size_t i = 0; i < len; ++i)
    if (text[i] == '/') from = i + 1;
  len -= from;
  return text + from;
}

bool equals(const char* text, size_t len, const char* word) {
  size_t i = 0;
  for (; i < len && word[i] && text[i] == word[i]; ++i) {
  }
  return i == len && word[i] == 0;
}

// A runtime that runs a script: node, nodejs, bun, deno, python, python3,
// python3.N.
bool runtime_name(const char* name, size_t len) {
  for (const char* r : {"node", "nodejs", "bun", "deno", "python", "python3"})
    if (equals(name, len, r)) return true;
  return len > 8 && equals(name, 8, "python3.");
}

// Whether `pid` is a tool server of the agent, which ends with it even when
// it listens: its program's name, or a runtime's script or module, says
// "mcp" (a word "mcp" elsewhere in its arguments, such as a dev server's
// folder ~/mcp-dashboard, does not count).
bool tool_server(pid_t pid) {
  char path[64];
  static char buf[8192];
  proc_path(path, "/proc/", pid, "/comm");
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    const ssize_t got = ::read(fd, buf, 64);
    ::close(fd);
    if (got > 0 && says_mcp(buf, static_cast<size_t>(got))) return true;
  }
  proc_path(path, "/proc/", pid, "/exe");
  if (const ssize_t got = ::readlink(path, buf, sizeof buf); got > 0) {
    size_t len = static_cast<size_t>(got);
    const char* base = base_of(buf, len);
    if (says_mcp(base, len)) return true;
  }
  proc_path(path, "/proc/", pid, "/cmdline");
  fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t have = 0;
  for (ssize_t got; have < sizeof buf - 1 && (got = ::read(fd, buf + have, sizeof buf - 1 - have)) > 0;)
    have += static_cast<size_t>(got);
  ::close(fd);
  buf[have] = 0;
  // The arguments, each ended by a NUL.
  size_t at = 0, arg0_len = ::strlen(buf);
  const char* arg0 = base_of(buf, arg0_len);
  if (says_mcp(arg0, arg0_len)) return true;
  if (!runtime_name(arg0, arg0_len)) return false;
  for (at = ::strlen(buf) + 1; at < have;) {
    const char* arg = buf + at;
    size_t len = ::strlen(arg);
    at += len + 1;
    if (equals(arg, len, "-m") && at < have) return says_mcp(buf + at, ::strlen(buf + at));
    if (len > 0 && arg[0] != '-') {
      const char* base = base_of(arg, len);
      return says_mcp(base, len);
    }
  }
  return false;
}

// How long a process left below the keeper has, once its program ended, to
// start listening on a port: a server the program started just before it
// ended may still be loading.
constexpr long kServerGraceMs = 5000;

long now_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Writes `pid` down as left running on purpose: an empty file named by its
// mark in the folder `p` names (made when missing).
void note_left(const Prepared& p, pid_t pid) {
  if (p.left_folder.empty() || p.boot.empty()) return;
  char state;
  pid_t parent;
  unsigned long long ticks = 0;
  if (!stat_of(pid, state, parent, ticks) || ticks == 0) return;
  static char path[4096 + 128];
  size_t at = 0;
  const auto put = [&](const char* text) {
    for (; *text && at + 1 < sizeof path; ++text) path[at++] = *text;
  };
  char number[64];
  put(p.left_folder.c_str());
  put("/");
  proc_path(number, "", pid, "-");
  put(number);
  proc_path(number, "", static_cast<long>(ticks), "-");
  put(number);
  put(p.boot.c_str());
  path[at] = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    if (errno != ENOENT) return;
    (void)::mkdir(p.left_folder.c_str(), 0700);
  }
}

// Its program ended (by itself, killed, or with this program gone): what
// runs below the keeper ends too, whatever its environment says (being
// below the keeper is what makes it ours), but a server (a process
// listening on a TCP port, or that starts to within kServerGraceMs, other
// than an agent's tool server) and what runs below it; with `spare_all` (a deploy's step that ended by itself)
// everything left. What is spared is written down as left running on
// purpose, for the next start. Told to end meanwhile, nothing is spared.
// Round after round, as what is killed leaves its children to the keeper,
// until nothing but what is spared is left.
void end_below(pid_t self, const Prepared& p, bool spare_all) {
  constexpr int kMax = 8192;
  static long pids[kMax];
  static pid_t below[kMax], parents[kMax];
  static bool spared[kMax];
  static unsigned long inodes[4096];
  const long deadline = now_ms() + kServerGraceMs;
  int n = 0;
  bool told = false;
  for (int round = 0; round < 100000; ++round) {
    for (int st = 0; ::waitpid(-1, &st, WNOHANG) > 0;) {
    }
    told = g_keeper_told != 0;
    const int proc_dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_dir < 0) return;
    const int all = numbered_entries(proc_dir, pids, kMax);
    ::close(proc_dir);
    // What runs below the keeper: a process whose parents lead up to it
    // (an ended one waiting for its parent is gone already).
    n = 0;
    for (int i = 0; i < all && n < kMax; ++i) {
      const pid_t pid = static_cast<pid_t>(pids[i]);
      char state;
      pid_t parent;
      unsigned long long ticks;
      if (pid == self || !stat_of(pid, state, parent, ticks) || state == 'Z' || state == 'X') continue;
      if (!runs_below(pid, self)) continue;
      below[n] = pid;
      parents[n] = parent;
      ++n;
    }
    if (n == 0) return;
    if (spare_all && !told) {
      for (int i = 0; i < n; ++i) spared[i] = true;
    } else {
      const int listening = told ? 0 : listening_inodes(inodes, 4096);
      for (int i = 0; i < n; ++i) spared[i] = !told && listens(below[i], inodes, listening) && !tool_server(below[i]);
      // Below a spared server is spared too.
      for (bool grew = true; grew;) {
        grew = false;
        for (int i = 0; i < n; ++i) {
          if (spared[i]) continue;
          for (int j = 0; j < n && !spared[i]; ++j)
            if (spared[j] && below[j] == parents[i]) spared[i] = grew = true;
        }
      }
    }
    int left = 0;
    for (int i = 0; i < n; ++i) left += spared[i] ? 0 : 1;
    if (left == 0) break;
    if (!told && now_ms() < deadline) {
      // Not yet a server, perhaps one still starting: looked at again.
      const timespec pause{0, 50 * 1000 * 1000};
      ::nanosleep(&pause, nullptr);
      continue;
    }
    int ended = 0;
    for (int i = 0; i < n; ++i) {
      if (spared[i]) continue;
      // Bound to the very process: it is checked again once held.
      const int fd = static_cast<int>(::syscall(SYS_pidfd_open, below[i], 0));
      if (fd < 0) continue;
      if (runs_below(below[i], self) && ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0) ++ended;
      ::close(fd);
    }
    if (ended == 0) break;
    const timespec pause{0, 5 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
  if (told) return;
  for (int i = 0; i < n; ++i)
    if (spared[i]) note_left(p, below[i]);
}

// The keeper ends as its program ended: the same exit status, or the same
// signal.
[[noreturn]] void end_as(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
    ::kill(::getpid(), sig);
    ::_exit(128 + sig);
  }
  ::_exit(127);
}

// In a forked child: the keeper of the program `p` names. Only
// async-signal-safe calls are made. Descriptors: 0-2 the program's streams,
// 3 the life pipe, 4 the report pipe; nothing else stays open.
[[noreturn]] void keep(const Prepared& p, int report_fd, int life_fd) {
  const pid_t spared_group = ::getpgid(0);  // this program's own group
  // A group of its own, apart from this program's and the program's.
  ::setpgid(0, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  reset_signals();
  int err = 0;
  const int high_life = ::fcntl(life_fd, F_DUPFD, 10);
  const int high_report = ::fcntl(report_fd, F_DUPFD, 10);
  if (high_life < 0 || high_report < 0) err = errno;
  int high[3];
  for (int i = 0; i < 3 && err == 0; ++i) {
    const int src = p.streams[i] >= 0 ? p.streams[i] : ::open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
    high[i] = src < 0 ? -1 : ::fcntl(src, F_DUPFD, 10);
    if (high[i] < 0) err = errno;
  }
  for (int i = 0; i < 3 && err == 0; ++i)
    if (::dup2(high[i], i) < 0) err = errno;
  if (err == 0 && (::dup2(high_life, 3) < 0 || ::dup2(high_report, 4) < 0)) err = errno;
  if (err != 0) {
    send_report(report_fd, Report{Report::StartFailed, err});
    ::_exit(127);
  }
  ::syscall(SYS_close_range, 5u, ~0u, 0u);
  const pid_t self = ::getpid();
  // No fork handlers here: this process is itself the fork of a threaded one.
  const pid_t program = ::_Fork();
  if (program < 0) {
    send_report(4, Report{Report::StartFailed, errno});
    ::_exit(127);
  }
  if (program == 0) {
    // The program dies with its keeper; a keeper already gone at this point
    // would never send the signal.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (::getppid() != self) ::_exit(127);
    ::close(3);
    static const int kStreams[3] = {0, 1, 2};
    become(p, 4, kStreams);
  }
  send_report(4, Report{Report::Program, program});
  ::close(4);
  // The streams are the program's: nothing of them stays open here.
  const int null_fd = ::open("/dev/null", O_RDWR);
  for (int i = 0; i < 3 && null_fd >= 0; ++i) ::dup2(null_fd, i);
  if (null_fd > 4) ::close(null_fd);
  const int program_fd = static_cast<int>(::syscall(SYS_pidfd_open, program, 0));
  // Told to end (`pkill qox-util` names the keeper too, a fork of ours): the
  // keeper ends what it keeps first, as when this program is gone.
  struct sigaction told {};
  told.sa_handler = [](int sig) { g_keeper_told = sig; };
  sigemptyset(&told.sa_mask);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaction(sig, &told, nullptr);
  for (;;) {
    pollfd fds[2] = {{3, POLLIN, 0}, {program_fd, POLLIN, 0}};
    const int ready = ::poll(fds, program_fd >= 0 ? 2 : 1, 1000);
    // What ended below: adopted orphans are reaped, the program's own end
    // is passed on.
    int st = 0;
    for (pid_t w; (w = ::waitpid(-1, &st, WNOHANG)) > 0;) {
      if (w != program) continue;
      end_below(self, p, p.lets_go);
      end_as(st);
    }
    // Told to end, the keeper ends everything, at once.
    if (g_keeper_told != 0) end_everything_below(self, program, spared_group);
    if (ready > 0 && fds[0].revents != 0) {
      // This program is gone: the program ends, and what it leaves as above.
      ::kill(program, SIGKILL);
      end_below(self, p, false);
      if (g_keeper_told != 0) end_everything_below(self, program, spared_group);
      ::_exit(128 + SIGKILL);
    }
  }
}

Spawned spawn_kept(const Prepared& p) {
  const int life_fd = life_read_end();
  if (life_fd < 0) return Spawned{-1, errno};
  int report[2];
  const Spawned forked = fork_reporting(report);
  if (!forked) return forked;
  const pid_t pid = forked.pid;
  if (pid == 0) keep(p, report[1], life_fd);
  ::close(report[1]);
  Report got;
  if (!read_report(report[0], got, std::nullopt) || got.kind != Report::Program) {
    ::close(report[0]);
    (void)reap(pid);
    return Spawned{-1, got.kind == Report::StartFailed ? got.value : EIO};
  }
  const pid_t program = got.value;
  // The program's start: the pipe ends at its exec, or tells why it failed.
  Report then;
  const bool failed = read_report(report[0], then, std::nullopt);
  ::close(report[0]);
  if (failed) {
    (void)reap(pid);
    return Spawned{-1, then.value};
  }
  return Spawned{pid, 0, program};
}

Spawned spawn_posix(const Prepared& p, bool search_path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int i = 0; i < 3; ++i) {
    if (p.streams[i] >= 0) posix_spawn_file_actions_adddup2(&fa, p.streams[i], i);
    else posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // Descriptors of other parts of the program that missed close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (p.has_cwd) posix_spawn_file_actions_addchdir_np(&fa, p.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (p.grouping == Grouping::OwnGroup) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  } else if (p.grouping == Grouping::OwnSession) {
    flags |= POSIX_SPAWN_SETSID;
  }
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  const int rc = search_path ? ::posix_spawnp(&pid, p.program.c_str(), &fa, &attr, p.argv.data(), p.envp_ptr)
                             : ::posix_spawn(&pid, p.program.c_str(), &fa, &attr, p.argv.data(), p.envp_ptr);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Spawned{-1, rc};
  return Spawned{pid, 0};
}

// A name without "/" on $PATH, for a forked start.
std::optional<std::string> resolve(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  if (auto found = find_on_path(name, path)) return found->string();
  return std::nullopt;
}

}  // namespace

Spawned spawn(const SpawnOptions& options) {
  if (options.argv.empty() || options.argv[0].empty()) return Spawned{-1, EINVAL};
  Prepared p;
  prepare(options, p);
  // posix_spawn cannot set a limit: with ours raised, the child is forked
  // and gets the one we started with back.
  if (!options.subreaper && !options.ends_with_program && !g_limit_raised.load(std::memory_order_relaxed)) {
    return spawn_posix(p, options.search_path);
  }
  if (options.search_path) {
    auto found = resolve(p.program);
    if (!found) return Spawned{-1, ENOENT};
    p.program = *found;
  }
  if (options.ends_with_program) {
    // The run is recorded before the first program carrying its mark starts,
    // so that a later start finds whatever that leaves if all of us die.
    note_started();
    // A program that also wants to keep its orphans below itself gets that
    // from the keeper.
    return spawn_kept(p);
  }
  return spawn_forked(p);
}

Status spawn_detached(const std::vector<std::string>& argv, std::chrono::milliseconds watch) {
  if (argv.empty() || argv[0].empty()) return fail(std::strerror(EINVAL));
  Prepared p;
  prepare(SpawnOptions{.argv = argv}, p);
  const auto found = resolve(p.program);
  if (!found) return fail(std::strerror(ENOENT));
  p.program = *found;
  const bool watching = watch.count() > 0;

  int report[2];
  const Spawned forked = fork_reporting(report);
  if (!forked) return fail(std::strerror(forked.error));
  const pid_t pid = forked.pid;
  if (pid == 0) {
    // The middle child starts the session and exits at once, so that the
    // program is adopted by init and never becomes our zombie. No fork
    // handlers in these forks: this process is itself the fork of a
    // threaded one.
    ::setsid();
    const pid_t grand = ::_Fork();
    if (grand < 0) {
      send_report(report[1], Report{Report::StartFailed, errno});
      ::_exit(1);
    }
    if (grand > 0) ::_exit(0);
    if (watching) {
      // Openers such as xdg-open tell their failure only by their exit
      // status: this child waits for the program and passes it on. The
      // caller stops listening after `watch`; a program still running then
      // counts as started.
      const pid_t prog_pid = ::_Fork();
      if (prog_pid < 0) {
        send_report(report[1], Report{Report::StartFailed, errno});
        ::_exit(1);
      }
      if (prog_pid > 0) {
        // A plain wait: this is a fork of a threaded program.
        int st = 0;
        pid_t w;
        while ((w = ::waitpid(prog_pid, &st, 0)) < 0 && errno == EINTR) {
        }
        if (w == prog_pid) {
          send_report(report[1], WIFSIGNALED(st) ? Report{Report::Killed, WTERMSIG(st)}
                                                  : Report{Report::Exited, WEXITSTATUS(st)});
        }
        ::_exit(0);
      }
    }
    become(p, report[1]);
  }
  ::close(report[1]);
  (void)reap(pid);
  Report got;
  const bool have = read_report(report[0], got, watching ? std::optional(watch) : std::nullopt);
  ::close(report[0]);
  if (!have) return {};
  const std::string name = std::filesystem::path(p.program).filename().string();
  switch (got.kind) {
    case Report::StartFailed:
      return fail(std::strerror(got.value));
    case Report::Exited:
      if (got.value == 0) return {};
      return fail("o " + name + " terminou com o código " + std::to_string(got.value));
    case Report::Killed:
      return fail("o " + name + " foi encerrado pelo sinal " + std::to_string(got.value));
    default:
      return {};
  }
}

}  // namespace qox::proc
