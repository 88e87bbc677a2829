#include "services/ending.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/app_state.h"
#include "app/commands.h"
#include "proc/table.h"
#include "services/fake_units.h"
#include "proc/signals.h"
#include "support/test_support.h"

extern char** environ;

namespace qox::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A small server: listens on a loopback port (so the scan sees it as a group),
// notes every SIGINT/SIGTERM in a file, and leaves on the first one only in
// mode "leave", 0.6 s after it in mode "slow". With "tree" it first forks a child that behaves the same.
const char* kServer = R"PY(import os, signal, socket, sys, time
mode, out = sys.argv[1], sys.argv[2]
def note(name):
    with open(os.path.join(out, name + "-" + str(os.getpid())), "w") as f:
        f.write("1")
def on(sig, frame):
    note(signal.Signals(sig).name)
    if mode.startswith("leave"):
        os._exit(0)
    if mode.startswith("slow"):
        time.sleep(0.6)
        os._exit(0)
for s in (signal.SIGINT, signal.SIGTERM):
    signal.signal(s, on)
if mode.endswith("tree"):
    child = os.fork()
    if child == 0:
        while True:
            signal.pause()
    with open(os.path.join(out, "child"), "w") as f:
        f.write(str(child))
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen()
with open(os.path.join(out, "ready.tmp"), "w") as f:
    f.write(str(os.getpid()))
os.rename(os.path.join(out, "ready.tmp"), os.path.join(out, "ready"))
while True:
    signal.pause()
)PY";

pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& s : args) cargv.push_back(s.data());
  cargv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  EXPECT_EQ(posix_spawnp(&pid, cargv[0], nullptr, &attr, cargv.data(), environ), 0);
  posix_spawnattr_destroy(&attr);
  return pid;
}

// Waits (bounded) for a file and gives its text.
std::string wait_for_file(const fs::path& p, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in(p);
    std::string s;
    if (in && std::getline(in, s) && !s.empty()) return s;
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "no " << p;
  return {};
}

bool alive(pid_t pid) {
  const auto st = proc::read_stat(static_cast<uint32_t>(pid));
  return st && st->state != 'Z' && st->state != 'X';
}

// A SIGKILL lands a moment after it is sent: waits (bounded) for the end.
bool ends_soon(pid_t pid) {
  for (int i = 0; i < 500 && alive(pid); ++i) std::this_thread::sleep_for(10ms);
  return !alive(pid);
}

// Reaps one of our own children: its exit status, or 128 + signal.
int reap(pid_t pid) {
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// The grace ends early once a group left, so only a server that ignores the
// signal waits all of it; a server that leaves gets time enough to do so on
// a busy machine.
KillOptions quick() {
  KillOptions o;
  o.grace = 2000ms;
  o.db_grace = 4000ms;
  o.poll = 20ms;
  o.settle = 300ms;
  return o;
}

class EndingTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    script_ = dir() / "server.py";
    test::write_text(script_, kServer);
  }
  void TearDown() override {
    for (pid_t p : extra_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    TempDirTest::TearDown();
  }
  // Starts a server as our child; its pid once it listens.
  pid_t start_server(const std::string& mode, const fs::path& out, const std::string& program = "python3") {
    fs::create_directories(out);
    const pid_t pid = spawn({program, script_.string(), mode, out.string()});
    EXPECT_EQ(wait_for_file(out / "ready"), std::to_string(pid));
    return pid;
  }
  bool noted(const fs::path& out, const std::string& sig, pid_t pid) const {
    return fs::exists(out / (sig + "-" + std::to_string(pid)));
  }
  fs::path script_;
  std::vector<pid_t> extra_;  // processes to clean up
};

// A terminal program written in Python (one shell per tab) with a server
// started in each tab: ending a server ends it alone, and ending the
// terminal's own row ends the terminal and its shells, never the servers.
TEST_F(EndingTest, ServersInAPythonTerminalAndTheTerminalEndApart) {
  const fs::path out1 = dir() / "s1", out2 = dir() / "s2";
  fs::create_directories(out1);
  fs::create_directories(out2);
  const fs::path term = dir() / "terminal.py";
  test::write_text(term,
                   "import subprocess, sys, time\n"
                   "tabs = []\n"
                   "for out in sys.argv[2:]:\n"
                   "    tab = subprocess.Popen(['bash', '--norc', '-s'], stdin=subprocess.PIPE)\n"
                   "    tab.stdin.write(('python3 ' + sys.argv[1] + ' leave ' + out + ' &\\n').encode())\n"
                   "    tab.stdin.flush()\n"
                   "    tabs.append(tab)\n"
                   "while True:\n"
                   "    time.sleep(60)\n");
  const pid_t terminal = spawn({"python3", term.string(), script_.string(), out1.string(), out2.string()});
  extra_.push_back(terminal);
  const pid_t s1 = std::stoi(wait_for_file(out1 / "ready"));
  const pid_t s2 = std::stoi(wait_for_file(out2 / "ready"));
  extra_.push_back(s1);
  extra_.push_back(s2);

  // Each server is a group; the terminal is one too, without them.
  {
    const auto groups = scan::scan_processes();
    const auto find = [&](pid_t root) {
      return std::find_if(groups.begin(), groups.end(), [&](const ScanEntry& g) { return g.root == static_cast<uint32_t>(root); });
    };
    ASSERT_NE(find(s1), groups.end());
    ASSERT_NE(find(s2), groups.end());
    ASSERT_NE(find(terminal), groups.end());
    EXPECT_EQ(find(s1)->procs, 1u);
    EXPECT_EQ(find(terminal)->procs, 3u);  // python and its two shells
    EXPECT_EQ(find(terminal)->category, "idle");
  }

  KillReport r = kill_groups({static_cast<uint32_t>(s1)}, quick());
  EXPECT_EQ(r.killed, 1u);
  EXPECT_TRUE(ends_soon(s1));
  EXPECT_TRUE(alive(terminal));
  EXPECT_TRUE(alive(s2));

  r = kill_groups({static_cast<uint32_t>(terminal)}, quick());
  EXPECT_EQ(r.killed, 1u);
  EXPECT_TRUE(ends_soon(terminal));
  EXPECT_TRUE(alive(s2)) << "the server a tab started outlives the terminal";
  EXPECT_FALSE(noted(out2, "SIGTERM", s2));
  EXPECT_FALSE(noted(out2, "SIGINT", s2));
}

// A service whose manager no longer knows it while its server still
// listens: the server is ended as any other group, not reported gone.
TEST_F(EndingTest, UnitThatIsGoneWhileItsServerRunsIsEndedAsProcesses) {
  const fs::path out = dir() / "svc";
  const pid_t pid = start_server("leave", out);
  extra_.push_back(pid);
  const fs::path cg = "/sys/fs/cgroup/unified/gone-" + std::to_string(pid) + ".service";
  std::error_code ec;
  if (!fs::create_directory(cg, ec)) GTEST_SKIP() << "no cgroup can be made here";
  {
    std::ofstream procs(cg / "cgroup.procs");
    procs << pid << std::flush;
    if (!procs) {
      fs::remove(cg, ec);
      GTEST_SKIP() << "the server cannot be moved into a cgroup here";
    }
  }
  test::FakeUnits fake(dir() / "units");
  const auto groups = scan::scan_processes();
  const auto g = std::find_if(groups.begin(), groups.end(), [&](const ScanEntry& e) { return e.root == static_cast<uint32_t>(pid); });
  ASSERT_NE(g, groups.end());
  EXPECT_EQ(g->service, "gone-" + std::to_string(pid) + ".service");

  const KillReport r = kill_groups({static_cast<uint32_t>(pid)}, quick());
  EXPECT_EQ(r.killed, 1u);
  EXPECT_EQ(r.failed, std::vector<std::string>{});
  EXPECT_TRUE(ends_soon(pid));
  EXPECT_TRUE(noted(out, "SIGTERM", pid) || noted(out, "SIGINT", pid));
  EXPECT_NE(fake.calls().find("gone-" + std::to_string(pid) + ".service"), std::string::npos);
  reap(pid);
  for (int i = 0; i < 50 && !fs::remove(cg, ec); ++i) std::this_thread::sleep_for(20ms);
}

TEST_F(EndingTest, ServerThatLeavesOnTheSignalIsNeverKilled) {
  const auto out = dir() / "a";
  const pid_t server = start_server("leave", out);
  const KillReport r = kill_groups({static_cast<uint32_t>(server)}, quick());
  EXPECT_EQ(r.killed, 1u);
  EXPECT_TRUE(r.failed.empty());
  ASSERT_EQ(r.stopped.size(), 1u);
  EXPECT_EQ(r.stopped[0].first, static_cast<uint32_t>(server));
  EXPECT_EQ(r.stopped[0].second, proc::process_start_secs(server).value_or(0));
  // Without a terminal the graceful signal is SIGTERM; it left by itself.
  EXPECT_TRUE(noted(out, "SIGTERM", server));
  EXPECT_EQ(reap(server), 0);
}

// The one test that waits a real grace period (3 s).
TEST_F(EndingTest, ServerThatIgnoresTheSignalIsKilledAfterTheGrace) {
  const auto out = dir() / "b";
  const pid_t server = start_server("ignore-tree", out);
  const KillReport r = kill_groups({static_cast<uint32_t>(server)});
  EXPECT_EQ(r.killed, 1u);
  EXPECT_TRUE(r.failed.empty());
  EXPECT_TRUE(noted(out, "SIGTERM", server));
  EXPECT_EQ(reap(server), 128 + SIGKILL);
  // Its child got the graceful signal too and was killed with it.
  const pid_t child = std::stoi(wait_for_file(out / "child"));
  EXPECT_TRUE(noted(out, "SIGTERM", child));
  EXPECT_TRUE(ends_soon(child));
}

TEST_F(EndingTest, DatabaseGraceCoversEveryGroupSignalledWithIt) {
  // The same interpreter under a database's name makes a "db" group.
  const auto postgres = dir() / "bin" / "postgres";
  fs::create_directories(postgres.parent_path());
  const char* python = "/usr/bin/python3";
  fs::create_symlink(python, postgres);
  const pid_t db = start_server("slow", dir() / "db", postgres.string());
  const pid_t dev = start_server("slow", dir() / "dev");
  KillOptions o = quick();
  o.grace = 50ms;  // far shorter than the servers take to leave
  o.db_grace = 10s;
  const KillReport r = kill_groups({static_cast<uint32_t>(db), static_cast<uint32_t>(dev)}, o);
  EXPECT_EQ(r.killed, 2u);
  // Both left by themselves within the database's grace, which ended early.
  EXPECT_EQ(reap(db), 0);
  EXPECT_EQ(reap(dev), 0);
}

TEST_F(EndingTest, UnknownRootsAreReportedAndNothingElseIsTouched) {
  // A bystander that is no group: no port, no runtime.
  const pid_t bystander = spawn({"sleep", "30"});
  extra_.push_back(bystander);
  const auto out = dir() / "c";
  const pid_t server = start_server("leave", out);
  const KillReport r = kill_groups({static_cast<uint32_t>(bystander), static_cast<uint32_t>(server), 999999999u,
                                    static_cast<uint32_t>(server)},
                                   quick());
  EXPECT_EQ(r.killed, 1u) << "a root named twice counts once";
  EXPECT_EQ(r.failed, (std::vector<std::string>{std::to_string(bystander) + ": já não está mais aberto",
                                                "999999999: já não está mais aberto"}));
  EXPECT_EQ(reap(server), 0);
  EXPECT_TRUE(alive(bystander));
  EXPECT_TRUE(kill_groups({}, quick()).failed.empty());
}

TEST_F(EndingTest, ProtectedGroupsAreNeverTouched) {
  // A group that belongs to Claude Code (here a program file named claude)
  // is shown but never stopped.
  const fs::path claude = dir() / "bin" / "claude";
  fs::create_directories(claude.parent_path());
  fs::create_symlink("/usr/bin/python3", claude);
  const auto out = dir() / "run";
  const pid_t server = start_server("leave", out, claude.string());
  extra_.push_back(server);
  const KillReport r = kill_groups({static_cast<uint32_t>(server)}, quick());
  EXPECT_EQ(r.killed, 0u);
  EXPECT_EQ(r.failed, std::vector<std::string>{"claude: protegido"});
  EXPECT_TRUE(r.stopped.empty());
  EXPECT_TRUE(alive(server));
  EXPECT_FALSE(noted(out, "SIGTERM", server));

  // A project merely named after it is an ordinary server.
  const auto named = dir() / "claude-landing";
  const pid_t other = start_server("leave", named);
  extra_.push_back(other);
  EXPECT_EQ(kill_groups({static_cast<uint32_t>(other)}, quick()).killed, 1u);
  EXPECT_EQ(reap(other), 0);
}

TEST_F(EndingTest, CategoryStops) {
  for (const char* bad : {"infra", "other", "idle", "Dev"}) {
    const KillReport r = kill_category_groups(bad, quick());
    EXPECT_EQ(r.killed, 0u);
    EXPECT_EQ(r.failed, std::vector<std::string>{std::string("categoria não permitida: ") + bad});
  }
  const auto out = dir() / "d";
  const pid_t one = start_server("leave", out);
  const pid_t two = start_server("ignore", dir() / "e");
  KillOptions o = quick();
  // Only this test's own servers (python, so "dev").
  o.eligible = [&](const ScanEntry& g) { return g.root == uint32_t(one) || g.root == uint32_t(two); };
  const KillReport r = kill_category_groups("dev", o);
  EXPECT_EQ(r.killed, 2u);
  EXPECT_TRUE(r.failed.empty()) << r.failed.front();
  EXPECT_EQ(reap(one), 0);
  EXPECT_EQ(reap(two), 128 + SIGKILL);
  EXPECT_TRUE(kill_category_groups("db", [] {
                KillOptions none = quick();
                none.eligible = [](const ScanEntry&) { return false; };
                return none;
              }()).failed.empty());
}

TEST_F(EndingTest, TrayKillAllRecordsWhatItEnded) {
  const pid_t one = start_server("leave", dir() / "t1");
  const pid_t two = start_server("leave", dir() / "t2");
  KillOptions o = quick();
  o.eligible = [&](const ScanEntry& g) { return g.root == uint32_t(one) || g.root == uint32_t(two); };
  const std::set<RootPair> expected{{uint32_t(one), proc::process_start_secs(one).value_or(0)},
                                    {uint32_t(two), proc::process_start_secs(two).value_or(0)}};
  std::set<RootPair> killed_roots;
  tray_kill_dev_thread([&](const std::vector<RootPair>& pairs) { add_roots(killed_roots, pairs); }, o);
  EXPECT_EQ(reap(one), 0);
  EXPECT_EQ(reap(two), 0);
  EXPECT_EQ(killed_roots, expected);

  // A pair already recorded stays once.
  std::set<RootPair> roots{{10, 100}};
  add_roots(roots, {{10, 100}, {11, 100}, {10, 101}});
  EXPECT_EQ(roots, (std::set<RootPair>{{10, 100}, {10, 101}, {11, 100}}));
}

// A terminal with an interactive shell on it, as a person's terminal window.
class Terminal {
 public:
  Terminal() {
    struct winsize ws {};
    ws.ws_row = 24;
    ws.ws_col = 200;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      ::setenv("PS1", "$ ", 1);
      ::execl("/bin/sh", "sh", "-i", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
  }
  ~Terminal() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(master_);
  }
  void type(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Keeps the terminal's output from filling up.
  void drain() {
    char buf[4096];
    while (::read(master_, buf, sizeof buf) > 0) {
    }
  }
  pid_t shell() const { return pid_; }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
};

TEST_F(EndingTest, ServerOnATerminalWithAShellGetsAnInterrupt) {
  Terminal term;
  const auto out = dir() / "f";
  fs::create_directories(out);
  term.type("python3 " + script_.string() + " leave " + out.string());
  const pid_t server = std::stoi(wait_for_file(out / "ready"));
  term.drain();
  const KillReport r = kill_groups({static_cast<uint32_t>(server)}, quick());
  EXPECT_EQ(r.killed, 1u);
  EXPECT_TRUE(r.failed.empty());
  EXPECT_TRUE(noted(out, "SIGINT", server)) << "interrupted as from the terminal";
  EXPECT_FALSE(noted(out, "SIGTERM", server));
  EXPECT_TRUE(alive(term.shell())) << "the shell beside it is left alone";
}

TEST_F(EndingTest, TerminalSharedWithAnotherProgramGetsTerminate) {
  Terminal term;
  const auto out = dir() / "g";
  fs::create_directories(out);
  term.type("sleep 60 & echo $! > " + (out / "other").string());
  const pid_t other = std::stoi(wait_for_file(out / "other"));
  term.type("python3 " + script_.string() + " leave " + out.string());
  const pid_t server = std::stoi(wait_for_file(out / "ready"));
  term.drain();
  const KillReport r = kill_groups({static_cast<uint32_t>(server)}, quick());
  EXPECT_EQ(r.killed, 1u);
  EXPECT_TRUE(noted(out, "SIGTERM", server));
  EXPECT_FALSE(noted(out, "SIGINT", server)) << "no interrupt while another program shares the terminal";
  EXPECT_TRUE(alive(other));
  EXPECT_TRUE(alive(term.shell()));
  ::kill(other, SIGKILL);
}

TEST_F(EndingTest, EndedJobOnTheTerminalDoesNotCountAsAnotherProgram) {
  Terminal term;
  const auto out = dir() / "z";
  fs::create_directories(out);
  term.type("python3 " + script_.string() + " leave " + out.string() + " &");
  const pid_t server = std::stoi(wait_for_file(out / "ready"));
  // dash collects a finished background job only at its next command: until
  // then the job stays on the terminal as an ended (zombie) process.
  term.type("sleep 0.2 & echo $! > " + (out / "job").string());
  const pid_t job = std::stoi(wait_for_file(out / "job"));
  for (int i = 0; i < 500 && proc::read_stat(job) && proc::read_stat(job)->state != 'Z'; ++i)
    std::this_thread::sleep_for(10ms);
  term.drain();
  const auto st = proc::read_stat(job);
  if (!st || st->state != 'Z') GTEST_SKIP() << "the shell collected its job already";
  const KillReport r = kill_groups({static_cast<uint32_t>(server)}, quick());
  EXPECT_EQ(r.killed, 1u);
  EXPECT_TRUE(noted(out, "SIGINT", server)) << "an ended job shares nothing";
  EXPECT_FALSE(noted(out, "SIGTERM", server));
}

TEST_F(EndingTest, StalePairsAreNeverSignalled) {
  const pid_t child = spawn({"sleep", "30"});
  extra_.push_back(child);
  const auto st = proc::read_stat(static_cast<uint32_t>(child));
  ASSERT_TRUE(st);
  const uint64_t secs = proc::start_secs_of(st->start_ticks);
  EXPECT_TRUE(process_still_running(child, secs));
  EXPECT_FALSE(process_still_running(child, secs - 1));
  EXPECT_FALSE(process_still_running(999999999u, secs));
  // Another start time: the pid names another process, which is left alone.
  EXPECT_EQ(proc::signal_process(child, st->start_ticks + 1, SIGKILL), proc::SignalOutcome::Gone);
  EXPECT_TRUE(alive(child));
  EXPECT_EQ(proc::signal_process(child, st->start_ticks, SIGKILL), proc::SignalOutcome::Sent);
  EXPECT_EQ(reap(child), 128 + SIGKILL);
  extra_.clear();
  EXPECT_EQ(proc::signal_process(child, st->start_ticks, SIGKILL), proc::SignalOutcome::Gone);
}

TEST_F(EndingTest, EndedButUnreapedProcessIsNotRunning) {
  const pid_t child = spawn({"true"});
  const auto st = proc::read_stat(static_cast<uint32_t>(child));
  ASSERT_TRUE(st);
  // Let it end without reaping it.
  for (int i = 0; i < 200 && proc::read_stat(child)->state != 'Z'; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(proc::running_as(child, st->start_ticks));
  EXPECT_FALSE(process_still_running(child, proc::start_secs_of(st->start_ticks)));
  EXPECT_EQ(reap(child), 0);
}

TEST_F(EndingTest, KillTreeEndsTheWholeTreeAtOnce) {
  const auto out = dir() / "h";
  const pid_t server = start_server("ignore-tree", out);
  const pid_t child = std::stoi(wait_for_file(out / "child"));
  const pid_t bystander = spawn({"sleep", "30"});
  extra_.push_back(bystander);
  kill_tree(static_cast<uint32_t>(server));
  EXPECT_EQ(reap(server), 128 + SIGKILL);
  EXPECT_TRUE(ends_soon(child));
  EXPECT_FALSE(noted(out, "SIGTERM", server)) << "no graceful signal, no grace";
  EXPECT_TRUE(alive(bystander));
  kill_tree(999999999u);  // not in the table: nothing happens
}

TEST_F(EndingTest, PageCommandsRecordWhatTheyEnded) {
  AppState state;
  CommandTable table;
  register_services_commands(table);
  const pid_t server = start_server("leave", dir() / "cmd");
  const uint64_t started = proc::process_start_secs(server).value_or(0);
  const auto killed = (*table.get("kill_roots"))(state, {{"roots", {server, 999999999u}}});
  ASSERT_TRUE(killed.ok());
  EXPECT_EQ(*killed, (nlohmann::json{{"killed", 1},
                                     {"failed", {"999999999: já não está mais aberto"}},
                                     {"ended", {"python3: python3 (pid " + std::to_string(server) + ")"}}}));
  EXPECT_EQ(state.store.value.killed_roots, (std::set<RootPair>{{uint32_t(server), started}}));
  EXPECT_EQ(reap(server), 0);

  // The page's answer keeps the report's keys in their declared order.
  const auto refused = (*table.get_answer("kill_category"))(state, {{"category", "idle"}});
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->dump(), R"({"killed":0,"failed":["categoria não permitida: idle"],"ended":[]})");

  const auto stats = (*table.get("self_stats"))(state, nlohmann::json::object());
  ASSERT_TRUE(stats.ok());
  EXPECT_TRUE((*stats)["mb"].is_number());
  EXPECT_GE((*stats)["procs"].get<uint64_t>(), 1u);
}

}  // namespace
}  // namespace qox::services

namespace qox::services {
namespace {

// A server on a port given to it, for the restarts below: "serve PORT OUT"
// listens and notes its pid in OUT/pid-N; "orphan PORT OUT", when told to
// end, first hands its socket to a detached grandchild outside its tree (as
// a server that keeps its port through a restart does), which notes its pid
// in OUT/orphan.
const char* kPortServer = R"PY(import os, signal, socket, sys, time
mode, port, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
for _ in range(200):
    try:
        srv.bind(("127.0.0.1", port))
        break
    except OSError:
        time.sleep(0.05)
srv.listen()
def hand_over(sig, frame):
    if os.fork() == 0:
        os.setsid()
        if os.fork() == 0:
            with open(os.path.join(out, "orphan.tmp"), "w") as f:
                f.write(str(os.getpid()))
            os.rename(os.path.join(out, "orphan.tmp"), os.path.join(out, "orphan"))
            while True:
                time.sleep(60)
        os._exit(0)
    os.wait()
    os._exit(0)
if mode == "orphan":
    signal.signal(signal.SIGTERM, hand_over)
n = len([f for f in os.listdir(out) if f.startswith("pid-")])
with open(os.path.join(out, "pid-%d.tmp" % n), "w") as f:
    f.write(str(os.getpid()))
os.rename(os.path.join(out, "pid-%d.tmp" % n), os.path.join(out, "pid-%d" % n))
while True:
    time.sleep(60)
)PY";

// A port nobody listens on now.
uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool port_held(uint16_t port) {
  for (const auto& g : scan::scan_processes())
    if (std::find(g.ports.begin(), g.ports.end(), port) != g.ports.end()) return true;
  return false;
}

const ScanEntry* group_of(const std::vector<ScanEntry>& groups, pid_t pid) {
  for (const auto& g : groups)
    if (g.root == static_cast<uint32_t>(pid)) return &g;
  return nullptr;
}

class RestartTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    server_ = dir() / "server.py";
    test::write_text(server_, kPortServer);
    out_ = dir() / "out";
    fs::create_directories(out_);
    port_ = free_port();
  }
  void TearDown() override {
    for (pid_t p : extra_) ::kill(p, SIGKILL);
    for (const auto& f : fs::directory_iterator(out_)) {
      const std::string name = f.path().filename().string();
      if (name.rfind("pid-", 0) == 0 || name == "orphan") ::kill(std::stoi(wait_for_file(f.path())), SIGKILL);
    }
    for (pid_t p : extra_) ::waitpid(p, nullptr, 0);
    TempDirTest::TearDown();
  }
  std::string serve_line() const {
    return "python3 " + server_.string() + " serve " + std::to_string(port_) + " " + out_.string();
  }
  fs::path server_, out_;
  uint16_t port_ = 0;
  std::vector<pid_t> extra_;
};

// A supervisor loop in a script file ("bash loop.sh") is the server's
// launcher: one row, ended whole, its port free afterwards, restarted by the
// command the person ran.
TEST_F(RestartTest, SupervisorLoopInAScriptEndsWithItsServer) {
  test::write_text(dir() / "loop.sh", "while true; do " + serve_line() + "; sleep 0.2; done\n");
  const pid_t loop = spawn({"bash", (dir() / "loop.sh").string()});
  extra_.push_back(loop);
  const pid_t server = std::stoi(wait_for_file(out_ / "pid-0"));
  {
    const auto groups = scan::scan_processes();
    EXPECT_EQ(group_of(groups, server), nullptr) << "the server is no row of its own";
    const ScanEntry* row = group_of(groups, loop);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->ports, std::vector<uint16_t>{port_});
    EXPECT_EQ(row->command, "bash " + (dir() / "loop.sh").string());
    EXPECT_EQ(row->procs, 2u);
  }
  KillOptions o = quick();
  o.settle = 1500ms;
  const KillReport r = kill_groups({static_cast<uint32_t>(loop)}, o);
  EXPECT_EQ(r.killed, 1u);
  EXPECT_TRUE(r.failed.empty()) << r.failed.front();
  EXPECT_EQ(reap(loop), 128 + SIGTERM);
  EXPECT_TRUE(ends_soon(server));
  EXPECT_FALSE(port_held(port_));
  EXPECT_FALSE(fs::exists(out_ / "pid-1")) << "nothing started it again";
}

// A script run through its "#!" line is named after itself by the kernel,
// yet it is a shell running a file: the launcher of what it runs. A
// supervisor loop that waits 2 s before each restart is one row with its
// server; ending it ends the loop too, so nothing comes back, and the
// answer says it ended.
TEST_F(RestartTest, ScriptRunByItsOwnNameEndsWithItsServer) {
  const fs::path loop = dir() / "loop2.sh";
  test::write_text(loop, "#!/bin/bash\nwhile true; do " + serve_line() + "; sleep 2; done\n");
  fs::permissions(loop, fs::perms::owner_all);
  const pid_t pid = spawn({loop.string()});
  extra_.push_back(pid);
  const pid_t server = std::stoi(wait_for_file(out_ / "pid-0"));
  {
    const auto groups = scan::scan_processes();
    EXPECT_EQ(group_of(groups, server), nullptr) << "the server is no row of its own";
    const ScanEntry* row = group_of(groups, pid);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->ports, std::vector<uint16_t>{port_});
    EXPECT_EQ(row->command, "/bin/bash " + loop.string());
    EXPECT_EQ(row->procs, 2u);
  }
  const KillReport r = kill_groups({static_cast<uint32_t>(pid)}, quick());
  EXPECT_EQ(r.killed, 1u);
  EXPECT_TRUE(r.failed.empty()) << r.failed.front();
  EXPECT_EQ(reap(pid), 128 + SIGTERM) << "the loop itself ended: nothing starts the server again";
  extra_.clear();
  EXPECT_TRUE(ends_soon(server));
  EXPECT_FALSE(port_held(port_));
  EXPECT_FALSE(fs::exists(out_ / "pid-1"));
}

// A loop that ignores the graceful signal starts its next server during the
// grace: that server is the row's too, stopped and ended with the loop, so
// the port is free once the answer comes and nothing is left to start it.
TEST_F(RestartTest, ServerALoopStartsDuringTheGraceEndsWithIt) {
  const fs::path loop = dir() / "stubborn.sh";
  test::write_text(loop, "#!/bin/bash\ntrap '' TERM INT\nwhile true; do (trap - TERM INT; exec " + serve_line() +
                             "); sleep 0.2; done\n");
  fs::permissions(loop, fs::perms::owner_all);
  const pid_t pid = spawn({loop.string()});
  extra_.push_back(pid);
  const pid_t first = std::stoi(wait_for_file(out_ / "pid-0"));
  ASSERT_NE(group_of(scan::scan_processes(), pid), nullptr);
  const KillReport r = kill_groups({static_cast<uint32_t>(pid)}, quick());
  EXPECT_EQ(r.killed, 1u);
  EXPECT_TRUE(r.failed.empty()) << r.failed.front();
  EXPECT_EQ(reap(pid), 128 + SIGKILL);
  extra_.clear();
  EXPECT_TRUE(ends_soon(first));
  EXPECT_FALSE(port_held(port_));
  // Whatever server the loop started during the grace is gone too.
  const auto servers_left = [&] {
    size_t n = 0;
    for (const auto& d : fs::directory_iterator("/proc")) {
      std::ifstream in(d.path() / "cmdline");
      std::string line;
      if (in && std::getline(in, line, '\n') && line.find(server_.string()) != std::string::npos) {
        const auto st = proc::read_stat(static_cast<uint32_t>(std::atoi(d.path().filename().c_str())));
        if (st && st->state != 'Z' && st->state != 'X') ++n;
      }
    }
    return n;
  };
  for (int i = 0; i < 500 && servers_left() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(servers_left(), 0u) << "started during the grace, ended with its loop";
}

// A script run by its own name that starts two servers: one row with both
// ports, ended whole, and its restart command runs the script again in its
// folder, which starts both servers again.
TEST_F(RestartTest, ScriptWithTwoServersIsOneRowRestartedByTheScript) {
  const fs::path out2 = dir() / "out2";
  fs::create_directories(out2);
  const uint16_t port2 = free_port();
  const fs::path work = dir() / "proj";
  fs::create_directories(work);
  const fs::path script = work / "dev.sh";
  test::write_text(script, "#!/bin/sh\n" + serve_line() + " &\npython3 " + server_.string() + " serve " +
                               std::to_string(port2) + " " + out2.string() + " &\nwait\n");
  fs::permissions(script, fs::perms::owner_all);
  const pid_t pid = spawn({"sh", "-c", "cd " + work.string() + " && exec ./dev.sh"});
  extra_.push_back(pid);
  const pid_t one = std::stoi(wait_for_file(out_ / "pid-0"));
  const pid_t two = std::stoi(wait_for_file(out2 / "pid-0"));
  // The fixture ends the servers of its own folder; this one's second too.
  struct EndSecond {
    fs::path out;
    ~EndSecond() {
      for (const char* f : {"pid-0", "pid-1"})
        if (fs::exists(out / f)) ::kill(std::stoi(wait_for_file(out / f)), SIGKILL);
    }
  } end_second{out2};
  std::string command;
  {
    const auto groups = scan::scan_processes();
    EXPECT_EQ(group_of(groups, one), nullptr);
    EXPECT_EQ(group_of(groups, two), nullptr);
    const ScanEntry* row = group_of(groups, pid);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->ports, (std::vector<uint16_t>{std::min(port_, port2), std::max(port_, port2)}));
    EXPECT_EQ(row->command, "/bin/sh ./dev.sh");
    EXPECT_EQ(row->cwd, work.string());
    EXPECT_EQ(row->procs, 3u);
    command = row->command;
  }
  const KillReport r = kill_groups({static_cast<uint32_t>(pid)}, quick());
  EXPECT_EQ(r.killed, 1u);
  EXPECT_TRUE(r.failed.empty()) << r.failed.front();
  EXPECT_NE(reap(pid), -1);
  extra_.clear();
  EXPECT_TRUE(ends_soon(one));
  EXPECT_TRUE(ends_soon(two));

  // "Religar": the command, run by sh in the row's folder, starts the script.
  const pid_t again = spawn({"/bin/sh", "-c", "cd " + work.string() + " && " + command});
  extra_.push_back(again);
  wait_for_file(out_ / "pid-1");
  wait_for_file(out2 / "pid-1");
  const KillReport r2 = kill_groups({static_cast<uint32_t>(again)}, quick());
  EXPECT_EQ(r2.killed, 1u);
  EXPECT_NE(reap(again), -1);
  extra_.clear();
}

// What an ending leaves behind is told in words, with who holds the port:
// a supervisor above the row that starts the server again, and a copy of
// the server that left its tree but keeps the socket.
TEST_F(RestartTest, EndingThatLeavesThePortHeldSaysSo) {
  // A supervisor written in Python: a runtime that neither listens nor
  // launches, so the server is a row of its own.
  test::write_text(dir() / "sup.py",
                   "import subprocess, sys, time\n"
                   "while True:\n"
                   "    subprocess.call(sys.argv[1:])\n"
                   "    time.sleep(0.1)\n");
  const pid_t sup = spawn({"python3", (dir() / "sup.py").string(), "python3", server_.string(), "serve",
                           std::to_string(port_), out_.string()});
  extra_.push_back(sup);
  const pid_t first = std::stoi(wait_for_file(out_ / "pid-0"));
  ASSERT_NE(group_of(scan::scan_processes(), first), nullptr);
  KillOptions o = quick();
  o.settle = 20s;  // ends as soon as the port is seen held again
  KillReport r = kill_groups({static_cast<uint32_t>(first)}, o);
  EXPECT_EQ(r.killed, 0u);
  ASSERT_EQ(r.failed.size(), 1u);
  const pid_t second = std::stoi(wait_for_file(out_ / "pid-1"));
  EXPECT_EQ(r.failed[0], "python3: encerrado, mas a porta " + std::to_string(port_) + " foi aberta de novo por python3 (pid " +
                             std::to_string(second) + "), iniciado de novo por python3 (pid " + std::to_string(sup) + ")");
  // Its own processes did end: the history may tell it as ended.
  ASSERT_EQ(r.stopped.size(), 1u);
  EXPECT_EQ(r.stopped[0].first, static_cast<uint32_t>(first));
  ::kill(sup, SIGKILL);
  ::waitpid(sup, nullptr, 0);
  extra_.clear();

  // The row ends, and a detached copy it left keeps the port.
  const fs::path out2 = dir() / "out2";
  fs::create_directories(out2);
  const uint16_t port2 = free_port();
  const pid_t server = spawn({"python3", server_.string(), "orphan", std::to_string(port2), out2.string()});
  extra_.push_back(server);
  wait_for_file(out2 / "pid-0");
  o.settle = 5s;  // the copy is seen at the first look
  r = kill_groups({static_cast<uint32_t>(server)}, o);
  const pid_t orphan = std::stoi(wait_for_file(out2 / "orphan"));
  ::kill(orphan, SIGKILL);
  EXPECT_EQ(r.killed, 0u);
  EXPECT_EQ(r.failed, std::vector<std::string>{"python3: encerrado, mas a porta " + std::to_string(port2) +
                                               " continua aberta por python3 (pid " + std::to_string(orphan) +
                                               "), que começou durante o encerramento"});
  EXPECT_EQ(reap(server), 0);
  extra_.clear();
}

// A "start everything" script with a server beside an editor-like program
// (a language-server helper and two pty terminals, one running a job with
// unsaved work, the other a server that is a row of its own): ending the
// script's row ends the script and its server, and never the editor, its
// helper, its terminals, the job or the other row's server.
TEST_F(RestartTest, ScriptRowEndsWithoutTheEditorItStartedNorWhatRunsThere) {
  const fs::path out2 = dir() / "out2";
  fs::create_directories(out2);
  const uint16_t port2 = free_port();
  test::write_text(dir() / "editor.py",
                   "import os, pty, subprocess, sys, time\n"
                   "out, lines = sys.argv[1], sys.argv[2:]\n"
                   "helper = subprocess.Popen(['python3', '-c', 'import time; time.sleep(600)'])\n"
                   "pids = [helper.pid]\n"
                   "masters = []\n"
                   "for line in lines:\n"
                   "    pid, fd = pty.fork()\n"
                   "    if pid == 0:\n"
                   "        os.execvp('bash', ['bash', '--norc', '--noprofile', '-i'])\n"
                   "    os.write(fd, (line + '\\n').encode())\n"
                   "    pids.append(pid)\n"
                   "    masters.append(fd)\n"
                   "with open(os.path.join(out, 'editor.tmp'), 'w') as f:\n"
                   "    f.write(' '.join(map(str, pids)))\n"
                   "os.rename(os.path.join(out, 'editor.tmp'), os.path.join(out, 'editor'))\n"
                   "while True:\n"
                   "    for fd in masters:\n"
                   "        try:\n"
                   "            os.set_blocking(fd, False)\n"
                   "            os.read(fd, 65536)\n"
                   "        except OSError:\n"
                   "            pass\n"
                   "    time.sleep(0.2)\n");
  // Quoted for the script's shell, which hands the line to the terminal as it is.
  const std::string job = "sh -c 'echo \\$\\$ > " + (out2 / "job").string() + "; exec sleep 600'";
  const std::string other = "python3 " + server_.string() + " serve " + std::to_string(port2) + " " + out2.string();
  test::write_text(dir() / "dev.sh", serve_line() + " &\npython3 " + (dir() / "editor.py").string() + " " +
                                         out2.string() + " \"" + job + "\" \"" + other + "\" &\nwait\n");
  const pid_t script = spawn({"bash", (dir() / "dev.sh").string()});
  extra_.push_back(script);
  const pid_t server = std::stoi(wait_for_file(out_ / "pid-0"));
  const pid_t other_server = std::stoi(wait_for_file(out2 / "pid-0"));
  const pid_t job_pid = std::stoi(wait_for_file(out2 / "job"));
  std::vector<pid_t> editor_side{other_server, job_pid};
  {
    std::istringstream in(wait_for_file(out2 / "editor"));
    for (pid_t pid; in >> pid;) editor_side.push_back(pid);
  }
  ASSERT_EQ(editor_side.size(), 5u);  // the other server, the job, the helper, two terminals
  pid_t editor = 0;
  if (const auto st = proc::read_stat(static_cast<uint32_t>(editor_side[2]))) editor = static_cast<pid_t>(st->ppid);
  ASSERT_GT(editor, 0);
  editor_side.push_back(editor);
  for (const pid_t p : editor_side) extra_.push_back(p);

  {
    const auto groups = scan::scan_processes();
    const ScanEntry* row = group_of(groups, script);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->ports, std::vector<uint16_t>{port_});
    EXPECT_EQ(row->procs, 2u) << "the script and its server";
    ASSERT_NE(group_of(groups, other_server), nullptr);
  }
  const KillReport r = kill_groups({static_cast<uint32_t>(script)}, quick());
  EXPECT_EQ(r.killed, 1u);
  EXPECT_TRUE(r.failed.empty()) << r.failed.front();
  // The answer says what ended: the script and its server, nothing more.
  EXPECT_EQ(r.ended, std::vector<std::string>{"python3: bash (pid " + std::to_string(script) + "), python3 (pid " +
                                              std::to_string(server) + ")"});
  EXPECT_NE(reap(script), -1);
  EXPECT_TRUE(ends_soon(server));
  const char* what[] = {"the other row's server", "the job", "the helper", "a terminal", "a terminal", "the editor"};
  for (size_t i = 0; i < editor_side.size(); ++i) EXPECT_TRUE(alive(editor_side[i])) << what[i] << " was ended with the script's row";
  EXPECT_TRUE(port_held(port2));
}

// A supervisor outside the row that starts the server again after a pause
// of 2 s: a shell loop (a shell reading its commands, as a terminal's does)
// and a Python program that sleeps in its own process. The answer never
// calls the end a success: it tells the restart it saw, or says the server
// may come back and names the supervisor.
TEST_F(RestartTest, SupervisorOutsideTheRowThatRestartsAfterAPauseIsTold) {
  test::write_text(dir() / "loop.txt", "while true; do " + serve_line() + "; sleep 2; done\n");
  test::write_text(dir() / "sup.py",
                   "import subprocess, sys, time\n"
                   "while True:\n"
                   "    subprocess.call(sys.argv[1:])\n"
                   "    time.sleep(2)\n");
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::string told;  // how the answer goes on after the pid of what came back
  };
  const std::vector<Case> cases = {
      {"shell loop", {"bash", "-c", "exec bash --norc -s < " + (dir() / "loop.txt").string()}, "foi aberta de novo"},
      {"python", {"python3", (dir() / "sup.py").string(), "python3", server_.string(), "serve", std::to_string(port_),
                  out_.string()}, "pode voltar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : fs::directory_iterator(out_)) fs::remove(f.path());
    const pid_t sup = spawn(c.argv);
    extra_.push_back(sup);
    const pid_t first = std::stoi(wait_for_file(out_ / "pid-0"));
    ASSERT_NE(group_of(scan::scan_processes(), first), nullptr);
    const KillReport r = kill_groups({static_cast<uint32_t>(first)}, quick());
    EXPECT_EQ(r.killed, 0u);
    ASSERT_EQ(r.failed.size(), 1u);
    EXPECT_NE(r.failed[0].find(c.told), std::string::npos) << r.failed[0];
    EXPECT_NE(r.failed[0].find("(pid " + std::to_string(sup) + ")"), std::string::npos) << r.failed[0];
    ASSERT_EQ(r.stopped.size(), 1u);
    ::kill(sup, SIGKILL);
    ::waitpid(sup, nullptr, 0);
    extra_.pop_back();
    for (const char* f : {"pid-0", "pid-1"})
      if (fs::exists(out_ / f)) ::kill(std::stoi(wait_for_file(out_ / f)), SIGKILL);
  }
}

}  // namespace
}  // namespace qox::services
