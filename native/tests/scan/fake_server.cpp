// A stand-in for dev servers and launchers, copied under names such as node,
// python3 or sh by the scan tests.
//   fake [script] [--v6] [--idle] [--grow] [words…]
// Listens on a free loopback port (::1 with --v6; none with --idle), writes
// the port to $QOX_PORT_FILE, and sleeps until it is ended; with --grow, each
// SIGUSR1 makes it touch 4 MB more memory. With
// $QOX_LISTEN_WHEN set, it listens only once that file exists. When the script
// argument resolves to a package manager's entry script (npm-cli.js), it acts
// as that launcher instead: runs `sh -c "$QOX_NPM_SCRIPT"` and waits for it.
#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
volatile sig_atomic_t grow_asked = 0;
void ask_to_grow(int) { grow_asked = 1; }
}  // namespace

int main(int argc, char** argv) {
  bool v6 = false, idle = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--v6") == 0) v6 = true;
    if (std::strcmp(argv[i], "--idle") == 0) idle = true;
    if (std::strcmp(argv[i], "--grow") == 0) ::signal(SIGUSR1, ask_to_grow);
  }
  if (argc >= 2) {
    char real[PATH_MAX];
    if (::realpath(argv[1], real) && std::string(real).find("npm-cli.js") != std::string::npos) {
      const char* script = std::getenv("QOX_NPM_SCRIPT");
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", script ? script : "true", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0) {
      }
      return 0;
    }
  }
  if (!idle) {
    if (const char* when = std::getenv("QOX_LISTEN_WHEN"))
      for (int i = 0; i < 1200 && ::access(when, F_OK) != 0; ++i) ::usleep(10000);
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 2;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 3;
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 3;
    }
    if (::listen(fd, 4) != 0) return 4;
    sockaddr_storage got{};
    socklen_t len = sizeof got;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &len);
    const unsigned port = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&got)->sin6_port)
                             : ntohs(reinterpret_cast<sockaddr_in*>(&got)->sin_port);
    if (const char* file = std::getenv("QOX_PORT_FILE")) {
      const std::string tmp = std::string(file) + ".tmp";
      if (FILE* f = std::fopen(tmp.c_str(), "w")) {
        std::fprintf(f, "%u\n", port);
        std::fclose(f);
        std::rename(tmp.c_str(), file);
      }
    }
  }
  // Ends when the test ends it, or at the latest after two minutes.
  for (int i = 0; i < 1200; ++i) {
    ::usleep(100000);
    if (grow_asked) {
      grow_asked = 0;
      constexpr std::size_t kStep = 4u << 20;
      if (auto* block = static_cast<char*>(std::malloc(kStep))) std::memset(block, 1, kStep);  // kept to the end
    }
  }
  return 0;
}
