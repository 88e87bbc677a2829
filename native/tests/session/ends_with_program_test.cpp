// What the program starts ends with it, whatever ends the program: the real
// Claude Code in the middle of a permitted shell command, with that command,
// is gone once the program is SIGKILLed, and what the command would have
// done later never happens. The program runs in a forked child here.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "../launch/test_side.h"
#include "platform/files.h"
#include "proc/signals.h"
#include "proc/table.h"
#include "recording_host.h"
#include "session/chat_key.h"
#include "session/session.h"
#include "support/model_server.h"
#include "support/test_support.h"

namespace qox {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class EndsWithProgram : public test::TempDirTest {};

TEST_F(EndsWithProgram, ClaudeAndItsCommandEndWhenTheProgramIsKilledMidTool) {
  ASSERT_TRUE(fs::exists(test::agents_bin() + "/claude")) << "tools/setup-deps.sh --test installs the agents";
  const fs::path project = dir() / "project";
  fs::create_directories(project);
  fs::create_directories(dir() / "home");
  test::ScopedEnv home("HOME", (dir() / "home").string());
  test::ScopedEnv path("PATH", test::agents_bin() + ":/usr/bin:/bin");
  test::ScopedEnv cfg("XDG_CONFIG_HOME", (dir() / "home" / ".config").string());
  test::ModelServer server;
  const fs::path started = project / "comecou";
  const fs::path late = project / "feito-para-ninguem";
  server.push(test::ModelReply::tool(
      "Bash", {{"command", "echo $$ > " + started.string() + "; sleep 8; date > " + late.string()}, {"description", "espera"}},
      "Vou esperar."));
  server.push(test::ModelReply::say("Pronto."));
  const auto env = server.claude_env(dir() / "home");
  const std::string key = chat_key_for(AgentKind::claude, normalize_path(project.string()));

  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    auto host = std::make_shared<test::RecordingHost>(dir() / "chats");
    for (const auto& kv : env) host->context.env.push_back(kv);
    auto table = std::make_shared<SessionTable>(host);
    Message m;
    m.provider = AgentKind::claude;
    m.cwd = project.string();
    m.mode = "manual";
    m.text = "espere um pouco";
    if (!start_turn(table, key, m)) ::_exit(2);
    // The person allows the command.
    json request;
    for (int i = 0; i < 12000 && request.is_null(); ++i) {
      {
        std::lock_guard lock(table->mutex);
        const auto it = table->sessions.find(key);
        if (it != table->sessions.end() && !it->second.pending.empty()) request = it->second.pending[0];
      }
      if (request.is_null()) std::this_thread::sleep_for(10ms);
    }
    if (request.is_null()) ::_exit(3);
    if (!send_control_response(table->procs.claude, key, request.value("request_id", ""), true,
                               request["request"]["input"], std::nullopt))
      ::_exit(4);
    for (;;) ::pause();
  }

  // The command runs: its shell and everything above it up to the program.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> running;
  int status = 0;
  // The shell's number, once written whole (its line ends).
  const auto written = [&] {
    const auto text = read_file(started);
    return text && !text->empty() && text->back() == '\n';
  };
  for (int i = 0; i < 18000 && !written(); ++i) {
    ASSERT_EQ(::waitpid(program, &status, WNOHANG), 0) << "the program ended first: " << status;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(written()) << "the command never ran";
  std::uint32_t shell = 0;
  {
    std::ifstream in(started);
    in >> shell;
  }
  ASSERT_GT(shell, 0u);
  for (std::uint32_t pid = shell; pid > 1 && pid != static_cast<std::uint32_t>(program);) {
    const auto st = proc::read_stat(pid);
    ASSERT_TRUE(st) << pid;
    running.emplace_back(pid, st->start_ticks);
    pid = st->ppid;
  }
  for (const auto& d : proc::descendants_of(shell)) running.push_back(d);
  ASSERT_GE(running.size(), 2u) << "the shell and Claude Code";
  const auto killed_at = std::chrono::steady_clock::now();

  ASSERT_EQ(::kill(program, SIGKILL), 0);
  ASSERT_EQ(::waitpid(program, nullptr, 0), program);
  for (const auto& [pid, ticks] : running) {
    bool gone = false;
    for (int i = 0; i < 6000 && !gone; ++i) {
      gone = !proc::running_as(pid, ticks);
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << pid << " (" << proc::read_stat(pid).value_or(proc::Stat{}).comm << ") still runs";
  }
  // Past the moment the command would have written its file.
  std::this_thread::sleep_until(killed_at + 12s);
  EXPECT_FALSE(fs::exists(late)) << "the command went on for nobody";
  for (const auto& [pid, ticks] : running) (void)proc::signal_process(pid, ticks, SIGKILL);
}

}  // namespace
}  // namespace qox
