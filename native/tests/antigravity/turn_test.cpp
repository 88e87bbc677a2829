// Whole Antigravity turns through the launch seam and the real reader, with
// the fake agy standing in for the unpublished program.
#include <gtest/gtest.h>

#include <filesystem>

#include "antigravity/reader_side.h"
#include "launch/test_side.h"
#include "platform/files.h"
#include "support/test_support.h"

namespace qox {
namespace {

namespace fs = std::filesystem;

class AgyTurn : public test::TempDirTest {
 protected:
  void SetUp() override {
    // Has to come first: the paths below are built on dir().
    TempDirTest::SetUp();
    agy = dir() / "bin" / "agy";
    fs::create_directories(agy.parent_path());
    fs::copy_file(std::string(QOX_SOURCE_DIR) + "/native/tests/antigravity/fake_agy.sh", agy);
    fs::permissions(agy, fs::perms::owner_all);
    project = dir() / "project";
    fs::create_directories(project);
    // Launches find the copied script whichever agent kind they ask for, and get an empty model
    // list.
    set_agent_lookups({[this](AgentKind) -> std::optional<std::string> { return agy.string(); },
                       [] { return std::vector<ModelOption>{}; }});
    // The test reads these two files after the turn to see the arguments and the input the script
    // was given.
    side.context.env = {{"FAKE_AGY_LOG", (dir() / "agy.log").string()},
                        {"FAKE_AGY_STDIN", (dir() / "stdin").string()}};
  }
  Message message(std::string text) {
    Message m;
    m.provider = AgentKind::antigravity;
    m.cwd = project.string();
    // Must reach agy as --mode accept-edits, which the log check below looks for.
    m.mode = "write";
    m.text = std::move(text);
    return m;
  }
  fs::path agy, project;
  test::ReaderSide side;
  LaunchState state;
};

TEST_F(AgyTurn, AnsweredTurnBecomesStreamLines) {
  ASSERT_TRUE(launch_agent(side, "antigravity:" + project.string(), state, message("diga olá"), false, std::nullopt));
  // The lines are complete only once the turn has ended, so nothing is read before this.
  ASSERT_TRUE(side.wait_ends(1));

  const std::vector<std::string> want = {
      R"({"session_id":"conv-1","subtype":"init","type":"system"})",
      R"({"event":{"delta":{"text":"Olá, ","type":"text_delta"},"type":"content_block_delta"},"type":"stream_event"})",
      R"({"message":{"content":[{"text":"Olá, mundo","type":"text"}]},"type":"assistant"})",
      R"({"message":{"content":[{"id":"conv-1-1","input":{"command":"ls"},"name":"Bash","type":"tool_use"}]},"type":"assistant"})",
      R"({"message":{"content":[{"content":"a.txt","is_error":false,"tool_use_id":"conv-1-1","type":"tool_result"}]},"type":"user"})",
      "{\"text\":\"O Antigravity parou: não pode editar arquivos neste modo. Escolha \xE2\x80\x9C"
      "Editar na pasta\xE2\x80\x9D e peça de novo.\",\"type\":\"qox_note\"}",
      R"({"duration_ms":1500,"is_error":false,"type":"result"})",
  };
  EXPECT_EQ(side.output(), want);

  // Sorted, so the order in which the error lines arrive does not count.
  auto errors = side.errors();
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{"aviso: texto solto do agy", "bytes \xEF\xBF\xBD inválidos",
                                              "erro no stderr"}));
  // One end, carrying 3, although the result line says is_error false: the two are reported
  // separately.
  EXPECT_EQ(side.ends(), (std::vector<std::optional<int>>{3}));
  // Asks with the key used at launch; once the turn has ended, no child may count as running under
  // it.
  EXPECT_FALSE(agent_child_running(side.maps.antigravity, "antigravity:" + project.string()));

  // The input must hold the message as one JSON line closed by a newline, with nothing after it.
  EXPECT_EQ(read_file(dir() / "stdin").value_or(""), R"({"event":"user","message":{"content":"diga olá"}})" "\n");
  // A missing log becomes empty text, so the search below fails and prints it.
  const std::string log = read_file(dir() / "agy.log").value_or("");
  EXPECT_NE(log.find("[--input-format][stream-json][--output-format][stream-json][--mode][accept-edits]"),
            std::string::npos)
      << log;
}

TEST_F(AgyTurn, FailedTurnEndsOnceWithAgysText) {
  // Added to the variables from SetUp, which stay in place.
  side.context.env.emplace_back("FAKE_AGY_TURN", "fail");
  ASSERT_TRUE(launch_agent(side, "antigravity:x", state, message("oi"), false, std::nullopt));
  ASSERT_TRUE(side.wait_ends(1));
  // The comparison covers the whole output, so a second result line for the same failure would
  // show here.
  EXPECT_EQ(side.output(), (std::vector<std::string>{R"({"session_id":"conv-2","subtype":"init","type":"system"})",
                                                     R"({"is_error":true,"result":"cota esgotada","type":"result"})"}));
  EXPECT_EQ(side.ends(), (std::vector<std::optional<int>>{1}));
}

}  // namespace
}  // namespace qox
