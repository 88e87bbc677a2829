/*
 * Locates the Claude Code program, asks it whether an account is signed in, and opens a terminal
 * window for signing in. Status and login both start from find_claude and each turns "nothing
 * found" into its own answer: a status with found left unset, or an error. Nothing is cached, so
 * each status check searches again and runs a child process that may take up to the limit below.
 * The terminal launcher knows nothing of Claude: it takes a title, a program and arguments, and
 * the Codex login uses it too.
 */
#include "claude/claude.h"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "platform/program_search.h"
#include "proc/run.h"

namespace qox {
namespace fs = std::filesystem;

ClaudeSearch ClaudeSearch::from_environment() {
  ClaudeSearch s;
  if (const char* p = std::getenv("PATH")) s.path_var = p;
  s.home = profile_dir();
  if (auto cfg = xdg_config_home()) s.versions_root = *cfg / "Claude" / "claude-code";
  s.data_home = xdg_data_home();
  return s;
}

std::optional<fs::path> find_claude(const ClaudeSearch& where) {
  // A hit here or in the user folders ends the search, so it wins even over a newer copy in a
  // version folder.
  if (auto p = find_on_path("claude", where.path_var)) return p;
  if (auto p = find_in_user_dirs("claude", where.home, where.data_home)) return p;
  if (!where.versions_root) return std::nullopt;
  std::optional<fs::path> best;
  fs::file_time_type best_time{};
  std::error_code ec;
  fs::directory_iterator it(*where.versions_root, ec);
  if (ec) return std::nullopt;
  // The non-throwing increment reports a read error in ec; the walk then stops and the best copy
  // seen so far is still returned.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path candidate = it->path() / "claude";
    if (!is_executable_file(candidate)) continue;
    std::error_code tec;
    const auto t = fs::last_write_time(candidate, tec);
    if (tec) continue;
    // The first one found wins ties.
    if (!best || t > best_time) {
      best = candidate;
      best_time = t;
    }
  }
  return best;
}

namespace {
constexpr std::chrono::seconds kStatusLimit{20};
}  // namespace

CheckedStatus claude_status_checked() {
  CheckedStatus c;
  AgentStatus& st = c.status;
  const auto path = find_claude();
  if (!path) return c;
  st.found = true;
  st.path = path->string();
  const auto run = proc::run_child({path->string(), "auth", "status"}, kStatusLimit, std::chrono::milliseconds(50));
  // A check that could not finish says so; it tells nothing of the account.
  if (!run.started) {
    c.unchecked = "não consegui rodar o Claude Code para ver a conta";
    return c;
  }
  if (!run.finished) {
    c.unchecked = "o Claude Code levou mais de " + std::to_string(kStatusLimit.count()) +
                  " segundos para dizer se está conectado";
    return c;
  }
  // The exit code is not consulted: a run that ended is judged by its output alone. With
  // exceptions off, text that is not JSON gives a discarded value, which is no object and so ends
  // in the unchecked branch.
  const auto j = nlohmann::json::parse(run.out, nullptr, false);
  if (j.is_object() && j.contains("loggedIn") && j["loggedIn"].is_boolean())
    st.logged_in = j["loggedIn"].get<bool>();
  else
    c.unchecked = "o Claude Code não disse se está conectado";
  return c;
}

AgentStatus claude_status() { return claude_status_checked().status; }

std::vector<std::vector<std::string>> login_console_commands(const std::string& title, const std::string& program,
                                                             const std::vector<std::string>& args) {
  // The program runs, then the person's shell keeps the window open (as a
  // console left open would); the path is an argument of the script, never
  // part of its text.
  std::vector<std::string> run = {"/bin/sh", "-c", "\"$0\" \"$@\"; exec \"${SHELL:-/bin/sh}\"", program};
  run.insert(run.end(), args.begin(), args.end());
  auto with = [&](std::vector<std::string> head) {
    head.insert(head.end(), run.begin(), run.end());
    return head;
  };
  // Each head ends with the option after which that terminal expects the command, so the shell
  // call must follow it directly.
  return {
      with({"x-terminal-emulator", "-T", title, "-e"}),
      with({"gnome-terminal", "--title=" + title, "--"}),
      with({"konsole", "-p", "tabtitle=" + title, "-e"}),
      with({"xterm", "-T", title, "-e"}),
  };
}

Status run_login_console(const std::string& title, const std::string& program, const std::vector<std::string>& args) {
  const char* pv = std::getenv("PATH");
  // Survives as the reported reason only when no terminal is on PATH; otherwise the latest failed
  // attempt replaces it.
  std::string last = "nenhum terminal encontrado (x-terminal-emulator, gnome-terminal, konsole, xterm)";
  for (auto argv : login_console_commands(title, program, args)) {
    const auto term = find_on_path(argv[0], pv ? pv : "");
    if (!term) continue;
    argv[0] = term->string();
    // A terminal that cannot open its window ends at once with an error; one
    // that opened stays (or hands the window to its server) and is left to
    // run, reaped when it ends.
    const auto run = proc::run_child(argv, std::chrono::milliseconds(700), std::chrono::milliseconds(50), {},
                                         proc::OnTimeout::Leave);
    if (!run.started) {
      last = std::error_code(run.spawn_error, std::generic_category()).message();
      continue;
    }
    // Ending with 0 and still running after 700 ms both count as opened. A terminal that exits
    // with 1 after 100 ms is recorded in last, and the next one is tried.
    if (run.finished && run.status != 0) {
      last = argv[0] + " saiu com o código " + std::to_string(run.status);
      continue;
    }
    return {};
  }
  return fail("não consegui abrir o terminal de login: " + last);
}

Status claude_login() {
  const auto path = find_claude();
  if (!path) return fail("não encontrei o Claude Code nesta máquina");
  return run_login_console("Qox Util: login do Claude", path->string(), {"auth", "login"});
}

std::vector<ModelOption> claude_models() {
  std::vector<ModelOption> out;
  for (const char* label : {"Fable", "Opus", "Sonnet", "Haiku"}) {
    ModelOption o;
    o.label = label;
    // Lowers ASCII letters only, without the locale: 'O' (79) becomes 'o' (111), so "Opus" gives
    // the id "opus".
    for (char c : o.label) o.id.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace qox
