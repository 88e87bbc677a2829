#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "json/record.h"
#include "platform/files.h"
#include "proc/signals.h"
#include "proc/started.h"
#include "proc/table.h"
#include "scan/scan.h"
#include "server/deploy.h"
#include "server/settings.h"
#include "support/test_support.h"

namespace qox::server {
namespace {
namespace fs = std::filesystem;

// Records what the deploy sends to the page.
class RecordingHost : public ServerHost {
 public:
  void emit(const std::string& event, const nlohmann::json& payload) override {
    std::lock_guard lock(mu);
    events.push_back({event, payload});
    cv.notify_all();
  }
  // Waits (bounded) until `count` "server" events arrived.
  bool wait_server_events(size_t count) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return server_events() >= count; });
  }
  size_t server_events() const {
    size_t n = 0;
    for (const auto& e : events) n += e.first == "server";
    return n;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.first == "server-line") out.push_back(e.second.get<std::string>());
    }
    return out;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, nlohmann::json>> events;
};

// Whether the process runs (a zombie counts as gone).
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  return stat && text.find(") Z ") == std::string::npos;
}

// Waits (bounded) until the process is gone.
bool gone_soon(pid_t pid) {
  for (int i = 0; i < 1200; ++i) {
    if (!alive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The pids a command printed as "filho PID" lines.
std::vector<pid_t> children_in(const std::vector<std::string>& lines) {
  std::vector<pid_t> out;
  for (const auto& line : lines) {
    if (line.rfind("filho ", 0) == 0) out.push_back(std::stoi(line.substr(6)));
  }
  return out;
}

// What the program run of a test below is given: its panel's file, the
// folder and the command.
constexpr const char* kDeployRun = "QOX_TESTE_PUBLICACAO";

class DeployTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    panel = std::make_shared<ServerPanel>();
    panel->path = dir() / "server.json";
    panel->host = host;
  }
  void set_command(const std::string& cmd) {
    std::lock_guard lock(panel->mutex);
    panel->config.deploy_dir = dir().string();
    panel->config.deploy_cmd = cmd;
  }
  DeployState state() { return server_snapshot(*panel).deploy; }
  // Runs `cmd` to its end and answers the final state.
  DeployState run(const std::string& cmd) {
    set_command(cmd);
    const size_t before = host->server_events();
    auto started = server_deploy(panel);
    EXPECT_TRUE(started) << started.error();
    EXPECT_TRUE(host->wait_server_events(before + 2));
    return state();
  }

  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::shared_ptr<ServerPanel> panel;
};

TEST_F(DeployTest, KeepsTheLast600LinesAndSendsThemAll) {
  const DeployState s = run("seq 1000");
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.ok, true);
  ASSERT_TRUE(s.ended.has_value());
  EXPECT_GE(*s.ended, s.started);
  ASSERT_EQ(s.lines.size(), 600u);
  EXPECT_EQ(s.lines.front(), "401");
  EXPECT_EQ(s.lines.back(), "1000");
  const auto sent = host->lines();
  ASSERT_EQ(sent.size(), 1000u);
  EXPECT_EQ(sent.front(), "1");
  ASSERT_EQ(host->server_events(), 2u) << "one at the start, one at the end";
  EXPECT_TRUE(host->events.front().second.is_null());
}

TEST_F(DeployTest, CleansProgressEscapesAndTakesStandardError) {
  const DeployState s = run(
      "printf '50%%\\r75%%\\r100%%\\n'; printf '\\033[32mverde\\033[0m\\n'; echo para-o-erro >&2; "
      "printf '\\n'; printf 'sem fim de linha'; exit 3");
  EXPECT_EQ(s.ok, false);
  EXPECT_EQ(s.lines, (std::vector<std::string>{"100%", "verde", "para-o-erro", "", "sem fim de linha"}));
  EXPECT_EQ(host->lines(), s.lines);
}

TEST_F(DeployTest, RunsInTheFolderWithALoginBash) {
  fs::create_directories(dir() / "projeto com espaço");
  {
    std::lock_guard lock(panel->mutex);
    panel->config.deploy_dir = (dir() / "projeto com espaço").string();
    panel->config.deploy_cmd = "pwd; shopt -q login_shell && echo login; echo \"$BASH_VERSION\" | cut -c1";
  }
  ASSERT_TRUE(server_deploy(panel));
  ASSERT_TRUE(host->wait_server_events(2));
  const DeployState s = state();
  ASSERT_EQ(s.lines.size(), 3u);
  EXPECT_EQ(s.lines[0], (dir() / "projeto com espaço").string());
  EXPECT_EQ(s.lines[1], "login");
}

TEST_F(DeployTest, OneRunAtATimeAndStopEndsTheWholeGroup) {
  // Children in the background keep the output open, one of them in a new
  // session and one orphaned by a double fork: the stop ends all of them.
  set_command(
      "echo antes; (sleep 120; echo nunca) & echo \"filho $!\"; setsid sleep 120 & echo \"filho $!\"; "
      "(setsid sh -c 'echo \"filho $$\"; exec sleep 120' &); sleep 120");
  ASSERT_TRUE(server_deploy(panel));
  // Wait (bounded) for the three pid lines.
  std::vector<pid_t> children;
  for (int i = 0; i < 600 && children.size() < 3; ++i) {
    children = children_in(state().lines);
    if (children.size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(children.size(), 3u);
  const DeployState running = state();
  EXPECT_TRUE(running.running);
  EXPECT_EQ(running.ended, std::nullopt);
  EXPECT_EQ(running.ok, std::nullopt);

  auto second = server_deploy(panel);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "já tem uma publicação em andamento");
  EXPECT_EQ(state().lines, running.lines) << "the run is left alone";

  server_deploy_stop(*panel);
  ASSERT_TRUE(host->wait_server_events(2));
  const DeployState s = state();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.ok, false) << "a stopped run is never a success";
  EXPECT_EQ(s.lines, running.lines) << "the lines so far are kept";
  {
    std::lock_guard lock(panel->pid_mutex);
    EXPECT_FALSE(panel->deploy_pid.has_value());
  }
  for (const pid_t child : children) EXPECT_TRUE(gone_soon(child)) << child;

  // Nothing runs now: a stop does nothing.
  const size_t events = host->server_events();
  server_deploy_stop(*panel);
  EXPECT_EQ(host->server_events(), events);
}

// A command that leaves a server running in the background ends with the
// shell, with the shell's own exit code; the server goes on, a stop after
// the end leaves it alone, and the next run can start.
TEST_F(DeployTest, ADetachedChildNeitherHoldsTheRunNorDiesWithIt) {
  struct Row {
    std::string cmd;
    bool ok;
  };
  // The child beats: it writes a new number to "batida" every tenth of a
  // second while it lives.
  const std::string beat = "sh -c 'n=0; while :; do n=$((n+1)); echo $n > batida; sleep 0.1; done'";
  const Row rows[] = {
      {"nohup " + beat + " & echo \"filho $!\"; echo iniciado", true},
      {"setsid " + beat + " & echo \"filho $!\"; echo iniciado", true},
      {"nohup " + beat + " & echo \"filho $!\"; echo iniciado; exit 4", false},
      // It keeps writing after the run ended (told so by the file "fim"):
      // its writes must not fail.
      {"setsid sh -c 'while [ ! -e fim ]; do sleep 0.05; done; n=0; while echo depois; do n=$((n+1)); echo $n > batida; "
       "sleep 0.2; done' & echo \"filho $!\"; echo iniciado",
       true},
  };
  const auto beats = [&] { return read_file(dir() / "batida").value_or(""); };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.cmd);
    std::filesystem::remove(dir() / "fim");
    std::filesystem::remove(dir() / "batida");
    const DeployState s = run(row.cmd);
    test::write_text(dir() / "fim", "");
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.ok, row.ok);
    const auto children = children_in(s.lines);
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(s.lines.back(), "iniciado");
    server_deploy_stop(*panel);
    // Two beats after the stop: it lives on (and its writes go through).
    const std::string at_stop = beats();
    std::string seen = at_stop;
    int changes = 0;
    for (int i = 0; i < 400 && changes < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      const std::string now = beats();
      if (now != seen && !now.empty()) {
        seen = now;
        ++changes;
      }
    }
    EXPECT_EQ(changes, 2) << "the server the run started stopped beating after the stop";
    EXPECT_TRUE(alive(children[0])) << "the server the run started goes on";
    EXPECT_EQ(state().lines, s.lines) << "what it writes later is not the run's";
    ::kill(children[0], SIGKILL);
    EXPECT_TRUE(gone_soon(children[0]));
  }
}

// The program killed mid-step (SIGKILL, nothing of it runs on): the step
// ends with it and never finishes; the next start shows the run stopped,
// and says why.
TEST_F(DeployTest, ADeployEndsWithTheProgramAndTheNextStartSaysSo) {
  // The program: this test program started anew (see DeployProgram below).
  const pid_t program = test::start_hidden_test(
      "DeployProgram.DISABLED_StartsTheDeployAndWaits",
      {{kDeployRun, nlohmann::json{{"panel", panel->path.string()},
                                   {"dir", dir().string()},
                                   {"cmd", "echo $$ > shell.pid; sleep 600 & echo $! > sleep.pid; wait; date > publicado"}}
                        .dump()}});
  ASSERT_GT(program, 0);
  const test::EndsAtExit ends{program};
  pid_t shell = 0, sleeper = 0;
  for (int i = 0; i < 1200 && sleeper == 0; ++i) {
    std::ifstream a(dir() / "shell.pid"), b(dir() / "sleep.pid");
    if (!(a >> shell) || !(b >> sleeper)) sleeper = 0;
    if (sleeper == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GT(sleeper, 0) << "the deploy never began";
  ASSERT_TRUE(alive(shell));
  ASSERT_EQ(::kill(program, SIGKILL), 0);
  ASSERT_EQ(::waitpid(program, nullptr, 0), program);
  EXPECT_TRUE(gone_soon(sleeper)) << "the step goes on for nobody";
  EXPECT_TRUE(gone_soon(shell)) << "the shell goes on for nobody";
  EXPECT_FALSE(fs::exists(dir() / "publicado"));

  auto next = std::make_shared<ServerPanel>();
  next->path = panel->path;
  recall_stopped_deploy(*next);
  const DeployState s = server_snapshot(*next).deploy;
  EXPECT_FALSE(s.running);
  EXPECT_GT(s.started, 0u);
  EXPECT_EQ(s.ok, std::optional<bool>(false));
  EXPECT_EQ(s.lines, std::vector<std::string>{kStoppedWithProgram});
  // Told once: the start after that one shows no run.
  auto later = std::make_shared<ServerPanel>();
  later->path = panel->path;
  recall_stopped_deploy(*later);
  EXPECT_TRUE(server_snapshot(*later).deploy.lines.empty());

  // A run that ends while the program runs leaves nothing to tell.
  const DeployState done = run("echo feito");
  EXPECT_EQ(done.ok, std::optional<bool>(true));
  auto after = std::make_shared<ServerPanel>();
  after->path = panel->path;
  recall_stopped_deploy(*after);
  EXPECT_TRUE(server_snapshot(*after).deploy.lines.empty());
}

// A deploy whose command starts the site's server in the background ends by
// itself and leaves the server running on purpose: the program killed
// afterwards, the next start leaves the server alone, and the scan lists it.
TEST_F(DeployTest, TheServerADeployLeftSurvivesTheNextStart) {
  // Orphans come to this test, not to an init that may never reap them.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  const fs::path record = dir() / "dados" / proc::kStartedRecordName;
  fs::create_directories(record.parent_path());
  const pid_t program = test::start_hidden_test(
      "DeployProgram.DISABLED_StartsTheDeployAndWaits",
      {{kDeployRun,
        nlohmann::json{{"panel", panel->path.string()},
                       {"dir", dir().string()},
                       {"record", record.string()},
                       {"cmd", "python3 -c 'import socket,time\n"
                               "s=socket.socket(); s.bind((\"127.0.0.1\",0)); s.listen()\n"
                               "open(\"porta.tmp\",\"w\").write(str(s.getsockname()[1]))\n"
                               "import os; os.rename(\"porta.tmp\",\"porta\"); time.sleep(600)' & "
                               "echo $! > servidor.pid"}}
            .dump()}});
  ASSERT_GT(program, 0);
  const test::EndsAtExit ends{program};
  // The step has ended once its keeper wrote the server down as left running.
  const fs::path left = record.parent_path() / proc::kLeftRunningFolderName;
  pid_t server = 0;
  int port = 0;
  for (int i = 0; i < 1200 && (server == 0 || port == 0 || !fs::exists(left) || fs::is_empty(left)); ++i) {
    std::ifstream a(dir() / "servidor.pid"), b(dir() / "porta");
    if (!(a >> server)) server = 0;
    if (!(b >> port)) port = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GT(server, 0) << "the deploy never began";
  ASSERT_GT(port, 0) << "the server never listened";
  ASSERT_TRUE(fs::exists(left) && !fs::is_empty(left)) << "the step's end wrote nothing down";
  const auto ticks = proc::read_stat(static_cast<uint32_t>(server))->start_ticks;
  ASSERT_EQ(::kill(program, SIGKILL), 0);
  ASSERT_EQ(::waitpid(program, nullptr, 0), program);

  EXPECT_EQ(proc::end_left_over(record), 0u);
  EXPECT_TRUE(proc::running_as(static_cast<uint32_t>(server), ticks)) << "the site went down";
  bool listed = false;
  for (int i = 0; i < 100 && !listed; ++i) {
    for (const auto& entry : scan::scan_processes())
      listed |= std::find(entry.ports.begin(), entry.ports.end(), port) != entry.ports.end();
    if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(listed) << "the scan does not list the server";
  (void)proc::signal_process(static_cast<uint32_t>(server), ticks, SIGKILL);
  ::waitpid(server, nullptr, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

// The program of the tests above (run only through start_hidden_test): a
// deploy started, then nothing until it is killed. Exit status 1 when the
// deploy did not start.
TEST(DeployProgram, DISABLED_StartsTheDeployAndWaits) {
  const char* given = std::getenv(kDeployRun);
  if (!given) GTEST_SKIP() << "started by the test above only";
  const auto run = nlohmann::json::parse(given);
  if (run.contains("record")) proc::record_runs_in(run["record"].get<std::string>());
  auto panel = std::make_shared<ServerPanel>();
  panel->path = run["panel"].get<std::string>();
  panel->host = std::make_shared<RecordingHost>();
  panel->config.deploy_dir = run["dir"].get<std::string>();
  panel->config.deploy_cmd = run["cmd"].get<std::string>();
  if (!server_deploy(panel)) ::_exit(1);
  for (;;) ::pause();
}

TEST_F(DeployTest, RefusalsBeforeAnythingStarts) {
  EXPECT_EQ(server_deploy(panel).error(), "falta dizer a pasta e o comando de publicação");
  set_command("");
  EXPECT_EQ(server_deploy(panel).error(), "falta dizer a pasta e o comando de publicação");
  {
    std::lock_guard lock(panel->mutex);
    panel->config.deploy_dir = (dir() / "sumiu").string();
    panel->config.deploy_cmd = "true";
  }
  EXPECT_EQ(server_deploy(panel).error(), "a pasta não existe: " + (dir() / "sumiu").string());
  EXPECT_TRUE(host->events.empty());
  EXPECT_EQ(json::write(state()), R"({"running":false,"started":0,"ended":null,"ok":null,"lines":[]})");
}

}  // namespace
}  // namespace qox::server
