// The scan against real processes: small listeners started under the names
// of runtimes, launcher chains, IPv6, a reused pid, and the --scan-json mode.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "proc/table.h"
#include "play/steps.h"
#include "scan/process_table.h"
#include "scan/scan.h"
#include "support/test_support.h"

extern char** environ;

namespace qox::scan {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LiveScan : public test::TempDirTest {
 protected:
  void TearDown() override {
    for (const pid_t pid : started_) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    test::TempDirTest::TearDown();
  }

  // The fake server copied as bin/<name>.
  fs::path program(const std::string& name) {
    const fs::path to = dir() / "bin" / name;
    if (!fs::exists(to)) {
      fs::create_directories(to.parent_path());
      fs::copy_file(QOX_FAKE_SERVER, to);
      ::chmod(to.c_str(), 0755);
    }
    return to;
  }

  // Starts argv in its own process group (ended at tear-down).
  pid_t start(const std::vector<std::string>& argv, const fs::path& cwd,
              const std::map<std::string, std::string>& env = {}) {
    const pid_t pid = spawn(argv, cwd, env);
    if (pid > 0) started_.push_back(pid);
    return pid;
  }

  // Starts argv in its own process group with its output discarded.
  static pid_t spawn(const std::vector<std::string>& argv, const fs::path& cwd,
                     const std::map<std::string, std::string>& env = {}) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> copy = argv;
    for (auto& s : copy) args.push_back(s.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
  }

  void stop(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    started_.erase(std::remove(started_.begin(), started_.end(), pid), started_.end());
  }

  // Starts a process as pid `want` (`attempt` starts one, given its try's
  // number): the kernel's next pid set under the lock other tests that set
  // it take too, again while another process got `want` first, for a minute
  // at most. -1 with a failure that says why when that cannot be done (not
  // root) or the pid never came back.
  pid_t start_as(pid_t want, const std::function<pid_t(int)>& attempt) {
    const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      ADD_FAILURE() << "choosing the next pid needs /proc/sys/kernel/ns_last_pid writable (root): " << std::strerror(errno);
      return -1;
    }
    ::flock(fd, LOCK_EX);
    const fs::path held = "/proc/" + std::to_string(want);
    const auto until = std::chrono::steady_clock::now() + 60s;
    pid_t got = -1;
    for (int n = 0; got != want && std::chrono::steady_clock::now() < until;) {
      if (fs::exists(held)) {
        std::this_thread::sleep_for(50ms);
        continue;
      }
      const std::string last = std::to_string(want - 1);
      if (::pwrite(fd, last.data(), last.size(), 0) != static_cast<ssize_t>(last.size())) {
        ADD_FAILURE() << "cannot set the next pid (needs root): " << std::strerror(errno);
        break;
      }
      got = attempt(n++);
      if (got > 0 && got != want) stop(got);
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
    if (got != want) {
      ADD_FAILURE() << "pid " << want << " never came back in a minute";
      return -1;
    }
    return got;
  }

  // The port a fake server wrote, waiting for it at most 10 s.
  static int port_in(const fs::path& file) {
    for (int i = 0; i < 200; ++i) {
      std::ifstream in(file);
      int port = 0;
      if (in >> port) return port;
      std::this_thread::sleep_for(50ms);
    }
    return 0;
  }

  // Scans until `pred` holds for the list (at most 10 s); the last list.
  static std::vector<ProcessEntry> scan_until(const std::function<bool(const std::vector<ProcessEntry>&)>& pred) {
    return scan_until_in([] { return scan_processes(); }, pred);
  }

  // The same over scans made by `scan`.
  static std::vector<ProcessEntry> scan_until_in(const std::function<std::vector<ProcessEntry>()>& scan,
                                                 const std::function<bool(const std::vector<ProcessEntry>&)>& pred) {
    std::vector<ProcessEntry> groups;
    for (int i = 0; i < 100; ++i) {
      groups = scan();
      if (pred(groups)) break;
      std::this_thread::sleep_for(100ms);
    }
    return groups;
  }

  // Runs `body` in a child of its own whose descriptor limit is `limit`,
  // without the descriptors of the tests before (the shared table's among
  // them); its answer, or -1 when the child did not end by itself.
  static int under_descriptor_limit(rlim_t limit, const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::close_range(3, ~0u, 0);
      rlimit r{};
      ::getrlimit(RLIMIT_NOFILE, &r);
      r.rlim_cur = limit;
      ::setrlimit(RLIMIT_NOFILE, &r);
      std::_Exit(body());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  static const ProcessEntry* root_of(const std::vector<ProcessEntry>& groups, pid_t root) {
    for (const auto& g : groups)
      if (g.root == static_cast<uint32_t>(root)) return &g;
    return nullptr;
  }

  std::vector<pid_t> started_;
};

TEST_F(LiveScan, ListenersUnderRuntimeNamesOverIpv4AndIpv6) {
  const fs::path proj = dir() / "shop";
  fs::create_directories(proj);
  const pid_t node = start({program("node").string()}, proj, {{"QOX_PORT_FILE", (dir() / "node.port").string()}});
  const pid_t py = start({program("python3").string(), "--v6"}, proj, {{"QOX_PORT_FILE", (dir() / "py.port").string()}});
  ASSERT_GT(node, 0);
  ASSERT_GT(py, 0);
  const int node_port = port_in(dir() / "node.port");
  const int py_port = port_in(dir() / "py.port");
  ASSERT_GT(node_port, 0);
  ASSERT_GT(py_port, 0);

  const auto groups = scan_until([&](const auto& gs) {
    const ProcessEntry* a = root_of(gs, node);
    const ProcessEntry* b = root_of(gs, py);
    return a && b && !a->ports.empty() && !b->ports.empty();
  });
  const ProcessEntry* a = root_of(groups, node);
  const ProcessEntry* b = root_of(groups, py);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->pid, static_cast<uint32_t>(node));
  EXPECT_EQ(a->name, "node");
  EXPECT_EQ(a->category, "dev");
  EXPECT_EQ(a->ports, std::vector<uint16_t>{static_cast<uint16_t>(node_port)});
  EXPECT_EQ(a->project, "shop");
  EXPECT_EQ(a->cwd, proj.string());
  EXPECT_EQ(a->command, program("node").string());
  EXPECT_EQ(a->cmd, program("node").string());
  EXPECT_EQ(a->procs, 1u);
  EXPECT_FALSE(a->is_protected);
  EXPECT_GT(a->mem_mb, 0.0);
  EXPECT_EQ(a->started, proc::process_start_secs(node).value_or(0));

  EXPECT_EQ(b->name, "python3");
  EXPECT_EQ(b->category, "dev");
  EXPECT_EQ(b->ports, std::vector<uint16_t>{static_cast<uint16_t>(py_port)});
  EXPECT_EQ(b->command, program("python3").string() + " --v6");

  // The shared table knows terminal and process group for the ending of groups.
  auto table = lock_process_table(false);
  const Process* p = table->find(node);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->pgrp, node);  // started as its own group leader
  EXPECT_EQ(p->tty, 0);      // no controlling terminal here
}

// The kernel's socket diagnostics and /proc/net/tcp* give the same
// listeners: real sockets on 127.0.0.1 and ::1, listening or not.
TEST(ListenSockets, NetlinkAndProcAgree) {
  struct Opened {
    int fd;
    uint64_t inode;
    uint16_t port;
    bool listening;
  };
  std::vector<Opened> mine;
  const auto open = [&](int family, bool listening) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    }
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    if (listening) ASSERT_EQ(::listen(fd, 4), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
    const uint16_t port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                                  : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    mine.push_back({fd, st.st_ino, port, listening});
  };
  open(AF_INET, true);
  open(AF_INET6, true);
  open(AF_INET, false);  // bound, not listening
  open(AF_INET6, false);

  const auto netlink = proc::read_listen_sockets_netlink();
  ASSERT_TRUE(netlink) << "this kernel answers socket diagnostics";
  const auto from_proc = proc::read_listen_sockets_proc();
  // Other programs open and close sockets meanwhile: compare ours.
  for (const auto& m : mine) {
    const auto find = [&](const std::vector<proc::ListenSocket>& all) -> std::optional<proc::ListenSocket> {
      for (const auto& s : all)
        if (s.inode == m.inode) return s;
      return std::nullopt;
    };
    const auto a = find(*netlink), b = find(from_proc);
    if (!m.listening) {
      EXPECT_FALSE(a);
      EXPECT_FALSE(b);
      continue;
    }
    ASSERT_TRUE(a && b) << m.port;
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(a->port, m.port);
    EXPECT_EQ(a->uid, ::getuid());
  }
  // The default reading takes the netlink answer.
  bool found = false;
  for (const auto& s : proc::read_listen_sockets()) found = found || s.inode == mine[0].inode;
  EXPECT_TRUE(found);
  for (const auto& m : mine) ::close(m.fd);
}

TEST_F(LiveScan, ShellNpmScriptListenerChainIsOneGroup) {
  // An npm-like layout: bin/npm links to the package manager's entry script,
  // run by our "node" the way a shebang would.
  const fs::path proj = dir() / "site";
  test::write_text(proj / "lib/node_modules/npm/bin/npm-cli.js", "");
  fs::create_directories(proj / "bin");
  fs::create_symlink("../lib/node_modules/npm/bin/npm-cli.js", proj / "bin/npm");
  const std::string node = program("node").string();
  const std::string line = node + " bin/npm run dev";
  const pid_t sh = start({"/bin/sh", "-c", line}, proj,
                         {{"QOX_NPM_SCRIPT", node + " server.js"}, {"QOX_PORT_FILE", (dir() / "srv.port").string()}});
  ASSERT_GT(sh, 0);
  const int port = port_in(dir() / "srv.port");
  ASSERT_GT(port, 0);

  const auto groups = scan_until([&](const auto& gs) {
    const ProcessEntry* g = root_of(gs, sh);
    return g && g->procs == 4 && !g->ports.empty();
  });
  const ProcessEntry* g = root_of(groups, sh);
  ASSERT_TRUE(g) << groups_to_pretty_json(groups);
  EXPECT_EQ(g->procs, 4u);  // sh → npm → sh → server
  EXPECT_EQ(g->ports, std::vector<uint16_t>{static_cast<uint16_t>(port)});
  EXPECT_EQ(g->command, line);
  EXPECT_EQ(g->cmd, node + " server.js");
  EXPECT_EQ(g->category, "dev");
  EXPECT_EQ(g->project, "site");
  EXPECT_NE(g->pid, static_cast<uint32_t>(sh));
  // No other group holds a process of this chain.
  int mine = 0;
  for (const auto& x : groups)
    if (x.cwd == proj.string()) ++mine;
  EXPECT_EQ(mine, 1);

  // The npm process itself is known by its script's real path.
  auto table = lock_process_table(false);
  const Process* npm = nullptr;
  for (const auto& [pid, p] : table->processes())
    if (p.ppid == static_cast<uint32_t>(sh)) npm = &p;
  ASSERT_TRUE(npm);
  ASSERT_TRUE(npm->script);
  EXPECT_EQ(*npm->script, fs::canonical(proj / "lib/node_modules/npm/bin/npm-cli.js").string());
  EXPECT_TRUE(is_launcher(*npm));
  EXPECT_EQ(restart_command(*npm), "npm run dev");
}

// A free TCP port on 127.0.0.1 (free when asked).
int free_port() {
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

// The real npm rewrites its title to "npm run devp --port N", losing the
// "--": the group's restart command still starts the server on port N, as
// "Religar" runs it. npx (npm exec) runs under the lifecycle event "npx",
// which is no script: its command runs the local bin again (a program
// npm finds installed is run as it is, never looked up as a package).
TEST_F(LiveScan, NpmScriptArgumentsSurviveTheRestart) {
  if (::system("command -v npm >/dev/null 2>&1") != 0) GTEST_SKIP() << "npm não instalado";
  const fs::path proj = dir() / "app";
  test::write_text(proj / "package.json", R"({"name":"app","version":"1.0.0","scripts":{"devp":"node server.js"}})");
  test::write_text(proj / "server.js",
                   "const port = Number(process.argv[process.argv.indexOf('--port') + 1]);\n"
                   "require('http').createServer((q, s) => s.end('ok')).listen(port, '127.0.0.1');\n");
  // A package's own bin, as npx finds it in node_modules/.bin.
  test::write_text(proj / "node_modules/.bin/myserve", "#!/usr/bin/env node\nrequire('../../server.js');\n", true);
  // What the person typed, and the group's command; N is the port.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"npm run devp -- --port N", "npm run devp -- --port N"},
      {"npx myserve --port N", "npm exec -- 'myserve' --port N"},
  };
  for (const auto& [run_form, restart_form] : cases) {
    SCOPED_TRACE(run_form);
    const int port = free_port();
    auto with_port = [&](std::string s) { return s.replace(s.rfind('N'), 1, std::to_string(port)); };
    const pid_t sh = start({"/bin/sh", "-c", "exec " + with_port(run_form)}, proj);
    ASSERT_GT(sh, 0);
    auto listening_group = [&](const std::vector<ProcessEntry>& gs) -> const ProcessEntry* {
      for (const auto& g : gs)
        if (std::find(g.ports.begin(), g.ports.end(), port) != g.ports.end()) return &g;
      return nullptr;
    };
    auto groups = scan_until([&](const auto& gs) {
      const ProcessEntry* g = listening_group(gs);
      return g && g->procs >= 3;
    });
    const ProcessEntry* g = listening_group(groups);
    ASSERT_TRUE(g) << groups_to_pretty_json(groups);
    EXPECT_EQ(g->root, static_cast<uint32_t>(sh));
    EXPECT_EQ(g->command, with_port(restart_form));
    if (run_form.rfind("npm run", 0) == 0) EXPECT_EQ(g->cmd, "node server.js --port " + std::to_string(port));
    const std::string command = g->command;
    stop(sh);
    scan_until([&](const auto& gs) { return listening_group(gs) == nullptr; });

    // "Religar": the command through /bin/sh -c in the group's folder.
    const auto results = play::run_steps(dir() / "logs", {FavoriteStep{command, proj.string()}}, "religar");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].ok) << results[0].error.value_or("");
    groups = scan_until([&](const auto& gs) { return listening_group(gs) != nullptr; });
    g = listening_group(groups);
    ASSERT_TRUE(g) << "o servidor não voltou na porta " << port;
    started_.push_back(static_cast<pid_t>(g->root));
  }
}

TEST_F(LiveScan, IdleRuntimeWithMcpTag) {
  const pid_t idle = start({program("node").string(), "--idle", "my-mcp-server"}, dir());
  ASSERT_GT(idle, 0);
  // A scan may meet the process in the middle of its exec, before its
  // arguments are there; a later one must read them.
  const auto groups = scan_until([&](const auto& gs) {
    const ProcessEntry* g = root_of(gs, idle);
    return g && !g->cmd.empty();
  });
  const ProcessEntry* g = root_of(groups, idle);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->category, "idle");
  EXPECT_EQ(g->tag, "MCP");
  EXPECT_TRUE(g->ports.empty());
}

TEST_F(LiveScan, ReusedPidIsANewGroupWithItsOwnDetails) {
  const pid_t first = start({program("node").string()}, dir(), {{"QOX_PORT_FILE", (dir() / "a.port").string()}});
  ASSERT_GT(port_in(dir() / "a.port"), 0);
  auto groups = scan_until([&](const auto& gs) {
    const ProcessEntry* g = root_of(gs, first);
    return g && !g->ports.empty();
  });
  ASSERT_TRUE(root_of(groups, first));
  const uint64_t first_started = root_of(groups, first)->started;
  stop(first);
  std::this_thread::sleep_for(1100ms);  // a later start second

  // Each attempt writes its own port file: a miss that got another pid may
  // have written its port before it was ended, and that file must not be
  // read as the port of the one that got the pid back.
  fs::path second_port;
  const pid_t second = start_as(first, [&](int attempt) {
    second_port = dir() / ("b" + std::to_string(attempt) + ".port");
    return start({program("python3").string(), "--v6"}, dir(), {{"QOX_PORT_FILE", second_port.string()}});
  });
  ASSERT_EQ(second, first);
  const int port = port_in(second_port);
  ASSERT_GT(port, 0);

  groups = scan_until([&](const auto& gs) {
    const ProcessEntry* g = root_of(gs, second);
    return g && g->name == "python3" && !g->ports.empty();
  });
  const ProcessEntry* g = root_of(groups, second);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->name, "python3");
  EXPECT_GT(g->started, first_started);
  EXPECT_EQ(g->cmd, program("python3").string() + " --v6");
  EXPECT_EQ(g->ports, std::vector<uint16_t>{static_cast<uint16_t>(port)});
}

// The table keeps a process's details while the pair (pid, start time)
// stays: a new process on the same pid, running the same program, shows its
// own arguments and folder, not those kept for the old one.
TEST_F(LiveScan, ReusedPidOfTheSameProgramShowsItsOwnDetails) {
  const fs::path one = dir() / "one", two = dir() / "two";
  fs::create_directories(one);
  fs::create_directories(two);
  const std::string node = program("node").string();
  const pid_t first = start({node, "--first"}, one, {{"QOX_PORT_FILE", (dir() / "one.port").string()}});
  ASSERT_GT(port_in(dir() / "one.port"), 0);
  auto groups = scan_until([&](const auto& gs) {
    const ProcessEntry* g = root_of(gs, first);
    return g && !g->ports.empty();
  });
  ASSERT_TRUE(root_of(groups, first));
  EXPECT_EQ(root_of(groups, first)->cwd, one.string());
  stop(first);
  std::this_thread::sleep_for(100ms);  // a later start tick

  fs::path second_port;
  const pid_t second = start_as(first, [&](int attempt) {
    second_port = dir() / ("two" + std::to_string(attempt) + ".port");
    return start({node, "--second"}, two, {{"QOX_PORT_FILE", second_port.string()}});
  });
  ASSERT_EQ(second, first);
  const int port = port_in(second_port);
  ASSERT_GT(port, 0);

  groups = scan_until([&](const auto& gs) {
    const ProcessEntry* g = root_of(gs, second);
    return g && !g->ports.empty();
  });
  const ProcessEntry* g = root_of(groups, second);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->cmd, node + " --second");
  EXPECT_EQ(g->command, "node --second");
  EXPECT_EQ(g->cwd, two.string());
  EXPECT_EQ(g->project, "two");
  EXPECT_EQ(g->ports, std::vector<uint16_t>{static_cast<uint16_t>(port)});
}

// A process first seen with no port and no runtime's name is in no group,
// and the scan does not read its arguments or folder then; once it listens,
// its group shows them.
TEST_F(LiveScan, ProcessThatListensLaterShowsItsDetails) {
  const fs::path proj = dir() / "late";
  fs::create_directories(proj);
  const fs::path go = dir() / "go";
  const std::string devd = program("devd").string();
  const pid_t pid = start({devd, "--serve", "x y"}, proj,
                          {{"QOX_PORT_FILE", (dir() / "late.port").string()}, {"QOX_LISTEN_WHEN", go.string()}});
  ASSERT_GT(pid, 0);
  bool seen = false;
  for (int i = 0; i < 100 && !seen; ++i) {
    EXPECT_FALSE(root_of(scan_processes(), pid));
    auto table = lock_process_table(false);
    const Process* p = table->find(pid);
    seen = p && p->comm == "devd";  // after its exec
    if (!seen) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(seen);

  test::write_text(go, "");
  const int port = port_in(dir() / "late.port");
  ASSERT_GT(port, 0);
  const auto groups = scan_until([&](const auto& gs) {
    const ProcessEntry* g = root_of(gs, pid);
    return g && !g->ports.empty();
  });
  const ProcessEntry* g = root_of(groups, pid);
  ASSERT_TRUE(g) << groups_to_pretty_json(groups);
  EXPECT_EQ(g->name, "devd");
  EXPECT_EQ(g->ports, std::vector<uint16_t>{static_cast<uint16_t>(port)});
  EXPECT_EQ(g->cmd, devd + " --serve x y");
  EXPECT_EQ(g->command, devd + " --serve 'x y'");
  EXPECT_EQ(g->cwd, proj.string());
}

// A process looked through when first seen (its parent listens, so it may
// have been handed a socket) that listens only later is found among the
// newest processes, without looking through everyone's descriptors. Other
// programs of the machine may open sockets meanwhile that do need that, so a
// round is tried a few times; before, every round looked through everyone.
TEST_F(LiveScan, AProcessLookedThroughAtItsStartThatListensLaterIsFoundAmongTheNewest) {
  const int own = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(own, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(own, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(own, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(own, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const uint16_t own_port = ntohs(addr.sin_port);
  const auto holds = [](pid_t pid, int port) {
    auto table = lock_process_table();
    const Ports ports = table->listening_ports();
    const auto it = ports.by_pid.find(static_cast<uint32_t>(pid));
    return it != ports.by_pid.end() && std::count(it->second.begin(), it->second.end(), port) > 0;
  };
  bool known = false;
  for (int i = 0; i < 100 && !(known = holds(::getpid(), own_port)); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(known) << "this test's own socket was not found";

  bool among_newest = false;
  for (int round = 0; round < 3 && !among_newest; ++round) {
    const fs::path go = dir() / ("go" + std::to_string(round));
    const fs::path port_file = dir() / ("late" + std::to_string(round) + ".port");
    const pid_t pid = start({program("devd").string()}, dir(),
                            {{"QOX_PORT_FILE", port_file.string()}, {"QOX_LISTEN_WHEN", go.string()}});
    ASSERT_GT(pid, 0);
    bool seen = false;
    for (int i = 0; i < 100 && !seen; ++i) {
      (void)holds(pid, 0);
      const Process* p = lock_process_table(false)->find(pid);
      seen = p && p->comm == "devd";
      if (!seen) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(seen);
    (void)holds(pid, 0);
    const std::size_t before = lock_process_table(false)->walks_over_everyone();
    test::write_text(go, "");
    const int port = port_in(port_file);
    ASSERT_GT(port, 0);
    bool found = false;
    for (int i = 0; i < 100 && !(found = holds(pid, port)); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(found) << "the late listener was not found";
    among_newest = lock_process_table(false)->walks_over_everyone() == before;
    stop(pid);
  }
  ::close(own);
  EXPECT_TRUE(among_newest) << "each round looked through everyone's descriptors to find the late listener";
}

// A server that listens and then forks its workers: each worker holds the
// port, those forked before the socket was first seen and one forked after
// (handed the socket at its start), although a newcomer's descriptors are
// looked through only when its parent may have handed it a socket.
TEST_F(LiveScan, WorkersForkedByAListenerHoldItsPort) {
  const fs::path script = dir() / "prefork.py";
  test::write_text(script, R"(import os, socket, sys, time
d = sys.argv[1]
def wait(name):
    while not os.path.exists(os.path.join(d, name)):
        time.sleep(0.02)
def worker():
    while True:
        time.sleep(60)
wait("go")
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen()
for _ in range(2):
    if os.fork() == 0:
        worker()
open(os.path.join(d, "port.tmp"), "w").write(str(s.getsockname()[1]))
os.rename(os.path.join(d, "port.tmp"), os.path.join(d, "port"))
wait("again")
if os.fork() == 0:
    worker()
worker()
)");
  const pid_t pid = start({"/usr/bin/python3", script.string(), dir().string()}, dir());
  ASSERT_GT(pid, 0);
  bool seen = false;
  for (int i = 0; i < 100 && !seen; ++i) {
    scan_processes();
    seen = lock_process_table(false)->find(pid) != nullptr;
    if (!seen) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(seen);

  test::write_text(dir() / "go", "");
  const int port = port_in(dir() / "port");
  ASSERT_GT(port, 0);
  const auto holders = [&] {
    auto table = lock_process_table();
    const Ports ports = table->listening_ports();
    std::set<uint32_t> out;
    for (const auto& [p, list] : ports.by_pid)
      if (std::count(list.begin(), list.end(), port)) out.insert(p);
    return out;
  };
  const auto wait_holders = [&](size_t n) {
    std::set<uint32_t> got;
    for (int i = 0; i < 100 && (got = holders()).size() != n; ++i) std::this_thread::sleep_for(100ms);
    return got;
  };
  auto got = wait_holders(3);
  EXPECT_EQ(got.size(), 3u);
  EXPECT_TRUE(got.count(static_cast<uint32_t>(pid)));

  test::write_text(dir() / "again", "");
  got = wait_holders(4);
  EXPECT_EQ(got.size(), 4u);
  const auto groups = scan_processes();
  const ProcessEntry* g = root_of(groups, pid);
  ASSERT_TRUE(g) << groups_to_pretty_json(groups);
  EXPECT_EQ(g->procs, 4u);
  EXPECT_EQ(g->ports, std::vector<uint16_t>{static_cast<uint16_t>(port)});
}

// The scan of every second reads in turns what nothing shown includes. What
// is shown is read at every pass (a growing server's memory), a bystander
// that runs a runtime in its place is listed within the turns, and a process
// whose parent left is read at once, whether the parent was collected or
// waits as a zombie.
TEST_F(LiveScan, ATableReadInTurnsKeepsWhatIsShownFreshAndSeesTheRestChange) {
  ProcessTable table;
  const auto scan = [&table] {
    table.refresh(Reading::in_turns);
    const Ports ports = table.listening_ports();
    ScanInput in{table.processes(), ports, static_cast<uint32_t>(::getpid()), 0, {}, {}};
    return scan_groups(in);
  };
  const pid_t server = start({program("node").string(), "--grow"}, dir(), {{"QOX_PORT_FILE", (dir() / "g.port").string()}});
  ASSERT_GT(port_in(dir() / "g.port"), 0);
  const fs::path go = dir() / "go";
  const pid_t shell = start({"/bin/sh", "-c",
                             "while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done; exec '" +
                                 program("node").string() + "' --idle"},
                            dir());
  ASSERT_TRUE(root_of(scan_until_in(scan, [&](const auto& gs) { return root_of(gs, server) != nullptr; }), server));

  uint64_t rss = proc::read_stat(static_cast<uint32_t>(server))->rss_pages;
  for (uint64_t pass = 0; pass < 2 * ProcessTable::kTurns; ++pass) {
    // 4 MB more, touched whole.
    const uint64_t grown = rss + (4u << 20) / proc::page_size();
    ::kill(server, SIGUSR1);
    // A busy machine can take seconds to let it touch them all.
    for (int i = 0; i < 3000 && proc::read_stat(static_cast<uint32_t>(server))->rss_pages < grown; ++i)
      std::this_thread::sleep_for(10ms);
    rss = proc::read_stat(static_cast<uint32_t>(server))->rss_pages;
    ASSERT_GE(rss, grown);
    const auto groups = scan();
    ASSERT_TRUE(root_of(groups, server));
    // This pass's growth is in (a sanitized build's allocator may touch a
    // little more after it).
    EXPECT_GE(table.find(static_cast<uint32_t>(server))->memory, grown * proc::page_size()) << "pass " << pass;
  }

  test::write_text(go, "");
  for (int i = 0; i < 200 && proc::read_stat(static_cast<uint32_t>(shell))->comm != "node"; ++i)
    std::this_thread::sleep_for(10ms);
  bool listed = false;
  for (uint64_t pass = 0; pass < ProcessTable::kTurns && !listed; ++pass) {
    const auto groups = scan();
    listed = root_of(groups, shell) && root_of(groups, shell)->name == "node";
  }
  EXPECT_TRUE(listed) << "a bystander that now runs node is listed within the turns";

  for (const bool collected : {true, false}) {
    SCOPED_TRACE(collected ? "parent collected" : "parent a zombie");
    const fs::path leave = dir() / (collected ? "leave1" : "leave2");
    const fs::path kids = dir() / (collected ? "kids1" : "kids2");
    const pid_t parent = start({"/bin/sh", "-c",
                                "for i in 1 2 3 4; do sleep 1000 & echo $! >> '" + kids.string() +
                                    "'; done; while [ ! -e '" + leave.string() + "' ]; do sleep 0.05; done"},
                               dir());
    std::vector<uint32_t> children;
    for (int i = 0; i < 200 && children.size() < 4; ++i) {
      std::this_thread::sleep_for(20ms);
      children.clear();
      std::ifstream in(kids);
      for (uint32_t pid = 0; in >> pid;) children.push_back(pid);
    }
    ASSERT_EQ(children.size(), 4u);
    scan();
    for (const uint32_t c : children) ASSERT_EQ(table.find(c)->ppid, static_cast<uint32_t>(parent));
    test::write_text(leave, "");
    const auto zombie = [&] {
      const auto st = proc::read_stat(static_cast<uint32_t>(parent));
      return st && st->state == 'Z';
    };
    for (int i = 0; i < 500 && !zombie(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(zombie());
    if (collected) ::waitpid(parent, nullptr, 0);
    scan();
    for (const uint32_t c : children) EXPECT_NE(table.find(c)->ppid, static_cast<uint32_t>(parent)) << c;
    if (!collected) {
      ASSERT_TRUE(table.find(static_cast<uint32_t>(parent)));
      EXPECT_TRUE(table.find(static_cast<uint32_t>(parent))->zombie);
      ::waitpid(parent, nullptr, 0);
    }
  }
}

// A process that ended and whose pid went to another before the next pass
// is known by its pidfd, not its pid: the new one is read at once, turn or
// not.
TEST_F(LiveScan, ATableReadInTurnsReadsAReusedPidAtOnce) {
  ProcessTable table;
  const pid_t first = start({program("devd").string(), "--idle"}, dir());
  for (int i = 0; i < 200; ++i) {
    table.refresh(Reading::in_turns);
    const Process* p = table.find(static_cast<uint32_t>(first));
    if (p && p->comm == "devd") break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(table.find(static_cast<uint32_t>(first))->comm, "devd");
  stop(first);
  const pid_t second = start_as(first, [&](int) { return start({program("other").string(), "--idle"}, dir()); });
  ASSERT_EQ(second, first);
  for (int i = 0; i < 200 && proc::read_stat(static_cast<uint32_t>(second))->comm != "other"; ++i)
    std::this_thread::sleep_for(10ms);
  table.refresh(Reading::in_turns);
  ASSERT_TRUE(table.find(static_cast<uint32_t>(second)));
  EXPECT_EQ(table.find(static_cast<uint32_t>(second))->comm, "other");
}

// In turns a newcomer is in the table at the next refresh and one that ended
// is gone from it, while all of /proc is listed only once a round: the
// newcomers come from the pids handed out since the last refresh, among which
// a thread's id is no process. Pids set back (as root) are listed.
TEST_F(LiveScan, ATableReadInTurnsFindsNewcomersAtOnceWithoutListingEveryone) {
  if (!proc::proc_is_own_namespace()) GTEST_SKIP() << "/proc shows another pid namespace";
  ProcessTable table;
  table.refresh(Reading::in_turns);
  const std::size_t listed = table.listings();
  const auto runs_devd = [](pid_t pid) {
    for (int i = 0; i < 500; ++i) {
      const auto st = proc::read_stat(static_cast<uint32_t>(pid));
      if (st && st->comm == "devd") return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  pid_t before = -1;
  for (uint64_t pass = 0; pass < 2 * ProcessTable::kTurns; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass));
    const pid_t devd = start({program("devd").string(), "--idle"}, dir());
    ASSERT_TRUE(runs_devd(devd));
    // A thread of this process, alive during the refresh.
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    std::thread thread([&] {
      tid = ::gettid();
      while (!done) std::this_thread::sleep_for(1ms);
    });
    while (tid == 0) std::this_thread::sleep_for(1ms);
    if (before > 0) stop(before);
    table.refresh(Reading::in_turns);
    done = true;
    thread.join();
    ASSERT_TRUE(table.find(static_cast<uint32_t>(devd)));
    EXPECT_EQ(table.find(static_cast<uint32_t>(devd))->comm, "devd");
    EXPECT_FALSE(table.find(static_cast<uint32_t>(tid.load()))) << "a thread taken for a process";
    if (before > 0) EXPECT_FALSE(table.find(static_cast<uint32_t>(before))) << "an ended process kept";
    before = devd;
  }
  EXPECT_LE(table.listings() - listed, 2u * 2) << "/proc listed at most once a round";

  if (::geteuid() != 0 || ::access("/proc/sys/kernel/ns_last_pid", W_OK) != 0) return;
  const auto last = proc::last_pid();
  ASSERT_TRUE(last);
  if (*last < 2000) return;
  std::ofstream(std::string("/proc/sys/kernel/ns_last_pid")) << (*last / 2);
  const pid_t low = start({program("devd").string(), "--idle"}, dir());
  ASSERT_TRUE(runs_devd(low));
  const std::size_t before_low = table.listings();
  table.refresh(Reading::in_turns);
  EXPECT_TRUE(table.find(static_cast<uint32_t>(low))) << "a pid below the last one, after they were set back";
  EXPECT_EQ(table.listings(), before_low + 1);
}

// Under a small descriptor limit the table shares out its descriptors before
// opening them: a first scan of more processes than the limit allows still
// sees every one, and leaves descriptors for the rest of the program.
TEST_F(LiveScan, AFirstScanUnderASmallDescriptorLimitSeesEveryProcess) {
  std::vector<pid_t> idle;
  for (int i = 0; i < 60; ++i) idle.push_back(start({"/bin/sleep", "1000"}, dir()));
  const int code = under_descriptor_limit(64, [&] {
    ProcessTable table;
    table.refresh();
    int missing = 0;
    for (const pid_t pid : idle) missing += table.find(static_cast<uint32_t>(pid)) ? 0 : 1;
    const bool spare = ::dup(0) >= 0;
    return missing == 0 ? (spare ? 0 : 2) : 1;
  });
  EXPECT_EQ(code, 0) << "1: some processes were not seen; 2: no descriptor left";
}

// Under a desktop's usual limit (1,024) most processes of a busy machine get
// no pidfd: those are read in turns too, not at every refresh, and one that
// ends leaves the table within the round.
TEST_F(LiveScan, ATableReadInTurnsUnderASmallDescriptorLimitReadsTheRestInTurns) {
  const int code = under_descriptor_limit(64, [] {
    // Started under the limit, by the child, which collects them.
    std::vector<pid_t> idle;
    for (int i = 0; i < 60; ++i) idle.push_back(spawn({"/bin/sleep", "1000"}, "/"));
    const auto end = [&](int code) {
      for (const pid_t pid : idle) ::kill(pid, SIGKILL);
      for (const pid_t pid : idle) ::waitpid(pid, nullptr, 0);
      return code;
    };
    ProcessTable table;
    table.refresh(Reading::in_turns);
    for (const pid_t pid : idle)
      if (!table.find(static_cast<uint32_t>(pid))) return end(1);
    const std::size_t size = table.processes().size();
    const std::size_t reads = table.stat_reads();
    for (uint64_t pass = 0; pass < ProcessTable::kTurns; ++pass) table.refresh(Reading::in_turns);
    // A round reads each process about once (and the newcomers of a busy
    // test machine), not each at every refresh.
    if (table.stat_reads() - reads > 2 * size) return end(2);
    const pid_t gone = idle.back();
    idle.pop_back();
    ::kill(gone, SIGKILL);
    ::waitpid(gone, nullptr, 0);
    for (uint64_t pass = 0; pass < ProcessTable::kTurns; ++pass) table.refresh(Reading::in_turns);
    return end(table.find(static_cast<uint32_t>(gone)) ? 3 : 0);
  });
  EXPECT_EQ(code, 0) << "1: a process not seen; 2: every process read at every refresh; 3: an ended process kept "
                        "past the round";
}

// A listener that ends between the reading of the sockets and the search
// for their holders is not looked for in everyone's descriptors (a busy
// machine's short servers would make that a walk over every process), and
// its port is listed nowhere.
TEST_F(LiveScan, AListenerEndedDuringTheScanIsNotLookedForInEveryone) {
  bool spared = false;
  // Other programs of the machine may open sockets meanwhile that do need a
  // walk over everyone: a round is tried a few times.
  for (int round = 0; round < 3 && !spared; ++round) {
    ProcessTable table;
    table.refresh();
    table.listening_ports();
    const fs::path port_file = dir() / ("short" + std::to_string(round) + ".port");
    const pid_t pid = start({program("node").string()}, dir(), {{"QOX_PORT_FILE", port_file.string()}});
    const int port = port_in(port_file);
    ASSERT_GT(port, 0);
    table.refresh();
    stop(pid);
    const std::size_t before = table.walks_over_everyone();
    const Ports ports = table.listening_ports();
    for (const auto& [holder, list] : ports.by_pid)
      EXPECT_EQ(std::count(list.begin(), list.end(), port), 0) << holder;
    for (const auto& u : ports.unowned) EXPECT_EQ(std::count(u.ports.begin(), u.ports.end(), port), 0) << u.user;
    spared = table.walks_over_everyone() == before;
  }
  EXPECT_TRUE(spared);
}

TEST_F(LiveScan, ProcessesVanishingMidScanNeverBreakIt) {
  const pid_t node = start({program("node").string()}, dir(), {{"QOX_PORT_FILE", (dir() / "n.port").string()}});
  const int port = port_in(dir() / "n.port");
  ASSERT_GT(port, 0);
  std::atomic<bool> done{false};
  std::thread churn([&] {
    // Short-lived processes, some of them runtimes, born and gone between scans.
    const std::string py = program("python3").string();
    while (!done) {
      const pid_t pid = spawn({"/bin/sh", "-c", py + " --idle & p=$!; sleep 0.01; kill $p"}, dir());
      if (pid > 0) {
        ::waitpid(pid, nullptr, 0);
      }
    }
  });
  for (int i = 0; i < 40; ++i) {
    const auto groups = scan_processes();
    const ProcessEntry* g = root_of(groups, node);
    if (!g) continue;
    EXPECT_EQ(g->name, "node");
    EXPECT_EQ(g->ports, std::vector<uint16_t>{static_cast<uint16_t>(port)});
  }
  done = true;
  churn.join();
}

TEST_F(LiveScan, ScanJsonModePrintsTheGroups) {
  const fs::path proj = dir() / "api";
  fs::create_directories(proj);
  const pid_t node = start({program("node").string(), "--v6"}, proj, {{"QOX_PORT_FILE", (dir() / "j.port").string()}});
  const int port = port_in(dir() / "j.port");
  ASSERT_GT(port, 0);
  const auto r = test::run_process({test::exe_path(), "--scan-json"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.rfind("[\n  {\n    \"root\": ", 0), 0u) << r.out.substr(0, 40);
  const auto list = nlohmann::ordered_json::parse(r.out);
  ASSERT_TRUE(list.is_array());
  const nlohmann::ordered_json* mine = nullptr;
  for (const auto& e : list)
    if (e["root"] == node) mine = &e;
  ASSERT_TRUE(mine) << r.out;
  std::vector<std::string> keys;
  for (const auto& [k, v] : mine->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"root", "pid", "name", "category", "ports", "project", "cmd", "command",
                                            "cwd", "started", "mem_mb", "uptime", "procs", "protected", "tag",
                                            "service"}));
  EXPECT_EQ((*mine)["name"], "node");
  EXPECT_EQ((*mine)["category"], "dev");
  EXPECT_EQ((*mine)["ports"], nlohmann::ordered_json::array({port}));
  EXPECT_EQ((*mine)["project"], "api");
  EXPECT_EQ((*mine)["tag"], nullptr);
  EXPECT_TRUE((*mine)["mem_mb"].is_number_float());
}

// Root's "bash -c" runs, as another user (the person), a Python program
// that starts a listener: seen as that person, the listener is a row of its
// own, theirs, not protected, and root's shell holds none of it, both in the
// table the window keeps (read in turns) and in a one-shot scan.
TEST_F(LiveScan, APersonsServerStartedBelowAnotherUsersShellIsTheirOwnRow) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting the person's program from another user's shell needs root here";
  constexpr uid_t kPerson = 65534;
  char folder[] = "/tmp/qox-person-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  struct Remove {
    fs::path p;
    ~Remove() { fs::remove_all(p); }
  } remove{folder};
  ::chmod(folder, 0777);
  const fs::path shared = folder;
  std::ofstream(shared / "start.py") << "import subprocess, sys\n"
                                        "subprocess.call(['/usr/bin/python3', sys.argv[1] + '/listen.py', sys.argv[1]])\n";
  std::ofstream(shared / "listen.py") << "import os, socket, sys, time\n"
                                         "s = socket.socket()\n"
                                         "s.bind(('127.0.0.1', 0))\n"
                                         "s.listen()\n"
                                         "with open(sys.argv[1] + '/pid.tmp', 'w') as f:\n"
                                         "    f.write(str(os.getpid()))\n"
                                         "os.rename(sys.argv[1] + '/pid.tmp', sys.argv[1] + '/pid')\n"
                                         "time.sleep(600)\n";
  const pid_t shell = start({"/bin/bash", "-c",
                             "setpriv --reuid=" + std::to_string(kPerson) + " --regid=" + std::to_string(kPerson) +
                                 " --clear-groups /usr/bin/python3 " + shared.string() + "/start.py " + shared.string() +
                                 "; sleep 1"},
                            shared);
  ASSERT_GT(shell, 0);
  const int listener = port_in(shared / "pid");
  ASSERT_GT(listener, 0);

  // 0 when both scans show the listener as the person's own row; else which
  // one did not.
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kPerson, kPerson, kPerson) != 0 ||
        ::setresuid(kPerson, kPerson, kPerson) != 0)
      std::_Exit(10);
    const auto own_row = [&](const std::vector<ProcessEntry>& gs) {
      const ProcessEntry* g = root_of(gs, listener);
      return g && !g->is_protected && g->ports.size() == 1 && g->pid == static_cast<uint32_t>(listener) &&
             !root_of(gs, shell);
    };
    int failed = 0;
    if (!own_row(scan_until_in([] { return scan_processes(Reading::in_turns); }, own_row))) failed |= 1;
    ProcessTable once;
    once.refresh();
    const Ports ports = once.listening_ports();
    ScanInput in{once.processes(), ports, static_cast<uint32_t>(::getpid()), 0};
    in.self_uid = kPerson;
    if (!own_row(scan_groups(in))) failed |= 2;
    std::_Exit(failed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the running table, 2: the one-shot scan, 10: could not become the person";
}

// A container-like pid namespace whose first process is "sh -c": each
// server below it is a group of its own, not one group rooted at the shell.
TEST_F(LiveScan, ServersInAPidNamespaceAreNotGatheredIntoItsFirstProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "a new pid namespace needs root here";
  const fs::path proj = dir() / "app";
  fs::create_directories(proj);
  const std::string script = "QOX_PORT_FILE=" + (dir() / "a.port").string() + " " + program("node").string() +
                             " & QOX_PORT_FILE=" + (dir() / "b.port").string() + " " + program("python3").string() +
                             " & wait";
  const pid_t ns = start({"/usr/bin/unshare", "--pid", "--fork", "--kill-child", "/bin/sh", "-c", script}, proj);
  ASSERT_GT(ns, 0);
  const int a = port_in(dir() / "a.port"), b = port_in(dir() / "b.port");
  if (a == 0 || b == 0) GTEST_SKIP() << "no pid namespace could be made";
  const auto with_port = [](const std::vector<ProcessEntry>& gs, int port) -> const ProcessEntry* {
    for (const auto& g : gs)
      if (std::find(g.ports.begin(), g.ports.end(), port) != g.ports.end()) return &g;
    return nullptr;
  };
  const auto groups = scan_until([&](const auto& gs) { return with_port(gs, a) && with_port(gs, b); });
  const ProcessEntry* ga = with_port(groups, a);
  const ProcessEntry* gb = with_port(groups, b);
  ASSERT_TRUE(ga && gb);
  EXPECT_NE(ga->root, gb->root);
  for (const ProcessEntry* g : {ga, gb}) {
    EXPECT_EQ(g->procs, 1u);
    EXPECT_EQ(g->ports.size(), 1u);
    EXPECT_FALSE(g->is_protected);
    EXPECT_EQ(g->category, "dev");
    EXPECT_EQ(g->project, "app");
  }
  EXPECT_EQ(ga->name, "node");
  EXPECT_EQ(gb->name, "python3");
}

// A real node that sets its own title: no restart command. A folder removed
// under a running server is named without the kernel's " (deleted)".
TEST_F(LiveScan, RewrittenTitleHasNoRestartAndADeletedFolderKeepsItsName) {
  const fs::path gone = dir() / "proj-gone";
  fs::create_directories(gone);
  const fs::path port_file = dir() / "t.port";
  const std::string js =
      "const s = require('http').createServer(); s.listen(0, '127.0.0.1', () => {"
      " process.title = 'meu-servidor 127.0.0.1:' + s.address().port;"
      " require('fs').writeFileSync(process.argv[1] + '.tmp', String(s.address().port));"
      " require('fs').renameSync(process.argv[1] + '.tmp', process.argv[1]); });";
  const pid_t node = start({"/usr/bin/node", "-e", js, port_file.string()}, gone);
  ASSERT_GT(node, 0);
  const int port = port_in(port_file);
  ASSERT_GT(port, 0);
  fs::remove(gone);
  const auto groups = scan_until([&](const auto& gs) { return root_of(gs, node) != nullptr; });
  const ProcessEntry* g = root_of(groups, node);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->cmd, "meu-servidor 127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(g->command, "");
  EXPECT_EQ(g->cwd, gone.string());
  EXPECT_EQ(g->project, "proj-gone");
}

// npx running a package from its cache (a packed .tgz given by path): the
// restart names that package again, and the project is the folder it ran in.
TEST_F(LiveScan, NpxFromItsCacheRestartsWithItsPackage) {
  const fs::path pkg = dir() / "pkg", proj = dir() / "proj", home = dir() / "home";
  fs::create_directories(proj);
  fs::create_directories(home);
  test::write_text(pkg / "package.json", R"({"name":"srv-local","version":"1.0.0","bin":{"srv-local":"srv.js"}})");
  test::write_text(pkg / "srv.js",
                   "#!/usr/bin/env node\n"
                   "const a = process.argv, port = Number(a[a.indexOf('--port') + 1]);\n"
                   "require('http').createServer((q, r) => r.end('ok')).listen(port, '127.0.0.1');\n",
                   true);
  const auto packed = test::run_process({"/bin/sh", "-c", "cd '" + pkg.string() + "' && npm pack --silent"}, {},
                                        {{"HOME", home.string()}, {"npm_config_cache", (dir() / "cache").string()}},
                                        60s);
  ASSERT_EQ(packed.status, 0) << packed.err;
  const int port = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return static_cast<int>(ntohs(a.sin_port));
  }();
  const pid_t npx = start({"/usr/bin/npx", "--yes", "../pkg/srv-local-1.0.0.tgz", "--port", std::to_string(port)}, proj,
                          {{"HOME", home.string()}, {"npm_config_cache", (dir() / "cache").string()},
                           {"npm_config_update_notifier", "false"}});
  ASSERT_GT(npx, 0);
  const auto with_port = [&](const std::vector<ProcessEntry>& gs) -> const ProcessEntry* {
    for (const auto& g : gs)
      if (g.ports == std::vector<uint16_t>{static_cast<uint16_t>(port)}) return &g;
    return nullptr;
  };
  std::vector<ProcessEntry> groups;
  for (int i = 0; i < 60 && !with_port(groups); ++i) {  // npm takes a while to start
    groups = scan_processes();
    if (!with_port(groups)) std::this_thread::sleep_for(500ms);
  }
  const ProcessEntry* g = with_port(groups);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->root, static_cast<uint32_t>(npx));
  EXPECT_EQ(g->command,
            "npm exec --package=../pkg/srv-local-1.0.0.tgz -- 'srv-local' --port " + std::to_string(port));
  EXPECT_EQ(g->project, "proj");
  EXPECT_EQ(g->cwd, proj.string());
  EXPECT_FALSE(g->is_protected);
}

}  // namespace
}  // namespace qox::scan
