// Codex's session logs in a temporary HOME: the newest usable line of the
// account wins by its own time, older lines and older files are fallen back
// on, at most 12 files (the most recently written) are
// looked at, and big logs and big folders cost bounded time and memory.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "app/env_guard.h"
#include "limits/codex_logs.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "support/responses_server.h"
#include "support/test_support.h"

namespace qox {
namespace {
namespace fs = std::filesystem;

// A line in the shape the real codex writes (see the fixture).
std::string token_line(const std::string& stamp, double used, std::uint64_t minutes = 300,
                       const std::string& plan = "plus") {
  return R"({"timestamp":")" + stamp +
         R"(","type":"event_msg","payload":{"type":"token_count","info":null,"rate_limits":{"primary":{"used_percent":)" +
         std::to_string(used) + R"(,"window_minutes":)" + std::to_string(minutes) +
         R"(,"resets_at":1900000000},"secondary":{"used_percent":1.0,"window_minutes":10080,"resets_at":1900500000},"plan_type":")" +
         plan + R"("}}})";
}

const std::string kOtherLine =
    R"({"timestamp":"2025-06-01T10:00:00.000Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"ok"}]}})";
// Has the name but no windows.
const std::string kEmptyLimits =
    R"({"timestamp":"2025-06-01T11:00:00.000Z","type":"event_msg","payload":{"type":"token_count","info":null,"rate_limits":{"primary":null,"secondary":null}}})";

class CodexLogs : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    sessions = dir() / "home" / ".codex" / "sessions";
    store.path = dir() / "data" / "limits.json";
  }
  fs::path log(const std::string& day, const std::string& name) { return sessions / day / name; }
  fs::path sessions;
  LimitsStore store;
};

TEST_F(CodexLogs, TheNewestUsableLineOfTheNewestFile) {
  test::write_text(log("2025/06/01", "rollout-a.jsonl"), token_line("2025-06-01T08:00:00Z", 5) + "\n");
  test::write_text(log("2025/06/02", "rollout-b.jsonl"),
                   token_line("2025-06-02T08:00:00Z", 10) + "\n" + token_line("2025-06-02T09:00:00.5Z", 20) +
                       "\r\n" + kOtherLine + "\n" + kEmptyLimits + "\n\n");
  const auto reading = newest_codex_reading(sessions);
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->windows[0].used, 20);
  EXPECT_EQ(reading->seen_at, 1748854800u);
  EXPECT_EQ(reading->plan, "plus");
  EXPECT_EQ(reading->windows[1].id, "week");
}

TEST_F(CodexLogs, FallsBackThroughOlderFilesUpToTwelve) {
  // 14 files, newest by path last; only the oldest two hold a reading.
  for (int i = 0; i < 14; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "rollout-%02d.jsonl", i);
    const std::string body = i < 2 ? token_line("2025-06-01T0" + std::to_string(i) + ":00:00Z", 30 + i) + "\n"
                                   : kOtherLine + "\n" + kEmptyLimits + "\n";
    test::write_text(log("2025/06/01", name), body);
  }
  EXPECT_FALSE(newest_codex_reading(sessions));

  // Now the 12th newest holds one (and the 13th an older one).
  test::write_text(log("2025/06/01", "rollout-02.jsonl"), token_line("2025-06-01T02:00:00Z", 42) + "\n" + kOtherLine);
  const auto reading = newest_codex_reading(sessions);
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->windows[0].used, 42);

  // The newest file by its writing whose line is older loses to the older
  // file's newer line.
  test::write_text(sessions / "2025-old" / "y.jsonl", token_line("2024-01-01T00:00:00Z", 2) + "\n");
  EXPECT_EQ(newest_codex_reading(sessions)->windows[0].used, 42);
}

// Codex writes a resumed conversation into that conversation's first log:
// the old file's new line is the reading, not the newer file's.
TEST_F(CodexLogs, AResumedConversationsOldLogHoldsTheNewestReading) {
  const fs::path first = log("2025/06/01", "rollout-2025-06-01-a.jsonl");
  test::write_text(first, token_line("2025-06-01T08:00:00Z", 20) + "\n");
  test::write_text(log("2025/06/02", "rollout-2025-06-02-b.jsonl"), token_line("2025-06-02T08:00:00Z", 50) + "\n");
  EXPECT_EQ(newest_codex_reading(sessions)->windows[0].used, 50);
  test::write_text(first, token_line("2025-06-01T08:00:00Z", 20) + "\n" + token_line("2025-06-03T08:00:00Z", 77) + "\n");
  const auto reading = newest_codex_reading(sessions);
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->windows[0].used, 77);
  EXPECT_EQ(reading->seen_at, 1748937600u);
}

// A model's own bucket ("limit_id" other than "codex") never stands for the
// account: it follows the account's windows under the model's name, and
// only while it is newer than the account's line.
TEST_F(CodexLogs, AModelsOwnBucketIsNamedAfterTheAccounts) {
  const auto bucket = [](const std::string& stamp, const std::string& id, const std::string& name, double used) {
    return R"({"timestamp":")" + stamp + R"(","type":"event_msg","payload":{"type":"token_count","rate_limits":{"limit_id":")" +
           id + R"(","limit_name":)" + name + R"(,"primary":{"used_percent":)" + std::to_string(used) +
           R"(,"window_minutes":300,"resets_at":1900001000},"secondary":null,"plan_type":null}}})";
  };
  test::write_text(log("2025/06/01", "a.jsonl"),
                   bucket("2025-06-01T07:00:00Z", "codex_old", "\"Velho\"", 5) + "\n" +
                       bucket("2025-06-01T08:00:00Z", "codex", "null", 42.5) + "\n" +
                       bucket("2025-06-01T09:00:00Z", "codex_other", "\"GPT-5.3-Codex-Spark\"", 88) + "\n" +
                       bucket("2025-06-01T09:30:00Z", "codex_other", "\"GPT-5.3-Codex-Spark\"", 91) + "\n" +
                       bucket("2025-06-01T09:40:00Z", "codex_mini", "null", 3) + "\n");
  const auto reading = newest_codex_reading(sessions);
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->windows, (std::vector<Window>{{"5h", 300, 42.5, 1900001000, ""},
                                                   {"5h", 300, 3, 1900001000, "codex_mini"},
                                                   {"5h", 300, 91, 1900001000, "GPT-5.3-Codex-Spark"}}));
  EXPECT_EQ(reading->seen_at, 1748770800u);  // 09:40, the newest line read

  // Only model buckets: no reading of the account.
  test::write_text(log("2025/06/01", "a.jsonl"), bucket("2025-06-01T09:30:00Z", "codex_other", "null", 91) + "\n");
  EXPECT_FALSE(newest_codex_reading(sessions));
}

TEST_F(CodexLogs, FilesFoundOnlyThreeFoldersDown) {
  test::write_text(sessions / "top.jsonl", "x");
  test::write_text(sessions / "a" / "b" / "c" / "deep.jsonl", "x");
  test::write_text(sessions / "a" / "b" / "c" / "d" / "deeper.jsonl", "x");
  test::write_text(sessions / "a" / "b" / "c" / "notes.txt", "x");
  fs::create_directories(sessions / "a" / "b" / "c" / "z.jsonl");  // a folder three down counts as a file
  std::vector<fs::path> files;
  collect_jsonl_files(sessions, 0, files, 100);
  std::sort(files.begin(), files.end());
  const std::vector<fs::path> want = {sessions / "a/b/c/deep.jsonl", sessions / "a/b/c/z.jsonl", sessions / "top.jsonl"};
  EXPECT_EQ(files, want);
  std::vector<fs::path> none;
  collect_jsonl_files(dir() / "nothing", 0, none);
  EXPECT_TRUE(none.empty());
}

TEST_F(CodexLogs, ThousandsOfFilesAndALastLineWithoutLineFeed) {
  for (int i = 0; i < 3000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "r-%05d.jsonl", i);
    test::write_text(log("2025/06/01", name), kOtherLine);
  }
  test::write_text(log("2025/06/01", "r-99999.jsonl"), kOtherLine + "\n" + token_line("2025-06-01T12:00:00Z", 77));
  std::vector<fs::path> files;
  collect_jsonl_files(sessions, 0, files);
  ASSERT_EQ(files.size(), 12u);
  EXPECT_EQ(files[0].filename(), "r-99999.jsonl");
  EXPECT_EQ(files[11].filename(), "r-02989.jsonl");
  EXPECT_EQ(newest_codex_reading(sessions)->windows[0].used, 77);
}

// A 2 GB log (sparse) holding its usable line at the end is read from its
// end only; one with no usable line is given up after a bounded read.
TEST_F(CodexLogs, HugeLogsAreReadFromTheirEnd) {
  const fs::path big = log("2025/06/02", "big.jsonl");
  test::write_text(big, "");
  const std::string tail = "\n" + kOtherLine + "\n" + token_line("2025-06-02T00:00:00Z", 55) + "\n";
  {
    const int fd = ::open(big.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), 2'000'000'000), static_cast<ssize_t>(tail.size()));
    ::close(fd);
  }
  std::size_t lines = 0;
  EXPECT_TRUE(for_each_line_backward(big, [&](std::string_view) { return ++lines == 2; }));
  EXPECT_EQ(newest_codex_reading(sessions)->windows[0].used, 55);

  // Without the line: the zeros are one overlong line, passed over; the
  // older file's reading is found.
  ASSERT_EQ(::truncate(big.c_str(), 1'000'000'000), 0);
  test::write_text(log("2025/06/01", "old.jsonl"), token_line("2025-06-01T00:00:00Z", 11) + "\n");
  EXPECT_EQ(newest_codex_reading(sessions)->windows[0].used, 11);
}

TEST_F(CodexLogs, BackwardLinesTable) {
  const fs::path f = dir() / "f.jsonl";
  BackwardLimits small;
  small.block = 4;
  small.max_line = 10;
  struct Case {
    std::string text;
    std::vector<std::string> lines;  // last first
  };
  const Case cases[] = {
      {"a\nbb\r\nccc", {"ccc", "bb", "a"}},
      {"a\nbb\n", {"", "bb", "a"}},
      {"", {""}},
      {"\n\n", {"", "", ""}},
      {"0123456789\n0123456789X\nend", {"end", "0123456789"}},  // the 11-byte line is passed over
      {std::string(25, 'x') + "\nok", {"ok"}},
  };
  for (const auto& c : cases) {
    test::write_text(f, c.text);
    std::vector<std::string> got;
    ASSERT_TRUE(for_each_line_backward(f, [&](std::string_view l) {
      got.emplace_back(l);
      return false;
    }, small));
    EXPECT_EQ(got, c.lines) << c.text;
  }
  // Bounded: only the last 8 bytes are read.
  small.max_bytes = 8;
  test::write_text(f, "first\nsecond\nthird");
  std::vector<std::string> got;
  for_each_line_backward(f, [&](std::string_view l) {
    got.emplace_back(l);
    return false;
  }, small);
  EXPECT_EQ(got, std::vector<std::string>{"third"});
  EXPECT_FALSE(for_each_line_backward(dir() / "missing.jsonl", [](std::string_view) { return false; }));
  EXPECT_FALSE(for_each_line_backward(dir(), [](std::string_view) { return false; }));
}

TEST_F(CodexLogs, BadLinesArePassedOver) {
  // The usable lines first; after them (newer) lines that are not UTF-8,
  // have unreadable stamps, are not JSON, or carry no usable window.
  test::write_text(log("2025/06/03", "r.jsonl"),
                   token_line("2025-06-03T00:00:00Z", 33) + "\n" + token_line("2025-06-03T09:00:00Z", -5, 90) + "\n" +
                       token_line("2025-06-03T10:00:00Z", 1, 300, "\xff") + "\n" + token_line("2025-06-03", 2) + "\n" +
                       token_line("2025-06-03T25:00:00Z", 3) + "\n" + token_line("2025-06-03T10:00:00+2:00", 3) + "\n" +
                       std::string(100000, '[') + "\"rate_limits\"\n" +
                       R"({"timestamp":"2025-06-03T10:00:00Z","payload":{"rate_limits":{"primary":{"used_percent":1,"window_minutes":300,"resets_at":-1}}}})" + "\n");
  const auto reading = newest_codex_reading(sessions);
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->windows[0].id, "90min");
  EXPECT_EQ(reading->windows[0].used, 0);
}

TEST_F(CodexLogs, RefreshStoresTheReadingOnce) {
  test::EnvGuard env;
  env.set("HOME", (dir() / "home").string());
  env.unset("CODEX_HOME");
  EXPECT_TRUE(refresh_codex_limits(store).empty());  // no sessions folder: no reading, still a report
  test::write_text(log("2025/06/01", "r.jsonl"), token_line("2025-06-01T12:00:00-03:00", 25) + "\n");
  auto report = refresh_codex_limits(store);
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0].provider, "codex");
  EXPECT_EQ(report[0].seen_at, 1748790000u);  // 15:00Z
  EXPECT_EQ(report[0].samples.size(), 1u);
  // The same line again changes nothing.
  EXPECT_EQ(refresh_codex_limits(store)[0].samples.size(), 1u);

  // CODEX_HOME moves the folder, as it moves codex's own.
  env.set("CODEX_HOME", (dir() / "elsewhere").string());
  test::write_text(dir() / "elsewhere" / "sessions" / "r.jsonl", token_line("2025-06-02T00:00:00Z", 26) + "\n");
  EXPECT_EQ(refresh_codex_limits(store)[0].windows[0].used, 26);
  EXPECT_EQ(load_limits(store.path).readings.at("codex").windows[0].used, 26);
}

// The session log of a real codex 0.172.0 turn (the server sent the usage
// headers), kept as written.
TEST_F(CodexLogs, TheRealLogFormat) {
  const auto text = read_file(std::string(QOX_SOURCE_DIR) + "/native/tests/limits/fixtures/codex_rollout_0.172.0.jsonl");
  ASSERT_TRUE(text);
  test::write_text(log("2026/12/14", "rollout-2026-12-14T13-39-44-01a274c7-da54-7cd2-a166-7ab2ab98faf0.jsonl"), *text);
  const auto reading = newest_codex_reading(sessions);
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->provider, "codex");
  EXPECT_EQ(reading->plan, "");  // "plan_type": null
  EXPECT_EQ(reading->seen_at, 1797255584u);
  EXPECT_EQ(reading->windows, (std::vector<Window>{{"5h", 300, 23.5, 1797262783, ""}, {"week", 10080, 4, 1797687583, ""}}));
}

// The real codex writes the windows of the answer's headers into its log,
// where the next look finds them.
TEST_F(CodexLogs, TheRealCodexWritesWhatIsRead) {
  const std::string bin = std::string(QOX_SOURCE_DIR) + "/build-deps/agents/node_modules/.bin";
  ASSERT_TRUE(fs::exists(bin + "/codex")) << "tools/setup-deps.sh --test installs the agents";
  test::ResponsesServer server;
  const std::uint64_t reset = now_secs() + 7200;
  server.set_reply_headers({{"x-codex-primary-used-percent", "61.5"},
                            {"x-codex-primary-window-minutes", "300"},
                            {"x-codex-primary-reset-at", std::to_string(reset)},
                            {"x-codex-secondary-used-percent", "12"},
                            {"x-codex-secondary-window-minutes", "10080"},
                            {"x-codex-secondary-reset-at", std::to_string(reset + 86400)}});
  const fs::path home = dir() / "home";
  std::map<std::string, std::string> env;
  for (const auto& [k, v] : server.codex_env(home)) env[k] = v;
  env["PATH"] = bin + ":/usr/bin:/bin";
  fs::create_directories(dir() / "work");
  const std::uint64_t before = now_secs();
  const auto run = test::run_process({bin + "/codex", "exec", "--skip-git-repo-check", "-C", (dir() / "work").string(), "diga oi"},
                                     "", env, std::chrono::seconds(120));
  ASSERT_EQ(run.status, 0) << run.err;
  const auto reading = newest_codex_reading(sessions);
  ASSERT_TRUE(reading);
  EXPECT_GE(reading->seen_at, before);
  EXPECT_EQ(reading->windows, (std::vector<Window>{{"5h", 300, 61.5, reset, ""}, {"week", 10080, 12, reset + 86400, ""}}));

  // A turn counted against a model's own bucket: codex 0.172 logs only that
  // bucket ("limit_id" "codex_other"); the account's figure stays.
  server.set_reply_headers({{"x-codex-other-primary-used-percent", "91"},
                            {"x-codex-other-primary-window-minutes", "300"},
                            {"x-codex-other-primary-reset-at", std::to_string(reset)},
                            {"x-codex-other-limit-name", "GPT-5.3-Codex-Spark"}});
  const auto again = test::run_process({bin + "/codex", "exec", "--skip-git-repo-check", "-C", (dir() / "work").string(), "diga oi"},
                                       "", env, std::chrono::seconds(120));
  ASSERT_EQ(again.status, 0) << again.err;
  const auto both = newest_codex_reading(sessions);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->windows, (std::vector<Window>{{"5h", 300, 61.5, reset, ""},
                                                {"week", 10080, 12, reset + 86400, ""},
                                                {"5h", 300, 91, reset, "GPT-5.3-Codex-Spark"}}));
}

}  // namespace
}  // namespace qox
