// The usage-limit store: only newer readings, the sample history pruned to
// 8 days and 400 entries, the report's order, and limits.json.
#include <gtest/gtest.h>

#include <filesystem>

#include "json/record.h"
#include "platform/files.h"
#include "store/limits_store.h"
#include "support/test_support.h"

namespace qox {
namespace {
namespace fs = std::filesystem;

// Builds a reading with an empty plan and two windows that reset 3600 and 86400 seconds after
// `seen_at`. `used` goes to the first window only, so tests check it through windows[0]; the week
// window always carries 1.
Reading reading(const std::string& provider, std::uint64_t seen_at, double used = 10) {
  return Reading{provider, "", {{"5h", 300, used, seen_at + 3600, ""}, {"week", 10080, 1, seen_at + 86400, ""}}, seen_at};
}

class LimitsTest : public test::TempDirTest {
 protected:
  // The base SetUp must run first, since the store's path is built from dir().
  void SetUp() override {
    TempDirTest::SetUp();
    store.path = dir() / "data" / "limits.json";
  }
  LimitsStore store;
};

TEST_F(LimitsTest, OnlyANewerReadingIsStored) {
  EXPECT_TRUE(record_limits_reading(store, reading("claude", 1000, 5)));
  // The same second with another use is refused as well, so the comparison is strict: 1000 after
  // 1000 is not newer.
  EXPECT_FALSE(record_limits_reading(store, reading("claude", 1000, 50)));
  EXPECT_FALSE(record_limits_reading(store, reading("claude", 999, 50)));
  EXPECT_EQ(store.data.readings["claude"].windows[0].used, 5);
  EXPECT_EQ(store.data.samples["claude"].size(), 1u);
  // The file must match memory after the two refusals too, with use 5 and a single sample.
  EXPECT_EQ(load_limits(store.path), store.data);
}

TEST_F(LimitsTest, SamplesArePrunedByAgeAndCount) {
  ASSERT_TRUE(record_limits_reading(store, reading("codex", 1'000'000)));
  // 691'200 seconds are 8 times 86'400, so the first sample sits exactly on the age limit.
  ASSERT_TRUE(record_limits_reading(store, reading("codex", 1'000'000 + 691'200)));
  EXPECT_EQ(store.data.samples["codex"].size(), 2u);  // exactly 8 days old stays
  ASSERT_TRUE(record_limits_reading(store, reading("codex", 1'000'000 + 691'201)));
  ASSERT_EQ(store.data.samples["codex"].size(), 2u);  // one second more goes
  // Age counts from the newest reading, 1'691'201. The sample at 1'000'000 is now 691'201 seconds
  // old and goes, while the one at 1'691'200 is one second old and stays.
  EXPECT_EQ(store.data.samples["codex"][0].at, 1'000'000u + 691'200);

  // Nine days later the history restarts with the new sample alone.
  ASSERT_TRUE(record_limits_reading(store, reading("codex", 1'000'000 + 691'201 + 9 * 86'400)));
  EXPECT_EQ(store.data.samples["codex"].size(), 1u);

  // The 401 readings span only 400 seconds, so age removes nothing and the count limit alone acts:
  // the oldest, 5'000'001, is dropped.
  for (std::uint64_t i = 1; i <= 401; ++i) ASSERT_TRUE(record_limits_reading(store, reading("claude", 5'000'000 + i)));
  ASSERT_EQ(store.data.samples["claude"].size(), 400u);
  EXPECT_EQ(store.data.samples["claude"].front().at, 5'000'002u);
  EXPECT_EQ(store.data.samples["claude"].back().at, 5'000'401u);
}

TEST_F(LimitsTest, AReadingWithoutWindowsLeavesTheSamples) {
  ASSERT_TRUE(record_limits_reading(store, reading("antigravity", 100)));
  // The newer reading replaces the old one, so `seen_at` moves from 100 to 200, but with no window
  // it adds no sample.
  ASSERT_TRUE(record_limits_reading(store, Reading{"antigravity", "", {}, 200}));
  EXPECT_EQ(store.data.readings["antigravity"].seen_at, 200u);
  EXPECT_EQ(store.data.samples["antigravity"].size(), 1u);
}

TEST_F(LimitsTest, ReportIsSortedByProviderWithEmptySamples) {
  ASSERT_TRUE(record_limits_reading(store, reading("codex", 10)));
  // A provider with a reading but no samples must still get its row. The providers are recorded
  // out of alphabetical order, so the sorted report cannot come from insertion order.
  ASSERT_TRUE(record_limits_reading(store, Reading{"claude", "", {}, 20}));
  ASSERT_TRUE(record_limits_reading(store, reading("antigravity", 30)));
  auto report = build_limits_report(store);
  ASSERT_EQ(report.size(), 3u);
  EXPECT_EQ(report[0].provider, "antigravity");
  EXPECT_EQ(report[1].provider, "claude");
  EXPECT_TRUE(report[1].samples.empty());
  EXPECT_EQ(report[2].provider, "codex");
  EXPECT_EQ(report[2].samples.size(), 1u);
}

TEST_F(LimitsTest, AnUnwritableFileStillStoresTheReading) {
  test::write_text(dir() / "file", "x");
  // The parent of this path is a regular file, so no folder or file can be made under it. The true
  // result therefore speaks of the reading kept in memory, not of the write.
  store.path = dir() / "file" / "limits.json";
  EXPECT_TRUE(record_limits_reading(store, reading("claude", 1)));
  EXPECT_EQ(build_limits_report(store).size(), 1u);
}

}  // namespace
}  // namespace qox
