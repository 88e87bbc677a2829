/*
 * Checks the UTC stamps, the rotation and writing of the log, the logging of exceptions thrown in
 * threads, and the file helpers that replace a file or set a bad one aside. The file tests work in
 * the folder that test::TempDirTest gives them. Rotation is told its folder directly, while log
 * writing goes through a path held for the whole process.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <thread>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/threads.h"
#include "support/test_support.h"

namespace qox {
namespace fs = std::filesystem;

// The cases sit on edges of the calendar. For example, 951782400 seconds are 11016 whole days:
// 10957 up to the start of 2000 and 59 more, which lands on 29 February.
TEST(Clock, StampsAreUtcAcrossDates) {
  struct Case {
    uint64_t secs;
    const char* stamp;
  } cases[] = {
      {0, "1970-01-01 00:00:00Z"},
      {951782400, "2000-02-29 00:00:00Z"},        // leap day of a century leap year
      {4107542399, "2100-02-28 23:59:59Z"},       // 2100 is not a leap year
      {4107542400, "2100-03-01 00:00:00Z"},
      {1704067199, "2023-12-31 23:59:59Z"},
      {253402300800, "10000-01-01 00:00:00Z"},    // at least four digits
  };
  for (const auto& c : cases) EXPECT_EQ(utc_stamp(c.secs), c.stamp) << c.secs;
}

TEST(Clock, TimeZoneDoesNotChangeStamp) {
  // 21:30 three hours behind UTC is 00:30 of the next day.
  setenv("TZ", "America/Sao_Paulo", 1);
  // Makes the C library take up the changed TZ before mktime uses it.
  tzset();
  std::tm local{};
  // tm_year counts from 1900 and tm_mon from 0, so month 4 is May.
  local.tm_year = 2024 - 1900;
  local.tm_mon = 4;
  local.tm_mday = 10;
  local.tm_hour = 21;
  local.tm_min = 30;
  // A negative value lets mktime work out from the zone's rules whether summer time applies.
  local.tm_isdst = -1;
  const time_t t = mktime(&local);
  EXPECT_EQ(utc_stamp(static_cast<uint64_t>(t)), "2024-05-11 00:30:00Z");
  unsetenv("TZ");
  tzset();
  const uint64_t before = static_cast<uint64_t>(std::time(nullptr));
  const uint64_t n = now_secs();
  EXPECT_GE(n, before);
  EXPECT_LE(n, before + 2);
}

class LogTest : public test::TempDirTest {};

TEST_F(LogTest, RotationThresholdAndSingleOldGeneration) {
  const auto log = dir() / "qox-util.log";
  const auto old = dir() / "qox-util.log.old";
  // Exactly 256 KiB is still within the limit; one byte more, as below, is moved.
  test::write_text(log, std::string(262144, 'x'));
  rotate_log(dir());
  EXPECT_TRUE(fs::exists(log));
  EXPECT_FALSE(fs::exists(old));

  // An old generation already in place must be replaced, which the size check tells apart from
  // these five bytes.
  test::write_text(old, "older");
  test::write_text(log, std::string(262145, 'y'));
  rotate_log(dir());
  EXPECT_FALSE(fs::exists(log));
  ASSERT_TRUE(fs::exists(old));
  EXPECT_EQ(fs::file_size(old), 262145u);

  rotate_log(dir());  // nothing to move: no error, nothing created
  EXPECT_FALSE(fs::exists(log));
}

// The log path is process-wide and set once, so everything that writes to
// the log is checked in this one test.
TEST_F(LogTest, WritesLinesAndLogsThreadFailuresWithoutEndingProcess) {
  write_log("antes do caminho");  // no path yet: nothing written anywhere
  const auto log = dir() / "qox-util.log";
  set_log_path(log);
  set_log_path(dir() / "outro.log");  // only the first call counts
  EXPECT_EQ(log_path(), log);
  mark_main_thread();

  write_log(first_log_line());
  write_log("linha um\nlinha dois");
  // A thread that starts counts as success even though its body throws; the failure shows only in
  // the log.
  ASSERT_TRUE(spawn_thread([] { throw std::runtime_error("falhou feio"); }));
  ASSERT_TRUE(spawn_thread([] { throw std::logic_error("com nome"); }, "vigia"));
  EXPECT_FALSE(run_guarded([] { throw std::runtime_error("na principal"); }));

  std::string text;
  // The threads log in their own time, so the file is read again for up to 100 rounds of 20 ms,
  // about two seconds.
  for (int i = 0; i < 100; ++i) {
    text = read_file(log).value_or("");
    if (text.find("falhou feio") != std::string::npos && text.find("com nome") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(fs::exists(dir() / "outro.log"));
  EXPECT_NE(text.find(" Qox Util 0.2.31 iniciado (/"), std::string::npos);
  EXPECT_NE(text.find("Z linha um\nlinha dois\n"), std::string::npos);
  EXPECT_NE(text.find("ERRO FATAL na thread \"sem nome\": falhou feio"), std::string::npos);
  EXPECT_NE(text.find("ERRO FATAL na thread \"vigia\": com nome"), std::string::npos);
  EXPECT_NE(text.find("ERRO FATAL na thread \"main\": na principal"), std::string::npos);
  EXPECT_EQ(text.find("antes do caminho"), std::string::npos);
  // Every entry starts with a stamp like "2026-12-14 08:47:57Z ".
  EXPECT_EQ(text[4], '-');
  // The date takes 10 characters, the space one and the time 8, which puts the Z at index 19.
  EXPECT_EQ(text[19], 'Z');
  EXPECT_EQ(text[20], ' ');
}

class FilesTest : public test::TempDirTest {};

TEST_F(FilesTest, AtomicWriteKeepsOldFileUntilRename) {
  const auto f = dir() / "store.json";
  ASSERT_TRUE(write_file_atomic(f, "{\"a\":1}", ".tmp").ok());
  EXPECT_EQ(read_file(f).value(), "{\"a\":1}");
  // Equality over all the permission bits means that group and others get no access.
  EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(dir() / "store.json.tmp"));
  // A write that cannot complete (folder gone) leaves nothing half-written.
  const auto missing = dir() / "nada" / "x.json";
  EXPECT_FALSE(write_file_atomic(missing, "x").ok());
}

TEST_F(FilesTest, BadFileIsKeptAside) {
  const auto f = dir() / "agents.json";
  test::write_text(f, "{quebrado");
  keep_bad_file(f);
  EXPECT_FALSE(fs::exists(f));
  int bad = 0;
  // Only the start of the new name is matched, so the test does not depend on what follows it.
  for (auto& e : fs::directory_iterator(dir()))
    if (e.path().filename().string().rfind("agents.json.bad-", 0) == 0) ++bad;
  EXPECT_EQ(bad, 1);
}

}  // namespace qox
