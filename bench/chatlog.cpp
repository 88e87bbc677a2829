// Chat log benchmark: opening a long chat reads the last 800 lines of its
// log. A 100 MB log of realistic stream lines is written to a temporary
// folder; reading its last 800 lines is timed against `tail -n 800` of the
// same file. Last line: "chatlog: ratio=R ours=X reference=Y" (median ms).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "session/chat_log.h"
#include "session/stream.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kLogBytes = 100u << 20;
constexpr int kRounds = 40;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Lines like a real chat: person's lines, assistant text and tool uses of
// varying length, results.
std::string make_line(std::mt19937& rng, std::size_t n) {
  std::uniform_int_distribution<int> kind(0, 9), len(20, 1800);
  const std::string text(static_cast<std::size_t>(len(rng)), static_cast<char>('a' + n % 26));
  switch (kind(rng)) {
    case 0: return qox::qox_user_line(1700000000 + n, std::vector<std::string>{}, false, text);
    case 1: return R"({"type":"result","subtype":"success","is_error":false,"duration_ms":1234,"result":")" + text + "\"}";
    case 2:
    case 3:
      return R"({"type":"assistant","message":{"id":"m)" + std::to_string(n) +
             R"(","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":")" + text + "\"}}]}}";
    default:
      return R"({"type":"assistant","message":{"id":"m)" + std::to_string(n) +
             R"(","content":[{"type":"text","text":")" + text + "\"}]}}";
  }
}

double run_tail(const std::string& file) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>("tail"), const_cast<char*>("-n"), const_cast<char*>("800"),
                  const_cast<char*>(file.c_str()), nullptr};
  const auto t0 = Clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, "tail", &fa, nullptr, argv, environ) != 0) {
    std::fprintf(stderr, "tail não encontrado\n");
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
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("qox-bench-chatlog-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / qox::chat_log_name("dir:/home/ana/proj");
  {
    std::mt19937 rng(7);
    std::ofstream out(file, std::ios::binary);
    std::size_t bytes = 0, n = 0;
    while (bytes < kLogBytes) {
      const std::string line = make_line(rng, n++) + "\n";
      out << line;
      bytes += line.size();
    }
    std::printf("log: %zu linhas, %.1f MB\n", n, static_cast<double>(bytes) / (1 << 20));
  }
  // Warm the page cache for both readers alike.
  run_tail(file.string());
  std::size_t got = qox::read_file_tail_lines(file, 800).size();

  std::vector<double> ours, reference;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    got = qox::read_file_tail_lines(file, 800).size();
    ours.push_back(ms_since(t0));
    reference.push_back(run_tail(file.string()));
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (got != 800) {
    std::fprintf(stderr, "li %zu linhas em vez de 800\n", got);
    return 1;
  }
  const double o = median(ours), r = median(reference);
  std::printf("últimas 800 linhas: mediana %.3f ms; tail -n 800: mediana %.3f ms\n", o, r);
  std::printf("chatlog: ratio=%.3f ours=%.3fms reference=%.3fms\n", r > 0 ? o / r : 0.0, o, r);
  return 0;
}
