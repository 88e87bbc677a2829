// "scan", "history_list" and "history_clear" as the page calls them.
#include <gtest/gtest.h>

#include <memory>

#include "app/app_state.h"
#include "app/commands.h"
#include "support/test_support.h"

namespace qox {
namespace {

class ScanCommands : public test::TempDirTest {
 protected:
  void SetUp() override {
    test::TempDirTest::SetUp();
    register_scan_commands(table);
    state->store.value.path = dir() / "store.json";
  }
  nlohmann::json call(const std::string& name) {
    const CommandFn* fn = table.get(name);
    EXPECT_TRUE(fn) << name;
    auto r = (*fn)(*state, nlohmann::json::object());
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : nlohmann::json();
  }

  CommandTable table;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
};

TEST_F(ScanCommands, ScanAnswersASnapshotAndHistoryCommandsWork) {
  const auto snap = call("scan");
  ASSERT_TRUE(snap.is_object());
  EXPECT_TRUE(snap["entries"].is_array());
  // The revision of favourites and more: a dev server running on the machine
  // joins the history and saves the store, which this revision leaves out.
  EXPECT_EQ(snap["rev"], state->store.value.rev - state->store.value.history_saves);
  for (const auto& e : snap["entries"]) {
    EXPECT_TRUE(e.contains("protected"));
    EXPECT_TRUE(e.contains("service"));
  }

  HistoryItem done;
  done.id = "a";
  done.name = "shop";
  done.category = "dev";
  done.root = 1;
  done.ended = 5;
  done.how = "ended";
  state->store.value.data.history = {done};
  const auto list = call("history_list");
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "a");
  EXPECT_EQ(list[0]["how"], "ended");

  EXPECT_TRUE(call("history_clear").is_null());
  EXPECT_TRUE(call("history_list").empty());
  EXPECT_TRUE(std::filesystem::exists(dir() / "store.json"));
}

}  // namespace
}  // namespace qox
