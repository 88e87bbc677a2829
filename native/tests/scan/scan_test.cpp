// The grouping on synthetic process tables: no real process is involved.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "json/record.h"
#include "proc/table.h"
#include "scan/process_table.h"
#include "scan/scan.h"

namespace qox::scan {
namespace {

constexpr uint32_t kSelf = 999999;

// A small machine: processes by pid with parent, name and arguments.
struct Machine {
  ProcessMap procs;
  Ports ports;
  uint64_t now = 10000;

  Process& add(uint32_t pid, uint32_t ppid, std::string name, std::vector<std::string> args,
               std::optional<std::string> cwd = std::nullopt, uint64_t memory = 1 << 20) {
    Process p;
    p.pid = pid;
    p.ppid = ppid;
    p.name = std::move(name);
    p.comm = p.name;
    p.args = std::move(args);
    p.cwd = std::move(cwd);
    p.memory = memory;
    p.start_ticks = pid;  // later pids started later unless a test says otherwise
    p.started = 1000 + pid;
    return procs[pid] = p;
  }
  void listen(uint32_t pid, std::vector<uint16_t> ports_) { ports.by_pid[pid] = std::move(ports_); }
  std::vector<ProcessEntry> scan() const { return scan_groups(ScanInput{procs, ports, kSelf, now}); }
};

const ProcessEntry* by_root(const std::vector<ProcessEntry>& groups, uint32_t root) {
  for (const auto& g : groups)
    if (g.root == root) return &g;
  return nullptr;
}

TEST(ScanGroups, NpmRunDevFromATerminalIsOneGroupRootedAtNpm) {
  Machine m;
  m.add(50, 1, "bash", {"-bash"}, "/home/ana");
  auto& npm = m.add(60, 50, "node", {"node", "/usr/bin/npm", "run", "dev"}, "/home/ana/shop");
  npm.script = "/usr/lib/node_modules/npm/bin/npm-cli.js";
  m.add(61, 60, "sh", {"sh", "-c", "vite --port 5173"}, "/home/ana/shop");
  m.add(62, 61, "node", {"node", "/home/ana/shop/node_modules/.bin/vite", "--port", "5173"}, "/home/ana/shop",
        80 << 20);
  m.add(63, 62, "esbuild", {"/home/ana/shop/node_modules/esbuild/bin/esbuild", "--service"}, "/home/ana/shop");
  m.listen(62, {5173});

  const auto groups = m.scan();
  ASSERT_EQ(groups.size(), 1u);
  const ProcessEntry& g = groups[0];
  EXPECT_EQ(g.root, 60u);
  EXPECT_EQ(g.pid, 62u);
  EXPECT_EQ(g.name, "node");
  EXPECT_EQ(g.category, "dev");
  EXPECT_EQ(g.ports, std::vector<uint16_t>{5173});
  EXPECT_EQ(g.project, "shop");
  EXPECT_EQ(g.command, "npm run dev");
  EXPECT_EQ(g.cmd, "node /home/ana/shop/node_modules/.bin/vite --port 5173");
  EXPECT_EQ(g.cwd, "/home/ana/shop");
  EXPECT_EQ(g.started, 1060u);
  EXPECT_EQ(g.procs, 4u);
  EXPECT_EQ(g.uptime, m.now - 1062);
  EXPECT_DOUBLE_EQ(g.mem_mb, 83.0);
  EXPECT_FALSE(g.is_protected);
}

TEST(ScanGroups, LaunchersAreKnownByNameTitleOrScriptPath) {
  // npm that set its own title, yarn run as a node script, cargo.
  Machine m;
  m.add(10, 5, "bash", {"bash"});
  m.add(20, 10, "npm", {"npm", "run", "dev"}, "/w/a");
  m.add(21, 20, "python3", {"python3", "-m", "http.server", "0"}, "/w/a");
  m.listen(21, {8000});
  auto& yarn = m.add(30, 10, "node", {"node", "/usr/local/bin/yarn", "start"}, "/w/b");
  yarn.script = "/usr/local/lib/node_modules/yarn/bin/yarn.js";
  m.add(31, 30, "node", {"node", "server.js"}, "/w/b");
  m.listen(31, {3000});
  m.add(40, 10, "cargo", {"cargo", "run"}, "/w/c");
  m.add(41, 40, "api", {"/w/c/target/debug/api"}, "/w/c");
  m.listen(41, {9000});

  const auto groups = m.scan();
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].root, 30u);
  EXPECT_EQ(groups[0].command, "yarn start");
  EXPECT_EQ(groups[1].root, 20u);
  EXPECT_EQ(groups[1].command, "npm run dev");
  EXPECT_EQ(groups[1].name, "python3");
  EXPECT_EQ(groups[1].category, "dev");
  // The main process decides the category: "api" is no development name.
  EXPECT_EQ(groups[2].root, 40u);
  EXPECT_EQ(groups[2].category, "other");
  EXPECT_EQ(groups[2].project, std::nullopt);
  EXPECT_EQ(groups[2].command, "cargo run");
}

TEST(ScanGroups, ClimbStopsAtOtherParentsAndAtSixteenSteps) {
  Machine m;
  // A shell without -c is where the developer typed: not climbed.
  m.add(10, 1, "zsh", {"zsh", "-l"});
  m.add(11, 10, "node", {"node", "app.js"}, "/p/app");
  m.listen(11, {4000});
  // A chain of 20 wrapper shells: the climb stops after 16 of them.
  uint32_t parent = 100;
  m.add(100, 1, "tmux", {"tmux"});
  for (uint32_t pid = 101; pid <= 120; ++pid) {
    m.add(pid, parent, "sh", {"sh", "-c", "next"});
    parent = pid;
  }
  m.add(121, 120, "node", {"node", "deep.js"});
  m.listen(121, {4001});

  const auto groups = m.scan();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].root, 11u);
  EXPECT_EQ(groups[1].root, 121u - 16);
  EXPECT_EQ(groups[1].procs, 17u);
  EXPECT_EQ(groups[1].command, "next");
}

TEST(ScanGroups, NestedRootsMergeIntoTheOuterGroup) {
  Machine m;
  // Two servers under one launcher: one group with both ports.
  m.add(10, 1, "bash", {"bash"});
  m.add(20, 10, "npm", {"npm", "run", "dev"}, "/w/site");
  m.add(21, 20, "node", {"node", "web.js"}, "/w/site", 10 << 20);
  m.add(22, 20, "node", {"node", "api.js"}, "/w/site", 30 << 20);
  m.listen(21, {3000});
  m.listen(22, {3001, 3002});
  // A listening server whose worker listens too (prefork): one group.
  m.add(30, 10, "gunicorn", {"gunicorn", "app:app"}, "/w/dj");
  m.add(31, 30, "gunicorn", {"gunicorn", "app:app"}, "/w/dj");
  m.listen(30, {8080});
  m.listen(31, {8080});
  // A python runtime that neither listens nor launches: the server below it
  // is a group of its own.
  m.add(40, 10, "python3", {"python3", "manage.py", "runall"}, "/w/jobs");
  m.add(41, 40, "java", {"java", "-jar", "x.jar"}, "/w/jobs");
  m.listen(41, {8090});

  const auto groups = m.scan();
  ASSERT_EQ(groups.size(), 4u);
  const ProcessEntry* npm = by_root(groups, 20);
  ASSERT_TRUE(npm);
  EXPECT_EQ(npm->ports, (std::vector<uint16_t>{3000, 3001, 3002}));
  EXPECT_EQ(npm->pid, 22u);  // the listener with the most memory
  EXPECT_EQ(npm->procs, 3u);
  ASSERT_TRUE(by_root(groups, 30));
  EXPECT_EQ(by_root(groups, 30)->procs, 2u);
  const ProcessEntry* java = by_root(groups, 41);
  ASSERT_TRUE(java);
  EXPECT_EQ(java->category, "other");
  EXPECT_EQ(java->command, "java -jar x.jar");
  const ProcessEntry* py = by_root(groups, 40);
  ASSERT_TRUE(py);
  EXPECT_EQ(py->category, "idle");
  EXPECT_EQ(py->procs, 1u);
}

// A terminal program written in Python, and "poetry shell"/"pipenv shell":
// runtimes that neither listen nor launch. The servers started in them are
// groups of their own; the terminal's group holds only itself and its
// shells, so ending a server never reaches the terminal, nor the terminal's
// row the servers.
TEST(ScanGroups, ServersStartedInAPythonTerminalAreTheirOwnGroups) {
  Machine m;
  m.add(10, 1, "systemd", {"/lib/systemd/systemd", "--user"});
  auto& term = m.add(100, 10, "terminator", {"/usr/bin/python3", "/usr/bin/terminator"}, "/home/ana", 60 << 20);
  term.exe = "/usr/bin/python3.11";
  m.add(101, 100, "bash", {"bash"}, "/w/loja");
  m.add(102, 101, "node", {"node", "server.js"}, "/w/loja");
  m.listen(102, {3000});
  m.add(103, 100, "bash", {"bash"}, "/w/api");
  m.add(104, 103, "python3", {"python3", "-m", "http.server", "8000"}, "/w/api");
  m.listen(104, {8000});
  m.add(105, 104, "python3", {"python3", "-c", "pass"}, "/w/api");
  // poetry shell and pipenv shell: python scripts that start a shell.
  m.add(110, 10, "poetry", {"/usr/bin/python3", "/usr/bin/poetry", "shell"}, "/w/svc").exe = "/usr/bin/python3.11";
  m.add(111, 110, "bash", {"/bin/bash", "-i"}, "/w/svc");
  m.add(112, 111, "uvicorn", {"/w/svc/.venv/bin/python", "/w/svc/.venv/bin/uvicorn", "main:app"}, "/w/svc");
  m.listen(112, {8001});
  m.add(120, 10, "pipenv", {"/usr/bin/python3", "/usr/bin/pipenv", "shell"}, "/w/bot").exe = "/usr/bin/python3.11";
  m.add(121, 120, "bash", {"bash"}, "/w/bot");
  m.add(122, 121, "npm", {"npm", "run", "dev"}, "/w/bot");
  m.add(123, 122, "sh", {"sh", "-c", "vite"}, "/w/bot");
  m.add(124, 123, "node", {"node", "/w/bot/node_modules/.bin/vite"}, "/w/bot");
  m.listen(124, {5173});
  // An editor that listens itself and runs a terminal: the dev server
  // started in that terminal is a group of its own, the editor keeps its
  // shell.
  m.add(130, 10, "python3", {"python3", "ide.py"}, "/w/ide", 40 << 20);
  m.listen(130, {8888});
  m.add(131, 130, "bash", {"/bin/bash", "-l"}, "/w/site");
  m.add(132, 131, "npm", {"npm", "run", "dev"}, "/w/site");
  m.add(133, 132, "sh", {"sh", "-c", "node srv.js 8901"}, "/w/site");
  m.add(134, 133, "node", {"node", "srv.js", "8901"}, "/w/site");
  m.listen(134, {8901});
  // A watcher that restarts its server on each save is the server's root.
  m.add(140, 100, "bash", {"bash"}, "/w/api2");
  m.add(141, 140, "node", {"node", "--watch", "server.js"}, "/w/api2");
  m.add(142, 141, "node", {"node", "server.js"}, "/w/api2");
  m.listen(142, {3100});
  // Shells running a script file launch what they run: npm's script
  // "bash ./dev.sh", "sh scripts/start", a supervisor loop in a file.
  m.add(150, 100, "bash", {"bash"}, "/w/s1");
  auto& npm = m.add(151, 150, "node", {"node", "/usr/bin/npm", "run", "dev"}, "/w/s1");
  npm.script = "/usr/lib/node_modules/npm/bin/npm-cli.js";
  m.add(152, 151, "sh", {"sh", "-c", "bash ./dev.sh"}, "/w/s1");
  m.add(153, 152, "bash", {"bash", "./dev.sh"}, "/w/s1");
  m.add(154, 153, "node", {"node", "server.js", "18909"}, "/w/s1");
  m.listen(154, {18909});
  m.add(160, 100, "bash", {"bash"}, "/w/s2");
  m.add(161, 160, "sh", {"sh", "scripts/start"}, "/w/s2");
  m.add(162, 161, "node", {"node", "server.js"}, "/w/s2");
  m.listen(162, {3200});
  m.add(170, 100, "bash", {"bash"}, "/w/s3");
  m.add(171, 170, "bash", {"bash", "loop.sh"}, "/w/s3");
  m.add(172, 171, "node", {"node", "server.js"}, "/w/s3");
  m.listen(172, {3300});
  m.add(173, 171, "sleep", {"sleep", "1"}, "/w/s3");
  m.add(180, 100, "bash", {"bash"}, "/w/s4");
  m.add(181, 180, "bash", {"/bin/bash", "-eu", "-o", "pipefail", "./run.sh"}, "/w/s4");
  m.add(182, 181, "python3", {"python3", "-m", "http.server", "8100"}, "/w/s4");
  m.listen(182, {8100});
  // The editor's other terminal, an interactive shell, stays its boundary.
  m.add(135, 130, "bash", {"/bin/bash", "-i"}, "/w/site2");
  m.add(136, 135, "node", {"node", "srv.js", "8902"}, "/w/site2");
  m.listen(136, {8902});

  GroupMembers members;
  const auto groups = scan_groups(ScanInput{m.procs, m.ports, kSelf, m.now}, &members);
  struct Row {
    uint32_t root;
    std::string category;
    std::string command;
    std::vector<uint32_t> members;
  };
  const std::vector<Row> rows = {
      {100, "idle", "/usr/bin/python3 /usr/bin/terminator", {100, 101, 103, 140, 150, 160, 170, 180}},
      {102, "dev", "node server.js", {102}},
      {104, "dev", "python3 -m http.server 8000", {104, 105}},
      {110, "idle", "/usr/bin/python3 /usr/bin/poetry shell", {110, 111}},
      {112, "dev", "/w/svc/.venv/bin/python /w/svc/.venv/bin/uvicorn main:app", {112}},
      {120, "idle", "/usr/bin/python3 /usr/bin/pipenv shell", {120, 121}},
      {122, "dev", "vite", {122, 123, 124}},  // npm's script, its environment unread here
      {130, "dev", "python3 ide.py", {130, 131, 135}},
      {136, "dev", "node srv.js 8902", {136}},
      {132, "dev", "node srv.js 8901", {132, 133, 134}},
      {141, "dev", "node --watch server.js", {141, 142}},
      {151, "dev", "npm run dev", {151, 152, 153, 154}},
      {161, "dev", "sh scripts/start", {161, 162}},
      {171, "dev", "bash loop.sh", {171, 172}},  // its sleep between two runs is no server
      {181, "dev", "/bin/bash -eu -o pipefail ./run.sh", {181, 182}},
  };
  ASSERT_EQ(groups.size(), rows.size());
  for (const auto& r : rows) {
    const ProcessEntry* g = by_root(groups, r.root);
    ASSERT_TRUE(g) << r.root;
    EXPECT_EQ(g->category, r.category) << r.root;
    EXPECT_EQ(g->command, r.command) << r.root;
    EXPECT_EQ(g->procs, r.members.size()) << r.root;
    EXPECT_EQ(members.at(r.root), r.members) << r.root;
    EXPECT_FALSE(g->is_protected) << r.root;
  }
}

// A "start everything" script run in a multiplexer's shell: its row holds
// the server it runs and the launchers and runtimes on the way, never an
// editor holding terminals (its helper, its terminals and what runs in
// them), a terminal emulator, a multiplexer or a program that is neither
// server nor launcher. A server started in one of the editor's terminals
// stays a row of its own, and the editor is one too, apart from the script.
TEST(ScanGroups, ALaunchersRowHoldsWhatItRunsForIt) {
  Machine m;
  m.add(10, 1, "tmux: server", {"tmux"}).tty = 0;
  auto& shell = m.add(20, 10, "bash", {"-bash"}, "/w/app");
  shell.session = 20;
  shell.tty = 34816;
  const auto on_tty = [&](Process& p) -> Process& {
    p.session = 20;
    p.tty = 34816;
    return p;
  };
  on_tty(m.add(30, 20, "dev.sh", {"/bin/bash", "./dev.sh"}, "/w/app")).exe = "/usr/bin/bash";
  on_tty(m.add(31, 30, "node", {"node", "../server.js", "18431"}, "/w/app"));
  m.listen(31, {18431});
  on_tty(m.add(32, 30, "python3", {"python3", "../editor.py"}, "/w/app", 30 << 20));
  on_tty(m.add(33, 32, "python3", {"python3", "-m", "pylsp"}, "/w/app"));
  // The editor's two terminals: each shell leads a session on a pty of its own.
  for (const auto& [pid, tty] : {std::pair<uint32_t, int32_t>{34, 34817}, {36, 34818}}) {
    auto& term = m.add(pid, 32, "bash", {"bash", "-i"}, "/w/app");
    term.session = static_cast<int32_t>(pid);
    term.tty = tty;
  }
  m.add(35, 34, "vim", {"vim", "notes.txt"}, "/w/app").tty = 34817;  // a job with unsaved work
  m.add(37, 36, "node", {"node", "other.js", "18432"}, "/w/other").tty = 34818;
  m.listen(37, {18432});
  // Beside them the script runs a terminal emulator (its shell and a server
  // there), a multiplexer session, a file watcher's tail and a worker.
  on_tty(m.add(40, 30, "xterm", {"xterm"}, "/w/app"));
  m.add(41, 40, "bash", {"bash"}, "/w/app").session = 41;
  m.procs[41].tty = 34819;
  m.add(42, 41, "python3", {"python3", "-m", "http.server", "8100"}, "/w/app");
  m.listen(42, {8100});
  on_tty(m.add(43, 30, "tail", {"tail", "-f", "log.txt"}, "/w/app"));
  on_tty(m.add(44, 30, "python3", {"python3", "worker.py"}, "/w/app"));
  on_tty(m.add(45, 30, "sh", {"sh", "-c", "node api.js"}, "/w/app"));
  on_tty(m.add(46, 45, "node", {"node", "api.js"}, "/w/app"));

  GroupMembers members;
  const auto groups = scan_groups(ScanInput{m.procs, m.ports, kSelf, m.now}, &members);
  const std::vector<std::pair<uint32_t, std::vector<uint32_t>>> rows = {
      {30, {30, 31, 44, 45, 46}},  // the script, its server, its worker and the launcher of its second server
      {32, {32, 34, 36, 35}},  // the editor with its terminals and the job in one
      {33, {33}},              // its helper, a runtime below a program that launches nothing
      {37, {37}},
      {42, {42}},
  };
  ASSERT_EQ(groups.size(), rows.size());
  for (const auto& [root, procs] : rows) {
    ASSERT_TRUE(by_root(groups, root)) << root;
    EXPECT_EQ(members.at(root), procs) << root;
  }
  EXPECT_EQ(by_root(groups, 30)->ports, std::vector<uint16_t>{18431});
  EXPECT_EQ(by_root(groups, 32)->category, "idle");
}

// A climb never passes from a person's process into another user's: a
// server the person's program started below root's shell is the person's
// own row, endable, and root's shell holds nothing of it.
TEST(ScanGroups, APersonsServerBelowAnotherUsersShellIsTheirOwnRow) {
  Machine m;
  m.add(10, 1, "bash", {"bash", "-c", "runuser -u ana -- python3 start.py; sleep 1"}, "/").uid = 0;
  m.add(11, 10, "python3", {"python3", "start.py"}, "/w/app").uid = 1000;
  m.add(12, 11, "node", {"node", "server.js", "18761"}, "/w/app").uid = 1000;
  m.listen(12, {18761});
  // Root's python over a person's server, and a person's launcher under root's.
  m.add(20, 1, "python3", {"python3", "/root/run.py"}, "/root").uid = 0;
  m.add(21, 20, "npm", {"npm", "run", "dev"}, "/w/site").uid = 1000;
  m.add(22, 21, "node", {"node", "/w/site/node_modules/.bin/vite"}, "/w/site").uid = 1000;
  m.listen(22, {5173});
  m.add(30, 1, "bash", {"bash", "-c", "node /srv/root.js"}, "/srv").uid = 0;
  m.add(31, 30, "node", {"node", "/srv/root.js"}, "/srv").uid = 0;
  m.listen(31, {9000});
  ScanInput in{m.procs, m.ports, kSelf, m.now};
  in.self_uid = 1000;
  GroupMembers members;
  const auto groups = scan_groups(in, &members);
  struct Row {
    uint32_t root;
    std::vector<uint32_t> members;
    bool is_protected;
  };
  const std::vector<Row> rows = {
      {11, {11}, false},      // the person's python, which listens on nothing
      {12, {12}, false},
      {20, {20}, true},       // root's own python
      {21, {21, 22}, false},  // npm and its vite
      {30, {30, 31}, true},   // root's launcher and server stay one row of root's
  };
  ASSERT_EQ(groups.size(), rows.size());
  for (const auto& r : rows) {
    const ProcessEntry* g = by_root(groups, r.root);
    ASSERT_TRUE(g) << r.root;
    EXPECT_EQ(members.at(r.root), r.members) << r.root;
    EXPECT_EQ(g->is_protected, r.is_protected) << r.root;
  }
  EXPECT_EQ(by_root(groups, 12)->command, "node server.js 18761");
}

// A pid namespace (a container) whose first process is "sh -c …": the climb
// stops below it, seen from outside (its NSpid ends in 1) and from inside
// (it is pid 1), so each server is its own group, free to be ended.
TEST(ScanGroups, ClimbStopsBelowTheFirstProcessOfAPidNamespace) {
  Machine outside;
  outside.add(10, 1, "bash", {"bash"});
  outside.add(20, 10, "unshare", {"unshare", "--pid", "--fork", "sh", "-c", "node a.js & python3 -m http.server"});
  outside.add(21, 20, "sh", {"sh", "-c", "node a.js & python3 -m http.server"}).namespace_init = true;
  outside.add(22, 21, "node", {"node", "a.js"}, "/app");
  outside.listen(22, {4000});
  outside.add(23, 21, "python3", {"python3", "-m", "http.server"}, "/app");
  outside.listen(23, {4001});

  Machine inside;
  inside.add(1, 0, "sh", {"sh", "-c", "node a.js & python3 -m http.server"}).namespace_init = true;
  inside.add(7, 1, "node", {"node", "a.js"}, "/app");
  inside.listen(7, {4000});
  inside.add(8, 1, "python3", {"python3", "-m", "http.server"}, "/app");
  inside.listen(8, {4001});

  for (const auto& [m, servers] : {std::pair{&outside, std::vector<uint32_t>{22, 23}},
                                   std::pair{&inside, std::vector<uint32_t>{7, 8}}}) {
    const auto groups = m->scan();
    ASSERT_EQ(groups.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(groups[i].root, servers[i]);
      EXPECT_EQ(groups[i].procs, 1u);
      EXPECT_FALSE(groups[i].is_protected);
      EXPECT_EQ(groups[i].category, "dev");
    }
  }
}

// Which shells run a script file (launchers, like "sh -c") and which are a
// terminal's own (the boundary below a root).
TEST(ScanHelpers, ShellsRunningAFileAreLaunchers) {
  struct Case {
    std::vector<std::string> args;
    std::optional<size_t> script;
    bool launcher;
    bool session;
  };
  const std::vector<Case> cases = {
      {{"bash", "./dev.sh"}, 1, true, false},
      {{"sh", "scripts/start", "--port", "3000"}, 1, true, false},
      {{"/bin/bash", "-e", "-x", "loop.sh"}, 3, true, false},
      {{"bash", "--norc", "--rcfile", "rc", "run.sh"}, 4, true, false},
      {{"dash", "-o", "errexit", "--", "-odd.sh"}, 4, true, false},
      {{"zsh", "+o", "nomatch", "start.zsh"}, 3, true, false},
      {{"bash", "-euo", "pipefail", "ci.sh"}, 3, true, false},
      {{"bash", "-O", "extglob", "-l"}, std::nullopt, false, true},
      {{"sh", "-c", "node a.js"}, std::nullopt, true, false},
      {{"bash"}, std::nullopt, false, true},
      {{"-bash"}, std::nullopt, false, true},
      {{"bash", "-l"}, std::nullopt, false, true},
      {{"/bin/bash", "-i"}, std::nullopt, false, true},
      {{"bash", "-i", "x.sh"}, std::nullopt, false, true},
      {{"bash", "--norc", "-s"}, std::nullopt, false, true},
      {{"bash", "-s", "arg"}, std::nullopt, false, true},
      {{"bash", "--rcfile", "rc"}, std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    Process p;
    p.pid = 10;
    p.name = c.args[0] == "-bash" ? "bash" : std::string(c.args[0].substr(c.args[0].rfind('/') + 1));
    p.args = c.args;
    const std::string line = join_args(c.args);
    EXPECT_EQ(shell_script_index(c.args), c.script) << line;
    EXPECT_EQ(is_launcher(p), c.launcher) << line;
    EXPECT_EQ(is_session_shell(p), c.session) << line;
  }
}

// A launcher is known by what runs: a script run through its "#!" line is
// named after itself by the kernel, yet a shell runs it; a task runner or a
// tool's run subcommand starts the person's server. Each is one row with all
// its servers, rooted at what the person ran, restarted by it.
TEST(ScanGroups, LaunchersAreKnownByTheProgramThatRuns) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> exe;
    std::string command;
  };
  const std::vector<Case> cases = {
      {"loop2.sh", {"/bin/bash", "./loop2.sh"}, "/usr/bin/bash", "/bin/bash ./loop2.sh"},
      {"dev.sh", {"/bin/sh", "-e", "/w/p/dev.sh", "--fast"}, "/usr/bin/dash", "/bin/sh -e /w/p/dev.sh --fast"},
      {"serve.zsh", {"/bin/zsh", "./serve.zsh"}, "/usr/bin/zsh", "/bin/zsh ./serve.zsh"},
      {"make", {"make", "run"}, "/usr/bin/make", "make run"},
      {"just", {"just", "dev"}, "/usr/local/bin/just", "just dev"},
      {"go", {"go", "run", "."}, "/usr/lib/go/bin/go", "go run ."},
      {"uv", {"uv", "run", "app.py"}, "/home/ana/.cargo/bin/uv", "uv run app.py"},
      {"poetry", {"/usr/bin/python3", "/usr/bin/poetry", "run", "serve"}, "/usr/bin/python3.11",
       "/usr/bin/python3 /usr/bin/poetry run serve"},
      {"bundle", {"bundle", "exec", "rails", "s"}, "/usr/bin/ruby3.1", "bundle exec rails s"},
  };
  for (const auto& c : cases) {
    Machine m;
    m.add(10, 1, "bash", {"bash"}, "/w/p");
    m.add(20, 10, c.name, c.args, "/w/p").exe = c.exe;
    m.add(21, 20, "node", {"node", "web.js"}, "/w/p");
    m.listen(21, {3000});
    m.add(22, 20, "node", {"node", "api.js"}, "/w/p");
    m.listen(22, {3001});
    m.add(23, 20, "sleep", {"sleep", "2"}, "/w/p");
    const auto groups = m.scan();
    ASSERT_EQ(groups.size(), 1u) << c.name;
    EXPECT_EQ(groups[0].root, 20u) << c.name;
    EXPECT_EQ(groups[0].ports, (std::vector<uint16_t>{3000, 3001})) << c.name;
    EXPECT_EQ(groups[0].procs, 3u) << c.name << ": the launcher and its servers, not its sleep";
    EXPECT_EQ(groups[0].command, c.command) << c.name;
    EXPECT_EQ(groups[0].cwd, "/w/p") << c.name;
    EXPECT_EQ(groups[0].category, "dev") << c.name;
  }
  // A shell program by its file, run as a terminal: still the boundary.
  Process term;
  term.pid = 30;
  term.name = "tmux-shell";
  term.exe = "/usr/bin/zsh";
  term.args = {"tmux-shell"};
  EXPECT_TRUE(is_session_shell(term));
  EXPECT_FALSE(is_launcher(term));
  // Other subcommands and other programs named after a script run nothing.
  for (const auto& args : std::vector<std::vector<std::string>>{{"go", "build"}, {"poetry", "shell"}, {"uv", "pip", "install"}}) {
    Process p;
    p.pid = 31;
    p.name = args[0];
    p.args = args;
    EXPECT_FALSE(is_launcher(p)) << join_args(args);
  }
}

// A script that starts servers and then this program ("start everything"):
// the climb stops below the program's own line, so each server is a row of
// its own that can be ended, and the script's row is never built around the
// program.
TEST(ScanGroups, ClimbStopsBelowThisProgramsOwnLine) {
  Machine m;
  m.add(10, 1, "bash", {"bash"}, "/w/all");
  m.add(20, 10, "start.sh", {"/bin/bash", "./start.sh"}, "/w/all").exe = "/usr/bin/bash";
  m.add(21, 20, "start.sh", {"/bin/bash", "./start.sh"}, "/w/all/api").exe = "/usr/bin/bash";  // ( cd api && … ) &
  m.add(22, 21, "python3", {"python3", "server.py"}, "/w/all/api");
  m.listen(22, {8000});
  m.add(23, 20, "node", {"node", "web.js"}, "/w/all/web");
  m.listen(23, {3000});
  m.add(kSelf, 20, "qox-util", {"qox-util"}, "/w/all");
  m.listen(kSelf, {47000});
  m.add(kSelf + 1, kSelf, "node", {"node", "agent.js"}, "/w/all");

  GroupMembers members;
  const auto groups = scan_groups(ScanInput{m.procs, m.ports, kSelf, m.now}, &members);
  ASSERT_TRUE(by_root(groups, 21));
  EXPECT_FALSE(by_root(groups, 21)->is_protected);
  EXPECT_EQ(by_root(groups, 21)->ports, std::vector<uint16_t>{8000});
  EXPECT_EQ(members.at(21), (std::vector<uint32_t>{21, 22}));
  ASSERT_TRUE(by_root(groups, 23));
  EXPECT_FALSE(by_root(groups, 23)->is_protected);
  ASSERT_TRUE(by_root(groups, kSelf));
  EXPECT_TRUE(by_root(groups, kSelf)->is_protected);
  EXPECT_EQ(by_root(groups, 20), nullptr);

  // The details read for grouping stop at the same line.
  const auto wanted = details_wanted(m.procs, m.ports, [](const Process&) { return false; }, kSelf);
  EXPECT_EQ(std::count(wanted.begin(), wanted.end(), 20u), 0);
}

// Ended children a parent has not collected are no processes of its group;
// another user's group is protected even where its details can be read.
TEST(ScanGroups, ZombiesAreNotCountedAndOtherUsersStayProtected) {
  Machine m;
  m.add(10, 1, "bash", {"bash"});
  m.add(20, 10, "node", {"node", "server.js"}, "/w/a");
  m.listen(20, {3000});
  for (uint32_t pid : {21u, 22u, 23u}) m.add(pid, 20, "node", {}).zombie = true;
  auto& other = m.add(30, 1, "node", {"node", "/srv/app.js"}, "/srv/app");
  other.uid = 1001;
  m.listen(30, {3100});
  m.procs[20].uid = 1000;
  ScanInput in{m.procs, m.ports, kSelf, m.now};
  in.self_uid = 1000;
  const auto groups = scan_groups(in);
  ASSERT_TRUE(by_root(groups, 20));
  EXPECT_EQ(by_root(groups, 20)->procs, 1u);
  EXPECT_FALSE(by_root(groups, 20)->is_protected);
  ASSERT_TRUE(by_root(groups, 30));
  EXPECT_TRUE(by_root(groups, 30)->is_protected);
}

// Claude Code is known by the program that runs, never by a word of the
// command line: a project named after it is an ordinary project.
TEST(ScanHelpers, ClaudeCodeIsKnownByItsEntryProgram) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> exe;
    std::optional<std::string> script;
    bool claude;
  };
  const std::vector<Case> cases = {
      {"claude", {"claude", "--resume"}, "/home/ana/.local/share/claude/versions/2.1.3", {}, true},
      {"claude.exe", {"claude"}, "/usr/lib/node_modules/@anthropic-ai/claude-code/bin/claude.exe", {}, true},
      {"2.1.3", {"/home/ana/.local/share/claude/versions/2.1.3"}, "/home/ana/.local/share/claude/versions/2.1.3", {},
       true},
      {"claude", {"claude"}, "/usr/bin/node", {}, true},  // node's title
      {"node", {"node", "/usr/lib/node_modules/@anthropic-ai/claude-code/cli.js"}, "/usr/bin/node", {}, true},
      {"node", {"node", "/usr/bin/claude"}, "/usr/bin/node", "/usr/lib/node_modules/@anthropic-ai/claude-code/cli.js",
       true},
      {"node", {"node", "/home/ana/claude-landing/node_modules/.bin/vite"}, "/usr/bin/node",
       "/home/ana/claude-landing/node_modules/vite/bin/vite.js", false},
      {"python3", {"python3", "anthropic_client.py"}, "/usr/bin/python3.11", {}, false},
      {"claude-proxy", {"claude-proxy"}, "/w/claude-proxy/bin/claude-proxy", {}, false},
      {"node", {"node", "/w/x/node_modules/claude-helper/index.js"}, "/usr/bin/node", {}, false},
  };
  for (const auto& c : cases) {
    Process p;
    p.name = c.name;
    p.args = c.args;
    p.exe = c.exe;
    p.script = c.script;
    EXPECT_EQ(is_claude_code(p), c.claude) << c.name << " " << join_args(c.args);
  }

  Machine m;
  m.add(10, 1, "bash", {"bash"});
  m.add(20, 10, "node", {"node", "/home/ana/claude-landing/node_modules/.bin/vite", "--port", "5173"},
        "/home/ana/claude-landing");
  m.listen(20, {5173});
  const auto groups = m.scan();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_FALSE(groups[0].is_protected);
  EXPECT_EQ(groups[0].project, "claude-landing");
  EXPECT_EQ(groups[0].category, "dev");
}

// Watch and reload modes are known by the runtime's own options, never by
// an argument the script itself is given.
TEST(ScanHelpers, WatchersAreKnownByTheirRuntimesOwnOptions) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool watcher;
  };
  const std::vector<Case> cases = {
      {"node", {"node", "--watch", "server.js"}, true},
      {"node", {"/usr/bin/node", "--watch-path=./src", "server.js"}, true},
      {"node", {"node", "server.js", "--watch"}, false},
      {"node", {"node", "server.js"}, false},
      {"bun", {"bun", "--watch", "run", "index.ts"}, true},
      {"bun", {"bun", "run", "--watch", "index.ts"}, true},
      {"bun", {"bun", "run", "index.ts", "--watch"}, false},
      {"deno", {"deno", "run", "--watch", "-A", "main.ts"}, true},
      {"deno", {"deno", "serve", "--watch=src/", "main.ts"}, true},
      {"deno", {"deno", "run", "-A", "main.ts"}, false},
      {"uvicorn", {"/w/.venv/bin/python", "/w/.venv/bin/uvicorn", "main:app", "--reload"}, true},
      {"python3", {"python3", "-m", "uvicorn", "main:app", "--reload"}, true},
      {"uvicorn", {"/w/.venv/bin/python", "/w/.venv/bin/uvicorn", "main:app"}, false},
      {"python3", {"python3", "manage.py", "runserver", "8000"}, true},
      {"python3", {"python3", "manage.py", "runserver", "--noreload"}, false},
      {"flask", {"/w/.venv/bin/python", "/w/.venv/bin/flask", "run", "--debug"}, true},
      {"flask", {"/w/.venv/bin/python", "/w/.venv/bin/flask", "run"}, false},
      {"nodemon", {"nodemon", "server.js"}, true},
      {"dotnet", {"dotnet", "watch", "run"}, true},
      {"dotnet", {"dotnet", "run"}, false},
  };
  for (const auto& c : cases) {
    Process p;
    p.name = c.name;
    p.args = c.args;
    EXPECT_EQ(is_watcher(p), c.watcher) << join_args(c.args);
    EXPECT_EQ(is_launcher(p), c.watcher) << join_args(c.args);
  }
}

// npx (npm exec) running a package from its cache: run again by the bare
// name, npm would look it up in the public registry. The restart names the
// package as it was given (npm's title, or --package in npm's environment);
// unknown, there is no restart. The project is the folder it ran in, never
// the cache's hash.
TEST(ScanGroups, NpxFromItsCacheRestartsWithTheOriginalPackage) {
  struct Case {
    std::vector<std::string> title;
    std::optional<std::string> env;  // the shell child's environment
    std::string command;
  };
  const std::string npx_env = std::string("npm_command=exec\0npm_lifecycle_event=npx\0", 41) +
                              std::string("npm_lifecycle_script='srv-local'\0", 33);
  const std::vector<Case> cases = {
      {{"npm", "exec", "../pkg/srv-local-1.0.0.tgz", "--port", "18555"}, npx_env,
       "npm exec --package=../pkg/srv-local-1.0.0.tgz -- 'srv-local' --port 18555"},
      {{"npm", "exec", "srv-local", "--port", "18555"},
       npx_env + std::string("npm_config_package=../pkg/srv local.tgz\0", 40),
       "npm exec --package='../pkg/srv local.tgz' -- 'srv-local' --port 18555"},
      {{"npm", "exec", "srv-local", "--port", "18555"},
       npx_env + std::string("npm_config_package=a.tgz\nb.tgz\0", 31), ""},
      {{"npm", "exec", "--yes", "x.tgz"}, npx_env, ""},
      {{"npm", "exec", "../pkg/srv-local-1.0.0.tgz", "--port", "18555"}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    Machine m;
    m.add(10, 1, "bash", {"bash"});
    auto& npm = m.add(20, 10, "npm", c.title, "/w/proj");
    npm.exe = "/usr/bin/node";
    npm.title = true;
    m.add(21, 20, "sh", {"sh", "-c", "'srv-local' --port 18555"}, "/w/proj");
    m.add(22, 21, "node", {"node", "/home/ana/.npm/_npx/6e766edab30f5a41/node_modules/.bin/srv-local", "--port", "18555"},
          "/w/proj");
    m.listen(22, {18555});
    ScanInput in{m.procs, m.ports, kSelf, m.now};
    in.read_environ = [&](uint32_t pid) -> std::optional<std::string> { return pid == 21 ? c.env : std::nullopt; };
    const auto groups = scan_groups(in);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].root, 20u);
    EXPECT_EQ(groups[0].command, c.command) << join_args(c.title);
    EXPECT_EQ(groups[0].project, "proj");
    EXPECT_EQ(groups[0].cwd, "/w/proj");
  }
}

// A program that wrote its own title over its arguments has no restart
// command: run again, its words would start something else.
TEST(ScanGroups, RewrittenTitlesGetNoRestartCommand) {
  Machine m;
  m.add(10, 1, "bash", {"bash"});
  auto& redis = m.add(20, 10, "redis-server", {"redis-server", "127.0.0.1:16379"}, "/w/cache");
  redis.exe = "/usr/bin/redis-check-rdb";
  redis.title = true;
  m.listen(20, {16379});
  auto& vite = m.add(30, 10, "vite", {"vite"}, "/w/site");
  vite.exe = "/usr/bin/node";
  vite.title = true;
  m.listen(30, {5173});
  // npm's own title is the command it ran.
  auto& npm = m.add(40, 10, "npm", {"npm", "start"}, "/w/api");
  npm.exe = "/usr/bin/node";
  npm.title = true;
  m.add(41, 40, "node", {"node", "api.js"}, "/w/api");
  m.listen(41, {3000});
  const auto groups = m.scan();
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(by_root(groups, 20)->command, "");
  EXPECT_EQ(by_root(groups, 20)->category, "db");
  EXPECT_EQ(by_root(groups, 30)->command, "");
  EXPECT_EQ(by_root(groups, 40)->command, "npm start");
}

TEST(ScanGroups, MainProcessFallsBackToRuntimeThenRoot) {
  Machine m;
  m.add(10, 1, "bash", {"bash"});
  m.add(20, 10, "npm", {"npm", "exec", "x"}, "/w/x");
  m.add(21, 20, "node", {"node", "a.js"}, "/w/x", 5 << 20);
  m.add(22, 20, "node", {"node", "b.js"}, "/w/x", 5 << 20);
  auto groups = m.scan();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].pid, 22u);  // equal memory: the later process wins
  EXPECT_EQ(groups[0].category, "idle");
  EXPECT_TRUE(groups[0].ports.empty());
}

TEST(ScanGroups, ClaudeCodeStopsTheClimbAndProtectsItsGroup) {
  Machine m;
  m.add(10, 1, "bash", {"bash"});
  auto& claude = m.add(20, 10, "claude", {"claude", "--resume"}, "/w/p");
  claude.exe = "/home/ana/.local/share/claude/versions/1.0/claude";
  m.add(30, 20, "bash", {"/bin/bash", "-c", "npm run dev"}, "/w/p");
  m.add(31, 30, "npm", {"npm", "run", "dev"}, "/w/p");
  m.add(32, 31, "node", {"node", "srv.js"}, "/w/p");
  m.listen(32, {5000});
  // A node runtime started by Claude Code's own node: the climb stops below it.
  m.add(40, 10, "node", {"node", "/usr/lib/node_modules/@anthropic-ai/claude-code/cli.js"}, "/w/q");
  m.add(41, 40, "node", {"node", "mcp-server.js"}, "/w/q");

  const auto groups = m.scan();
  // The server's root (the bash -c) lies inside claude's tree, which is not a
  // candidate (claude is no runtime here): the server is its own group.
  const ProcessEntry* srv = by_root(groups, 30);
  ASSERT_TRUE(srv);
  EXPECT_EQ(srv->command, "npm run dev");
  EXPECT_FALSE(srv->is_protected);
  // Claude Code's node is a runtime: its group holds the mcp server and is protected.
  const ProcessEntry* cc = by_root(groups, 40);
  ASSERT_TRUE(cc);
  EXPECT_TRUE(cc->is_protected);
  EXPECT_EQ(cc->procs, 2u);
  EXPECT_EQ(cc->category, "idle");
  EXPECT_EQ(cc->pid, 41u);  // equal memory: the later runtime is the main process
  EXPECT_EQ(cc->tag, "MCP");
  EXPECT_EQ(groups.size(), 2u);
}

TEST(ScanGroups, IdleRuntimesAndTheMcpTag) {
  Machine m;
  m.add(10, 1, "bash", {"bash"});
  m.add(20, 10, "node", {"node", "/w/tools/my-mcp/index.js"}, "/w/tools");
  m.add(30, 10, "python3.11", {"python3.11", "worker.py"}, "/w/jobs");
  m.add(40, 10, "vim", {"vim"});  // neither listening nor a runtime: never a candidate
  m.add(50, 10, "node", {}).zombie = true;  // ended, not yet collected
  const auto groups = m.scan();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].root, 20u);
  EXPECT_EQ(groups[0].category, "idle");
  EXPECT_EQ(groups[0].tag, "MCP");
  EXPECT_EQ(groups[0].project, "tools");
  EXPECT_EQ(groups[1].root, 30u);
  EXPECT_EQ(groups[1].tag, std::nullopt);
  EXPECT_EQ(groups[1].name, "python3.11");
}

TEST(ScanGroups, Categories) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<uint16_t> ports;
    std::string category;
  };
  const std::vector<Case> cases = {
      {"node", {"node", "db.js"}, {5432}, "db"},  // a database port wins over a development name
      {"postgres", {"postgres", "-D", "/d"}, {7000}, "db"},
      {"redis-server", {"redis-server", "*:6380"}, {6380}, "db"},
      {"mysqld", {"mysqld"}, {3307}, "db"},
      {"dockerd", {"dockerd"}, {2375}, "infra"},
      {"docker-proxy", {"docker-proxy", "-host-port", "8081"}, {8081}, "infra"},
      {"containerd-shim", {"containerd-shim-runc-v2"}, {7777}, "infra"},
      {"docker-compose", {"docker-compose", "up"}, {7778}, "other"},
      {"python3", {"python3", "app.py"}, {8000}, "dev"},
      {"python3.12", {"python3.12", "app.py"}, {8001}, "dev"},
      {"nodejs", {"nodejs", "app.js"}, {8002}, "dev"},
      {"uvicorn", {"uvicorn", "main:app"}, {8003}, "dev"},
      {"java", {"java", "-jar", "/w/x/node_modules/a.jar"}, {8004}, "dev"},
      {"java", {"java", "-jar", "a.jar"}, {8005}, "other"},
  };
  for (const auto& c : cases) {
    Machine m;
    m.add(10, 1, "bash", {"bash"});
    m.add(20, 10, c.name, c.args, "/w/x");
    m.listen(20, c.ports);
    const auto groups = m.scan();
    ASSERT_EQ(groups.size(), 1u) << c.name;
    EXPECT_EQ(groups[0].category, c.category) << c.name << " " << c.ports[0];
    const bool has_project = c.category == "dev" || c.category == "db";
    EXPECT_EQ(groups[0].project.has_value(), has_project) << c.name;
  }
}

// A server that renamed itself ("next-server (v15…)") is still node: a
// runtime by its program file, and a listening dev group.
TEST(ScanGroups, RenamedRuntimeIsKnownByItsProgramFile) {
  Machine m;
  m.add(20, 1, "bash", {"bash"});
  auto& next = m.add(30, 20, "next-server (v1", {"next-server (v15.0.3)"}, "/w/loja");
  next.exe = "/usr/bin/node";
  m.listen(30, {3000});
  auto& idle = m.add(40, 20, "worker-title", {"worker-title"}, "/w/loja");
  idle.exe = "/usr/local/bin/python3.12";
  const auto groups = m.scan();
  ASSERT_TRUE(by_root(groups, 30));
  EXPECT_EQ(by_root(groups, 30)->category, "dev");
  ASSERT_TRUE(by_root(groups, 40)) << "a runtime without a port is still a candidate";
  EXPECT_EQ(by_root(groups, 40)->category, "idle");
}

// npm's rewritten title ("npm run devp --port 3500") lost the "--": the
// restart command is rebuilt from the script's shell child.
TEST(ScanGroups, NpmTitleRestartKeepsTheScriptArguments) {
  Machine m;
  m.add(10, 1, "bash", {"bash"});
  auto& npm = m.add(20, 10, "npm run devp --", {"npm", "run", "devp", "--port", "3500"}, "/w/app");
  npm.exe = "/usr/bin/node";
  m.add(21, 20, "sh", {"sh", "-c", "node server.js --port 3500"}, "/w/app");
  m.add(22, 21, "node", {"node", "server.js", "--port", "3500"}, "/w/app");
  m.listen(22, {3500});
  using namespace std::string_literals;
  const std::string env = "PATH=/usr/bin\0npm_lifecycle_event=devp\0npm_lifecycle_script=node server.js\0"s;
  ScanInput in{m.procs, m.ports, kSelf, m.now};
  in.read_environ = [&](uint32_t pid) -> std::optional<std::string> {
    if (pid == 21) return env;
    return std::nullopt;
  };
  auto groups = scan_groups(in);
  ASSERT_TRUE(by_root(groups, 20));
  EXPECT_EQ(by_root(groups, 20)->command, "npm run devp -- --port 3500");
  // Without the environment: the script's own command, arguments intact.
  groups = m.scan();
  EXPECT_EQ(by_root(groups, 20)->command, "node server.js --port 3500");
  // A title without script arguments stays as it was.
  m.procs[20].args = {"npm", "run", "devp"};
  m.procs[21].args = {"sh", "-c", "node server.js"};
  groups = scan_groups(in);
  EXPECT_EQ(by_root(groups, 20)->command, "npm run devp");
}

TEST(ScanGroups, Protection) {
  Machine m;
  m.add(2, 0, "kthreadd", {}).kernel_thread = true;
  m.add(3, 1, "node", {"node", "early.js"});  // pid below 5
  m.add(10, 1, "sshd", {"sshd:", "/usr/sbin/sshd"});
  m.listen(10, {22});
  m.add(11, 1, "systemd-resolve", {"/lib/systemd/systemd-resolved"});
  m.listen(11, {53});
  m.add(12, 1, "gdm-wayland-ses", {"gdm-wayland-session"});
  m.listen(12, {9999});
  m.add(20, 1, "bash", {"bash"});
  m.add(kSelf, 20, "qox-util", {"qox-util"});
  m.add(kSelf + 1, kSelf, "node", {"node", "mine.js"});
  m.listen(kSelf + 1, {6000});
  auto& other = m.add(30, 1, "node", {});
  other.unreadable = true;  // another user's runtime
  m.add(40, 20, "node", {"node", "free.js"});
  m.listen(40, {6001});

  const auto groups = m.scan();
  // Protected-by-name processes are never candidates; this program's child is.
  EXPECT_EQ(by_root(groups, 10), nullptr);
  EXPECT_EQ(by_root(groups, 11), nullptr);
  EXPECT_EQ(by_root(groups, 12), nullptr);
  EXPECT_EQ(by_root(groups, 3), nullptr);
  EXPECT_EQ(by_root(groups, 2), nullptr);
  ASSERT_TRUE(by_root(groups, kSelf + 1));
  EXPECT_FALSE(by_root(groups, kSelf + 1)->is_protected);  // climbs no further than itself
  ASSERT_TRUE(by_root(groups, 30));
  EXPECT_TRUE(by_root(groups, 30)->is_protected);
  EXPECT_EQ(by_root(groups, 30)->command, "node");  // no arguments: the name
  ASSERT_TRUE(by_root(groups, 40));
  EXPECT_FALSE(by_root(groups, 40)->is_protected);

  // The person's own server with one unreadable member (a setuid helper):
  // not protected; the ending reports what it could not signal.
  Machine mixed;
  mixed.add(20, 1, "bash", {"bash"});
  mixed.add(50, 20, "node", {"node", "server.js"});
  mixed.listen(50, {6100});
  mixed.add(51, 50, "helper", {}).unreadable = true;
  const auto mine = mixed.scan();
  ASSERT_TRUE(by_root(mine, 50));
  EXPECT_EQ(by_root(mine, 50)->procs, 2u);
  EXPECT_FALSE(by_root(mine, 50)->is_protected);

  // A group that holds this program itself is protected.
  Machine n;
  n.add(20, 1, "bash", {"bash"});
  n.add(21, 20, "npm", {"npm", "start"});
  n.add(kSelf, 21, "node", {"node", "qox.js"});
  n.listen(kSelf, {7000});
  const auto own = n.scan();
  ASSERT_EQ(own.size(), 1u);
  EXPECT_TRUE(own[0].is_protected);
}

TEST(ScanGroups, PortsNobodyReadableHoldsAreShownProtected) {
  Machine m;
  m.ports.unowned.push_back(UnownedPorts{112, "postgres", {5432}});
  m.ports.unowned.push_back(UnownedPorts{0, "root", {25, 631}});
  // Each port of a user's mixed ports is filed by its own kind.
  m.ports.unowned.push_back(UnownedPorts{1001, "bia", {3000, 3100, 6379, 8401}});
  const auto groups = m.scan();
  struct Row {
    std::string name;
    std::string category;
    std::vector<uint16_t> ports;
  };
  const std::vector<Row> rows = {
      {"postgres", "db", {5432}},
      {"bia", "db", {6379}},
      {"root", "other", {25, 631}},
      {"bia", "other", {3000, 3100, 8401}},
  };
  ASSERT_EQ(groups.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(groups[i].name, rows[i].name) << i;
    EXPECT_EQ(groups[i].category, rows[i].category) << i;
    EXPECT_EQ(groups[i].ports, rows[i].ports) << i;
  }
  for (const auto& g : groups) {
    EXPECT_TRUE(g.is_protected);
    EXPECT_EQ(g.procs, 0u);
    EXPECT_EQ(g.project, std::nullopt);
  }
}

// Scanned as a normal user, another user's server is seen twice: its process
// (no sockets readable, so no port) and its socket (owner unknown). When that
// user has exactly one such group, the two are one row: protected, with the
// port. With several, which holds the port is not known: both stay as they are.
TEST(ScanGroups, AnotherUsersServerIsOneRowWithItsPort) {
  Machine m;
  auto& db = m.add(30, 1, "node", {"node", "/srv/kv/server.js"});
  db.unreadable = true;
  db.uid = 112;
  auto& a = m.add(40, 1, "python3", {"python3", "-m", "http.server"});
  auto& b = m.add(41, 1, "python3", {"python3", "worker.py"});
  a.unreadable = b.unreadable = true;
  a.uid = b.uid = 113;
  m.ports.unowned.push_back(UnownedPorts{112, "kv", {6380}});
  m.ports.unowned.push_back(UnownedPorts{113, "www", {8000}});
  m.ports.unowned.push_back(UnownedPorts{0, "root", {25}});
  const auto groups = m.scan();

  ASSERT_TRUE(by_root(groups, 30));
  EXPECT_EQ(by_root(groups, 30)->ports, (std::vector<uint16_t>{6380}));
  EXPECT_TRUE(by_root(groups, 30)->is_protected);
  size_t rows_6380 = 0, rows_8000 = 0;
  for (const auto& g : groups) {
    if (g.ports == std::vector<uint16_t>{6380}) ++rows_6380;
    if (g.ports == std::vector<uint16_t>{8000}) ++rows_8000;
    EXPECT_TRUE(g.is_protected);
  }
  EXPECT_EQ(rows_6380, 1u);
  EXPECT_EQ(rows_8000, 1u);
  ASSERT_TRUE(by_root(groups, 40));
  EXPECT_TRUE(by_root(groups, 40)->ports.empty());
  EXPECT_EQ(groups.size(), 5u);  // kv, both of www's, www's socket, root's socket
}

// Two servers of another user: each is one row with its own port when its
// command line names the port; a single one left takes the ports left.
TEST(ScanGroups, AnotherUsersServersAreEachOneRow) {
  Machine m;
  auto& a = m.add(40, 1, "python3", {"python3", "-m", "http.server", "18081"});
  auto& b = m.add(41, 1, "node", {"node", "srv.js", "--port=18082"});
  auto& c = m.add(42, 1, "node", {"node", "api.js"});
  a.unreadable = b.unreadable = c.unreadable = true;
  a.uid = b.uid = c.uid = 113;
  m.ports.unowned.push_back(UnownedPorts{113, "www", {18081, 18082, 18083}});
  auto groups = m.scan();
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(by_root(groups, 40)->ports, (std::vector<uint16_t>{18081}));
  EXPECT_EQ(by_root(groups, 41)->ports, (std::vector<uint16_t>{18082}));
  EXPECT_EQ(by_root(groups, 42)->ports, (std::vector<uint16_t>{18083}));
  for (const auto& g : groups) {
    EXPECT_TRUE(g.is_protected);
    EXPECT_EQ(g.category, "dev");
    EXPECT_EQ(g.procs, 1u);
  }

  // A port both name stays with the user's row.
  m.procs[42].args = {"node", "api.js", "--proxy", "127.0.0.1:18081"};
  m.ports.unowned[0].ports = {18081, 18082};
  groups = m.scan();
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(by_root(groups, 41)->ports, (std::vector<uint16_t>{18082}));
  EXPECT_TRUE(by_root(groups, 40)->ports.empty());
  EXPECT_EQ(groups.back().ports, (std::vector<uint16_t>{18081}));
  EXPECT_EQ(groups.back().procs, 0u);
}

// Another user's ports go by their own process and kind, whatever else that
// user runs: a database port stays that user's database row beside a single
// server, and a port named only in an address a program connects to is not
// that program's.
TEST(ScanGroups, AnotherUsersPortsGoByTheirOwnProcessAndKind) {
  struct Proc {
    std::string name;
    std::vector<std::string> args;
  };
  struct Row {
    uint32_t root;  // 0: the user's own row of that kind
    std::string category;
    std::vector<uint16_t> ports;
  };
  struct Case {
    std::string what;
    std::vector<Proc> procs;  // pids 40, 41, ...
    std::vector<uint16_t> sockets;
    std::vector<Row> rows;
  };
  const std::vector<Case> cases = {
      {"a single server that names its port, beside redis",
       {{"node", {"node", "srv.js", "13000"}}},
       {6379, 13000},
       {{40, "dev", {13000}}, {0, "db", {6379}}}},
      {"a single server that names no port, beside redis",
       {{"node", {"node", "srv.js"}}},
       {6379, 13000},
       {{40, "dev", {13000}}, {0, "db", {6379}}}},
      {"a single server alone",
       {{"node", {"node", "srv.js"}}},
       {13000},
       {{40, "dev", {13000}}}},
      {"a client naming an address another program listens on",
       {{"node", {"node", "check.js", "http://127.0.0.1:18787/health"}}},
       {18787},
       {{40, "idle", {}}, {0, "other", {18787}}}},
      {"a server and a client of its address",
       {{"python3", {"python3", "-m", "http.server", "18787"}}, {"node", {"node", "proxy.js", "http://127.0.0.1:18787"}}},
       {18787},
       {{40, "dev", {18787}}, {41, "idle", {}}}},
  };
  for (const auto& c : cases) {
    Machine m;
    uint32_t pid = 40;
    for (const auto& p : c.procs) {
      auto& added = m.add(pid++, 1, p.name, p.args);
      added.unreadable = true;
      added.uid = 1002;
    }
    m.ports.unowned.push_back(UnownedPorts{1002, "bia", c.sockets});
    const auto groups = m.scan();
    ASSERT_EQ(groups.size(), c.rows.size()) << c.what;
    for (const auto& r : c.rows) {
      const auto it = std::find_if(groups.begin(), groups.end(), [&](const ProcessEntry& g) {
        return g.root == r.root && g.category == r.category;
      });
      ASSERT_NE(it, groups.end()) << c.what << ": " << r.root << " " << r.category;
      EXPECT_EQ(it->ports, r.ports) << c.what << ": " << r.root;
      EXPECT_TRUE(it->is_protected) << c.what;
      if (r.root == 0) EXPECT_EQ(it->name, "bia") << c.what;
    }
  }
}

TEST(ScanGroups, ReusedPidIsNobodysParent) {
  Machine m;
  m.add(10, 1, "bash", {"bash"});
  // pid 20 was npm once; now it is a process that started after node 30.
  auto& late = m.add(20, 10, "npm", {"npm", "run", "dev"});
  late.start_ticks = 500;
  auto& node = m.add(30, 20, "node", {"node", "orphan.js"}, "/w/o");
  node.start_ticks = 400;
  m.listen(30, {4100});
  const auto groups = m.scan();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].root, 30u);
  EXPECT_EQ(groups[0].procs, 1u);
  EXPECT_EQ(parent_of(m.procs, m.procs.at(30)), nullptr);
  EXPECT_EQ(parent_of(m.procs, m.procs.at(20)), &m.procs.at(10));
}

TEST(ScanGroups, SortByCategoryPortlessFirstThenPortThenRoot) {
  Machine m;
  m.add(10, 1, "bash", {"bash"});
  m.add(20, 10, "node", {"node", "b.js"});
  m.listen(20, {5000});
  m.add(21, 10, "node", {"node", "a.js"});
  m.listen(21, {3000});
  m.add(22, 10, "node", {"node", "idle.js"});
  m.add(23, 10, "postgres", {"postgres"});
  m.listen(23, {5432});
  m.add(24, 10, "dockerd", {"dockerd"});
  m.listen(24, {2375});
  m.add(25, 10, "java", {"java"});
  m.listen(25, {8080});
  m.add(26, 10, "node", {"node", "c.js"});
  m.listen(26, {3000});
  m.add(27, 10, "python3", {"python3", "idle2.py"});

  const auto groups = m.scan();
  std::vector<uint32_t> roots;
  for (const auto& g : groups) roots.push_back(g.root);
  EXPECT_EQ(roots, (std::vector<uint32_t>{21, 26, 20, 23, 24, 22, 27, 25}));
  // The same table scans to the same order.
  const auto again = m.scan();
  for (size_t i = 0; i < groups.size(); ++i) EXPECT_EQ(groups[i].root, again[i].root);
  // An empty machine gives an empty list.
  Machine empty;
  EXPECT_TRUE(empty.scan().empty());
}

TEST(ScanGroups, ServiceIsTheFirstUnitInTheGroup) {
  Machine m;
  m.add(10, 1, "nginx", {"nginx:", "master", "process", "/usr/sbin/nginx"}, "/");
  m.procs[10].unit = "nginx.service";
  m.add(11, 10, "nginx", {"nginx:", "worker", "process"}, "/");
  m.listen(10, {80});
  m.listen(11, {80});
  const auto groups = m.scan();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].service, "nginx.service");
  EXPECT_EQ(groups[0].project, std::nullopt);  // "/" names no project
  EXPECT_EQ(groups[0].category, "dev");
}

TEST(ScanHelpers, RestartCommandIsQuotedForSh) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> script;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"/opt/my apps/node"}, {}, "'/opt/my apps/node'"},
      {{"node", "server.js", ""}, {}, "node server.js ''"},
      {{"node", "-e", "console.log('hi there')"}, {}, "node -e 'console.log('\\''hi there'\\'')'"},
      {{"node", "/usr/bin/npm", "run", "dev"}, "/usr/lib/node_modules/npm/bin/npm-cli.js", "npm run dev"},
      {{"node", "/usr/bin/npm"}, "/usr/lib/node_modules/npm/bin/npm-cli.js", "npm"},
      {{"node", "/x/npx-cli.js", "vite", "--host", "a b"}, {}, "npx vite --host 'a b'"},
      {{"nodejs", "/x/.pnpm/pnpm.cjs", "dev"}, {}, "pnpm dev"},
      {{"node", "/y/yarn.js"}, {}, "yarn"},
      {{"node"}, {}, "node"},
      {{"sh", "-c", "cd /w && npm run dev"}, {}, "cd /w && npm run dev"},
      {{"/bin/bash", "-lc", "exec \"$HOME/x\""}, {}, "exec \"$HOME/x\""},
      {{"bash", "script.sh", "-c"}, {}, "bash script.sh -c"},
      {{"python3", "-m", "http.server", "8000"}, {}, "python3 -m http.server 8000"},
      {{"ruby", "a$b", "~x", "#c", "ação"}, {}, "ruby 'a$b' '~x' '#c' 'ação'"},
  };
  for (const auto& c : cases) {
    Process p;
    p.name = c.args.empty() ? "x" : c.args[0];
    p.args = c.args;
    p.script = c.script;
    EXPECT_EQ(restart_command(p), c.want);
  }
  Process none;
  none.name = "Xorg";
  EXPECT_EQ(restart_command(none), "xorg");
}

TEST(ScanHelpers, ProjectFromNodeModulesOrFolder) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> cwd;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"node", "/home/a/Shop/Node_Modules/.bin/next", "dev"}, "/elsewhere", "Shop"},
      {{"node", "node_modules/.bin/vite"}, "/work/app", "app"},  // no folder before it: use cwd
      {{"node", "x.js"}, "/work/shop/", "shop"},
      {{"node", "x.js"}, "/", std::nullopt},
      {{"node", "x.js"}, "/usr/lib/node", std::nullopt},
      {{"node", "x.js"}, "/opt", std::nullopt},
      {{"node", "x.js"}, "/var/lib/postgresql/15/main", std::nullopt},
      {{"node", "x.js"}, "/optimal/app", "app"},
      {{"node", "x.js"}, std::nullopt, std::nullopt},
      // A home folder would title the row after its user.
      {{"code", "--port", "8000"}, "/home/ana", std::nullopt},
      {{"code"}, "/home/ana/", std::nullopt},
      {{"code"}, "/root", std::nullopt},
      {{"code"}, "/srv/home-of/me", std::nullopt},  // the $HOME below
      {{"node", "/home/ana/node_modules/.bin/serve"}, "/home/ana/site", "site"},
      {{"node", "x.js"}, "/home/ana/loja", "loja"},
      {{"node", "x.js"}, "/home", "home"},
  };
  const char* saved = std::getenv("HOME");
  const std::string home_before = saved ? saved : "";
  ::setenv("HOME", "/srv/home-of/me/", 1);
  for (const auto& c : cases) {
    Process p;
    p.args = c.args;
    p.cwd = c.cwd;
    EXPECT_EQ(project_of(p), c.want) << c.cwd.value_or("(none)");
  }
  if (saved) ::setenv("HOME", home_before.c_str(), 1);
  else ::unsetenv("HOME");
}

TEST(ScanHelpers, CommandLineCutAt220Characters) {
  const std::string exact(220, 'a');
  EXPECT_EQ(cut_line(exact), exact);
  EXPECT_EQ(cut_line(exact + "b"), exact + "…");
  // Characters, not bytes.
  std::string accents;
  for (int i = 0; i < 221; ++i) accents += "é";
  std::string want;
  for (int i = 0; i < 220; ++i) want += "é";
  EXPECT_EQ(cut_line(accents), want + "…");
}

TEST(ScanHelpers, MemoryRoundsToOneDecimal) {
  Machine m;
  m.add(10, 1, "bash", {"bash"});
  m.add(20, 10, "node", {"node", "a.js"}, "/w/a", 1572864);
  EXPECT_DOUBLE_EQ(m.scan()[0].mem_mb, 1.5);
  EXPECT_NE(json::write(m.scan()[0]).find("\"mem_mb\":1.5,"), std::string::npos);
}

TEST(ScanHelpers, JsonFormKeepsKeyOrderAndNulls) {
  ProcessEntry g;
  g.root = 7;
  g.pid = 8;
  g.name = "node";
  g.category = "idle";
  g.cmd = "node \xC3";  // invalid UTF-8 never reaches the output
  const std::string text = groups_to_pretty_json({g});
  EXPECT_EQ(text,
            "[\n  {\n    \"root\": 7,\n    \"pid\": 8,\n    \"name\": \"node\",\n    \"category\": \"idle\",\n"
            "    \"ports\": [],\n    \"project\": null,\n    \"cmd\": \"node \xEF\xBF\xBD\",\n    \"command\": \"\",\n"
            "    \"cwd\": null,\n    \"started\": 0,\n    \"mem_mb\": 0.0,\n    \"uptime\": 0,\n    \"procs\": 0,\n"
            "    \"protected\": false,\n    \"tag\": null,\n    \"service\": null\n  }\n]\n");
  EXPECT_EQ(groups_to_pretty_json({}), "[]\n");
}

TEST(ProcText, CommandLinesTitlesAndNames) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_cmdline(std::string("node\0a.js\0\0", 11), std::nullopt), (V{"node", "a.js", ""}));
  EXPECT_EQ(split_cmdline(std::string("npm run dev\0\0\0\0\0", 16), "/usr/bin/node"), (V{"npm", "run", "dev"}));
  EXPECT_EQ(split_cmdline("postgres: checkpointer ", std::nullopt), (V{"postgres:", "checkpointer"}));
  // node's process.title = 'vite': one word padded with NULs is one argument.
  EXPECT_EQ(split_cmdline(std::string("vite\0\0\0\0\0\0\0\0", 12), "/usr/bin/node"), (V{"vite"}));
  EXPECT_EQ(split_cmdline(std::string("/opt/my apps/node\0", 18), "/opt/my apps/node"), (V{"/opt/my apps/node"}));
  EXPECT_EQ(split_cmdline(std::string("a\xFF\0b\0", 5), std::nullopt), (V{"a\xEF\xBF\xBD", "b"}));
  EXPECT_TRUE(split_cmdline("", std::nullopt).empty());
  // A huge argument is kept whole.
  const std::string big(300000, 'x');
  EXPECT_EQ(split_cmdline(std::string("node\0", 5) + big + std::string(1, '\0'), std::nullopt).at(1).size(), big.size());

  // Which texts are titles a program wrote over its arguments.
  struct Title {
    std::string raw;
    std::optional<std::string> exe;
    bool title;
  };
  const std::vector<Title> titles = {
      {std::string("redis-server 127.0.0.1:16379\0\0\0\0", 32), "/usr/bin/redis-check-rdb", true},
      {std::string("vite\0\0\0\0\0\0\0\0", 12), "/usr/bin/node", true},
      {"postgres: checkpointer ", std::nullopt, true},
      {std::string("node\0a.js\0", 10), "/usr/bin/node", false},
      {std::string("sleep\0", 6), "/usr/bin/sleep", false},
      {std::string("x\0\0", 3), "/usr/bin/x", false},  // "x" and an empty argument
      {std::string("/opt/my apps/node\0", 18), "/opt/my apps/node", false},
  };
  for (const auto& t : titles) {
    bool title = !t.title;
    split_cmdline(t.raw, t.exe, &title);
    EXPECT_EQ(title, t.title) << t.raw;
  }

  EXPECT_EQ(complete_name("npm run dev", {"npm", "run", "dev"}), "npm");
  EXPECT_EQ(complete_name("vite-node-worke", {"/w/bin/vite-node-worker", "x"}), "vite-node-worker");
  EXPECT_EQ(complete_name("vite-node-worke", {"other"}), "vite-node-worke");
  EXPECT_EQ(complete_name("node", {"/usr/bin/node-other"}), "node");
  EXPECT_EQ(table_stem("Python3.11"), "python");
  EXPECT_EQ(table_stem("python3.x"), "python3.x");
  EXPECT_EQ(table_stem("NODE.EXE.exe"), "node");
}

TEST(ProcText, StatNetTcpCgroupAndUtf8) {
  const auto st = proc::parse_stat(
      "4242 (a) (b c)) S 17 4242 4242 34817 4242 4194560 1 0 0 0 3 1 0 0 20 0 1 0 987654 12345 321 "
      "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->pid, 4242u);
  EXPECT_EQ(st->comm, "a) (b c)");
  EXPECT_EQ(st->ppid, 17u);
  EXPECT_EQ(st->pgrp, 4242);
  EXPECT_EQ(st->tty_nr, 34817);
  EXPECT_EQ(st->tpgid, 4242);
  EXPECT_EQ(st->start_ticks, 987654u);
  EXPECT_EQ(st->rss_pages, 321u);
  EXPECT_FALSE(st->kernel_thread());
  EXPECT_FALSE(proc::parse_stat("12 (x) S 1 2"));
  EXPECT_FALSE(proc::parse_stat(""));

  const auto rows = proc::parse_net_tcp(
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 5555 1 0\n"
      "   1: 0100007F:8BD3 0100007F:CEB6 01 00000000:00000000 00:00000000 00000000  1000        0 5556 1 0\n"
      "   2: 00000000000000000000000001000000:0050 00000000000000000000000000000000:0000 0A 0:0 0:0 0 0 0 77 1\n"
      "   garbage line\n");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].port, 8080);
  EXPECT_EQ(rows[0].uid, 1000u);
  EXPECT_EQ(rows[0].inode, 5555u);
  EXPECT_EQ(rows[1].port, 80);
  EXPECT_EQ(rows[1].inode, 77u);

  auto unit = proc::parse_cgroup_unit("0::/system.slice/nginx.service\n");
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->name, "nginx.service");
  EXPECT_FALSE(unit->user);
  unit = proc::parse_cgroup_unit("0::/user.slice/user-1000.slice/user@1000.service/app.slice/vite.service\n");
  ASSERT_TRUE(unit);
  EXPECT_TRUE(unit->user);
  EXPECT_FALSE(proc::parse_cgroup_unit("0::/user.slice/user-1000.slice/session-2.scope\n"));
  EXPECT_FALSE(proc::parse_cgroup_unit("0::/\n"));
  unit = proc::parse_cgroup_unit("12:memory:/x\n1:name=systemd:/system.slice/cron.service\n");
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->name, "cron.service");

  // NSpid: the pid in each namespace, the innermost last.
  EXPECT_TRUE(proc::parse_namespace_init("Name:\tsh\nNSpid:\t4242\t1\nNSsid:\t0\n"));
  EXPECT_TRUE(proc::parse_namespace_init("NSpid:\t1\n"));
  EXPECT_FALSE(proc::parse_namespace_init("NSpid:\t4242\t7\n"));
  EXPECT_FALSE(proc::parse_namespace_init("NSpid:\t4242\n"));
  EXPECT_FALSE(proc::parse_namespace_init("Name:\tx\n"));

  EXPECT_EQ(proc::valid_utf8("ok ação"), "ok ação");
  EXPECT_EQ(proc::valid_utf8("\xC3"), "\xEF\xBF\xBD");
  EXPECT_EQ(proc::valid_utf8("\xED\xA0\x80x"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx");  // a surrogate
  EXPECT_EQ(proc::valid_utf8("\xF0\x9F\x98"), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace qox::scan
