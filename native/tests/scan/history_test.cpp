// The history merge on given scans: items born, refreshed, finished, capped,
// and store.json written only when it should be.
#include <gtest/gtest.h>

#include <mutex>

#include "platform/clock.h"
#include "scan/history.h"
#include "store/store.h"
#include "support/test_support.h"

namespace qox::scan {
namespace {

ProcessEntry entry(std::uint32_t root, std::uint64_t started, std::vector<std::uint16_t> ports,
                   std::string category = "dev") {
  ProcessEntry e;
  e.root = root;
  e.pid = root + 1;
  e.name = "node";
  e.category = std::move(category);
  e.ports = std::move(ports);
  e.project = "shop";
  e.command = "npm run dev";
  e.cwd = "/w/shop";
  e.started = started;
  return e;
}

class History : public test::TempDirTest {
 protected:
  void SetUp() override {
    test::TempDirTest::SetUp();
    store.path = dir() / "store.json";
    store.saved_at = now;
  }
  ProcessSnapshot scan(std::vector<ProcessEntry> entries) { return record_scan(mutex, store, std::move(entries), now); }
  const std::vector<HistoryItem>& items() const { return store.data.history; }

  std::mutex mutex;
  Store store;
  std::uint64_t now = now_secs();
};

TEST_F(History, GroupSeenTwiceIsOneItemAndLastSeenIsWrittenOncePerMinute) {
  const auto first = scan({entry(100, 5000, {3000})});
  ASSERT_EQ(items().size(), 1u);
  const HistoryItem& h = items()[0];
  EXPECT_FALSE(h.id.empty());
  EXPECT_EQ(h.name, "shop");
  EXPECT_EQ(h.category, "dev");
  EXPECT_EQ(h.ports, std::vector<std::uint16_t>{3000});
  EXPECT_EQ(h.command, "npm run dev");
  EXPECT_EQ(h.cwd, "/w/shop");
  EXPECT_EQ(h.root, 100u);
  EXPECT_EQ(h.started, 5000u);
  EXPECT_EQ(h.last_seen, now);
  EXPECT_EQ(h.ended, std::nullopt);
  EXPECT_EQ(h.how, std::nullopt);
  EXPECT_EQ(first.history_rev, 1u);
  EXPECT_EQ(first.history_count, 1u);
  EXPECT_EQ(first.entries.size(), 1u);
  ASSERT_TRUE(std::filesystem::exists(store.path));  // a new item is written at once

  now += 1;
  const auto second = scan({entry(100, 5000, {3000})});
  EXPECT_EQ(items().size(), 1u);
  EXPECT_EQ(items()[0].last_seen, now);
  EXPECT_EQ(second.history_rev, first.history_rev);  // a refreshed last_seen alone waits

  now = store.saved_at + 60;
  const auto third = scan({entry(100, 5000, {3000})});
  EXPECT_EQ(third.history_rev, first.history_rev + 1);
  EXPECT_EQ(third.rev, first.rev);
  const Store back = load_store(dir());
  ASSERT_EQ(back.data.history.size(), 1u);
  EXPECT_EQ(back.data.history[0].last_seen, now);
}

// The history's own saves move its revision, every other save (a favourite
// added) the store's: a page that does not show the history need not read
// the favourites again for a busy machine's every new server.
TEST_F(History, TheHistoryHasARevisionOfItsOwn) {
  const auto a = scan({entry(100, 5000, {3000})});
  now += 1;
  const auto b = scan({entry(100, 5000, {3000}), entry(200, 6000, {4000})});
  EXPECT_EQ(b.rev, a.rev);
  EXPECT_EQ(b.history_rev, a.history_rev + 1);
  EXPECT_EQ(b.history_count, 2u);
  now += 1;
  const auto c = scan({entry(200, 6000, {4000})});  // one ended
  EXPECT_EQ(c.rev, a.rev);
  EXPECT_EQ(c.history_rev, b.history_rev + 1);
  EXPECT_EQ(c.history_count, 2u);
  ASSERT_TRUE(save_store(store));  // as a command saving a favourite
  now += 1;
  const auto d = scan({entry(200, 6000, {4000})});
  EXPECT_EQ(d.rev, c.rev + 1);
  EXPECT_EQ(d.history_rev, c.history_rev);
  ASSERT_TRUE(history_clear(mutex, store));
  const auto e = scan({entry(200, 6000, {4000})});
  EXPECT_EQ(e.rev, d.rev);
  EXPECT_EQ(e.history_rev, d.history_rev + 1);
  EXPECT_EQ(e.history_count, 1u);
}

TEST_F(History, NewPortsAreAddedSortedAndWrittenAtOnce) {
  scan({entry(100, 5000, {5173})});
  const auto rev = store.rev;
  scan({entry(100, 5000, {3000, 5173, 24678})});
  ASSERT_EQ(items().size(), 1u);
  EXPECT_EQ(items()[0].ports, (std::vector<std::uint16_t>{3000, 5173, 24678}));
  EXPECT_EQ(store.rev, rev + 1);
  // A port no longer listed stays remembered.
  scan({entry(100, 5000, {5173})});
  EXPECT_EQ(items()[0].ports, (std::vector<std::uint16_t>{3000, 5173, 24678}));
}

TEST_F(History, KilledAndEndedGroups) {
  scan({entry(100, 5000, {3000}), entry(200, 6000, {4000}, "db")});
  store.killed_roots.insert({100, 5000});
  store.killed_roots.insert({300, 1});  // a pair of some group never recorded stays
  now += 5;
  const auto rev = store.rev;
  scan({});
  ASSERT_EQ(items().size(), 2u);
  EXPECT_EQ(items()[0].ended, now);
  EXPECT_EQ(items()[0].how, "killed");
  EXPECT_EQ(items()[1].ended, now);
  EXPECT_EQ(items()[1].how, "ended");
  EXPECT_EQ(store.killed_roots.size(), 1u);
  EXPECT_EQ(store.rev, rev + 1);
  // A finished item never changes again, and a new start of the same root
  // with another start time is a new item.
  now += 5;
  scan({entry(100, 7000, {3000})});
  ASSERT_EQ(items().size(), 3u);
  EXPECT_EQ(items()[0].how, "killed");
  EXPECT_EQ(items()[2].started, 7000u);
  EXPECT_EQ(items()[2].ended, std::nullopt);
}

TEST_F(History, ItemsLeftRunningByAnEarlierRunEndWhenLastSeen) {
  HistoryItem old;
  old.id = "a";
  old.name = "api";
  old.category = "dev";
  old.root = 10;
  old.started = now - 5000;
  old.last_seen = now - 4000;
  HistoryItem restarted = old;
  restarted.id = "b";
  restarted.root = 11;
  restarted.last_seen = now - 3000;
  restarted.started = now - 2000;  // started after its last sighting was stored
  HistoryItem recent = old;
  recent.id = "c";
  recent.root = 12;
  recent.last_seen = now - 60;
  store.data.history = {old, restarted, recent};
  scan({});
  EXPECT_EQ(items()[0].ended, now - 4000);
  EXPECT_EQ(items()[1].ended, now - 2000);
  EXPECT_EQ(items()[2].ended, now);  // seen 60 s ago: ends now
  for (const auto& h : items()) EXPECT_EQ(h.how, "ended");
}

TEST_F(History, OnlyUnprotectedDevAndDbGroupsAreRecorded) {
  auto prot = entry(1, 1, {80});
  prot.is_protected = true;
  auto noproject = entry(6, 6, {7000}, "db");
  noproject.project.reset();
  noproject.name = "postgres";
  scan({entry(2, 2, {}, "idle"), entry(3, 3, {2375}, "infra"), entry(4, 4, {9000}, "other"), prot, noproject});
  ASSERT_EQ(items().size(), 1u);
  EXPECT_EQ(items()[0].name, "postgres");

  // A recorded group that turns idle (its last port closed) has ended.
  scan({entry(6, 6, {}, "idle")});
  EXPECT_EQ(items()[0].how, "ended");
}

TEST_F(History, LimitDropsOnlyTheOldestFinishedItems) {
  std::vector<ProcessEntry> running;
  for (std::uint32_t i = 0; i < 301; ++i) {
    HistoryItem h;
    h.id = "id" + std::to_string(i);
    h.category = "dev";
    h.root = 1000 + i;
    h.started = 1;
    h.last_seen = now;
    if (i < 2) {
      h.ended = now - 10;
      h.how = "ended";
    } else {
      running.push_back(entry(h.root, h.started, {static_cast<std::uint16_t>(2000 + i)}));
    }
    store.data.history.push_back(h);
  }
  scan(running);
  ASSERT_EQ(items().size(), 300u);
  EXPECT_EQ(items()[0].id, "id1");

  // With every item running nothing is dropped.
  store.data.history.erase(store.data.history.begin());
  for (std::uint32_t i = 0; i < 2; ++i) {
    HistoryItem h;
    h.id = "more" + std::to_string(i);
    h.category = "dev";
    h.root = 5000 + i;
    h.started = 1;
    h.last_seen = now;
    store.data.history.push_back(h);
    running.push_back(entry(h.root, h.started, {1}));
  }
  ASSERT_EQ(items().size(), 301u);
  scan(running);
  EXPECT_EQ(items().size(), 301u);
}

TEST_F(History, ClearKeepsRunningItemsInOrderAndWrites) {
  scan({entry(1, 1, {3000}), entry(2, 2, {3001}), entry(3, 3, {3002})});
  scan({entry(1, 1, {3000}), entry(3, 3, {3002})});
  const auto rev = store.rev;
  EXPECT_TRUE(history_clear(mutex, store));
  const auto list = history_list(mutex, store);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].root, 1u);
  EXPECT_EQ(list[1].root, 3u);
  EXPECT_EQ(store.rev, rev + 1);
  EXPECT_TRUE(history_clear(mutex, store));  // nothing to drop: still written
  EXPECT_EQ(store.rev, rev + 2);
  EXPECT_EQ(load_store(dir()).data.history.size(), 2u);
}

}  // namespace
}  // namespace qox::scan
