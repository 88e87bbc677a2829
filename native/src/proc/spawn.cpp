#include "proc/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/paths.h"
#include "platform/program_search.h"
#include "proc/pidfd.h"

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
}

// What a forked child reports through its pipe: a failed start (value: the
// errno), or how the program ended within a watch.
struct Report {
  enum Kind : int { None = 0, StartFailed = 1, Exited = 2, Killed = 3 } kind = None;
  int value = 0;
};

void send_report(int fd, Report r) { (void)!::write(fd, &r, sizeof r); }

// In a forked child: the set-up, then the program; on any failure the errno
// goes to `report_fd` and the child ends with 127.
[[noreturn]] void become(const Prepared& p, int report_fd) {
  int err = 0;
  if (p.grouping == Grouping::OwnGroup) ::setpgid(0, 0);
  if (p.grouping == Grouping::OwnSession) ::setsid();
  if (p.subreaper) ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Each stream's source first moves above 2, so that putting one in place
  // never overwrites the source of another.
  int high[3];
  for (int i = 0; i < 3 && err == 0; ++i) {
    const int src = p.streams[i] >= 0 ? p.streams[i] : ::open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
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
  if (!options.subreaper) return spawn_posix(p, options.search_path);
  if (options.search_path) {
    auto found = resolve(p.program);
    if (!found) return Spawned{-1, ENOENT};
    p.program = *found;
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
    // program is adopted by init and never becomes our zombie.
    ::setsid();
    const pid_t grand = ::fork();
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
      const pid_t prog_pid = ::fork();
      if (prog_pid < 0) {
        send_report(report[1], Report{Report::StartFailed, errno});
        ::_exit(1);
      }
      if (prog_pid > 0) {
        if (const auto st = reap(prog_pid)) {
          send_report(report[1], WIFSIGNALED(*st) ? Report{Report::Killed, WTERMSIG(*st)}
                                                   : Report{Report::Exited, WEXITSTATUS(*st)});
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
