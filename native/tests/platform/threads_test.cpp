#include "platform/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qox {
namespace {

// Every item runs exactly once, whatever the number of helpers.
TEST(RunSpread, RunsEveryItemOnce) {
  for (std::size_t n : {0u, 1u, 2u, 7u, 1000u}) {
    for (std::size_t helpers : {0u, 1u, 3u, 16u}) {
      std::vector<std::atomic<int>> seen(n);
      run_spread(n, helpers, [&](std::size_t i) { seen[i].fetch_add(1); });
      for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(seen[i].load(), 1) << "n=" << n << " helpers=" << helpers;
    }
  }
}

// A failing item is rethrown on the calling thread after every helper ended,
// whichever thread ran it; the program goes on.
TEST(RunSpread, AFailureReachesTheCaller) {
  for (std::size_t bad : {0u, 1u, 499u, 999u}) {
    try {
      run_spread(1000, 3, [&](std::size_t i) {
        if (i == bad) throw std::runtime_error("item " + std::to_string(i));
      });
      ADD_FAILURE() << "no exception for item " << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "item " + std::to_string(bad));
    }
  }
}

std::size_t address_space_now() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7)) * 1024;
  return 0;
}

// The system refuses threads: with the address space capped so that no
// helper's stack (or only one) fits, every item is still done, by whoever
// could start. Run in a child, which the cap and a failure cannot outlive.
TEST(RunSpread, ThreadsTheSystemRefusesLeaveTheirShareToTheCaller) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves terabytes of shadow memory, so no cap on the address space holds";
#endif
  constexpr std::size_t kStack = std::size_t{16} << 20;
  for (int room : {0, 1}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      pthread_attr_t attr;
      pthread_attr_init(&attr);
      pthread_attr_setstacksize(&attr, kStack);
      pthread_setattr_default_np(&attr);
      std::vector<std::atomic<int>> seen(1000);
      const rlimit cap{address_space_now() + room * kStack + (std::size_t{4} << 20), RLIM_INFINITY};
      if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(3);
      try {
        run_spread(seen.size(), 3, [&](std::size_t i) { seen[i].fetch_add(1); });
      } catch (...) {
        ::_exit(2);
      }
      for (auto& s : seen)
        if (s.load() != 1) ::_exit(1);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "room for " << room << " thread(s): ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "room for " << room << " thread(s)";
  }
}


// A task thread counts as ended only once its body and everything it
// captured are gone, whether the body returned or threw: the waiter may then
// destroy what those destructors reach.
TEST(TaskThreads, CountAsEndedOnlyAfterTheirCapturesAreDestroyed) {
  struct SlowToGo {
    std::shared_ptr<std::atomic<bool>> gone;
    ~SlowToGo() {
      if (!gone) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      gone->store(true);
    }
    SlowToGo(std::shared_ptr<std::atomic<bool>> g) : gone(std::move(g)) {}
    SlowToGo(SlowToGo&& o) noexcept : gone(std::move(o.gone)) {}
  };
  for (const bool throws : {false, true}) {
    auto gone = std::make_shared<std::atomic<bool>>(false);
    auto held = std::make_shared<SlowToGo>(gone);
    ASSERT_TRUE(spawn_thread([held = std::move(held), throws] {
      if (throws) throw std::runtime_error("falhou de propósito");
    }, "capturas"));
    EXPECT_TRUE(wait_for_task_threads(std::chrono::seconds(60)).empty());
    EXPECT_TRUE(gone->load()) << (throws ? "after a throw" : "after a return");
  }
}

}  // namespace
}  // namespace qox
