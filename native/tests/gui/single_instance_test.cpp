// One instance per user: the lock, the hand-off and its refusal of garbage.
#include "gui/single_instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "support/test_support.h"

using namespace qox;
using namespace qox::gui;
namespace fs = std::filesystem;

namespace {

// Checks that one start holds an instance folder and listens on a Unix socket in it, while later
// starts send it their working folder and arguments. A test acquires the guard, starts listening
// and then hands off; the listen callback appends each received Handoff to got through on_handoff.
// The test thread blocks in wait_for before it looks at what arrived, with mu and cv joining the
// two sides. The guard is local to the test body, so it is destroyed before the fixture members
// its callback uses.
class SingleInstance : public test::TempDirTest {
 protected:
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Handoff> got;

  void on_handoff(Handoff h) {
    std::lock_guard lock(mu);
    got.push_back(std::move(h));
    cv.notify_all();
  }
  // n is the total received since the test began, not the number still to come. The predicate also
  // covers a hand-off that arrived before the wait started; after 10 seconds without enough of
  // them the result is false.
  bool wait_for(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= n; });
  }
};

}  // namespace

TEST_F(SingleInstance, SecondStartHandsItsFolderAndArgumentsToTheFirst) {
  auto first = InstanceGuard::acquire(dir());
  ASSERT_TRUE(first) << first.error();
  // Two levels are checked: the outer result says whether the attempt itself worked, the inner
  // pointer whether this start got the folder.
  ASSERT_TRUE(*first);
  (*first)->listen([this](Handoff h) { on_handoff(std::move(h)); });

  auto second = InstanceGuard::acquire(dir());
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(*second);  // another instance holds the folder

  Handoff h{"/home/pessoa/projeto çã", {"/usr/bin/qox-util", "--tray", "arg com espaço"}};
  auto s = hand_off(dir(), h);
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(wait_for(1));
  EXPECT_EQ(got[0].cwd, h.cwd);
  EXPECT_EQ(got[0].args, h.args);

  ASSERT_TRUE(hand_off(dir(), Handoff{"/", {}}));
  ASSERT_TRUE(wait_for(2));

  // Only private to this user.
  struct stat st {};
  ASSERT_EQ(::stat((dir() / "qox-util.sock").c_str(), &st), 0);
  // 077 selects the group and other bits: mode 0600 gives 0, while 0644 would give 044 and fail.
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(SingleInstance, GarbageOnTheSocketIsIgnoredAndTheNextStartStillWorks) {
  auto first = InstanceGuard::acquire(dir());
  ASSERT_TRUE(first && *first);
  (*first)->listen([this](Handoff h) { on_handoff(std::move(h)); });

  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = (dir() / "qox-util.sock").string();
  // The extra byte copies the terminating NUL. The path has to fit in sun_path, which is small
  // (108 bytes on Linux), so the temporary folder's path must stay short.
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_GT(::write(fd, "isto não é json\n", 17), 0);
  ::close(fd);

  ASSERT_TRUE(hand_off(dir(), Handoff{"/tmp", {"x"}}));
  ASSERT_TRUE(wait_for(1));
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].cwd, "/tmp");
}

TEST_F(SingleInstance, AStaleSocketOfAnEndedRunIsReplaced) {
  // A plain file takes the socket's place. Binding to an existing path fails, so the hand-off
  // below can only arrive if the leftover was removed first.
  test::write_text(dir() / "qox-util.sock", "");
  auto first = InstanceGuard::acquire(dir());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first);
  (*first)->listen([this](Handoff h) { on_handoff(std::move(h)); });
  ASSERT_TRUE(hand_off(dir(), Handoff{"/", {}}));
  EXPECT_TRUE(wait_for(1));
}

TEST_F(SingleInstance, HandOffWithNobodyListeningFailsInTime) {
  auto s = hand_off(dir(), Handoff{"/", {}}, std::chrono::milliseconds(300));
  EXPECT_FALSE(s);
}

TEST_F(SingleInstance, TheFolderIsTheRuntimeFolderWhenSet) {
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  // Copied because the setenv below may invalidate the pointer from getenv; old then serves only
  // to tell whether the variable was set.
  std::string saved = old ? old : "";
  ::setenv("XDG_RUNTIME_DIR", dir().c_str(), 1);
  auto d = instance_dir();
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, dir());
  ::unsetenv("XDG_RUNTIME_DIR");
  auto fallback = instance_dir();
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ(fallback->filename().string(), "qox-util-" + std::to_string(::getuid()));
  struct stat st {};
  ASSERT_EQ(::stat(fallback->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  if (old) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

// Connections that never say anything do not stand in the way of a second
// start, however many there are.
TEST_F(SingleInstance, IdleClientsNeverBlockAHandOff) {
  auto first = InstanceGuard::acquire(dir());
  ASSERT_TRUE(first && *first);
  (*first)->listen([this](Handoff h) { on_handoff(std::move(h)); });

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = (dir() / "qox-util.sock").string();
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (i == 0) ASSERT_GT(::write(fd, "{\"cwd\":", 7), 0);  // half a line, then silence
    idle.push_back(fd);
  }
  for (int round = 0; round < 3; ++round) {
    // The earlier connections are still open here, so a listener that waited for each to finish
    // before serving the next would miss this one-second limit.
    auto s = hand_off(dir(), Handoff{"/tmp", {"x"}}, std::chrono::seconds(1));
    ASSERT_TRUE(s) << "hand-off " << round << ": " << s.error();
  }
  ASSERT_TRUE(wait_for(3));
  for (int fd : idle) ::close(fd);
}

// Two programs with different runtime folders (so two instance locks) on one
// data folder: the second finds the first through the lock in the data
// folder, hands over as a second instance does, and ends with 0; it never
// runs beside it.
TEST_F(SingleInstance, ASecondProgramOnTheSameDataFolderHandsOverToTheFirst) {
  // The child below gets the parent of this folder as XDG_DATA_HOME, so the last part must be the
  // name the program uses there; with another name the two would not meet at one lock.
  const fs::path data = dir() / "data" / "zud.iruvoro.rozazov";
  const fs::path first_run = dir() / "run1";
  fs::create_directories(data);
  fs::create_directories(first_run);
  fs::create_directories(dir() / "run2");
  fs::create_directories(dir() / "home");
  ::chmod(data.c_str(), 0700);
  ::chmod(first_run.c_str(), 0700);
  ::chmod((dir() / "run2").c_str(), 0700);
  auto first = InstanceGuard::acquire(first_run);
  ASSERT_TRUE(first && *first);
  (*first)->listen([this](Handoff h) { on_handoff(std::move(h)); });
  // The lock is given the socket path in run1, which the child could not work out from its own
  // runtime folder, run2.
  auto held = DataFolderLock::acquire(data, instance_socket(first_run));
  ASSERT_TRUE(held) << held.error();
  ASSERT_TRUE(*held);
  // The same process cannot take it twice either.
  auto again = DataFolderLock::acquire(data, instance_socket(dir() / "run2"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(*again);

  const auto r = test::run_process({test::exe_path(), "--tray"}, "",
                                   {{"XDG_RUNTIME_DIR", (dir() / "run2").string()},
                                    {"XDG_DATA_HOME", (dir() / "data").string()},
                                    {"HOME", (dir() / "home").string()}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(wait_for(1));
  EXPECT_EQ(got[0].args.back(), "--tray");
  // It wrote nothing in the data folder: no log of a second start.
  EXPECT_FALSE(fs::exists(data / "qox-util.log"));
}
