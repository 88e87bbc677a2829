// Chat line benchmark: an agent writes 200,000 stream lines as fast as it
// can; timed until every line has been relayed (appended to the chat's log
// and turned into the event text the page's transport sends) through the
// real reader, line handler and session host, against a reference that reads the same kind of pipe and
// appends the lines to a file. Last line: "chatline: ratio=R ours=X
// reference=Y" (median milliseconds).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/events.h"
#include "app/hosts_impl.h"
#include "session/chat_key.h"
#include "session/chat_log.h"
#include "session/session.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kLines = 200000;
constexpr int kRounds = 5;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The agent: a child that writes the lines to the pipe and exits.
pid_t start_agent(int& read_end) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string buf;
    buf.reserve(1 << 16);
    for (int i = 0; i < kLines; ++i) {
      buf += R"({"type":"assistant","message":{"id":"msg_)" + std::to_string(i) +
             R"(","role":"assistant","content":[{"type":"text","text":"linha de resposta número )" +
             std::to_string(i) + R"( do agente"}]},"parent_tool_use_id":null,"session_id":"s1"})" + "\n";
      if (buf.size() > 60000) {
        if (::write(fds[1], buf.data(), buf.size()) < 0) ::_exit(1);
        buf.clear();
      }
    }
    // The turn ends as Claude Code ends it: its result, then its exit.
    buf += R"({"type":"result","subtype":"success","is_error":false,"result":"fim","session_id":"s1"})" "\n";
    if (::write(fds[1], buf.data(), buf.size()) < 0) ::_exit(1);
    ::_exit(0);
  }
  ::close(fds[1]);
  read_end = fds[0];
  return pid;
}

double run_ours(const std::filesystem::path& dir, int round) {
  using namespace qox;
  HeadlessShell shell;
  auto app = std::make_shared<App>(shell, std::vector<std::string>{"bench"});
  auto state = std::make_shared<AppState>();
  state->chats_dir = dir / ("chats" + std::to_string(round));
  state->chat_index.path = state->chats_dir / "index.json";
  state->shell = &shell;
  app->register_state(state);
  auto table = std::make_shared<SessionTable>(make_session_host(app));
  const std::string key = chat_key_for(AgentKind::claude, "/bench");
  {
    Session& s = table->session_for(key, AgentKind::claude);
    s.busy = true;
    s.started = true;
    s.generation = 1;
  }
  // The page's transport: each event becomes the text it sends (the
  // bridge's server-sent event; the window's script call carries the same
  // payload text).
  std::atomic<int> handed{0};
  std::atomic<std::size_t> sent{0};
  const int sink = add_event_text_sink([&](const std::string& name, const std::string& payload_text) {
    std::string text;
    text.reserve(name.size() + payload_text.size() + 16);
    text.append("event: ").append(name).append("\ndata: ").append(payload_text).append("\n\n");
    sent.fetch_add(text.size(), std::memory_order_relaxed);
    if (name == "chat") handed.fetch_add(1, std::memory_order_relaxed);
  });
  int fd = -1;
  const auto t0 = Clock::now();
  const pid_t pid = start_agent(fd);
  claude_reader_thread(TurnHandle{table, key, 1}, table->procs.claude, 1, Fd(fd));
  const double ms = ms_since(t0);
  ::waitpid(pid, nullptr, 0);
  remove_event_sink(sink);
  // The log holds the agent's lines and, after them, the turn's end that
  // its result wrote.
  const auto lines = chat_log_lines(state->chats_dir, key);
  std::size_t logged = 0;
  for (const auto& l : lines)
    if (l.find("\"type\":\"assistant\"") != std::string::npos) ++logged;
  const bool ended = lines.size() == logged + 1 && lines.back().find("\"type\":\"result\"") != std::string::npos;
  if (handed.load() < kLines || logged != static_cast<std::size_t>(kLines) || !ended) {
    std::fprintf(stderr, "repassadas %d, gravadas %zu de %d, %s\n", handed.load(), logged, kLines,
                 ended ? "com o fim da volta" : "sem o fim da volta como última linha");
    for (std::size_t i = lines.size() > 3 ? lines.size() - 3 : 0; i < lines.size(); ++i)
      std::fprintf(stderr, "  %s\n", lines[i].substr(0, 300).c_str());
    std::exit(1);
  }
  return ms;
}

double run_reference(const std::filesystem::path& dir, int round) {
  const auto file = dir / ("ref" + std::to_string(round) + ".jsonl");
  int fd = -1;
  const auto t0 = Clock::now();
  const pid_t pid = start_agent(fd);
  FILE* out = std::fopen(file.c_str(), "ae");
  std::string pending;
  std::vector<char> buf(8192);
  long lines = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    pending.append(buf.data(), static_cast<std::size_t>(n));
    std::size_t start = 0, nl;
    while ((nl = pending.find('\n', start)) != std::string::npos) {
      std::fwrite(pending.data() + start, 1, nl - start + 1, out);
      ++lines;
      start = nl + 1;
    }
    pending.erase(0, start);
  }
  std::fclose(out);
  ::close(fd);
  const double ms = ms_since(t0);
  ::waitpid(pid, nullptr, 0);
  if (lines != kLines + 1) std::exit(1);  // the answer and its result
  return ms;
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("qox-bench-chatline-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<double> ours, reference;
  for (int i = 0; i < kRounds; ++i) {
    ours.push_back(run_ours(dir, i));
    reference.push_back(run_reference(dir, i));
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  const double o = median(ours), r = median(reference);
  std::printf("%d linhas: repassadas em %.1f ms (mediana); referência %.1f ms\n", kLines, o, r);
  std::printf("chatline: ratio=%.3f ours=%.1fms reference=%.1fms\n", r > 0 ? o / r : 0.0, o, r);
  return 0;
}
