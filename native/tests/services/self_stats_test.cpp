#include "services/self_stats.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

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
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(self_stats_to_json({12.5, 3}).dump(), R"({"mb":12.5,"procs":3})");
}

}  // namespace
}  // namespace qox::services
