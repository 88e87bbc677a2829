/*
 * Runs the profile, skill and project memory commands through a dispatcher, with JSON arguments
 * going in and JSON results coming out. The fixture roots an AppState in the test's temporary
 * folder, so a skill written there by hand shows up in the answers just as a saved one would.
 * Results are compared as whole JSON texts where the page depends on their shape, and changes to
 * project memory are also watched through an event sink.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/events.h"
#include "support/test_support.h"

namespace qox {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

class KnowledgeCommands : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    state = std::make_shared<AppState>();
    state->data_dir = dir() / "dados";
    state->memory_store.path = state->data_dir / "memory.json";
    CommandTable table;
    register_all_commands(table);
    dispatcher = std::make_unique<Dispatcher>(state, std::move(table), 1);
  }
  void TearDown() override {
    // The dispatcher goes first, while the fixture's folder and state are still in place.
    dispatcher.reset();
    TempDirTest::TearDown();
  }
  std::shared_ptr<AppState> state;
  std::unique_ptr<Dispatcher> dispatcher;
};

// Gives the keys in the order the answer holds them. "user" comes before "skills" in the expected
// lists, so this order is not alphabetical.
std::vector<std::string> keys_of(const Answer& a) {
  std::vector<std::string> out;
  for (const auto& item : a.items()) out.push_back(item.key());
  return out;
}

}  // namespace

TEST_F(KnowledgeCommands, ProfileAndSkillsFromThePage) {
  auto got = dispatcher->answer("knowledge_get", Json::object());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(keys_of(*got), (std::vector<std::string>{"user", "user_max", "skills"}));
  EXPECT_EQ(got->dump(), R"({"user":"","user_max":3000,"skills":[]})");

  auto set = dispatcher->run("knowledge_set_user", Json{{"text", std::string(3500, 'v')}});
  ASSERT_TRUE(set);
  // The text is cut to user_max, not refused: 3500 letters go in and the 3000 that were kept come
  // back.
  EXPECT_EQ(*set, std::string(3000, 'v'));

  test::write_text(state->data_dir / "habilidades" / "deploy.md", "# Deploy\n> quando publicar\n\npassos\n");
  got = dispatcher->answer("knowledge_get", Json::object());
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["user"], std::string(3000, 'v'));
  ASSERT_EQ((*got)["skills"].size(), 1u);
  EXPECT_EQ(keys_of((*got)["skills"][0]), (std::vector<std::string>{"name", "about", "size", "at"}));
  // The size covers the whole file: 9 bytes of title line, 18 of description, 1 blank line and 7
  // of body make 35.
  EXPECT_EQ((*got)["skills"][0]["size"], 35);

  EXPECT_EQ(*dispatcher->run("skill_read", Json{{"name", "DEPLOY"}}), "# Deploy\n> quando publicar\n\npassos\n");
  EXPECT_EQ(*dispatcher->run("skill_delete", Json{{"name", "deploy"}}), true);
  auto gone = dispatcher->run("skill_read", Json{{"name", "deploy"}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "essa habilidade não existe mais");
  // Deleting a missing skill is a plain false, while reading one is an error.
  EXPECT_EQ(*dispatcher->run("skill_delete", Json{{"name", "deploy"}}), false);
}

TEST_F(KnowledgeCommands, MemoryFromThePage) {
  std::mutex mu;
  std::vector<Json> events;
  const int sink = add_event_sink([&](const std::string& name, const EventPayload& payload) {
    std::lock_guard lk(mu);
    if (name == "memory") events.push_back(Json::parse(payload.dump()));
  });
  EXPECT_EQ(dispatcher->run("memory_get", Json{{"cwd", "/nunca"}})->dump(), R"({"entries":[],"notes":"","off":false})");
  // A null switch counts as not given, so off stays false while the notes are trimmed and stored.
  auto set = dispatcher->answer("memory_set", Json{{"cwd", "/proj/app/"}, {"notes", " lembrar "}, {"off", nullptr}});
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(set->dump(), R"({"entries":[],"notes":"lembrar","off":false})");
  auto bad = dispatcher->run("memory_set", Json{{"cwd", ""}, {"off", true}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "falta dizer qual projeto");
  EXPECT_EQ((*dispatcher->run("memory_get", Json{{"cwd", "/proj/app"}}))["notes"], "lembrar");
  remove_event_sink(sink);
  std::lock_guard lk(mu);
  // One event for the one accepted change, carrying the folder without its final slash. Reads and
  // the refused call emit nothing.
  EXPECT_EQ(events, std::vector<Json>{Json("/proj/app")});
}

}  // namespace qox
