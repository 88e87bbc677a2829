// What the program starts ends with it, whatever ends the program: the real
// Claude Code in the middle of a permitted shell command, with that command,
// is gone once the program is SIGKILLed, and what the command would have
// done later never happens. The program is this test program started anew
// (see start_program).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../launch/test_side.h"
#include "platform/files.h"
#include "proc/signals.h"
#include "proc/spawn.h"
#include "proc/started.h"
#include "proc/table.h"
#include "recording_host.h"
#include "session/chat_commands.h"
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

// What the program run is given: the turn to start and what to do once its
// command runs.
constexpr const char* kProgramRun = "QOX_TESTE_PROGRAMA";

// The program: this test program run again with only the hidden test below,
// a process of its own as the real program is (see test::start_hidden_test).
pid_t start_program(const json& run) {
  return test::start_hidden_test("EndsWithProgramRun.DISABLED_TheProgram", {{kProgramRun, run.dump()}});
}

// In the program: a manual Claude Code turn in `project` whose first
// permission request the person allows. 0 once allowed; otherwise the exit
// status that says which step failed.
int start_and_allow(const std::shared_ptr<SessionTable>& table, const std::string& key, const fs::path& project,
                    const std::string& text) {
  Message m;
  m.provider = AgentKind::claude;
  m.cwd = project.string();
  m.mode = "manual";
  m.text = text;
  if (!start_turn(table, key, m)) return 2;
  json request;
  for (int i = 0; i < 12000 && request.is_null(); ++i) {
    {
      std::lock_guard lock(table->mutex);
      const auto it = table->sessions.find(key);
      if (it != table->sessions.end() && !it->second.pending.empty()) request = it->second.pending[0];
    }
    if (request.is_null()) std::this_thread::sleep_for(10ms);
  }
  if (request.is_null()) {
    // What the chat saw instead, for whoever reads the failure.
    if (auto* seen = dynamic_cast<test::RecordingHost*>(table->host.get())) {
      std::lock_guard lock(seen->mu);
      for (const auto& [k, line] : seen->relayed) std::fprintf(stderr, "visto: %s\n", line.substr(0, 300).c_str());
    }
    return 3;
  }
  if (!send_control_response(table->procs.claude, key, request.value("request_id", ""), true,
                             request["request"]["input"], std::nullopt))
    return 4;
  return 0;
}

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

  // The person allows the command.
  const pid_t program = start_program(
      {{"chats", (dir() / "chats").string()}, {"key", key}, {"project", project.string()}, {"text", "espere um pouco"},
       {"env", env}});
  ASSERT_GT(program, 0);
  const test::EndsAtExit ends{program};

  // The command runs: its shell and everything above it up to the program.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> running;
  int status = 0;
  // The shell's number, once written whole (its line ends).
  const auto written = [&] {
    const auto text = read_file(started);
    return text && !text->empty() && text->back() == '\n';
  };
  for (int i = 0; i < 18000 && !written(); ++i) {
    ASSERT_EQ(::waitpid(program, &status, WNOHANG), 0) << "the program ended first: " << status << " " << [&] {
      std::string seen;
      for (const auto& r : server.requests()) seen += r.target + " " + r.body.dump().substr(0, 300) + "\n";
      return seen;
    }();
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

// Real Claude Code's Bash tool runs each command in a session of its own; a
// job it sends to the background (`(sleep 600 &)`) is nobody's child. It
// ends once the person stops the chat ("Parar") and the program exits, with
// its environment cleared too; and
// when the program and its keepers are SIGKILLed, the next start ends it by
// the dead run's mark.
TEST_F(EndsWithProgram, ClaudesBackgroundJobEndsAfterAStopAndAfterAKilledRun) {
  ASSERT_TRUE(fs::exists(test::agents_bin() + "/claude")) << "tools/setup-deps.sh --test installs the agents";
  // Orphans come to this test, not to an init that may never reap them.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "the program and its keepers SIGKILLed, then a new start" : "Parar, then a clean exit");
    const fs::path project = dir() / (killed ? "p2" : "p1");
    fs::create_directories(project);
    fs::create_directories(dir() / "home");
    test::ScopedEnv home("HOME", (dir() / "home").string());
    test::ScopedEnv path("PATH", test::agents_bin() + ":/usr/bin:/bin");
    test::ScopedEnv cfg("XDG_CONFIG_HOME", (dir() / "home" / ".config").string());
    test::ModelServer server;
    const fs::path job = project / "job.pid";
    // After "Parar" a job that cleared its environment (no mark) is ended
    // too: it runs below the agent's keeper.
    const std::string cleared = killed ? "" : "env -i /bin/sleep 600 & echo $! >> " + job.string() + ".tmp; ";
    server.push(test::ModelReply::tool(
        "Bash",
        {{"command", "(sleep 600 & echo $! > " + job.string() + ".tmp; " + cleared + "mv " + job.string() + ".tmp " +
                         job.string() + ")"},
         {"description", "em segundo plano"}},
        "Vou deixar rodando."));
    server.push(test::ModelReply::say("Pronto."));
    const auto env = server.claude_env(dir() / "home");
    const std::string key = chat_key_for(AgentKind::claude, normalize_path(project.string()));
    const fs::path record = dir() / proc::kStartedRecordName;

    // The run is written in the record as the agent starts; once the job
    // runs, the program waits for its end or stops the chat and exits.
    const pid_t program = start_program({{"chats", (dir() / "chats").string()},
                                         {"key", key},
                                         {"project", project.string()},
                                         {"text", "deixe algo rodando"},
                                         {"env", env},
                                         {"record", record.string()},
                                         {"job", job.string()},
                                         {"stop", !killed}});
    ASSERT_GT(program, 0);
    const test::EndsAtExit ends{program};

    int status = 0;
    for (int i = 0; i < 18000 && !fs::exists(job); ++i) {
      ASSERT_EQ(::waitpid(program, &status, WNOHANG), 0) << "the program ended first: " << status;
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(fs::exists(job)) << "the command never ran";
    std::uint32_t sleeper = 0, unmarked = 0;
    {
      std::ifstream in(job);
      in >> sleeper >> unmarked;
    }
    const auto st = proc::read_stat(sleeper);
    ASSERT_TRUE(st);
    const std::uint64_t ticks = st->start_ticks;
    EXPECT_EQ(proc::mark_carried_by(sleeper), proc::mark_of(program, proc::read_stat(program)->start_ticks));
    std::uint64_t unmarked_ticks = 0;
    if (!killed) {
      const auto ust = proc::read_stat(unmarked);
      ASSERT_TRUE(ust) << "the job without the mark never ran";
      unmarked_ticks = ust->start_ticks;
    }

    if (killed) {
      // `pkill -KILL` of the program and its keepers (forks of it, carrying
      // no mark): Claude Code dies with its keeper, the job runs on.
      std::vector<pid_t> keepers;
      for (const auto& [pid, t] : proc::descendants_of(static_cast<std::uint32_t>(program)))
        if (!proc::mark_carried_by(pid)) keepers.push_back(static_cast<pid_t>(pid));
      ASSERT_FALSE(keepers.empty());
      for (const pid_t k : keepers) ::kill(k, SIGKILL);
      ::kill(program, SIGKILL);
      ASSERT_EQ(::waitpid(program, nullptr, 0), program);
      for (const pid_t k : keepers) ::waitpid(k, nullptr, 0);
      ASSERT_TRUE(proc::running_as(sleeper, ticks)) << "the job ended with the run already";
      // The next start's sweep, run here: a fork of this process with its
      // threads could wait forever on a lock one of them held.
      EXPECT_GE(proc::end_left_over(record), 1u);
    } else {
      ASSERT_EQ(::waitpid(program, &status, 0), program);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    bool gone = false;
    for (int i = 0; i < 6000 && !gone; ++i) {
      const auto now = proc::read_stat(sleeper);
      gone = !now || now->start_ticks != ticks || now->state == 'Z';
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << "the background job still runs";
    if (!gone) (void)proc::signal_process(sleeper, ticks, SIGKILL);
    ::waitpid(static_cast<pid_t>(sleeper), nullptr, 0);
    if (!killed) {
      bool ended = false;
      for (int i = 0; i < 6000 && !ended; ++i) {
        const auto now = proc::read_stat(unmarked);
        ended = !now || now->start_ticks != unmarked_ticks || now->state == 'Z';
        if (!ended) std::this_thread::sleep_for(10ms);
      }
      EXPECT_TRUE(ended) << "the job without the mark still runs";
      if (!ended) (void)proc::signal_process(unmarked, unmarked_ticks, SIGKILL);
      ::waitpid(static_cast<pid_t>(unmarked), nullptr, 0);
    }
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

// The program of the tests above (run only by start_program): a manual
// Claude Code turn whose first permission request the person allows; then,
// once the job file is there, a stop of the chat and a clean exit when asked,
// else nothing until it is killed. Its exit status says which step failed.
TEST(EndsWithProgramRun, DISABLED_TheProgram) {
  const char* given = std::getenv(kProgramRun);
  if (!given) GTEST_SKIP() << "started by the tests above only";
  const json run = json::parse(given);
  if (run.contains("record")) proc::record_runs_in(run["record"].get<std::string>());
  auto host = std::make_shared<test::RecordingHost>(run["chats"].get<std::string>());
  for (const auto& kv : run["env"]) host->context.env.emplace_back(kv[0].get<std::string>(), kv[1].get<std::string>());
  auto table = std::make_shared<SessionTable>(host);
  const std::string key = run["key"].get<std::string>();
  if (const int failed = start_and_allow(table, key, run["project"].get<std::string>(), run["text"].get<std::string>()))
    ::_exit(failed);
  if (run.contains("job")) {
    const fs::path job = run["job"].get<std::string>();
    for (int i = 0; i < 18000 && !fs::exists(job); ++i) std::this_thread::sleep_for(10ms);
  }
  if (run.value("stop", false)) {
    stop_chat(table, key);
    ::_exit(0);
  }
  for (;;) ::pause();
}

}  // namespace
}  // namespace qox
