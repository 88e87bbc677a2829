#include "test_machine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/test_support.h"

extern char** environ;

namespace qox::test {
namespace fs = std::filesystem;

namespace {

// A file that does not exist reads as an empty string, so calls() and remote_log() work before
// anything was recorded.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Binding to port 0 lets the system pick a port, which getsockname then reads back. The port is
// released again before sshd takes it, so another process can get there first; the constructor's
// retries cover that.
int free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

bool listening(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// Both target() and AllowUsers use this name, and they must agree or sshd turns the login down.
std::string user_name() {
  if (const passwd* pw = ::getpwuid(::geteuid())) return pw->pw_name;
  return "root";
}

}  // namespace

TestMachine::TestMachine() {
  dir_ = make_temp_dir("qox-sshd-");
  ::chmod(dir_.c_str(), 0755);
  const std::string d = dir_.string();
  for (const char* key : {"host_key", "user_key"}) {
    if (run_process({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d + "/" + key}).status != 0) return;
  }
  fs::copy_file(dir_ / "user_key.pub", dir_ / "authorized_keys");
  fs::create_directories(dir_ / "state" / "units");

  // Stand-ins of the remote side.
  write_text(dir_ / "remote" / "systemctl",
             "#!/bin/sh\n"
             "state='" + d + "/state'\n"
             "case \"$1\" in\n"
             "show)\n"
             "  [ -f \"$state/hang\" ] && sleep 10\n"
             "  if [ -f \"$state/units/$2\" ]; then cat \"$state/units/$2\"; else\n"
             "    printf 'LoadState=not-found\\nActiveState=inactive\\nSubState=dead\\nMemoryCurrent=[not set]\\n"
             "ActiveEnterTimestampMonotonic=0\\n'; fi ;;\n"
             "restart)\n"
             "  [ -f \"$state/units/$2\" ] || { echo \"Failed to restart $2.service: Unit $2.service not found.\" >&2; exit 5; }\n"
             "  echo \"restart $2\" >> \"$state/log\" ;;\n"
             "reboot) echo reboot >> \"$state/log\" ;;\n"
             "*) echo \"stand-in systemctl: $*\" >&2; exit 1 ;;\n"
             "esac\n",
             true);
  write_text(dir_ / "remote" / "sudo",
             "#!/bin/sh\n"
             "[ \"$1\" = -n ] || { echo 'sudo: expected -n' >&2; exit 1; }\n"
             "shift\n"
             "[ -f '" + d + "/state/password' ] && { echo 'sudo: a password is required' >&2; exit 1; }\n"
             "exec \"$@\"\n",
             true);
  // The unit is taken from the second argument, so callers must pass -u NAME first.
  write_text(dir_ / "remote" / "journalctl",
             "#!/bin/sh\n"
             "echo \"journal $*\" >> '" + d + "/state/log'\n"
             "echo \"mar 10 12:00:01 vm $2[41]: subiu na porta 8080\"\n"
             "echo \"mar 10 12:00:02 vm $2[41]: pedido GET /\"\n",
             true);

  bool root = ::geteuid() == 0;
  // sshd started by root checks for its privilege separation folder.
  if (root) ::mkdir("/run/sshd", 0755);

  for (int attempt = 0; attempt < 3 && !started_; ++attempt) {
    port_ = free_port();
    write_text(dir_ / "sshd_config",
               "Port " + std::to_string(port_) + "\n"
               "ListenAddress 127.0.0.1\n"
               "HostKey " + d + "/host_key\n"
               "AuthorizedKeysFile " + d + "/authorized_keys\n"
               "PidFile " + d + "/sshd.pid\n"
               "StrictModes no\n"
               "UsePAM no\n"
               "PasswordAuthentication no\n"
               "KbdInteractiveAuthentication no\n"
               "PermitRootLogin prohibit-password\n"
               "AllowUsers " + user_name() + "\n"
               "SetEnv PATH=" + d + "/remote:/usr/local/bin:/usr/bin:/bin\n");
    // The port changes with each attempt, so this file is rewritten along with the server's. The
    // identity settings keep the user's own keys and agent out of the login.
    write_text(dir_ / "ssh_config",
               "Host *\n"
               "  Port " + std::to_string(port_) + "\n"
               "  IdentityFile " + d + "/user_key\n"
               "  IdentitiesOnly yes\n"
               "  IdentityAgent none\n"
               "  UserKnownHostsFile " + d + "/known_hosts\n"
               "  GlobalKnownHostsFile /dev/null\n");
    // The call is recorded before ssh runs, so failed connections count too. The absolute path
    // keeps the wrapper from finding itself when its folder is first on PATH, and exec leaves ssh
    // under the wrapper's pid.
    write_text(dir_ / "client" / "ssh",
               "#!/bin/sh\n"
               "echo \"$*\" >> '" + d + "/calls'\n"
               "exec /usr/bin/ssh -F '" + d + "/ssh_config' \"$@\"\n",
               true);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Appending keeps the output of every attempt for failure(). The actions run in order, so
    // standard error is duplicated only after this file is open.
    posix_spawn_file_actions_addopen(&fa, 1, (d + "/sshd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // -D keeps sshd in the foreground, so the spawned pid stays the one to wait for and to signal;
    // -e sends its log to standard error. sshd insists on being started by an absolute path.
    std::string prog = "/usr/sbin/sshd", f = "-f", cfg = d + "/sshd_config", dd = "-D", e = "-e";
    char* argv[] = {prog.data(), f.data(), cfg.data(), dd.data(), e.data(), nullptr};
    const int rc = ::posix_spawn(&sshd_, prog.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      sshd_ = -1;
      return;
    }
    for (int i = 0; i < 200; ++i) {
      int st;
      // The exit is looked for before the port is tried: if sshd lost the port to another process,
      // a connection would reach that one. The pid is now reaped, so it is forgotten and the next
      // attempt begins.
      if (::waitpid(sshd_, &st, WNOHANG) == sshd_) {
        sshd_ = -1;
        break;
      }
      if (listening(port_)) {
        started_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Still running but not listening after 200 rounds of 50 ms, about 10 s: it must be ended
    // here, since the next attempt overwrites sshd_.
    if (!started_ && sshd_ > 0) {
      ::kill(sshd_, SIGKILL);
      ::waitpid(sshd_, nullptr, 0);
      sshd_ = -1;
    }
  }
}

TestMachine::~TestMachine() {
  // The check matters because kill with -1 would signal every process this user may signal.
  // Waiting for the end comes before the folder is removed, and the error_code form keeps the
  // destructor from throwing.
  if (sshd_ > 0) {
    ::kill(sshd_, SIGTERM);
    ::waitpid(sshd_, nullptr, 0);
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string TestMachine::failure() const { return read_all(dir_ / "sshd.log"); }

std::string TestMachine::target() const { return user_name() + "@127.0.0.1"; }

std::string TestMachine::calls() const { return read_all(dir_ / "calls"); }

void TestMachine::set_unit(const std::string& name, const std::string& props) {
  write_text(dir_ / "state" / "units" / name, props);
}

std::string TestMachine::remote_log() const { return read_all(dir_ / "state" / "log"); }

void TestMachine::sudo_needs_password(bool on) {
  if (on) write_text(dir_ / "state" / "password", "");
  else fs::remove(dir_ / "state" / "password");
}

// Only show looks at this file; restart and reboot answer as usual while it exists.
void TestMachine::hang_on_show(bool on) {
  if (on) write_text(dir_ / "state" / "hang", "");
  else fs::remove(dir_ / "state" / "hang");
}

}  // namespace qox::test
