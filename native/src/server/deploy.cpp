#include "server/deploy.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/clock.h"
#include "platform/proc_table.h"
#include "platform/threads.h"
#include "server/settings.h"

extern char** environ;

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
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      const fs::path candidate = fs::path(std::string(dir)) / "bash";
      struct stat st{};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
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

void deploy_output_thread(std::shared_ptr<ServerPanel> panel, int fd, pid_t pid) {
  std::string pending;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      keep_line(*panel, std::string_view(pending).substr(start, nl + 1 - start));
    }
    pending.erase(0, start);
    // A progress display redrawn with carriage returns only: what comes
    // before its last redraw is never shown.
    const size_t cr = pending.find_last_of('\r');
    if (cr != std::string::npos && cr > 0 && cr + 1 < pending.size()) pending.erase(0, cr);
    if (pending.size() > kLongestLine) {
      keep_line(*panel, pending);
      pending.clear();
    }
  }
  if (!pending.empty()) keep_line(*panel, pending);
  ::close(fd);

  // Wait for the shell to end without reaping it, then reap it under the
  // pid lock: until then its process group cannot be reused, so a stop that
  // holds the lock always signals this run.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  bool ok = false;
  {
    std::lock_guard lock(panel->pid_mutex);
    panel->deploy_pid.reset();
    int st = 0;
    pid_t w;
    while ((w = ::waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
    }
    ok = w == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }
  {
    std::lock_guard lock(panel->deploy_mutex);
    panel->deploy.running = false;
    panel->deploy.ended = now_secs();
    panel->deploy.ok = ok;
  }
  if (panel->host) panel->host->emit_server();
}

// bash -lc "exec 2>&1; CMD" in `dir`, its own process group, standard input
// and error from/to /dev/null, standard output into `out_fd`.
Result<pid_t> start_shell(const fs::path& bash, const std::string& dir, const std::string& cmd, int out_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::string prog = bash.string(), lc = "-lc", script = "exec 2>&1; " + cmd;
  char* argv[] = {prog.data(), lc.data(), script.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, prog.c_str(), &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(std::strerror(rc));
  return pid;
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
    if (s[i + 1] == '[') {
      size_t j = i + 2;
      while (j < s.size() && !((s[j] >= 'a' && s[j] <= 'z') || (s[j] >= 'A' && s[j] <= 'Z'))) ++j;
      i = j;  // the letter (or the end) goes with the sequence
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
  // The shell is reaped only under this lock, so its group is still ours.
  ::kill(-*panel.deploy_pid, SIGKILL);
}

}  // namespace qox::server
