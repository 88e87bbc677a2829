// Process scan benchmark: about a thousand processes and fifty listeners are
// started here; then the warm grouped scan is timed against `ss -ltnp` (the
// port listing alone) on the same machine. The first (cold) scan is reported
// too. Last line: "scan: ratio=R ours=X reference=Y" (median milliseconds).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/proc_table.h"
#include "scan/scan.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSleepers = 950;
constexpr int kListeners = 50;
constexpr int kRounds = 30;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A child that waits to be ended; a listener opens a loopback port first and
// reports on `ready`. Children end when the benchmark ends.
pid_t child(bool listener, int ready) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (listener) {
    ::prctl(PR_SET_NAME, "node");
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) ::_exit(1);
  }
  const char byte = 1;
  if (::write(ready, &byte, 1) != 1) ::_exit(1);
  ::close(ready);
  for (;;) ::pause();
}

double run_ss() {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>("ss"), const_cast<char*>("-ltnp"), nullptr};
  const auto t0 = Clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, "ss", &fa, nullptr, argv, environ) != 0) {
    std::fprintf(stderr, "ss não encontrado (instale iproute2)\n");
    std::exit(1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double ms = ms_since(t0);
  posix_spawn_file_actions_destroy(&fa);
  return ms;
}

}  // namespace

int main() {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return 1;
  std::vector<pid_t> kids;
  for (int i = 0; i < kSleepers + kListeners; ++i) {
    const pid_t pid = child(i % ((kSleepers + kListeners) / kListeners) == 0, pipefd[1]);
    if (pid < 0) break;
    kids.push_back(pid);
  }
  ::close(pipefd[1]);
  size_t ready = 0;
  char buf[256];
  while (ready < kids.size()) {
    const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n <= 0) break;
    ready += static_cast<size_t>(n);
  }
  std::printf("processos criados: %zu (prontos %zu), total na máquina: %zu\n", kids.size(), ready,
              qox::proc::list_pids().size());

  auto t0 = Clock::now();
  auto groups = qox::scan::scan_processes();
  const double cold = ms_since(t0);
  size_t ports = 0;
  for (const auto& g : groups) ports += g.ports.size();
  std::printf("primeira varredura (fria): %.2f ms, %zu grupos, %zu portas\n", cold, groups.size(), ports);

  std::vector<double> ours, reference;
  for (int i = 0; i < kRounds; ++i) {
    t0 = Clock::now();
    groups = qox::scan::scan_processes();
    ours.push_back(ms_since(t0));
    reference.push_back(run_ss());
  }
  for (const pid_t pid : kids) ::kill(pid, SIGKILL);
  for (const pid_t pid : kids) ::waitpid(pid, nullptr, 0);

  const double o = median(ours), r = median(reference);
  std::printf("varredura quente: mediana %.2f ms (mín %.2f); ss -ltnp: mediana %.2f ms (mín %.2f)\n", o,
              *std::min_element(ours.begin(), ours.end()), r,
              *std::min_element(reference.begin(), reference.end()));
  std::printf("scan: ratio=%.3f ours=%.2fms reference=%.2fms\n", r > 0 ? o / r : 0.0, o, r);
  return 0;
}
