#include "server/deploy.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/program_search.h"
#include "platform/threads.h"
#include "proc/pidfd.h"
#include "proc/signals.h"
#include "proc/spawn.h"
#include "proc/table.h"
#include "server/settings.h"

namespace qox {

const json::RecordDesc<DeployState>& json_record(json::Tag<DeployState>) {
  using namespace json;
  static const auto desc = record<DeployState>("DeployState",
      required<&DeployState::running>("running"),
      required<&DeployState::started>("started"),
      optional<&DeployState::ended>("ended"),
      optional<&DeployState::ok>("ok"),
      required<&DeployState::lines>("lines"));
  return desc;
}

}  // namespace qox

namespace qox::server {
namespace {

namespace fs = std::filesystem;

// "bash" on the search path: an executable regular file.
std::optional<fs::path> find_bash() {
  const char* path = std::getenv("PATH");
  return find_on_path("bash", path ? path : "/usr/local/bin:/usr/bin:/bin");
}

// Where a running deploy is noted (its start, in seconds), beside server.json.
// None without a settings file (a panel that keeps nothing).
fs::path running_mark(const ServerPanel& panel) {
  return panel.path.empty() ? fs::path() : panel.path.parent_path() / "publicacao-em-andamento.txt";
}

// A line longer than this without a line feed is kept as a line of its own,
// so a command that never ends its lines cannot fill the memory.
constexpr size_t kLongestLine = 1 << 20;

void keep_line(ServerPanel& panel, std::string_view raw) {
  std::string line = clean_deploy_line(raw);
  {
    std::lock_guard lock(panel.deploy_mutex);
    auto& lines = panel.deploy.lines;
    if (lines.size() >= kDeployLines) lines.erase(lines.begin(), lines.begin() + (lines.size() - kDeployLines + 1));
    lines.push_back(line);
  }
  if (panel.host) panel.host->emit_server_line(line);
}

// How long the output is still read after the shell ended: what its last
// commands wrote is already in the pipe, so this only waits for a program
// it left running in the background (`nohup server &`) that keeps the
// output open.
constexpr auto kLastOutputGrace = std::chrono::seconds(1);

// Splits what was read into lines and keeps them; `pending` keeps the part
// after the last line feed.
void take_output(ServerPanel& panel, std::string& pending) {
  size_t start = 0;
  for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
    keep_line(panel, std::string_view(pending).substr(start, nl + 1 - start));
  }
  pending.erase(0, start);
  // A progress display redrawn with carriage returns only: what comes
  // before its last redraw is never shown.
  const size_t cr = pending.find_last_of('\r');
  if (cr != std::string::npos && cr > 0 && cr + 1 < pending.size()) pending.erase(0, cr);
  if (pending.size() > kLongestLine) {
    keep_line(panel, pending);
    pending.clear();
  }
}

// Reaps the shell under the pid lock (until then its pid and group cannot
// be reused, so a stop holding the lock always signals this run) and
// answers whether it exited with 0.
bool reap_shell(ServerPanel& panel, pid_t pid) {
  std::lock_guard lock(panel.pid_mutex);
  panel.deploy_pid.reset();
  const auto st = proc::reap(pid);
  return st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0;
}

// The run ends when the shell ends, with the shell's exit code: a program
// it started in the background may hold the output open for as long as it
// runs, so after the shell's end the output is read only for a short grace.
void deploy_output_thread(std::shared_ptr<ServerPanel> panel, int fd, pid_t pid) {
  const int pidfd = proc::open_pidfd(pid);
  std::string pending;
  char buf[8192];
  bool shell_ended = false, ok = false, eof = false;
  auto until = std::chrono::steady_clock::now();
  while (!eof) {
    int timeout = -1;
    if (shell_ended) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      timeout = static_cast<int>(left.count());
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
    const nfds_t count = shell_ended || pidfd < 0 ? 1 : 2;
    const int n = ::poll(fds, count, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (fds[0].revents) {
      const ssize_t got = ::read(fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        eof = true;
      } else {
        pending.append(buf, static_cast<size_t>(got));
        take_output(*panel, pending);
      }
    }
    if (count == 2 && fds[1].revents) {
      ok = reap_shell(*panel, pid);
      shell_ended = true;
      until = std::chrono::steady_clock::now() + kLastOutputGrace;
    }
  }
  if (!pending.empty()) keep_line(*panel, pending);
  pending.clear();
  // Without a pidfd (or with the output closed before the shell ended) the
  // run still ends only with the shell.
  if (!shell_ended) ok = reap_shell(*panel, pid);
  if (pidfd >= 0) ::close(pidfd);
  {
    std::lock_guard lock(panel->deploy_mutex);
    // The run ended while this program ran: nothing to tell the next start.
    std::error_code ec;
    if (!panel->path.empty()) fs::remove(running_mark(*panel), ec);
    panel->deploy.running = false;
    panel->deploy.ended = now_secs();
    panel->deploy.ok = ok;
  }
  if (panel->host) panel->host->emit_server();
  // What still holds the output is a program the run left running: keep
  // reading (and dropping) until it lets go, so its writes never fail or
  // end it with SIGPIPE.
  if (!eof) {
    for (;;) {
      const ssize_t got = ::read(fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
    }
  }
  ::close(fd);
}

// bash -lc "exec 2>&1; CMD" in `dir`, its own process group, standard input
// and error from/to /dev/null, standard output into `out_fd`, below a keeper
// that ends it with this program however that ends. The keeper adopts
// whatever the shell runs, even in a new session (setsid) or after a double
// fork, so a stop (SIGTERM to the keeper) ends all of it; what the shell
// leaves running when it ends by itself goes on. The pid is the keeper's.
Result<pid_t> start_shell(const fs::path& bash, const std::string& dir, const std::string& cmd, int out_fd) {
  proc::SpawnOptions options{.argv = {bash.string(), "-lc", "exec 2>&1; " + cmd}};
  options.cwd = dir;
  options.out = out_fd;
  options.grouping = proc::Grouping::OwnGroup;
  options.ends_with_program = true;
  options.lets_go_what_it_leaves = true;
  const proc::Spawned child = proc::spawn(options);
  if (!child) return fail(std::strerror(child.error));
  return child.pid;
}

}  // namespace

std::string clean_deploy_line(std::string_view raw) {
  std::string s = proc::valid_utf8(raw);
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
  if (const size_t cr = s.find_last_of('\r'); cr != std::string::npos) s.erase(0, cr + 1);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\x1b') {
      out += s[i];
      continue;
    }
    if (i + 1 >= s.size()) break;
    if (s[i + 1] == ']') {
      // A terminal command such as a window title ("ESC ] 0;title BEL")
      // or a link: up to and including BEL or ESC \, or to the end.
      size_t j = i + 2;
      while (j < s.size() && s[j] != '\a' && !(s[j] == '\x1b' && j + 1 < s.size() && s[j + 1] == '\\')) ++j;
      i = j < s.size() && s[j] == '\x1b' ? j + 1 : j;
    } else if (s[i + 1] == '[') {
      // Parameters and intermediates, then one final byte from "@" to "~".
      size_t j = i + 2;
      while (j < s.size() && !(s[j] >= '@' && s[j] <= '~')) ++j;
      i = j;  // the final byte (or the end) goes with the sequence
    } else if (s[i + 1] >= ' ' && s[i + 1] <= '/') {
      // Intermediate bytes and a final one: "ESC ( B" (tput sgr0) picks a
      // character set.
      size_t j = i + 1;
      while (j < s.size() && s[j] >= ' ' && s[j] <= '/') ++j;
      i = j < s.size() && s[j] >= '0' && s[j] <= '~' ? j : j - 1;
    } else {
      // ESC and the one character after it (a whole UTF-8 character).
      size_t j = i + 2;
      while (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
      i = j - 1;
    }
  }
  return out;
}

Status server_deploy(const std::shared_ptr<ServerPanel>& panel) {
  const Config cfg = server_config_snapshot(*panel);
  if (cfg.deploy_dir.empty() || cfg.deploy_cmd.empty()) return fail("falta dizer a pasta e o comando de publicação");
  std::error_code ec;
  if (!fs::is_directory(cfg.deploy_dir, ec)) return fail("a pasta não existe: " + cfg.deploy_dir);
  const auto bash = find_bash();
  if (!bash) return fail("não achei o bash");

  pid_t pid = -1;
  int out_fd = -1;
  {
    // Held across the start, so two requests at once cannot both start a run.
    std::lock_guard lock(panel->deploy_mutex);
    if (panel->deploy.running) return fail("já tem uma publicação em andamento");
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return fail(std::string("não consegui iniciar: ") + std::strerror(errno));
    auto started = start_shell(*bash, cfg.deploy_dir, cfg.deploy_cmd, p[1]);
    ::close(p[1]);
    if (!started) {
      ::close(p[0]);
      return fail("não consegui iniciar: " + started.error());
    }
    pid = *started;
    out_fd = p[0];
    panel->deploy = DeployState{true, now_secs(), std::nullopt, std::nullopt, {}};
    // Until the run ends here, a next start finds it stopped with the program.
    if (panel->path.empty()) {
    } else if (auto st = write_file_atomic(running_mark(*panel), std::to_string(panel->deploy.started) + "\n"); !st) {
      write_log("não consegui anotar a publicação em andamento: " + st.error());
    }
    std::lock_guard pid_lock(panel->pid_mutex);
    panel->deploy_pid = pid;
  }
  if (panel->host) panel->host->emit_server();
  if (!spawn_thread([panel, out_fd, pid] { deploy_output_thread(panel, out_fd, pid); }, "publicação")) {
    // Without its reader the run cannot be followed: end it and record that.
    server_deploy_stop(*panel);
    deploy_output_thread(panel, out_fd, pid);
  }
  return {};
}

void server_deploy_stop(ServerPanel& panel) {
  std::lock_guard lock(panel.pid_mutex);
  if (!panel.deploy_pid) return;
  // The keeper is reaped only under this lock, so its pid is still ours.
  const pid_t keeper = *panel.deploy_pid;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(keeper), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == keeper) {
    // It already ended by itself: the run ends with its own outcome, and
    // what it left running in the background is not this stop's to end.
    return;
  }
  // Told to end, the keeper ends the shell and everything it adopted.
  ::kill(keeper, SIGTERM);
}

void recall_stopped_deploy(ServerPanel& panel) {
  if (panel.path.empty()) return;
  const auto text = read_file(running_mark(panel));
  if (!text) return;
  // Told once: a later start has nothing more to say of it.
  std::error_code ec;
  fs::remove(running_mark(panel), ec);
  std::uint64_t started = 0;
  try {
    started = std::stoull(*text);
  } catch (const std::exception&) {
  }
  std::lock_guard lock(panel.deploy_mutex);
  panel.deploy = DeployState{false, started, started, false, {kStoppedWithProgram}};
}

}  // namespace qox::server
