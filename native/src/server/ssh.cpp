/*
 * Runs short shell scripts on the configured server through the local ssh program and turns the
 * replies into records or error texts. Each operation first checks the address, and the service
 * name where there is one, then builds its script and hands it to run_ssh_script, which feeds it
 * to a remote `sh -s` and collects both outputs under one time limit. For a status, status_script
 * prints key=value lines and parse_status reads them back; the two must agree on the keys and on
 * their order, with the uptime before the services and each service's name before its properties.
 * Nothing is kept between calls.
 */
#include "server/ssh.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "proc/pidfd.h"
#include "proc/spawn.h"
#include "proc/table.h"
#include "server/settings.h"

namespace qox::server {
namespace {

using Clock = std::chrono::steady_clock;

using proc::OwnedFd;

// Reads what is there; false once the other end is closed (or fails).
bool drain(int fd, std::string& into) {
  // The descriptor must be non-blocking: the loop reads until read() reports EAGAIN, and on a
  // blocking one it would hang there once the data ran out.
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

std::string trim_ascii(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// The error a failed run answers: the last line ssh (or the script) wrote to
// standard error that is not ssh's notice of a newly accepted host key.
std::string failure_text(const std::string& err_bytes, const std::string& status) {
  const std::string err = proc::valid_utf8(err_bytes);
  std::string last;
  size_t start = 0;
  // When the text is empty or ends with a line feed, the last round sees an empty line, which is
  // skipped. Each later line that counts replaces `last`.
  while (start <= err.size()) {
    size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    std::string line = trim_ascii(std::string_view(err).substr(start, end - start));
    if (!line.empty() && line.rfind("Warning: Permanently added", 0) != 0) last = std::move(line);
    start = end + 1;
  }
  // Nothing useful was written, so the exit status is all there is to tell, as in "o ssh saiu com
  // exit code: 255".
  if (last.empty()) return "o ssh saiu com " + status;
  if (last.find("Permission denied") != std::string::npos) return "o servidor recusou a chave deste PC";
  // ssh's own connection failures: the cause in words first, its line after
  // for whoever needs the detail.
  static const std::pair<const char*, const char*> kConnect[] = {
      {"Connection refused", "o servidor recusou a conexão: o SSH não está aberto nessa porta"},
      {"Could not resolve hostname", "não achei o servidor por esse nome: confira o endereço"},
      {"timed out", "o servidor não respondeu a tempo"},
      {"No route to host", "não há caminho pela rede até o servidor"},
      {"Network is unreachable", "este PC está sem rede até o servidor"},
      {"Host key verification failed", "a chave do servidor não confere com a que este PC conhece"},
      {"Connection closed by", "o servidor fechou a conexão"},
      {"Connection reset by", "o servidor derrubou a conexão"},
  };
  // The first entry found in the line wins. A line ending in "Connection refused" answers that
  // entry's words, with the whole line in parentheses after them.
  for (const auto& [line, words] : kConnect) {
    if (last.find(line) != std::string::npos) return std::string(words) + " (" + last + ")";
  }
  // systemctl on the server: "Failed to restart x.service: Unit x.service not found."
  if (last.find("Unit ") != std::string::npos && last.find(" not found") != std::string::npos) {
    return "o servidor não tem esse serviço (" + last + ")";
  }
  if (last.find("a password is required") != std::string::npos) {
    return "esse usuário precisa de senha para o sudo no servidor";
  }
  return last;
}

// Accepts digits with at most one "+" before them. Anything else, such as the "[not set]"
// systemctl prints for an unknown memory use, gives no value instead of 0.
std::optional<uint64_t> parse_unsigned(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so `n` never wraps. With n at 1844674407370955161 a next digit of
    // 5 still fits, as UINT64_MAX itself, while a 6 is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

double parse_decimal(const std::string& v) {
  // strtod would skip leading blanks, so they are refused here; an empty or partly numeric text
  // such as "0.5x" also gives 0.
  if (v.empty() || std::isspace(static_cast<unsigned char>(v.front()))) return 0;
  char* end = nullptr;
  // strtod sets errno only on failure, so an old ERANGE left in it would turn a good number into
  // 0.
  errno = 0;
  const double d = std::strtod(v.c_str(), &end);
  if (end != v.c_str() + v.size() || errno == ERANGE || !std::isfinite(d)) return 0;
  return d;
}

std::string one_line(const std::string& text) { return text + "\n"; }

}  // namespace

// Answers what the script wrote to standard output, and only when ssh exits with 0; every other
// end is an error text. BatchMode makes ssh fail instead of asking for a password, since nobody is
// there to type one.
Result<std::string> run_ssh_script(const std::string& target, const std::string& script, const SshOptions& options) {
  // The target follows "--", so nothing in it can be read as an option.
  std::vector<std::string> args = {options.program,
                                   "-T",
                                   "-o", "BatchMode=yes",
                                   "-o", "ConnectTimeout=8",
                                   "-o", "ServerAliveInterval=5",
                                   "-o", "ServerAliveCountMax=2",
                                   "-o", "StrictHostKeyChecking=accept-new",
                                   "--", target, "sh -s"};

  // Standard input is a socket so that a write after ssh went away fails
  // with EPIPE instead of raising SIGPIPE.
  int in_pair[2], out_pipe[2], err_pipe[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) {
    return fail(std::string("não consegui rodar o ssh: ") + std::strerror(errno));
  }
  // Each pair is owned as soon as it exists, so the early returns below close what was already
  // opened.
  OwnedFd in_mine(in_pair[0]), in_theirs(in_pair[1]);
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(std::string("não consegui rodar o ssh: ") + std::strerror(errno));
  OwnedFd out_mine(out_pipe[0]), out_theirs(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(std::string("não consegui rodar o ssh: ") + std::strerror(errno));
  OwnedFd err_mine(err_pipe[0]), err_theirs(err_pipe[1]);

  proc::SpawnOptions spawn_options{.argv = std::move(args), .search_path = true};
  spawn_options.in = in_theirs.get();
  spawn_options.out = out_theirs.get();
  spawn_options.err = err_theirs.get();
  const proc::Spawned child = proc::spawn(spawn_options);
  // The child has its own copies by now. Were these kept open, the output pipes would never report
  // their end here.
  in_theirs.reset();
  out_theirs.reset();
  err_theirs.reset();
  if (!child) return fail(std::string("não consegui rodar o ssh: ") + std::strerror(child.error));
  const pid_t pid = child.pid;

  // drain() relies on non-blocking reads, and a send to a full socket must not hold up reading the
  // outputs: ssh could be waiting for room in those at the same moment.
  for (int fd : {in_mine.get(), out_mine.get(), err_mine.get()}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  OwnedFd exit_fd(proc::open_pidfd(pid));

  // One limit for the whole run: connecting, sending the script and waiting for it to finish.
  const auto deadline = Clock::now() + options.limit;
  std::string out, err;
  size_t sent = 0;
  bool out_open = true, err_open = true, exited = false;
  int st = 0;
  // With nothing to send, closing the input at once gives the remote `sh -s` its end of file.
  if (script.empty()) in_mine.reset();
  while (!exited) {
    // The exit of ssh ends the loop, not the closing of its outputs, which another process may
    // still hold open.
    const pid_t w = ::waitpid(pid, &st, WNOHANG);
    if (w == pid) {
      exited = true;
      break;
    }
    if (w < 0 && errno != EINTR) {
      const std::string why = std::strerror(errno);
      ::kill(pid, SIGKILL);
      return fail("o ssh não terminou: " + why);
    }
    const auto now = Clock::now();
    if (now >= deadline) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // Rebuilt every round so that closed ends drop out; a pipe whose other end is gone would make
    // poll() return at once, over and over.
    std::vector<pollfd> fds;
    if (in_mine.get() >= 0) fds.push_back({in_mine.get(), POLLOUT, 0});
    if (out_open) fds.push_back({out_mine.get(), POLLIN, 0});
    if (err_open) fds.push_back({err_mine.get(), POLLIN, 0});
    // Without a pidfd the wait is checked a few times a second.
    if (exit_fd.get() >= 0) fds.push_back({exit_fd.get(), POLLIN, 0});
    // The remaining time is cut to whole milliseconds, so in the last one it would be 0 and the
    // loop would spin; hence at least 1. Without a pidfd, 3000 ms left becomes a wait of 100.
    const int wait_ms = static_cast<int>(std::max<long long>(1, exit_fd.get() >= 0 ? left : std::min<long long>(left, 100)));
    if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) break;
    for (const auto& p : fds) {
      if (!p.revents) continue;
      if (p.fd == in_mine.get()) {
        // A send may take only part of the script; `sent` marks where the next one goes on. Once
        // everything is sent the socket is closed, and that end of file is what lets the remote
        // shell finish.
        const ssize_t n = ::send(in_mine.get(), script.data() + sent, script.size() - sent, MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<size_t>(n);
        // A write error is ignored: ssh reports what went wrong.
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || sent == script.size()) in_mine.reset();
      } else if (p.fd == out_mine.get()) {
        out_open = drain(out_mine.get(), out);
      } else if (p.fd == err_mine.get()) {
        err_open = drain(err_mine.get(), err);
      }
    }
  }
  // Still running when the loop was left: ssh is killed and then reaped, so no zombie remains.
  if (!exited) {
    ::kill(pid, SIGKILL);
    (void)proc::reap(pid);
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(options.limit).count();
    return fail("o ssh não terminou: passou de " + std::to_string(secs) + " s sem terminar");
  }
  // What is already written; a process left behind on this side could keep
  // the pipes open, so nothing more is waited for.
  if (out_open) drain(out_mine.get(), out);
  // Output written just before the exit may not have been read in the loop, and the error line
  // failure_text looks for is often the last thing written.
  if (err_open) drain(err_mine.get(), err);

  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return proc::valid_utf8(out);
  const std::string status = WIFEXITED(st) ? "exit code: " + std::to_string(WEXITSTATUS(st))
                                           : "signal: " + std::to_string(WTERMSIG(st));
  return fail(failure_text(err, status));
}

// Names go into the script as they are, inside quotes, so the caller must pass only names that
// service_name_ok accepts.
std::string status_script(const std::vector<std::string>& services) {
  std::string s;
  s += one_line("echo \"host=$(hostname)\"");
  // The file is sourced inside $(...), so its variables do not leak into the rest of the script.
  // If it is missing, the line is just "os=".
  s += one_line("echo \"os=$(. /etc/os-release 2>/dev/null; echo \"$PRETTY_NAME\")\"");
  // Keeps the whole seconds: "5025.31 9000.10" becomes 5025.
  s += one_line("echo \"uptime=$(cut -d. -f1 /proc/uptime)\"");
  s += one_line("echo \"load=$(cut -d' ' -f1 /proc/loadavg)\"");
  s += one_line("echo \"cpus=$(nproc)\"");
  s += one_line("awk '/^MemTotal:/{print \"mem_total=\"$2} /^MemAvailable:/{print \"mem_avail=\"$2}' /proc/meminfo");
  // -P keeps each file system on one line, so the second line is the one for "/"; -k makes the
  // figures kilobytes, as the field names in parse_status expect.
  s += one_line("df -Pk / | awk 'NR==2{print \"disk_total=\"$2; print \"disk_used=\"$3}'");
  s += one_line("[ -f /var/run/reboot-required ] && echo \"reboot_required=1\"");
  for (const auto& name : services) {
    // Opens the group of one service: parse_status gives the properties that follow to the last
    // name it saw.
    s += one_line("echo \"service=" + name + "\"");
    s += one_line("systemctl show '" + name +
                  "' -p LoadState -p ActiveState -p SubState -p MemoryCurrent -p ActiveEnterTimestampMonotonic");
  }
  // `sh -s` exits with the status of its last command. With no services that would be the
  // reboot-required test, which fails when the file is absent, and run_ssh_script would take a
  // good reply for an error.
  s += one_line("true");
  return s;
}

// Never fails: lines without "=" and unknown keys are skipped, so a greeting printed by the server
// does no harm, and a number that cannot be read becomes 0 or no value.
MachineStatus parse_status(const std::string& output, uint64_t now) {
  MachineStatus m;
  m.at = now;
  auto as_u64 = [](const std::string& v) { return parse_unsigned(v).value_or(0); };
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = trim_ascii(std::string_view(output).substr(start, end - start));
    start = end + 1;
    // Only the first "=" separates, so a value may contain others.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    // Looked up again for every line, because adding a service can move the vector's elements. It
    // is null until the first "service=" line, and properties seen before that are skipped.
    ServiceStatus* svc = m.services.empty() ? nullptr : &m.services.back();
    if (key == "host") m.host = value;
    else if (key == "os") m.os = value;
    else if (key == "uptime") m.uptime = as_u64(value);
    else if (key == "cpus") m.cpus = static_cast<uint32_t>(std::min<uint64_t>(as_u64(value), UINT32_MAX));
    else if (key == "mem_total") m.mem_total_kb = as_u64(value);
    else if (key == "mem_avail") m.mem_avail_kb = as_u64(value);
    else if (key == "disk_total") m.disk_total_kb = as_u64(value);
    else if (key == "disk_used") m.disk_used_kb = as_u64(value);
    else if (key == "load") m.load = parse_decimal(value);
    else if (key == "reboot_required") m.reboot_required = value == "1";
    else if (key == "service") m.services.push_back(ServiceStatus{value, true, "", "", std::nullopt, std::nullopt});
    else if (!svc) continue;
    else if (key == "LoadState") svc->found = value != "not-found";
    else if (key == "ActiveState") svc->active = value;
    else if (key == "SubState") svc->sub = value;
    else if (key == "MemoryCurrent") svc->mem_bytes = parse_unsigned(value);
    else if (key == "ActiveEnterTimestampMonotonic") {
      // The value is in microseconds since boot, and 0 means the unit was never active. With an
      // uptime of 5000 and a value of 4400000000, secs is 4400 and `since` is 600: how many
      // seconds the service has been active. This needs the uptime to have been read already.
      const auto r = parse_unsigned(value);
      if (r && *r != 0) {
        const uint64_t secs = *r / 1000000;
        // The uptime was read a moment earlier, so a service started just after it can be ahead;
        // the difference is then 0 instead of wrapping.
        svc->since = m.uptime > secs ? m.uptime - secs : 0;
      } else {
        svc->since.reset();
      }
    }
  }
  // Done after all lines are read, so it does not matter whether the state came before or after
  // the figures. A service in another state, such as "failed", keeps neither memory nor time.
  for (auto& s : m.services) {
    if (s.active != "active") {
      s.mem_bytes.reset();
      s.since.reset();
    }
  }
  return m;
}

Result<MachineStatus> server_status(const Config& config, const SshOptions& options) {
  auto target = ssh_target(config);
  if (!target) return fail(target.error());
  // Only names the settings accept reach the script.
  std::vector<std::string> services;
  // A refused name is left out instead of failing the status, so the other services are still
  // shown.
  for (const auto& s : config.services) {
    if (service_name_ok(s)) services.push_back(s);
  }
  auto out = run_ssh_script(*target, status_script(services), options);
  if (!out) return fail(out.error());
  // The time is this computer's, taken once the reply is complete.
  return parse_status(*out, now_secs());
}

Status server_restart(const Config& config, const std::string& service, const SshOptions& options) {
  // Checked before anything else, so a name that is not in the settings never leads to a
  // connection.
  if (auto known = known_service(config, service); !known) return known;
  auto target = ssh_target(config);
  if (!target) return fail(target.error());
  // With -n, sudo fails instead of waiting for a password; failure_text recognises that message
  // and explains it.
  auto out = run_ssh_script(*target, one_line("sudo -n systemctl restart '" + service + "'"), options);
  if (!out) return fail(out.error());
  return {};
}

Result<std::string> server_log(const Config& config, const std::string& service, const SshOptions& options) {
  if (auto known = known_service(config, service); !known) return fail(known.error());
  auto target = ssh_target(config);
  if (!target) return fail(target.error());
  // Only the last 120 entries are asked for, and --no-pager keeps journalctl from waiting on a
  // pager.
  return run_ssh_script(*target, one_line("sudo -n journalctl -u '" + service + "' -n 120 --no-pager -o short"),
                        options);
}

Status server_reboot(const Config& config, const SshOptions& options) {
  auto target = ssh_target(config);
  if (!target) return fail(target.error());
  // The first sudo runs in the foreground, so a refusal is reported as an error. The reboot itself
  // waits a second in the background with its input and outputs detached, which lets ssh finish
  // with 0 before the machine goes down. Success therefore means that the reboot was set going,
  // not that it happened.
  auto out = run_ssh_script(
      *target, one_line("sudo -n true && { nohup sh -c 'sleep 1; sudo -n systemctl reboot' >/dev/null 2>&1 & }"),
      options);
  if (!out) return fail(out.error());
  return {};
}

const json::RecordDesc<ServiceStatus>& json_record(json::Tag<ServiceStatus>) {
  using namespace json;
  // Built on the first call and shared by later ones. The optional fields are the two that
  // parse_status clears for a service that is not active.
  static const auto desc = record<ServiceStatus>("ServiceStatus",
      required<&ServiceStatus::name>("name"),
      required<&ServiceStatus::found>("found"),
      required<&ServiceStatus::active>("active"),
      required<&ServiceStatus::sub>("sub"),
      optional<&ServiceStatus::mem_bytes>("mem_bytes"),
      optional<&ServiceStatus::since>("since"));
  return desc;
}

const json::RecordDesc<MachineStatus>& json_record(json::Tag<MachineStatus>) {
  using namespace json;
  // `services` nests the record described above, and `at` is the moment server_status passed to
  // parse_status, not a time reported by the server.
  static const auto desc = record<MachineStatus>("MachineStatus",
      required<&MachineStatus::host>("host"),
      required<&MachineStatus::os>("os"),
      required<&MachineStatus::uptime>("uptime"),
      required<&MachineStatus::load>("load"),
      required<&MachineStatus::cpus>("cpus"),
      required<&MachineStatus::mem_total_kb>("mem_total_kb"),
      required<&MachineStatus::mem_avail_kb>("mem_avail_kb"),
      required<&MachineStatus::disk_total_kb>("disk_total_kb"),
      required<&MachineStatus::disk_used_kb>("disk_used_kb"),
      required<&MachineStatus::reboot_required>("reboot_required"),
      required<&MachineStatus::services>("services"),
      required<&MachineStatus::at>("at"));
  return desc;
}

}  // namespace qox::server
