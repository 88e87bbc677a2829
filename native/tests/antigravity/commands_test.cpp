// The six commands of Antigravity and Kilo as the page calls them: answers
// in the records' key order, the login consoles recorded by a fake terminal,
// and the errors when the program is missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "app/app_state.h"
#include "app/commands.h"
#include "launch/test_side.h"
#include "platform/files.h"
#include "support/test_support.h"

namespace qox {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

class AgentCommands : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    register_antigravity_commands(table);
    register_kilo_commands(table);
    bin = dir() / "bin";
    fs::create_directories(bin);
    env.push_back(std::make_unique<ScopedEnv>("HOME", (dir() / "home").string()));
    env.push_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", (dir() / "home" / ".local" / "share").string()));
    env.push_back(std::make_unique<ScopedEnv>("PATH", bin.string()));
    // The terminal records its arguments and runs the program it was given.
    test::write_text(bin / "x-terminal-emulator",
                     "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$HOME/term.args\"\n"
                     "while [ \"$1\" != -e ]; do shift; done\nshift\nSHELL=/bin/true \"$@\"\n",
                     true);
    fs::create_directories(dir() / "home");
  }
  Result<Answer> call(const std::string& name) {
    const AnswerFn* fn = table.get_answer(name);
    EXPECT_TRUE(fn) << name;
    return (*fn)(*state, nlohmann::json::object());
  }
  std::string terminal_args() {
    for (int i = 0; i < 500 && !fs::exists(dir() / "home" / "ran"); ++i) ::usleep(10000);
    return read_file(dir() / "home" / "term.args").value_or("");
  }

  CommandTable table;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  fs::path bin;
  std::vector<std::unique_ptr<ScopedEnv>> env;
};

TEST_F(AgentCommands, MissingProgramsAnswerTheirTexts) {
  for (const char* name : {"antigravity_info", "kilo_info"}) {
    auto r = call(name);
    ASSERT_TRUE(r.ok()) << name;
    EXPECT_EQ(r->dump(), R"({"found":false,"logged_in":false,"path":""})") << name;
  }
  // (agy's list is cached for the program's life; kilo's is empty here.)
  auto models = call("kilo_models");
  ASSERT_TRUE(models.ok());
  EXPECT_EQ(models->dump(), "[]");
  auto a = call("antigravity_login");
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "não encontrei a CLI do Antigravity (agy) nesta máquina");
  auto k = call("kilo_login");
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error(), "não encontrei o Kilo Code nesta máquina");
}

TEST_F(AgentCommands, LoginConsolesRunThePrograms) {
  test::write_text(bin / "agy", "#!/bin/sh\necho \"agy $*\" > \"$HOME/ran\"\n", true);
  auto a = call("antigravity_login");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_TRUE(a->is_null());
  const std::string args = terminal_args();
  EXPECT_EQ(args.rfind("-T\nQox Util: login do Antigravity\n-e\n/bin/sh\n", 0), 0u) << args;
  EXPECT_NE(args.find((bin / "agy").string() + "\n"), std::string::npos);
  EXPECT_EQ(read_file(dir() / "home" / "ran").value_or(""), "agy \n");

  fs::remove(dir() / "home" / "ran");
  test::write_text(bin / "kilo", "#!/bin/sh\necho \"kilo $*\" > \"$HOME/ran\"\n", true);
  auto k = call("kilo_login");
  ASSERT_TRUE(k.ok()) << k.error();
  EXPECT_EQ(terminal_args().rfind("-T\nQox Util: conta do Kilo\n-e\n/bin/sh\n", 0), 0u);
  EXPECT_EQ(read_file(dir() / "home" / "ran").value_or(""), "kilo auth login\n");

  auto info = call("kilo_info");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->dump(), R"({"found":true,"logged_in":true,"path":")" + (bin / "kilo").string() + "\"}");

  // A terminal that cannot open its window: the login fails with its text.
  test::write_text(bin / "x-terminal-emulator", "#!/bin/sh\nexit 1\n", true);
  auto failed = call("antigravity_login");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().rfind("não consegui abrir o terminal de login: ", 0), 0u);
}

TEST_F(AgentCommands, ModelsAnswerInTheRecordsKeyOrder) {
  // The list is cached for the life of the program, so another test of this
  // program may have filled it: only its form is checked.
  test::write_text(bin / "agy", "#!/bin/sh\nprintf 'm1\\tModel (Low)\\n'\n", true);
  auto r = call("antigravity_models");
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->is_array());
  ASSERT_FALSE(r->empty());
  std::vector<std::string> keys;
  for (auto it = (*r)[0].begin(); it != (*r)[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "hint", "group", "efforts", "effort"}));
}

}  // namespace
}  // namespace qox
