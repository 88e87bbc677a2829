#include "services/self_stats.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "scan/process_table.h"

extern char** environ;

namespace qox::services {
namespace {

TEST(SelfStats, PrivateMemoryFromSmapsRollup) {
  const char* text =
      "55d0c8a00000-7ffd5a9f3000 ---p 00000000 00:00 0                          [rollup]\n"
      "Rss:               18612 kB\n"
      "Pss:                9551 kB\n"
      "Shared_Clean:       9140 kB\n"
      "Private_Clean:       512 kB\n"
      "Private_Dirty:      8960 kB\n"
      "Private_Hugetlb:       0 kB\n"
      "Swap:                  0 kB\n";
  EXPECT_EQ(private_bytes(text), (512u + 8960u) * 1024u);
  EXPECT_EQ(private_bytes(""), 0u);
}

TEST(SelfStats, MebibytesWithOneDecimal) {
  EXPECT_EQ(mib_one_decimal(1572864), 1.5);
  EXPECT_EQ(mib_one_decimal(0), 0.0);
  EXPECT_EQ(mib_one_decimal(1048576 + 52429), 1.1);  // 1.05000…: half rounds away from zero
  EXPECT_EQ(mib_one_decimal(1048576 + 52428), 1.0);
}

TEST(SelfStats, CountsThisProgramAndWhatItStarted) {
  const SelfStats before = self_stats();
  EXPECT_GE(before.procs, 1u);
  EXPECT_GT(before.mb, 0.0);
  pid_t child = -1;
  char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
  ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
  const SelfStats with_child = self_stats();
  EXPECT_GE(with_child.procs, 2u);

  // A server started the way "Religar" and a favourite's steps start it
  // (/bin/sh -c in a session of its own) is the person's, not this
  // program's: neither it nor what it runs is counted.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t server = -1;
  char* sh_argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                     const_cast<char*>("sleep 30 & sleep 30; wait"), nullptr};
  ASSERT_EQ(posix_spawn(&server, "/bin/sh", nullptr, &attr, sh_argv, environ), 0);
  posix_spawnattr_destroy(&attr);
  {
    auto table = scan::lock_process_table();
    for (int i = 0; i < 100; ++i) {  // until its two sleeps run
      table->refresh();
      size_t kids = 0;
      for (const auto& [pid, p] : table->processes()) kids += p.ppid == static_cast<uint32_t>(server) ? 1 : 0;
      if (kids == 2) break;
      ::usleep(50000);
    }
    const auto own = own_processes(table->processes(), static_cast<uint32_t>(::getpid()));
    EXPECT_NE(std::find(own.begin(), own.end(), static_cast<uint32_t>(child)), own.end());
    size_t theirs = 0;
    for (const auto& [pid, p] : table->processes()) {
      if (pid != static_cast<uint32_t>(server) && p.ppid != static_cast<uint32_t>(server)) continue;
      ++theirs;
      EXPECT_EQ(std::find(own.begin(), own.end(), pid), own.end()) << pid;
    }
    EXPECT_EQ(theirs, 3u);
  }
  ::kill(-server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(self_stats_to_json({12.5, 3}).dump(), R"({"mb":12.5,"procs":3})");
}

}  // namespace
}  // namespace qox::services
