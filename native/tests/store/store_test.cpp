// store.json in memory: saving with its revision, the id maker, the chat
// conversation ids, the migration from the former identifier, and what a
// crash or a failed write leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/clock.h"
#include "platform/files.h"
#include "store/agents_file.h"
#include "store/limits_store.h"
#include "store/memory_file.h"
#include "store/store.h"
#include "support/test_support.h"

namespace qox {
namespace {
namespace fs = std::filesystem;

class StoreTest : public test::TempDirTest {
 protected:
  fs::path data() const { return dir() / "zud.iruvoro.rozazov"; }
};

Favorite fav(const std::string& id, const std::string& name) {
  Favorite f;
  f.id = id;
  f.name = name;
  f.steps = {{"npm run dev", "/home/ana/loja"}};
  return f;
}

TEST_F(StoreTest, SaveRaisesRevisionAndWritesThroughTmp) {
  Store s = load_store(data());
  EXPECT_EQ(s.rev, 1u);
  EXPECT_EQ(s.id_seq, 0u);
  EXPECT_EQ(s.path, data() / "store.json");
  EXPECT_FALSE(fs::exists(data()));  // loading creates nothing

  s.saved_at = 0;
  ASSERT_TRUE(save_store(s));
  EXPECT_EQ(s.rev, 2u);
  EXPECT_GE(s.saved_at, now_secs() - 5);
  EXPECT_EQ(read_file(s.path).value_or(""),
            "{\n  \"favorites\": [],\n  \"history\": [],\n  \"chats\": {},\n  \"theme\": \"\",\n  \"free_reads\": false,\n  \"chat_rules\": {}\n}");
  EXPECT_FALSE(fs::exists(data() / "store.json.tmp"));

  s.data.favorites.push_back(fav("x", "Loja"));
  s.data.theme = "light";
  ASSERT_TRUE(save_store(s));
  EXPECT_EQ(s.rev, 3u);
  Store again = load_store(data());
  EXPECT_EQ(again.data, s.data);
  EXPECT_EQ(again.rev, 1u);
}

TEST_F(StoreTest, FailedWriteIsReportedAndTheNextSaveCatchesUp) {
  test::write_text(dir() / "file", "x");
  Store s;
  s.path = dir() / "file" / "store.json";
  s.rev = 5;
  const auto st = save_store(s);  // the folder cannot be made: nothing written, nothing thrown
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().rfind("não consegui salvar: ", 0), 0u) << st.error();
  EXPECT_TRUE(s.unsaved);
  EXPECT_EQ(s.rev, 6u);
  EXPECT_FALSE(fs::exists(s.path));
  s.path = data() / "store.json";
  ASSERT_TRUE(save_store(s));
  EXPECT_FALSE(s.unsaved);
}

TEST_F(StoreTest, CrashBeforeRenameLeavesTheOldFileReadable) {
  Store s = load_store(data());
  s.data.favorites.push_back(fav("a1", "Antigo"));
  ASSERT_TRUE(save_store(s));
  // A write that died before its rename leaves a partial sibling.
  test::write_text(data() / "store.json.tmp", "{\"favorites\":[{\"name\":");
  Store after = load_store(data());
  EXPECT_EQ(after.data, s.data);
  // The next save replaces the leftover and publishes whole.
  after.data.theme = "dark";
  ASSERT_TRUE(save_store(after));
  EXPECT_EQ(load_store(data()).data.theme, "dark");
  EXPECT_FALSE(fs::exists(data() / "store.json.tmp"));
}

TEST_F(StoreTest, UnreadableStoreIsKeptAsideThenReplaced) {
  test::write_text(data() / "store.json", R"({"favorites":[],"theme":"dark"})");
  Store s = load_store(data());
  EXPECT_EQ(s.data, Data{});
  bool kept = false;
  for (const auto& e : fs::directory_iterator(data())) {
    const std::string name = e.path().filename().string();
    if (name.rfind("store.json.bad-", 0) == 0) {
      kept = true;
      EXPECT_EQ(read_file(e.path()).value_or(""), R"({"favorites":[],"theme":"dark"})");
    }
  }
  EXPECT_TRUE(kept);
  ASSERT_TRUE(save_store(s));
  EXPECT_EQ(load_store(data()).data, Data{});
}

// Text that is not UTF-8 anywhere, an unknown key's value included, makes
// every stored file unreadable: kept aside, the default used.
TEST_F(StoreTest, InvalidUtf8AnywhereMakesAStoredFileUnreadable) {
  const std::string bad = "\xC3\x28";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"store.json", R"({"favorites":[],"history":[],"extra":")" + bad + R"("})"},
      {"agents.json", R"({"agents":[],"runs":[],"x":[")" + bad + R"("]})"},
      {"limits.json", R"({"readings":{},"samples":{},"x":{"y":")" + bad + R"("}})"},
      {"memory.json", R"({"/p":{"notes":"","entries":[],"x":")" + bad + R"("}})"},
  };
  for (const auto& [name, text] : files) test::write_text(data() / name, text);
  EXPECT_EQ(load_store(data()).data, Data{});
  EXPECT_TRUE(load_agents_file(data() / "agents.json").agents.empty());
  EXPECT_TRUE(load_limits(data() / "limits.json").readings.empty());
  EXPECT_TRUE(load_project_memory(data() / "memory.json").empty());
  for (const auto& [name, text] : files) {
    EXPECT_FALSE(fs::exists(data() / name)) << name;
    bool kept = false;
    for (const auto& e : fs::directory_iterator(data()))
      if (e.path().filename().string().rfind(name + ".bad-", 0) == 0) kept = read_file(e.path()) == text;
    EXPECT_TRUE(kept) << name;
  }
}

TEST_F(StoreTest, FormerStoreIsCopiedOnlyWhenMissing) {
  const std::string former = R"({"favorites":[],"history":[],"theme":"light"})";
  test::write_text(dir() / "dev.malvorin.app" / "store.json", former);
  Store s = load_store(data());
  EXPECT_EQ(s.data.theme, "light");
  EXPECT_EQ(read_file(data() / "store.json").value_or(""), former);
  EXPECT_TRUE(fs::exists(dir() / "dev.malvorin.app" / "store.json"));

  s.data.theme = "dark";
  ASSERT_TRUE(save_store(s));
  EXPECT_EQ(load_store(data()).data.theme, "dark");  // the former one is ignored now
}

TEST_F(StoreTest, NextIdMatchesTheExampleAndWrapsItsSuffix) {
  Store s;
  EXPECT_EQ(next_id(s, 1'700'000'000), "18bcfe5680101");
  EXPECT_EQ(next_id(s, 1'700'000'000), "18bcfe5680202");
  EXPECT_EQ(s.id_seq, 2u);

  s.id_seq = 254;
  EXPECT_EQ(next_id(s, 1'700'000'000), "18bcfe568ffff");  // n = 255
  EXPECT_EQ(next_id(s, 1'700'000'000), "18bcfe5690000");   // n = 256: suffix wraps, number grows
  EXPECT_EQ(next_id(s, 1'700'000'000), "18bcfe5690101");
}

TEST_F(StoreTest, NextIdSkipsAnIdAlreadyHeld) {
  Store s;
  s.data.favorites.push_back(fav("18bcfe5680101", "a"));
  HistoryItem h;
  h.id = "18bcfe5680202";
  s.data.history.push_back(h);
  EXPECT_EQ(next_id(s, 1'700'000'000), "18bcfe5680303");
  EXPECT_EQ(s.id_seq, 3u);
}

TEST_F(StoreTest, RemoveChatSettingSavesOnlyWhenThereWasOne) {
  Store s = load_store(data());
  EXPECT_TRUE(remove_chat_setting(s, "dir:/nada"));
  EXPECT_EQ(s.rev, 1u);
  EXPECT_FALSE(fs::exists(s.path));

  s.data.chats["dir:/loja"] = "sessao-1";
  s.data.chats["codex:/loja"] = "sessao-2";
  EXPECT_TRUE(remove_chat_setting(s, "dir:/loja"));
  EXPECT_EQ(s.rev, 2u);
  EXPECT_EQ(load_store(data()).data.chats, (std::map<std::string, std::string>{{"codex:/loja", "sessao-2"}}));
}

TEST_F(StoreTest, FavoritesSnapshotIsACopy) {
  Store s;
  s.data.favorites = {fav("1", "a"), fav("2", "b")};
  auto copy = favorites_snapshot(s);
  s.data.favorites[0].name = "mudou";
  ASSERT_EQ(copy.size(), 2u);
  EXPECT_EQ(copy[0].name, "a");
  EXPECT_EQ(copy[1].steps, s.data.favorites[1].steps);
}

TEST_F(StoreTest, RefreshOnlySavesAfterSixtySeconds) {
  Store s;
  s.saved_at = 1000;
  EXPECT_FALSE(refresh_save_due(s, 1059));
  EXPECT_TRUE(refresh_save_due(s, 1060));
  EXPECT_FALSE(refresh_save_due(s, 900));  // the clock went back
}

}  // namespace
}  // namespace qox
