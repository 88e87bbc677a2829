#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

#include "platform/disk_sync.h"
#include "platform/files.h"
#include "platform/private_dirs.h"
#include "platform/staged_writes.h"
#include "platform/writer_mark.h"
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
// third target) puts back the two files already renamed and removes nothing;
// the same where the file system refuses hard links (the former files are
// kept aside as copies).
TEST_F(StagedWritesTest, ARenameRefusedMidwayLeavesEveryFileAsItWas) {
  for (const bool links : {true, false}) {
    SCOPED_TRACE(links ? "com links" : "sem links");
    reset();
    refuse_hard_links(!links);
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
    refuse_hard_links(false);
  }
}

// A crash between two renames leaves some files new and some old; the next
// start's sweep finishes the commit from its journal.
TEST_F(StagedWritesTest, ACommitCutOffByACrashIsFinishedAtTheNextStart) {
  for (int run = 0; run < 8; ++run) {
    const int cut_after = run % 4 + 1;
    const bool links = run < 4;
    SCOPED_TRACE("cortada depois do passo " + std::to_string(cut_after) + (links ? "" : ", sem links"));
    reset();
    refuse_hard_links(!links);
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
    refuse_hard_links(false);
    // The next start.
    sweep_stale_temps(data);
    sweep_stale_temps(chats);
    expect_all_new();
  }
}

// A commit cut off while its writer's pid now belongs to another running
// process (here the test's own, with the writer's start ticks): it is
// finished at the next start all the same, and a later start never puts its
// staged copies back over a newer save. A journal of this very process (a
// commit under way) is left alone.
TEST_F(StagedWritesTest, AJournalIsKnownByItsWritersMarkNotByItsPid) {
  ASSERT_EQ(test::other_threads(), std::vector<std::string>{});
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    StagedWrites staged(data);
    stage_all(staged);
    staged.after_each_step([] { ::_exit(0); });
    (void)staged.commit();
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string prefix = "gravacao-em-curso-";
  std::vector<fs::path> journals;
  for (const auto& e : fs::directory_iterator(data))
    if (e.path().filename().string().rfind(prefix, 0) == 0) journals.push_back(e.path());
  ASSERT_EQ(journals.size(), 1u);
  // The writer's pid handed to a process that runs: this one.
  const std::string writer = journals[0].filename().string().substr(prefix.size());
  const std::string dead = std::to_string(pid);
  ASSERT_EQ(writer.rfind(dead, 0), 0u) << writer;
  fs::rename(journals[0], data / (prefix + std::to_string(::getpid()) + writer.substr(dead.size())));
  // A journal this process writes now.
  const fs::path own = data / (prefix + writer_mark());
  test::write_text(own, "apagar\t" + (data / "memory.json").string() + "\t\n");
  sweep_stale_temps(data);
  sweep_stale_temps(chats);
  EXPECT_EQ(read_file(data / "store.json"), "loja nova");
  EXPECT_EQ(read_file(chats / "index.json"), "índice novo");
  EXPECT_EQ(read_file(data / "memory.json"), "memória nova");
  EXPECT_FALSE(fs::exists(chats / "abc.jsonl"));
  EXPECT_TRUE(fs::exists(own));
  fs::remove(own);
  EXPECT_EQ(names(), (std::vector<std::string>{"chats/index.json", "memory.json", "store.json"}));
  // A newer save, then another start.
  ASSERT_TRUE(write_file_through({}, chats / "index.json", "índice mais novo"));
  sweep_stale_temps(data);
  sweep_stale_temps(chats);
  EXPECT_EQ(read_file(chats / "index.json"), "índice mais novo");
}

// A save is done only once its new name is on the disk: the folder holding
// it is flushed after the rename, for a single save and for each folder of a
// commit (its journal's folder before the renames and after its removal).
TEST_F(StagedWritesTest, EverySaveFlushesItsFolderAfterTheRename) {
  std::mutex m;
  std::vector<std::string> seen;  // each folder flush: the folder and its files' contents
  const fs::path root = fs::canonical(dir());
  // The check goes with the test, whatever it asserts.
  struct Unset {
    ~Unset() { set_disk_sync_check({}); }
  } unset;
  set_disk_sync_check([&](DiskSync what, const fs::path& path) {
    if (what != DiskSync::folder) return 0;
    std::string files;
    for (const auto& name : {"store.json", "index.json"})
      if (const auto text = read_file(path / name)) files += " " + std::string(name) + "=" + *text;
    std::lock_guard lock(m);
    seen.push_back(path.lexically_relative(root).string() + files);
    return 0;
  });
  ASSERT_TRUE(write_file_through({}, data / "store.json", "loja salva"));
  {
    std::lock_guard lock(m);
    EXPECT_EQ(seen, std::vector<std::string>{"dados store.json=loja salva"});
    seen.clear();
  }
  {
    StagedWrites staged(data);
    stage_all(staged);
    ASSERT_TRUE(staged.commit());
  }
  set_disk_sync_check({});
  // The last flush of each folder saw the change made.
  std::lock_guard lock(m);
  std::map<std::string, std::string> last;
  for (const auto& s : seen) last[s.substr(0, s.find(' '))] = s;
  EXPECT_EQ(last["dados"], "dados store.json=loja nova");
  EXPECT_EQ(last["dados/chats"], "dados/chats index.json=índice novo");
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
