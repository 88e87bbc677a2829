/*
 * Runs real shell commands through play::run_steps, then checks the results, the logs and, through
 * /proc, how a step that goes on running was set up. A step is ok when it still runs at the check
 * or ended with code 0; otherwise its error tells how it ended, with the last of its output. Pids
 * read by pid_from go into started_, and TearDown kills their groups and waits until no process or
 * zombie is left. The last tests cover the helpers behind log names and error texts.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/files.h"
#include "play/steps.h"
#include "play/text.h"
#include "support/test_support.h"

namespace qox {
namespace fs = std::filesystem;
using play::StepResult;

namespace {

std::string slurp(const fs::path& p) { return read_file(p).value_or(""); }

// The state letter of a process from /proc ('Z' for a zombie), or 0 when it is gone.
char proc_state(pid_t pid) {
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return 0;
  // The command name stands in parentheses and may itself hold spaces or a ')', so fields are
  // counted from the last one: in "12 (a) b) S 1" the state is two characters after it.
  const auto close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() ? 0 : (*stat)[close + 2];
}

// Zombie children of this test process.
std::vector<pid_t> zombie_children() {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string n = e.path().filename().string();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = read_file(e.path() / "stat");
    // A process may end between the listing and this read.
    if (!stat) continue;
    const auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat->c_str() + close + 2, "%c %d", &state, &ppid) == 2 && ppid == getpid() && state == 'Z')
      out.push_back(std::stoi(n));
  }
  return out;
}

// Waits (bounded) until a condition holds.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One more try after the deadline counts a condition that came true during the last sleep.
  return f();
}

}  // namespace

class PlayTest : public test::TempDirTest {
 protected:
  void TearDown() override {
    // A negative pid signals a whole group. This works because a survivor leads its own group, as
    // the first test checks, so its children are killed too.
    for (pid_t pid : started_) ::kill(-pid, SIGKILL);
    // A zombie still has its /proc entry, so 0 means the process was reaped too. Nothing in these
    // tests waits for the pids themselves: the reaping has to come from the code under test.
    for (pid_t pid : started_) EXPECT_TRUE(eventually([&] { return proc_state(pid) == 0; })) << "still there: " << pid;
    EXPECT_TRUE(eventually([] { return zombie_children().empty(); }));
    test::TempDirTest::TearDown();
  }
  fs::path logs() const { return dir() / "logs"; }
  fs::path folder(const std::string& name) const {
    fs::create_directories(dir() / name);
    return dir() / name;
  }
  // A step that records its shell's pid (which the command then execs into).
  pid_t pid_from(const fs::path& file) {
    pid_t pid = 0;
    eventually([&] { return std::ifstream(file) >> pid && pid > 0; });
    // A pid of 0, left when the file never filled, must not be stored: kill with -0 would hit the
    // test's own group.
    if (pid > 0) started_.push_back(pid);
    return pid;
  }
  std::vector<pid_t> started_;
};

TEST_F(PlayTest, EarlyDeathsAndSurvivors) {
  const std::string work = folder("proj").string();
  std::string long_out = "i=0; while [ $i -lt 700 ]; do printf 'é'; i=$((i+1)); done; printf '\\n \\n'; exit 2";
  const std::vector<FavoriteStep> steps = {
      {"echo boom; exit 1", work},
      {"exit 0", work},
      {"echo $$ > pid; exec sleep 30", work},
      {long_out, work},
      {"kill -9 $$", work},
      {"printf 'a\\377b' >&2; exit 3", work},
  };
  const auto r = play::run_steps(logs(), steps, "meu app.web");
  ASSERT_EQ(r.size(), 6u);
  EXPECT_FALSE(r[0].ok);
  EXPECT_EQ(r[0].error, "encerrou logo ao iniciar (exit code: 1):\nboom");
  EXPECT_TRUE(r[1].ok);
  EXPECT_EQ(r[1].error, std::nullopt);
  EXPECT_TRUE(r[2].ok);
  std::string tail;
  // The step printed 700 é and then blank space. The blank end is dropped first and the last 600
  // characters are kept, which is 1200 bytes here; cutting before trimming would leave fewer é.
  for (int i = 0; i < 600; ++i) tail += "é";
  EXPECT_EQ(r[3].error, "encerrou logo ao iniciar (exit code: 2):\n" + tail);
  // With no output, the message ends without the colon and the line break.
  EXPECT_EQ(r[4].error, "encerrou logo ao iniciar (signal: 9 (SIGKILL))");
  // Byte 0xFF is not valid UTF-8 and becomes U+FFFD. The literal is split because the b would
  // otherwise be read as part of the hex escape.
  EXPECT_EQ(r[5].error, "encerrou logo ao iniciar (exit code: 3):\na\xEF\xBF\xBD" "b");

  for (int i = 1; i <= 6; ++i) EXPECT_TRUE(fs::exists(logs() / ("meu-app-web-" + std::to_string(i) + ".log"))) << i;
  EXPECT_EQ(slurp(logs() / "meu-app-web-1.log"), "boom\n");
  EXPECT_EQ(play::step_results_to_json(r)[1].dump(), R"({"ok":true,"error":null})");

  // The survivor runs detached: its own session, the step's folder, no input,
  // output to its log and nothing else inherited.
  const pid_t pid = pid_from(fs::path(work) / "pid");
  ASSERT_GT(pid, 0);
  EXPECT_EQ(proc_state(pid), 'S');
  const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  int ppid = 0, pgrp = 0, session = 0;
  char st = 0;
  std::sscanf(stat.c_str() + stat.rfind(')') + 2, "%c %d %d %d", &st, &ppid, &pgrp, &session);
  // The survivor has its own session but is still a child of this process, so someone here must
  // reap it when it ends.
  EXPECT_EQ(ppid, getpid());
  EXPECT_EQ(pgrp, pid);
  EXPECT_EQ(session, pid);
  const fs::path proc = "/proc/" + std::to_string(pid);
  EXPECT_EQ(fs::read_symlink(proc / "cwd"), fs::path(work));
  EXPECT_EQ(fs::read_symlink(proc / "fd/0"), fs::path("/dev/null"));
  EXPECT_EQ(fs::read_symlink(proc / "fd/1"), logs() / "meu-app-web-3.log");
  EXPECT_EQ(fs::read_symlink(proc / "fd/2"), logs() / "meu-app-web-3.log");
  size_t fds = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(proc / "fd")) ++fds;
  EXPECT_EQ(fds, 3u);
  // Steps that ended were reaped at the check.
  EXPECT_TRUE(zombie_children().empty());
}

TEST_F(PlayTest, StepsRunInOrderAndBadStepsMakeNoLog) {
  const std::string a = folder("a").string(), b = folder("b").string();
  const std::vector<FavoriteStep> steps = {
      {"echo 1 >> ../order", a},
      {"   \t ", a},
      {"echo nope >> ../order", (dir() / "missing").string()},
      {"echo 2 >> ../order", b},
  };
  const auto r = play::run_steps(logs(), steps, "");
  ASSERT_EQ(r.size(), 4u);
  EXPECT_TRUE(r[0].ok);
  EXPECT_EQ(r[1].error, "comando vazio");
  EXPECT_EQ(r[2].error, "a pasta não existe: " + (dir() / "missing").string());
  EXPECT_TRUE(r[3].ok);
  // The steps append through a path relative to their own folders, so this content proves the
  // working folder, the order, and that the step with the missing folder never ran.
  EXPECT_EQ(slurp(dir() / "order"), "1\n2\n");
  // An empty name leaves just "-" and the number. Numbers follow the position in the list, so the
  // fourth step logs to -4.log although -2.log and -3.log do not exist.
  EXPECT_TRUE(fs::exists(logs() / "-1.log"));
  EXPECT_FALSE(fs::exists(logs() / "-2.log"));
  EXPECT_FALSE(fs::exists(logs() / "-3.log"));
  EXPECT_TRUE(fs::exists(logs() / "-4.log"));

  EXPECT_TRUE(play::run_steps(logs(), {}, "x").empty());
}

TEST_F(PlayTest, OldLogIsTruncatedAndUnwritableLogFails) {
  const std::string work = folder("w").string();
  // Had the new run appended to this log, the z's would show up in the error below.
  test::write_text(logs() / "app-1.log", std::string(5000, 'z'));
  auto r = play::run_steps(logs(), {{"echo novo; exit 4", work}}, "app");
  EXPECT_EQ(r[0].error, "encerrou logo ao iniciar (exit code: 4):\nnovo");

  // The logs "folder" is a file: nothing can be created under it.
  test::write_text(dir() / "flat", "");
  // A file in the folder's place refuses the log even when the tests run as root, which a
  // read-only folder would not.
  r = play::run_steps(dir() / "flat", {{"exit 0", work}}, "app");
  EXPECT_EQ(r[0].error, "não consegui criar o arquivo de log");
}

// Letters and digits of any script in these cases stay, and the rest becomes "-", one per
// character and not per byte: the space, the four-byte emoji and the "!" give three. A byte that
// is not valid text gives one.
TEST(PlayNames, SafeLogName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"meu app.web", "meu-app-web"},
      {"", ""},
      {"ação_çã-1", "ação-çã-1"},
      {"../../etc/passwd", "------etc-passwd"},
      {"中文 ٣", "中文-٣"},
      {"a\xFF" "b", "a-b"},
      {"emoji 😀!", "emoji---"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(play::safe_log_name(in), want) << in;
  const std::string longname(1000, 'a');
  EXPECT_EQ(play::safe_log_name(longname).size(), 200u);
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "ã";
  const auto cut = play::safe_log_name(accents);
  // The limit is in bytes: 300 ã take 600, and 100 whole letters remain. That valid_utf8 changes
  // nothing shows no letter was split.
  EXPECT_EQ(cut.size(), 200u);
  EXPECT_EQ(play::valid_utf8(cut), cut);
}

TEST(PlayText, Utf8Helpers) {
  EXPECT_EQ(play::valid_utf8("ok ção"), "ok ção");
  EXPECT_EQ(play::valid_utf8("\xE2\x82" "A"), "\xEF\xBF\xBD" "A");          // cut sequence: one mark
  EXPECT_EQ(play::valid_utf8("\x80\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");       // stray bytes: one each
  EXPECT_EQ(play::valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  // The ideographic and the no-break space are trimmed at the ends like plain blanks, while the
  // space inside stays.
  EXPECT_EQ(play::trim_unicode("\u3000 \n x y\u00A0\t"), "x y");
  // Counts characters, so the two-byte é is one of the two; a count above the length gives the
  // whole text.
  EXPECT_EQ(play::last_chars("abcé", 2), "cé");
  EXPECT_EQ(play::last_chars("ab", 5), "ab");
}

}  // namespace qox
