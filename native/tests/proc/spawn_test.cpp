#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/files.h"
#include "platform/log.h"

#include "proc/pidfd.h"
#include "proc/run.h"
#include "proc/signals.h"
#include "proc/spawn.h"
#include "proc/started.h"
#include "proc/table.h"
#include "scan/scan.h"
#include "support/test_support.h"

namespace qox::proc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every way a child is started: posix_spawn, the fork a subreaper needs, and
// below a keeper that ends it with this program.
struct Way {
  const char* name;
  bool forked;
  bool kept = false;
};
constexpr Way kWays[] = {{"posix_spawn", false}, {"fork", true}, {"keeper", false, true}};

void set_way(SpawnOptions& o, const Way& way) {
  o.subreaper = way.forked;
  o.ends_with_program = way.kept;
}

// Runs `options` to its end with standard output captured.
struct Ran {
  int error = 0;
  int status = -1;  // exit code, or 128 + signal
  std::string out;
};

Ran run(SpawnOptions options) {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  options.out = p[1];
  const Spawned child = spawn(options);
  ::close(p[1]);
  Ran r;
  r.error = child.error;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  if (child) {
    const auto st = reap(child.pid);
    EXPECT_TRUE(st);
    if (st) r.status = exit_status(*st);
  }
  return r;
}

SpawnOptions sh(const std::string& script, const Way& way) {
  SpawnOptions o{.argv = {"/bin/sh", "-c", script}};
  set_way(o, way);
  return o;
}

// A signal set line of a /proc/PID/status text ("SigIgn:"), as its signals
// 1 to 31: the two above them belong to the C library, whose posix_spawn
// keeps them ignored.
uint64_t signals_of(const std::string& status, const std::string& key) {
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size()), nullptr, 16) & 0x7fffffffu;
  ADD_FAILURE() << "no " << key;
  return ~0ull;
}

// Whether `pid` is gone or ended (a zombie), waiting a minute at most.
bool ends(uint32_t pid) {
  for (int i = 0; i < 6000; ++i) {
    const auto st = read_stat(pid);
    if (!st || st->state == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class SpawnTest : public test::TempDirTest {};

TEST_F(SpawnTest, EveryWaySetsUpTheChildAlike) {
  // What this program may carry that a child must not inherit: an ignored
  // signal, a blocked one, a descriptor without close-on-exec.
  const auto old_hup = ::signal(SIGHUP, SIG_IGN);
  const auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  fs::create_directories(dir() / "sub");
  const std::string sub = fs::canonical(dir() / "sub").string();

  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    // Exit code.
    EXPECT_EQ(run(sh("exit 7", way)).status, 7);
    // Signals at their defaults and none blocked (cat reads its own status).
    SpawnOptions cat{.argv = {"cat", "/proc/self/status"}, .search_path = true};
    set_way(cat, way);
    const Ran status = run(cat);
    ASSERT_EQ(status.status, 0) << status.out;
    EXPECT_EQ(signals_of(status.out, "SigIgn:"), 0u);
    EXPECT_EQ(signals_of(status.out, "SigBlk:"), 0u);
    // Only the three standard streams: the descriptor of ours is not there,
    // and standard input is /dev/null.
    const Ran fds = run(sh("[ -e /proc/self/fd/" + std::to_string(leaked) + " ] && echo leaked; readlink /proc/self/fd/0",
                           way));
    EXPECT_EQ(fds.out, "/dev/null\n");
    // Environment added in order (a later pair wins) and the working folder.
    SpawnOptions env = sh("printf '%s|%s|' \"$QOX_A\" \"$QOX_B\"; pwd -P", way);
    env.env = {{"QOX_A", "one"}, {"QOX_B", "two"}, {"QOX_A", "three"}, {"BAD=NAME", "x"}};
    env.cwd = sub;
    EXPECT_EQ(run(env).out, "three|two|" + sub + "\n");
    // A start that cannot happen says why.
    SpawnOptions missing{.argv = {(dir() / "nothing").string()}};
    set_way(missing, way);
    EXPECT_EQ(run(missing).error, ENOENT);
    SpawnOptions no_name{.argv = {"qox-no-such-program"}, .search_path = true};
    set_way(no_name, way);
    EXPECT_EQ(run(no_name).error, ENOENT);
    SpawnOptions bad_cwd = sh("true", way);
    bad_cwd.cwd = dir() / "gone";
    EXPECT_EQ(run(bad_cwd).error, ENOENT);
  }

  ::close(leaked);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::signal(SIGHUP, old_hup);
  ::signal(SIGPIPE, old_pipe);
}

TEST_F(SpawnTest, GroupsSessionsAndTheWaitOnAPidfd) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    // A group of its own, ended whole: the shell and what it sent to the
    // background.
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    SpawnOptions group = sh("sleep 30 & echo $!; wait", way);
    group.grouping = Grouping::OwnGroup;
    group.out = p[1];
    const Spawned child = spawn(group);
    ::close(p[1]);
    ASSERT_TRUE(child);
    char buf[64] = {};
    ASSERT_GT(::read(p[0], buf, sizeof buf - 1), 0);
    ::close(p[0]);
    const auto background = static_cast<uint32_t>(std::stoul(buf));
    // The program itself (below its keeper when kept; the pid reaped is the
    // keeper's, which ends as the program ends).
    const pid_t program = way.kept ? child.program : child.pid;
    const auto st = read_stat(static_cast<uint32_t>(program));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->pgrp, program);
    EXPECT_NE(st->session, program);

    OwnedFd pidfd(open_pidfd(child.pid));
    ASSERT_TRUE(pidfd);
    EXPECT_FALSE(wait_pidfd(pidfd.get(), 20ms)) << "still running";
    EXPECT_EQ(signal_group(program, SIGKILL), 0);
    EXPECT_TRUE(wait_pidfd(pidfd.get()));
    const auto ended = reap(child.pid);
    ASSERT_TRUE(ended);
    EXPECT_EQ(exit_status(*ended), 128 + SIGKILL);
    EXPECT_FALSE(reap(child.pid)) << "reaped once";
    EXPECT_TRUE(ends(background));

    // A session of its own.
    SpawnOptions session = sh("sleep 30", way);
    session.grouping = Grouping::OwnSession;
    const Spawned leader = spawn(session);
    ASSERT_TRUE(leader);
    const pid_t in_session = way.kept ? leader.program : leader.pid;
    const auto lst = read_stat(static_cast<uint32_t>(in_session));
    ASSERT_TRUE(lst);
    EXPECT_EQ(lst->session, in_session);
    EXPECT_EQ(lst->pgrp, in_session);
    EXPECT_EQ(signal_process(static_cast<uint32_t>(in_session), lst->start_ticks, SIGTERM), SignalOutcome::Sent);
    EXPECT_EQ(exit_status(reap(leader.pid).value_or(0)), 128 + SIGTERM);
  }
}

TEST_F(SpawnTest, ASubreaperKeepsWhatItOrphansBelowIt) {
  // The subshell ends at once, leaving its sleep orphaned: it is adopted by
  // the child, so everything it started is found below the child.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  SpawnOptions o = sh("( sleep 30 & echo $! ); exec sleep 30", kWays[1]);
  o.grouping = Grouping::OwnGroup;
  o.out = p[1];
  const Spawned child = spawn(o);
  ::close(p[1]);
  ASSERT_TRUE(child);
  char buf[64] = {};
  ASSERT_GT(::read(p[0], buf, sizeof buf - 1), 0);
  ::close(p[0]);
  const auto orphan = static_cast<uint32_t>(std::stoul(buf));
  bool adopted = false;
  for (int i = 0; i < 500 && !adopted; ++i) {
    const auto st = read_stat(orphan);
    adopted = st && st->ppid == static_cast<uint32_t>(child.pid);
    if (!adopted) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(adopted);
  bool found = false;
  for (const auto& [pid, ticks] : descendants_of(static_cast<uint32_t>(child.pid))) found |= pid == orphan;
  EXPECT_TRUE(found);
  signal_group(child.pid, SIGKILL);
  (void)reap(child.pid);
  EXPECT_TRUE(ends(orphan));
}

TEST_F(SpawnTest, ADetachedStartReportsWhatEndsItWithinTheWatch) {
  const fs::path mark = dir() / "parent";
  // Started, and not a child of ours: init (or the nearest subreaper) owns it.
  ASSERT_TRUE(spawn_detached({"/bin/sh", "-c", "echo $PPID > '" + mark.string() + "'"}, 5s));
  std::ifstream in(mark);
  uint32_t parent = 0;
  in >> parent;
  EXPECT_NE(parent, static_cast<uint32_t>(::getpid()));
  EXPECT_NE(parent, 0u);

  const auto failed = spawn_detached({"sh", "-c", "exit 3"}, 5s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "o sh terminou com o código 3");
  const auto killed = spawn_detached({"sh", "-c", "kill -9 $$"}, 5s);
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error(), "o sh foi encerrado pelo sinal 9");
  const auto missing = spawn_detached({"qox-no-such-program"}, 5s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::strerror(ENOENT));
  // Without a watch only the start counts.
  EXPECT_TRUE(spawn_detached({"sh", "-c", "exit 3"}));
}

// Where a fork-handler of this process's libraries writes when it runs in a
// process other than this one (-1: nowhere).
std::atomic<int> g_handler_told{-1};
pid_t g_handler_home = 0;
void tell_a_handler_ran() {
  const int fd = g_handler_told.load();
  if (fd >= 0 && ::getpid() != g_handler_home) (void)!::write(fd, "x", 1);
}

// The forks between this program and a detached start are forks of a fork
// of a threaded program: no fork handler runs in them (one may take a lock a
// thread of this program held at the first fork, held there for ever).
TEST_F(SpawnTest, NoForkHandlerRunsInTheForksOfADetachedStart) {
  static std::once_flag once;
  std::call_once(once, [] { ::pthread_atfork(tell_a_handler_ran, nullptr, nullptr); });
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  g_handler_home = ::getpid();
  g_handler_told = p[1];
  const auto started = spawn_detached({"sh", "-c", "exit 0"}, 5s);
  const auto unwatched = spawn_detached({"sh", "-c", "exit 0"});
  g_handler_told = -1;
  ::close(p[1]);
  EXPECT_TRUE(started);
  EXPECT_TRUE(unwatched);
  // The pipe ends once every fork of the starts has exited or exec'd.
  std::string ran;
  for (;;) {
    pollfd pfd{p[0], POLLIN, 0};
    if (::poll(&pfd, 1, 60000) <= 0) break;
    char c;
    if (::read(p[0], &c, 1) != 1) break;
    ran += c;
  }
  ::close(p[0]);
  EXPECT_EQ(ran, "") << "a fork handler ran in a fork of a fork";
}

// A helper's output streams are plain pipes on its side: only our end waits
// without blocking, so a program that writes more than a pipe holds, or
// checks its streams' flags, sees what it would see in a terminal.
TEST_F(SpawnTest, AHelperWritesItsStreamsAsBlockingPipes) {
  const auto r = run_child({"sh", "-c",
                            "head -c 4000000 /dev/zero | tr '\\0' a; "
                            "head -c 4000000 /dev/zero | tr '\\0' b >&2; "
                            "python3 -c 'import os,sys; sys.exit(os.get_blocking(1) and os.get_blocking(2) and 7)'"},
                           60s, 50ms);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.status, 7) << r.err.substr(r.err.size() > 200 ? r.err.size() - 200 : 0);
  EXPECT_EQ(r.out.size(), 4000000u);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), 'a'), 4000000);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), 'b'), 4000000);
}


// The pids a shell printed, one a line.
std::vector<uint32_t> pids_in(const std::string& text) {
  std::vector<uint32_t> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(static_cast<uint32_t>(std::stoul(line)));
  return out;
}

// A fork of this test process whose child runs ordinary code (allocates,
// starts threads): only while no other thread runs, which could hold a lock
// (the sanitizers' allocator's) the child then waits for forever. None of
// these tests leaves one running; a failure says so if one ever does.
pid_t fork_alone() {
  if (const auto others = test::other_threads(); !others.empty()) {
    ADD_FAILURE() << "the test process runs another thread: " << others.front();
    errno = EAGAIN;
    return -1;
  }
  return ::fork();
}

// Reads from `fd` until `lines` lines came (or its end).
std::string read_lines(int fd, int lines) {
  std::string got;
  char c;
  while (std::count(got.begin(), got.end(), '\n') < lines && ::read(fd, &c, 1) == 1) got += c;
  return got;
}

// With this program's descriptor limit raised, everything it starts, every
// way, runs under the limit it started with; this program keeps the raised
// one. Run in a fork: the limit is the whole process's.
TEST_F(SpawnTest, WhatStartsGetsTheDescriptorLimitThisProgramStartedWith) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < 512) GTEST_SKIP() << "a hard limit of " << lim.rlim_max << " leaves nothing to raise";
  const fs::path detached = dir() / "detached";
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = fork_alone();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    const rlimit low{256, lim.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(2);
    raise_descriptor_limit();
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    std::string told = "self " + std::to_string(now.rlim_cur) + "\n";
    for (const Way& way : kWays) told += std::string(way.name) + " " + run(sh("ulimit -n", way)).out;
    const auto helper = run_child({"sh", "-c", "ulimit -n"}, 10s, 10ms);
    told += "helper " + helper.out;
    if (!spawn_detached({"sh", "-c", "ulimit -n > '" + detached.string() + ".part'; mv '" + detached.string() +
                                         ".part' '" + detached.string() + "'"},
                        5s))
      told += "detached failed\n";
    (void)!::write(out[1], told.data(), told.size());
    ::_exit(0);
  }
  ::close(out[1]);
  const std::string told = read_lines(out[0], 100);
  ::close(out[0]);
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_EQ(told, "self " + std::to_string(lim.rlim_max) + "\nposix_spawn 256\nfork 256\nkeeper 256\nhelper 256\n");
  for (int i = 0; i < 500 && !fs::exists(detached); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(read_file(detached).value_or("none"), "256\n");
}

// A program kept with this one, started from a thread that has ended since
// (that thread's end changes nothing), and all it started (in its group, in
// a session of its own, orphaned, with its environment cleared) end once
// this program ends, but a listening server when the keeper is not told to
// end too, which is left running on purpose: killed alone,
// or told to end together with its keeper (`pkill qox-util` names both, the
// keeper being a fork of the program). "This program" is a forked child here.
TEST_F(SpawnTest, AKeptProgramAndAllItStartsEndWithThisProgram) {
  for (const bool keeper_told_too : {false, true}) {
    SCOPED_TRACE(keeper_told_too ? "SIGTERM to the program and its keeper" : "SIGKILL to the program");
    const fs::path data = dir() / (keeper_told_too ? "dados-2" : "dados-1");
    fs::create_directories(data);
    const fs::path ready = data / "ouvindo";
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    const pid_t program = fork_alone();
    ASSERT_GE(program, 0);
    if (program == 0) {
      record_runs_in(data / kStartedRecordName);
      std::thread starter([&] {
        SpawnOptions o = sh("sleep 120 & echo $!; setsid sleep 120 & echo $!; ( sleep 120 & echo $! ); "
                            "env -i /bin/sleep 120 & echo $!; "
                            "python3 -c 'import os,socket,sys,time\n"
                            "s=socket.socket(); s.bind((\"127.0.0.1\",0)); s.listen()\n"
                            "open(sys.argv[1]+\".tmp\",\"w\").write(str(os.getpid())); os.rename(sys.argv[1]+\".tmp\",sys.argv[1])\n"
                            "time.sleep(120)' \"$0\" & echo $!; while [ ! -e \"$0\" ]; do sleep 0.05; done; "
                            "echo $$; exec sleep 120",
                            kWays[2]);
        o.argv.push_back(ready.string());
        o.grouping = Grouping::OwnGroup;
        o.out = p[1];
        const Spawned kept = spawn(o);
        const std::string line = kept ? std::to_string(kept.pid) + "\n" : "0\n";
        (void)!::write(p[1], line.data(), line.size());
      });
      starter.join();
      ::close(p[1]);
      for (;;) ::pause();
    }
    ::close(p[1]);
    // The keeper's pid and the program's six, a listening server among them.
    const auto pids = pids_in(read_lines(p[0], 7));
    ::close(p[0]);
    ASSERT_EQ(pids.size(), 7u);
    const auto server = static_cast<uint32_t>(std::stoul(read_file(ready).value_or("0")));
    ASSERT_NE(std::find(pids.begin(), pids.end(), server), pids.end());
    std::vector<std::pair<uint32_t, uint64_t>> tree;
    pid_t keeper = -1;
    for (const uint32_t pid : pids) {
      const auto st = read_stat(pid);
      ASSERT_TRUE(st) << pid;
      tree.emplace_back(pid, st->start_ticks);
      if (st->ppid == static_cast<uint32_t>(program)) keeper = static_cast<pid_t>(pid);
    }
    ASSERT_GT(keeper, 0);
    // The starting thread is gone; everything still runs while the program does.
    std::this_thread::sleep_for(500ms);
    for (const auto& [pid, ticks] : tree) EXPECT_TRUE(running_as(pid, ticks)) << pid;

    if (keeper_told_too) {
      ASSERT_EQ(::kill(keeper, SIGTERM), 0);
      ASSERT_EQ(::kill(program, SIGTERM), 0);
    } else {
      ASSERT_EQ(::kill(program, SIGKILL), 0);
    }
    ASSERT_EQ(::waitpid(program, nullptr, 0), program);
    for (const auto& [pid, ticks] : tree) {
      if (pid == server && !keeper_told_too) {
        // Left running on purpose, and written down as such once the
        // keeper is done.
        const fs::path written = data / kLeftRunningFolderName / mark_of(static_cast<pid_t>(pid), ticks);
        for (int i = 0; i < 6000 && !fs::exists(written); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(fs::exists(written));
        EXPECT_TRUE(running_as(pid, ticks)) << "the server was ended";
        (void)signal_process(pid, ticks, SIGKILL);
        continue;
      }
      bool gone = false;
      for (int i = 0; i < 6000 && !gone; ++i) {
        gone = !running_as(pid, ticks);
        if (!gone) std::this_thread::sleep_for(10ms);
      }
      EXPECT_TRUE(gone) << pid << " still runs";
      if (!gone) (void)signal_process(pid, ticks, SIGKILL);
    }
  }
}

// The record names this boot and the runs of it still running, this one
// last; a kept program carries this run's mark, which names the boot too.
TEST_F(SpawnTest, TheRecordNamesTheRunsOfThisBootStillRunning) {
  ASSERT_FALSE(boot_id().empty());
  const fs::path record = dir() / kStartedRecordName;
  const std::string self = std::to_string(::getpid()) + " " + std::to_string(read_stat(::getpid())->start_ticks) + "\n";
  record_started_in(record);
  EXPECT_EQ(*read_file(record), boot_id() + "\n" + self);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  SpawnOptions o = sh("echo \"$QOX_PROGRAMA\"; exec sleep 120", kWays[2]);
  o.out = p[1];
  const Spawned kept = spawn(o);
  ::close(p[1]);
  ASSERT_TRUE(kept);
  EXPECT_EQ(read_lines(p[0], 1), program_identity() + "\n");
  EXPECT_EQ(program_identity(), mark_of(::getpid(), read_stat(::getpid())->start_ticks));
  // Read once the shell's exec into the sleep is done: during an exec the
  // environment reads empty.
  std::optional<std::string> carried;
  for (int i = 0; i < 1000 && !(carried = mark_carried_by(static_cast<uint32_t>(kept.program))); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(carried, program_identity());
  ::close(p[0]);
  ::kill(kept.pid, SIGTERM);
  (void)reap(kept.pid);
  // A later run keeps this one's line (it still runs) and drops a dead one's.
  const pid_t later = fork_alone();
  ASSERT_GE(later, 0);
  if (later == 0) {
    test::write_text(record, boot_id() + "\n" + self + "1 5\n");
    record_started_in(record);
    ::_exit(0);
  }
  ASSERT_EQ(::waitpid(later, nullptr, 0), later);
  const std::string after = *read_file(record);
  EXPECT_EQ(after.rfind(boot_id() + "\n" + self + std::to_string(later) + " ", 0), 0u) << after;
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 3);
  // A record of another boot, or of no boot, names nothing to end.
  for (const std::string& other : {std::string("00000000-0000-0000-0000-000000000000\n1 5\n"), self}) {
    test::write_text(record, other);
    EXPECT_EQ(end_left_over(record), 0u);
    record_started_in(record);
    EXPECT_EQ(*read_file(record), boot_id() + "\n" + self);
  }
}

// A run that starts nothing writes nothing; its first kept program writes
// the record, a program started otherwise does not. Where the record cannot
// be written the program still starts (its keeper still ends it with us),
// and the log says what goes unfound. A start keeps the lines of the runs
// still running and takes the record away once none is left.
TEST_F(SpawnTest, TheRecordIsWrittenByTheFirstKeptProgramAndGoesWithTheRuns) {
  for (const bool writable : {true, false}) {
    SCOPED_TRACE(writable ? "a folder that takes writes" : "a folder that refuses them");
    // A folder that refuses every write, whoever runs the test: a file in its place.
    const fs::path folder = dir() / (writable ? "dados" : "nao-grava");
    if (writable) fs::create_directories(folder);
    else test::write_text(folder, "");
    const fs::path record = folder / kStartedRecordName;
    const fs::path log = dir() / (writable ? "log-1" : "log-2");
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    const pid_t run = fork_alone();
    ASSERT_GE(run, 0);
    if (run == 0) {
      set_log_path(log);
      record_runs_in(record);
      std::string seen;
      // A program that does not end with us.
      const Spawned plain = spawn(sh("exit 0", kWays[0]));
      if (plain) (void)reap(plain.pid);
      seen += fs::exists(record) ? "1" : "0";
      SpawnOptions o = sh("echo ok", kWays[2]);
      o.out = p[1];
      const Spawned kept = spawn(o);
      if (kept) (void)reap(kept.pid);
      seen += fs::exists(record) ? "1" : "0";
      seen += "\n";
      (void)!::write(p[1], seen.data(), seen.size());
      ::_exit(kept ? 0 : 1);
    }
    ::close(p[1]);
    const std::string got = read_lines(p[0], 2);
    ::close(p[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(run, &status, 0), run);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the kept program did not start";
    EXPECT_EQ(got, writable ? "ok\n01\n" : "ok\n00\n");
    const std::string told = read_file(log).value_or("");
    EXPECT_EQ(told.find("não consegui anotar os agentes iniciados") != std::string::npos, !writable) << told;
    if (!writable) continue;
    const std::string dead = std::to_string(run) + " ";
    EXPECT_EQ(read_file(record)->rfind(boot_id() + "\n" + dead, 0), 0u);
    // Beside the dead run, one still running (this test): the start keeps it alone.
    const std::string self = std::to_string(::getpid()) + " " + std::to_string(read_stat(::getpid())->start_ticks) + "\n";
    test::write_text(record, *read_file(record) + self);
    EXPECT_EQ(end_left_over(record), 0u);
    EXPECT_EQ(*read_file(record), boot_id() + "\n" + self);
    // Once that one is gone too, so is the record.
    test::write_text(record, boot_id() + "\n" + dead + "1\n");
    EXPECT_EQ(end_left_over(record), 0u);
    EXPECT_FALSE(fs::exists(record));
  }
}

// Takes pid `want` for a child of ours (the kernel's next pid set under the
// lock others who set it take too): the child runs `body` and exits with
// what it returns. On a busy machine another process may fork between the
// setting and our fork and hold `want` for a while: the next try waits for
// it to be free again, for up to a minute. The child's pid, or -1 when
// `want` never came back.
pid_t take_pid(pid_t want, const std::function<int()>& body) {
  const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "no /proc/sys/kernel/ns_last_pid to reuse a pid with: " << std::strerror(errno);
    return -1;
  }
  const fs::path held = "/proc/" + std::to_string(want);
  const auto until = std::chrono::steady_clock::now() + 60s;
  std::string holder;
  ::flock(fd, LOCK_EX);
  pid_t got = -1;
  while (got < 0 && std::chrono::steady_clock::now() < until) {
    if (fs::exists(held)) {
      holder = read_file(held / "comm").value_or("?");
      std::this_thread::sleep_for(50ms);
      continue;
    }
    const std::string last = std::to_string(want - 1);
    if (::pwrite(fd, last.data(), last.size(), 0) != static_cast<ssize_t>(last.size())) {
      ADD_FAILURE() << "cannot set the next pid (needs root): " << std::strerror(errno);
      break;
    }
    const pid_t child = fork_alone();
    if (child < 0) break;
    if (child == 0) {
      if (::getpid() != want) ::_exit(99);
      ::_exit(body());
    }
    if (child == want) {
      got = child;
    } else {
      if (child > 0) ::waitpid(child, nullptr, 0);
      std::this_thread::sleep_for(10ms);
    }
  }
  ::flock(fd, LOCK_UN);
  ::close(fd);
  EXPECT_GT(got, 0) << "pid " << want << " never came back in a minute (last held by: " << holder << ")";
  return got;
}

// Every process carrying `mark`.
std::vector<std::pair<uint32_t, uint64_t>> carrying(const std::string& mark) {
  std::vector<std::pair<uint32_t, uint64_t>> out;
  for (const uint32_t pid : list_pids()) {
    const auto st = read_stat(pid);
    if (st && st->state != 'Z' && mark_carried_by(pid) == mark) out.emplace_back(pid, st->start_ticks);
  }
  return out;
}

// A run dies with its keeper (SIGKILL to both): what its agent left in a
// session of its own and orphaned ran on. The next start ends exactly that,
// by the dead run's mark; strangers that took the run's pid and the keeper's
// pid (a group whose leader is gone, its member left) are never touched.
TEST_F(SpawnTest, AStartEndsWhatADeadRunLeftByItsMarkAlone) {
  // Orphans come to this test, not to an init that may never reap them.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  const fs::path record = dir() / kStartedRecordName;
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const pid_t run = fork_alone();
  ASSERT_GE(run, 0);
  if (run == 0) {
    // The run is written in when its first kept program starts.
    record_runs_in(record);
    if (fs::exists(record)) ::_exit(1);
    SpawnOptions o = sh("setsid sleep 600 & (sleep 600 &); echo ok; exec sleep 600", kWays[2]);
    o.grouping = Grouping::OwnGroup;
    o.out = p[1];
    const Spawned kept = spawn(o);
    const std::string line = std::to_string(kept.pid) + "\n" + std::to_string(kept.program) + "\n";
    (void)!::write(p[1], line.data(), line.size());
    ::pause();
    ::_exit(0);
  }
  ::close(p[1]);
  // The agent's "ok" and the run's two lines (one write) come in either order.
  std::string got = read_lines(p[0], 3);
  ::close(p[0]);
  const size_t ok = got.rfind("ok\n", 0) == 0 ? 0 : got.find("\nok\n");
  ASSERT_NE(ok, std::string::npos) << got;
  const auto ids = pids_in(got.erase(ok == 0 ? 0 : ok + 1, 3));
  ASSERT_EQ(ids.size(), 2u) << got;
  const auto keeper = static_cast<pid_t>(ids[0]), agent = static_cast<pid_t>(ids[1]);
  const std::string mark = mark_of(run, read_stat(run)->start_ticks);
  // The agent and both sleeps.
  std::vector<std::pair<uint32_t, uint64_t>> marked;
  for (int i = 0; i < 1000 && marked.size() < 3; ++i) {
    marked = carrying(mark);
    if (marked.size() < 3) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(marked.size(), 3u);

  ASSERT_EQ(::kill(keeper, SIGKILL), 0);
  ASSERT_EQ(::kill(run, SIGKILL), 0);
  ASSERT_EQ(::waitpid(run, nullptr, 0), run);
  ASSERT_EQ(::waitpid(keeper, nullptr, 0), keeper);
  ASSERT_EQ(::waitpid(agent, nullptr, 0), agent);
  std::erase_if(marked, [&](const auto& m) { return m.first == static_cast<uint32_t>(agent); });
  for (const auto& [pid, ticks] : marked) EXPECT_TRUE(running_as(pid, ticks)) << pid << " ended with the run";

  // A stranger in its own group whose leader took `want` and left; its member runs on.
  std::vector<std::pair<uint32_t, uint64_t>> strangers;
  for (const pid_t want : {keeper, run}) {
    int q[2];
    ASSERT_EQ(::pipe2(q, O_CLOEXEC), 0);
    const pid_t leader = take_pid(want, [&] {
      ::setpgid(0, 0);
      const pid_t member = ::fork();
      if (member == 0) {
        ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      const std::string line = std::to_string(member) + "\n";
      (void)!::write(q[1], line.data(), line.size());
      return 0;
    });
    ::close(q[1]);
    const auto member = pids_in(leader > 0 ? read_lines(q[0], 1) : std::string());
    ::close(q[0]);
    if (leader > 0) ::waitpid(leader, nullptr, 0);
    ASSERT_EQ(member.size(), 1u);
    ASSERT_EQ(read_stat(member[0])->pgrp, want);
    strangers.emplace_back(member[0], read_stat(member[0])->start_ticks);
  }

  const pid_t start = fork_alone();
  ASSERT_GE(start, 0);
  if (start == 0) ::_exit(static_cast<int>(end_left_over(record)));
  int status = 0;
  ASSERT_EQ(::waitpid(start, &status, 0), start);
  EXPECT_EQ(WEXITSTATUS(status), 2);
  // Nothing of a run still running is left to record.
  EXPECT_FALSE(fs::exists(record));
  for (const auto& [pid, ticks] : marked) {
    EXPECT_TRUE(ends(pid)) << pid << " still runs";
    ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
  }
  for (const auto& [pid, ticks] : strangers) {
    EXPECT_TRUE(running_as(pid, ticks)) << "a stranger " << pid << " was ended";
    (void)signal_process(pid, ticks, SIGKILL);
    ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

// A kept program that ends, by itself or killed ("Parar"): what it left
// running below its keeper ends with it (orphaned, in a session of its own,
// with its environment cleared, so without the mark, a tool server even when
// it listens), but a server listening on a port goes on. A process of this test's own, not below the keeper, is
// left alone.
TEST_F(SpawnTest, WhatAKeptProgramLeftEndsWithItButAServer) {
  // Orphans come to this test, not to an init that may never reap them.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  const Spawned bystander = spawn(sh("exec sleep 600", kWays[0]));
  ASSERT_TRUE(bystander);
  const uint64_t bystander_ticks = read_stat(static_cast<uint32_t>(bystander.pid))->start_ticks;
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "the program killed" : "the program ends by itself");
    const fs::path ready = dir() / (killed ? "ouvindo-1" : "ouvindo-2");
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    // A listening server (the word "mcp" in its folder's name says nothing),
    // and a tool server of the agent (its script's name says "MCP"), which
    // ends with it.
    const std::string listener =
        "import socket,sys,time\n"
        "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen(); open(sys.argv[1],'w').close(); time.sleep(600)\n";
    const fs::path server = dir() / "mcp-painel" / "servidor.py", tool = dir() / "servidor-MCP.py";
    fs::create_directories(server.parent_path());
    test::write_text(server, listener);
    test::write_text(tool, listener);
    SpawnOptions o = sh("(sleep 600 & echo $!); setsid sleep 600 & echo $!; env -i /bin/sleep 600 & echo $!; "
                        "python3 '" + tool.string() + "' \"$0.mcp\" & echo $!; python3 '" + server.string() +
                            "' \"$0\" & echo $!; while [ ! -e \"$0\" ] || [ ! -e \"$0.mcp\" ]; do sleep 0.05; done; "
                            "echo pronto; " +
                            std::string(killed ? "exec sleep 600" : "exit 3"),
                        kWays[2]);
    o.argv.push_back(ready.string());
    o.grouping = Grouping::OwnGroup;
    o.out = p[1];
    const Spawned kept = spawn(o);
    ::close(p[1]);
    ASSERT_TRUE(kept);
    const std::string got = read_lines(p[0], 6);
    ::close(p[0]);
    ASSERT_NE(got.find("pronto\n"), std::string::npos) << got;
    const auto ids = pids_in(got.substr(0, got.find("pronto")));
    ASSERT_EQ(ids.size(), 5u) << got;
    std::vector<std::pair<uint32_t, uint64_t>> left;
    for (const uint32_t pid : ids) left.emplace_back(pid, read_stat(pid)->start_ticks);
    if (killed) ::kill(kept.program, SIGKILL);
    const auto st = reap(kept.pid);
    ASSERT_TRUE(st);
    EXPECT_EQ(exit_status(*st), killed ? 128 + SIGKILL : 3);
    EXPECT_TRUE(ends(ids[0])) << "the orphaned sleep still runs";
    EXPECT_TRUE(ends(ids[1])) << "the sleep in a session of its own still runs";
    EXPECT_TRUE(ends(ids[2])) << "the sleep without the mark still runs";
    EXPECT_TRUE(ends(ids[3])) << "the tool server still runs";
    EXPECT_TRUE(running_as(left[4].first, left[4].second)) << "the server was ended";
    (void)signal_process(left[4].first, left[4].second, SIGKILL);
    for (const uint32_t pid : ids) ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);
  }
  EXPECT_TRUE(running_as(static_cast<uint32_t>(bystander.pid), bystander_ticks)) << "a process not below the keeper was ended";
  ::kill(bystander.pid, SIGKILL);
  (void)reap(bystander.pid);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

// What a run leaves running on purpose (a deploy's server once its step
// ended, a server its agent left listening, one that opens its port a
// second after the agent ended) is written down as such, and no later start
// ends it, whether the run exited cleanly (its line then leaves the record)
// or was killed; the scan lists it. What the killed run left without
// purpose (a keeper killed with it) still ends.
TEST_F(SpawnTest, WhatARunLeftRunningOnPurposeSurvivesTheNextStart) {
  // Orphans come to this test, not to an init that may never reap them.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  // A server: writes its port once it listens, after `$2` (a pid) has ended
  // and a second more when given one.
  const fs::path server = dir() / "servidor.py";
  test::write_text(server,
                   "import os, socket, sys, time\n"
                   "wait = int(sys.argv[2])\n"
                   "if wait:\n"
                   "    while os.path.exists('/proc/%d' % wait): time.sleep(0.02)\n"
                   "    time.sleep(1)\n"
                   "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen()\n"
                   "open(sys.argv[1] + '.tmp', 'w').write(str(s.getsockname()[1]))\n"
                   "os.rename(sys.argv[1] + '.tmp', sys.argv[1])\n"
                   "time.sleep(600)\n");
  struct Kind {
    const char* name;
    const char* script;  // $0: the server, $1: its port file
    bool deploy;
  };
  const Kind kinds[] = {
      {"a deploy's background server", "python3 \"$0\" \"$1\" 0 & echo $!; exit 0", true},
      {"the agent's listening server",
       "python3 \"$0\" \"$1\" 0 & echo $!; while [ ! -e \"$1\" ]; do sleep 0.05; done; exit 0", false},
      {"a server listening a second after the agent ended", "python3 \"$0\" \"$1\" $$ & echo $!; exit 0", false},
  };
  int round = 0;
  for (const Kind& kind : kinds) {
    for (const bool killed : {false, true}) {
      SCOPED_TRACE(std::string(kind.name) + (killed ? ", the run SIGKILLed" : ", a clean exit"));
      const fs::path data = dir() / ("dados-" + std::to_string(++round));
      fs::create_directories(data);
      const fs::path record = data / kStartedRecordName;
      const fs::path port_file = data / "porta";
      int p[2];
      ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
      const pid_t run = fork_alone();
      ASSERT_GE(run, 0);
      if (run == 0) {
        record_runs_in(record);
        SpawnOptions o = sh(kind.script, kWays[2]);
        o.argv.push_back(server.string());
        o.argv.push_back(port_file.string());
        o.grouping = Grouping::OwnGroup;
        o.lets_go_what_it_leaves = kind.deploy;
        o.out = p[1];
        const Spawned kept = spawn(o);
        if (!kept) ::_exit(1);
        (void)reap(kept.pid);
        // The run's stray: a keeper killed with the run leaves its
        // program's child to no one. Its pid is passed on before the run
        // may exit: a clean exit ends the stray, perhaps before it said it.
        int q[2];
        if (::pipe2(q, O_CLOEXEC) != 0) ::_exit(1);
        SpawnOptions stray = sh("sleep 600 & echo $!; exec sleep 600", kWays[2]);
        stray.out = q[1];
        const Spawned other = spawn(stray);
        ::close(q[1]);
        const std::string line = read_lines(q[0], 1) + std::to_string(other.pid) + "\n";
        (void)!::write(p[1], line.data(), line.size());
        if (!killed) {
          // A clean exit: its keepers end the stray.
          forget_this_run();
          ::_exit(0);
        }
        for (;;) ::pause();
      }
      ::close(p[1]);
      const auto ids = pids_in(read_lines(p[0], 3));
      ::close(p[0]);
      ASSERT_EQ(ids.size(), 3u);
      // The stray's pid and its keeper's come in either order.
      const uint32_t served = ids[0];
      const bool keeper_last = read_stat(ids[2]) && read_stat(ids[2])->ppid == static_cast<uint32_t>(run);
      const uint32_t stray = keeper_last ? ids[1] : ids[2];
      const auto keeper = static_cast<pid_t>(keeper_last ? ids[2] : ids[1]);
      const auto server_stat = read_stat(served);
      ASSERT_TRUE(server_stat) << "the server is gone";
      const uint64_t ticks = server_stat->start_ticks;
      const uint64_t stray_ticks = read_stat(stray)->start_ticks;
      if (killed) {
        ::kill(keeper, SIGKILL);
        ::kill(run, SIGKILL);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(run, &status, 0), run);
      if (!killed) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_FALSE(fs::exists(record)) << "the clean exit left its line";
        EXPECT_TRUE(ends(stray)) << "the stray outlived the clean exit";
      } else {
        ::waitpid(keeper, nullptr, 0);
        EXPECT_TRUE(running_as(stray, stray_ticks));
      }
      EXPECT_TRUE(fs::exists(data / kLeftRunningFolderName / mark_of(static_cast<pid_t>(served), ticks)));

      // The next start.
      EXPECT_EQ(end_left_over(record), killed ? 1u : 0u);
      EXPECT_TRUE(ends(stray)) << "the stray still runs";
      EXPECT_TRUE(running_as(served, ticks)) << "the server was ended";
      uint16_t port = 0;
      for (int i = 0; i < 6000 && !port; ++i) {
        if (const auto text = read_file(port_file)) port = static_cast<uint16_t>(std::stoi(*text));
        else std::this_thread::sleep_for(10ms);
      }
      ASSERT_GT(port, 0);
      bool listed = false;
      for (int i = 0; i < 100 && !listed; ++i) {
        for (const auto& entry : scan::scan_processes())
          listed |= std::find(entry.ports.begin(), entry.ports.end(), port) != entry.ports.end();
        if (!listed) std::this_thread::sleep_for(100ms);
      }
      EXPECT_TRUE(listed) << "the scan does not list the server";
      (void)signal_process(served, ticks, SIGKILL);
      (void)signal_process(stray, stray_ticks, SIGKILL);
      for (const uint32_t pid : ids) ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
      // What has ended leaves the folder at the next start.
      EXPECT_TRUE(ends(served));
      EXPECT_EQ(end_left_over(record), 0u);
      EXPECT_FALSE(fs::exists(data / kLeftRunningFolderName));
    }
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

}  // namespace
}  // namespace qox::proc
