#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "proc/pidfd.h"
#include "proc/run.h"
#include "proc/signals.h"
#include "proc/spawn.h"
#include "proc/table.h"
#include "support/test_support.h"

namespace qox::proc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both ways a child is started: posix_spawn, and the fork a subreaper needs.
struct Way {
  const char* name;
  bool forked;
};
constexpr Way kWays[] = {{"posix_spawn", false}, {"fork", true}};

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

SpawnOptions sh(const std::string& script, bool forked) {
  SpawnOptions o{.argv = {"/bin/sh", "-c", script}};
  o.subreaper = forked;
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

// Whether `pid` is gone or ended (a zombie), waiting a few seconds at most.
bool ends(uint32_t pid) {
  for (int i = 0; i < 500; ++i) {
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
    EXPECT_EQ(run(sh("exit 7", way.forked)).status, 7);
    // Signals at their defaults and none blocked (cat reads its own status).
    SpawnOptions cat{.argv = {"cat", "/proc/self/status"}, .search_path = true};
    cat.subreaper = way.forked;
    const Ran status = run(cat);
    ASSERT_EQ(status.status, 0) << status.out;
    EXPECT_EQ(signals_of(status.out, "SigIgn:"), 0u);
    EXPECT_EQ(signals_of(status.out, "SigBlk:"), 0u);
    // Only the three standard streams: the descriptor of ours is not there,
    // and standard input is /dev/null.
    const Ran fds = run(sh("[ -e /proc/self/fd/" + std::to_string(leaked) + " ] && echo leaked; readlink /proc/self/fd/0",
                           way.forked));
    EXPECT_EQ(fds.out, "/dev/null\n");
    // Environment added in order (a later pair wins) and the working folder.
    SpawnOptions env = sh("printf '%s|%s|' \"$QOX_A\" \"$QOX_B\"; pwd -P", way.forked);
    env.env = {{"QOX_A", "one"}, {"QOX_B", "two"}, {"QOX_A", "three"}, {"BAD=NAME", "x"}};
    env.cwd = sub;
    EXPECT_EQ(run(env).out, "three|two|" + sub + "\n");
    // A start that cannot happen says why.
    SpawnOptions missing{.argv = {(dir() / "nothing").string()}};
    missing.subreaper = way.forked;
    EXPECT_EQ(run(missing).error, ENOENT);
    SpawnOptions no_name{.argv = {"qox-no-such-program"}, .search_path = true};
    no_name.subreaper = way.forked;
    EXPECT_EQ(run(no_name).error, ENOENT);
    SpawnOptions bad_cwd = sh("true", way.forked);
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
    SpawnOptions group = sh("sleep 30 & echo $!; wait", way.forked);
    group.grouping = Grouping::OwnGroup;
    group.out = p[1];
    const Spawned child = spawn(group);
    ::close(p[1]);
    ASSERT_TRUE(child);
    char buf[64] = {};
    ASSERT_GT(::read(p[0], buf, sizeof buf - 1), 0);
    ::close(p[0]);
    const auto background = static_cast<uint32_t>(std::stoul(buf));
    const auto st = read_stat(static_cast<uint32_t>(child.pid));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->pgrp, child.pid);
    EXPECT_NE(st->session, child.pid);

    OwnedFd pidfd(open_pidfd(child.pid));
    ASSERT_TRUE(pidfd);
    EXPECT_FALSE(wait_pidfd(pidfd.get(), 20ms)) << "still running";
    EXPECT_EQ(signal_group(child.pid, SIGKILL), 0);
    EXPECT_TRUE(wait_pidfd(pidfd.get()));
    const auto ended = reap(child.pid);
    ASSERT_TRUE(ended);
    EXPECT_EQ(exit_status(*ended), 128 + SIGKILL);
    EXPECT_FALSE(reap(child.pid)) << "reaped once";
    EXPECT_TRUE(ends(background));

    // A session of its own.
    SpawnOptions session = sh("sleep 30", way.forked);
    session.grouping = Grouping::OwnSession;
    const Spawned leader = spawn(session);
    ASSERT_TRUE(leader);
    const auto lst = read_stat(static_cast<uint32_t>(leader.pid));
    ASSERT_TRUE(lst);
    EXPECT_EQ(lst->session, leader.pid);
    EXPECT_EQ(lst->pgrp, leader.pid);
    EXPECT_EQ(signal_process(static_cast<uint32_t>(leader.pid), lst->start_ticks, SIGTERM), SignalOutcome::Sent);
    EXPECT_EQ(exit_status(reap(leader.pid).value_or(0)), 128 + SIGTERM);
  }
}

TEST_F(SpawnTest, ASubreaperKeepsWhatItOrphansBelowIt) {
  // The subshell ends at once, leaving its sleep orphaned: it is adopted by
  // the child, so everything it started is found below the child.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  SpawnOptions o = sh("( sleep 30 & echo $! ); exec sleep 30", true);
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

}  // namespace
}  // namespace qox::proc
