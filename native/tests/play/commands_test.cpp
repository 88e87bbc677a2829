/*
 * Runs fav_save, fav_list, fav_delete and play by name through a Dispatcher, with JSON in and out,
 * on a store and a logs folder inside a temporary folder. SetUp loads the store into a shared
 * AppState, and the dispatcher takes that state together with the filled command table. One long
 * test follows a favourite from saving to deletion, reusing the id the first save returned; the
 * other checks that an error names the missing field.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/commands.h"
#include "app/dispatcher.h"
#include "platform/files.h"
#include "support/test_support.h"

namespace qox {
using Json = nlohmann::json;

// The four commands through the real dispatcher, as the page calls them.
class PlayCommandsTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    test::TempDirTest::SetUp();
    state_ = std::make_shared<AppState>();
    state_->store.value = load_store(dir());
    state_->logs_dir = dir() / "logs";
    CommandTable table;
    register_play_commands(table);
    dispatcher_ = std::make_unique<Dispatcher>(state_, std::move(table), 1);
  }
  void TearDown() override {
    // The dispatcher is released before the base class's teardown, as its commands work on files
    // in the test's folder.
    dispatcher_.reset();
    test::TempDirTest::TearDown();
  }
  Result<Json> run(const std::string& name, const Json& args) { return dispatcher_->run(name, args); }

  std::shared_ptr<AppState> state_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(PlayCommandsTest, SaveListPlayDelete) {
  const auto work = dir() / "proj";
  std::filesystem::create_directories(work);
  auto saved = run("fav_save", Json{{"fav", {{"name", " Loja "}, {"steps", {{{"command", "exit 0"}, {"cwd", work}}}},
                                            {"ports", {5432, 3000, 3000}}}}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->at("name"), "Loja");
  // The ports went in as 5432, 3000, 3000: they come back sorted and without the repeat.
  EXPECT_EQ(saved->at("ports"), Json::parse("[3000,5432]"));
  EXPECT_EQ(saved->at("last_run"), nullptr);
  const std::string id = saved->at("id");

  auto list = run("fav_list", Json::object());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0], *saved);
  // The page's answers keep the record's keys in their declared order.
  for (const auto& [name, args] : {std::pair{"fav_save", Json{{"fav", *saved}}}, {"fav_list", Json::object()}}) {
    // nlohmann::json sorts object keys, so the comparisons above cannot see their order; it has to
    // be read from the Answer itself.
    const auto answer = dispatcher_->answer(name, args);
    ASSERT_TRUE(answer) << name;
    // fav_list answers with an array and fav_save with the single record.
    const Answer& fav = answer->is_array() ? answer->at(0) : *answer;
    std::vector<std::string> keys;
    for (const auto& item : fav.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "steps", "ports", "url", "auto_open", "created",
                                              "last_run"}))
        << name;
  }

  // Both steps fail, one by its exit code and one for its empty command. The call as a whole still
  // succeeds, with one result per step in the order given.
  auto played = run("play", Json{{"steps", {{{"command", "echo falhou; exit 1"}, {"cwd", work}},
                                           {{"command", ""}, {"cwd", work}}}},
                                 {"name", "Loja"},
                                 {"favId", id}});
  ASSERT_TRUE(played) << played.error();
  EXPECT_EQ(*played, Json::parse(R"([{"ok":false,"error":"encerrou logo ao iniciar (exit code: 1):\nfalhou"},
                                     {"ok":false,"error":"comando vazio"}])"));
  EXPECT_TRUE(std::filesystem::exists(dir() / "logs" / "Loja-1.log"));
  const auto answer = dispatcher_->answer("play", Json{{"steps", {{{"command", ""}, {"cwd", work}}}}, {"name", "x"}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->dump(), R"([{"ok":false,"error":"comando vazio"}])");
  list = run("fav_list", Json::object());
  // It was null after the save; a play whose steps all failed still counts as a run.
  EXPECT_TRUE((*list)[0]["last_run"].is_number());

  // A favourite id that is gone, or none at all: the steps still run.
  played = run("play", Json{{"steps", Json::array()}, {"name", "x"}, {"favId", "sumiu"}});
  EXPECT_EQ(*played, Json::array());
  played = run("play", Json{{"steps", Json::array()}, {"name", "x"}, {"favId", nullptr}});
  EXPECT_EQ(*played, Json::array());

  EXPECT_EQ(*run("fav_delete", Json{{"id", id}}), nullptr);
  EXPECT_EQ(*run("fav_list", Json::object()), Json::array());
  // Read from disk, so the deletion must have reached store.json and not just the state in memory.
  const auto file = Json::parse(read_file(dir() / "store.json").value_or("{}"));
  EXPECT_EQ(file["favorites"], Json::array());
}

TEST_F(PlayCommandsTest, BadArgumentsFailWithTheReadersText) {
  // The step has no cwd and, below, the favourite has no name; just the field's name is looked
  // for, not the full wording.
  auto r = run("play", Json{{"steps", {{{"command", "exit 0"}}}}, {"name", "x"}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("cwd"), std::string::npos) << r.error();
  r = run("fav_save", Json{{"fav", {{"steps", Json::array()}}}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("name"), std::string::npos) << r.error();
}

}  // namespace qox
