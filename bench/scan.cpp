// Process scan benchmark: about a thousand processes and fifty listeners are
// started here; then the grouped scan is timed against `ss -ltnp` (the port
// listing alone) on the same machine: the first (cold) scan and the warm
// ones, then again while two helpers hold 20,000 TCP sockets in several
// states. Last line: "scan: ratio=R ours=X reference=Y" (median
// milliseconds, the loaded case).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "proc/table.h"
#include "scan/scan.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSleepers = 950;
constexpr int kListeners = 50;
constexpr int kRounds = 30;
constexpr int kLoadSockets = 20000;
constexpr int kColdRounds = 5;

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

// The loaded machine: a helper holding TCP sockets on 127.0.0.1 in several
// states (established pairs, and some closed on one side, leaving
// FIN_WAIT2/CLOSE_WAIT and TIME_WAIT behind), none listening but its one
// listener. Returns its pid once they are all open.
pid_t start_socket_holder(int sockets) {
  int ready[2];
  if (::pipe(ready) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid != 0) {
    ::close(ready[1]);
    char b;
    if (::read(ready[0], &b, 1) != 1) {
      std::fprintf(stderr, "o ajudante dos sockets falhou\n");
      std::exit(1);
    }
    ::close(ready[0]);
    return pid;
  }
  ::close(ready[0]);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(1);
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, static_cast<rlim_t>(sockets + 64));
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur < static_cast<rlim_t>(sockets + 8)) ::_exit(1);
  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (server < 0 || ::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(server, 4096) != 0 ||
      ::getsockname(server, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    ::_exit(1);
  std::vector<std::pair<int, int>> pairs;
  for (int i = 0; i < sockets / 2; ++i) {
    const int c = ::socket(AF_INET, SOCK_STREAM, 0);
    if (c < 0 || ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(1);
    const int s = ::accept(server, nullptr, nullptr);
    if (s < 0) ::_exit(1);
    pairs.emplace_back(c, s);
  }
  // A fifth closed by the client (CLOSE_WAIT on the server's end), a tenth
  // closed by both (TIME_WAIT); the rest stay established.
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i % 5 == 0) ::close(pairs[i].first);
    if (i % 10 == 0) ::close(pairs[i].second);
  }
  const char byte = 1;
  if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
  for (;;) ::pause();
}

struct Figures {
  double cold = 0, warm = 0, ss = 0;
};

// The scan as the program's first one: a fresh process table (every
// process's details and descriptors read), the ports, the groups.
double cold_scan(size_t& groups_found, size_t& ports_found) {
  const auto t0 = Clock::now();
  qox::scan::ProcessTable table;
  table.refresh();
  const auto ports = table.listening_ports();
  qox::scan::ScanInput in{table.processes(), ports, static_cast<uint32_t>(::getpid()), 0};
  in.read_environ = qox::scan::read_proc_environ;
  const auto groups = qox::scan::scan_groups(in);
  const double ms = ms_since(t0);
  groups_found = groups.size();
  ports_found = 0;
  for (const auto& g : groups) ports_found += g.ports.size();
  return ms;
}

// Cold and warm scans, each against ss in turn.
Figures measure() {
  std::vector<double> cold, warm, reference;
  size_t groups = 0, ports = 0;
  for (int i = 0; i < kColdRounds; ++i) {
    cold.push_back(cold_scan(groups, ports));
    reference.push_back(run_ss());
  }
  for (int i = 0; i < kRounds; ++i) {
    const auto t0 = Clock::now();
    auto found = qox::scan::scan_processes();
    warm.push_back(ms_since(t0));
    reference.push_back(run_ss());
  }
  Figures f{median(cold), median(warm), median(reference)};
  std::printf("%zu grupos, %zu portas; fria: mediana %.2f ms; quente: mediana %.2f ms (mín %.2f); ss -ltnp: mediana "
              "%.2f ms (mín %.2f)\n",
              groups, ports, f.cold, f.warm, *std::min_element(warm.begin(), warm.end()), f.ss,
              *std::min_element(reference.begin(), reference.end()));
  return f;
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

  const Figures quiet = measure();
  std::printf("scan (fria): ratio=%.3f ours=%.2fms reference=%.2fms\n", quiet.cold / quiet.ss, quiet.cold, quiet.ss);
  std::printf("scan (quente): ratio=%.3f ours=%.2fms reference=%.2fms\n", quiet.warm / quiet.ss, quiet.warm, quiet.ss);

  // Two holders: one process may not have descriptors for all of them.
  const pid_t holders[] = {start_socket_holder(kLoadSockets / 2), start_socket_holder(kLoadSockets / 2)};
  std::printf("com %d sockets TCP de outros processos:\n", kLoadSockets);
  const Figures loaded = measure();
  std::printf("scan (fria, carregada): ratio=%.3f ours=%.2fms reference=%.2fms\n", loaded.cold / loaded.ss,
              loaded.cold, loaded.ss);
  std::printf("scan (quente, carregada): ratio=%.3f ours=%.2fms reference=%.2fms\n", loaded.warm / loaded.ss,
              loaded.warm, loaded.ss);
  for (const pid_t holder : holders) {
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
  }
  for (const pid_t pid : kids) ::kill(pid, SIGKILL);
  for (const pid_t pid : kids) ::waitpid(pid, nullptr, 0);

  // The last line: the warm scan on the loaded machine, the harder case.
  std::printf("scan: ratio=%.3f ours=%.2fms reference=%.2fms\n", loaded.warm / loaded.ss, loaded.warm, loaded.ss);
  return 0;
}
