#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/files.h"
#include "platform/private_dirs.h"
#include "platform/staged_writes.h"
#include "support/test_support.h"

namespace qox {
namespace fs = std::filesystem;

namespace {

class StagedWritesTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    data = dir() / "dados";
    chats = data / "chats";
    reset();
  }
  void reset() {
    fs::remove_all(data);
    fs::create_directories(chats);
    for (const auto& [path, text] : before()) test::write_text(path, text);
  }
  // Three stored files and a log to remove, as a folder's deletion has them.
  std::vector<std::pair<fs::path, std::string>> before() const {
    return {{data / "store.json", "loja antiga"},
            {chats / "index.json", "índice antigo"},
            {data / "memory.json", "memória antiga"},
            {chats / "abc.jsonl", "linha\n"}};
  }
  // Stages the new content of the three files and the log's removal.
  void stage_all(StagedWrites&) const {
    ASSERT_TRUE(write_file_through({}, data / "store.json", "loja nova"));
    ASSERT_TRUE(write_file_through({}, chats / "index.json", "índice novo"));
    ASSERT_TRUE(write_file_through({}, data / "memory.json", "memória nova"));
    std::error_code ec;
    ASSERT_TRUE(remove_file_staged(chats / "abc.jsonl", ec));
  }
  // Every file in the two folders but the test's own.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& d : {data, chats})
      for (const auto& e : fs::directory_iterator(d))
        if (!e.is_directory()) out.push_back(e.path().lexically_relative(data).string());
    std::sort(out.begin(), out.end());
    return out;
  }
  void expect_as_before() const {
    for (const auto& [path, text] : before()) EXPECT_EQ(read_file(path).value_or("(nada)"), text) << path;
    EXPECT_EQ(names(), (std::vector<std::string>{"chats/abc.jsonl", "chats/index.json", "memory.json", "store.json"}));
  }
  void expect_all_new() const {
    EXPECT_EQ(read_file(data / "store.json"), "loja nova");
    EXPECT_EQ(read_file(chats / "index.json"), "índice novo");
    EXPECT_EQ(read_file(data / "memory.json"), "memória nova");
    EXPECT_EQ(names(), (std::vector<std::string>{"chats/index.json", "memory.json", "store.json"}));
  }
  fs::path data, chats;
};

// A rename refused in the middle (something that is not a file holds the
// third target) puts back the two files already renamed and removes nothing.
TEST_F(StagedWritesTest, ARenameRefusedMidwayLeavesEveryFileAsItWas) {
  {
    StagedWrites staged(data);
    stage_all(staged);
    // Between the staging and the commit, a folder with something in it
    // takes the place of memory.json: no rename can go over it.
    fs::remove(data / "memory.json");
    fs::create_directories(data / "memory.json" / "dentro");
    const auto st = staged.commit();
    EXPECT_FALSE(st);
    fs::remove_all(data / "memory.json");
    test::write_text(data / "memory.json", "memória antiga");
  }
  expect_as_before();
  // A later commit of the same change goes through whole.
  {
    StagedWrites staged(data);
    stage_all(staged);
    EXPECT_TRUE(staged.commit());
  }
  expect_all_new();
}

// A crash between two renames leaves some files new and some old; the next
// start's sweep finishes the commit from its journal.
TEST_F(StagedWritesTest, ACommitCutOffByACrashIsFinishedAtTheNextStart) {
  for (int cut_after = 1; cut_after <= 4; ++cut_after) {
    SCOPED_TRACE("cortada depois do passo " + std::to_string(cut_after));
    reset();
    // The fork writes (allocates): no other thread may hold a lock then.
    ASSERT_EQ(test::other_threads(), std::vector<std::string>{});
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      StagedWrites staged(data);
      stage_all(staged);
      int steps = 0;
      staged.after_each_step([&] {
        if (++steps == cut_after) ::_exit(0);
      });
      (void)staged.commit();
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Cut off: part new, part old, the journal and the copies still there.
    EXPECT_EQ(read_file(data / "store.json"), "loja nova");
    EXPECT_NE(names(), (std::vector<std::string>{"chats/index.json", "memory.json", "store.json"}));
    // The next start.
    sweep_stale_temps(data);
    sweep_stale_temps(chats);
    expect_all_new();
  }
}

// Another thread saves a staged target after it was staged (its save holds
// this change too, made in memory before): the commit keeps the newer save.
TEST_F(StagedWritesTest, ANewerSaveOfAnotherThreadIsNeverOverwrittenByTheStagedCopy) {
  StagedWrites staged(data);
  ASSERT_TRUE(write_file_through({}, chats / "index.json", "índice da exclusão"));
  ASSERT_TRUE(write_file_through({}, data / "store.json", "loja da exclusão"));
  std::thread other([&] { ASSERT_TRUE(write_file_through({}, chats / "index.json", "índice da exclusão e de outra")); });
  other.join();
  EXPECT_EQ(read_file(chats / "index.json"), "índice da exclusão e de outra");
  ASSERT_TRUE(staged.commit());
  EXPECT_EQ(read_file(chats / "index.json"), "índice da exclusão e de outra");
  EXPECT_EQ(read_file(data / "store.json"), "loja da exclusão");
  EXPECT_EQ(names(), (std::vector<std::string>{"chats/abc.jsonl", "chats/index.json", "memory.json", "store.json"}));
}

}  // namespace
}  // namespace qox
