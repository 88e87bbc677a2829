// The Claude Code backend and whole turns through the launch seam, against
// the real `claude` (installed by the test set-up) talking to the scripted
// model server on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../launch/test_side.h"
#include "claude/claude.h"
#include "launch/command_lines.h"
#include "launch/launch.h"
#include "support/model_server.h"
#include "support/test_support.h"

namespace qox {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using test::ModelReply;
using test::ModelServer;
using test::ScopedEnv;
using test::TestSide;

// Binary mode keeps every byte, including the NULs that separate recorded arguments. A file that
// does not exist reads as an empty string instead of throwing, so it shows up as a failed
// comparison in the test.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string real_claude() { return test::agents_bin() + "/claude"; }

class ClaudeFind : public test::TempDirTest {};

TEST_F(ClaudeFind, PathThenUserFoldersThenNewestVersionFolder) {
  const fs::path home = dir() / "home", bin = dir() / "bin", versions = dir() / "cfg" / "Claude" / "claude-code";
  // The PATH text, the home and the version folder all lie under the temporary folder, so a claude
  // installed on the machine cannot change the answers.
  ClaudeSearch where{bin.string(), home, versions};
  EXPECT_FALSE(find_claude(where));

  test::write_text(versions / "2.0.1" / "claude", "#!/bin/sh\n", true);
  test::write_text(versions / "2.0.9" / "claude", "#!/bin/sh\n", true);
  test::write_text(versions / "3.0.0" / "claude", "#!/bin/sh\n", false);  // not executable
  fs::create_directories(versions / "9.9.9" / "claude");                   // a folder
  const auto now = fs::file_time_type::clock::now();
  // The newest is chosen by write time, not by number: 2.0.1 is stamped now and 2.0.9 five hours
  // earlier, so 2.0.1 must win. The higher 3.0.0 and 9.9.9 are passed over because one cannot be
  // executed and the other is a folder.
  fs::last_write_time(versions / "2.0.1" / "claude", now);
  fs::last_write_time(versions / "2.0.9" / "claude", now - std::chrono::hours(5));
  EXPECT_EQ(find_claude(where), versions / "2.0.1" / "claude");

  // Places are filled from the lowest rank to the highest, so each new file must displace the
  // previous answer: npm's folder beats the version folders, then .local/bin beats npm's.
  test::write_text(home / ".npm-global" / "bin" / "claude", "#!/bin/sh\n", true);
  EXPECT_EQ(find_claude(where), home / ".npm-global" / "bin" / "claude");
  test::write_text(home / ".local" / "bin" / "claude", "#!/bin/sh\n", true);
  EXPECT_EQ(find_claude(where), home / ".local" / "bin" / "claude");

  // PATH wins, in its order; empty parts, folders and plain files are skipped.
  fs::create_directories(dir() / "empty");
  fs::create_directories(dir() / "dirbin" / "claude");
  test::write_text(dir() / "plain" / "claude", "x", false);
  test::write_text(bin / "claude", "#!/bin/sh\n", true);
  where.path_var = "::" + (dir() / "empty").string() + ":" + (dir() / "dirbin").string() + ":" +
                   (dir() / "plain").string() + ":" + bin.string();
  EXPECT_EQ(find_claude(where), bin / "claude");
}

class ClaudeBackend : public test::TempDirTest {
 protected:
  // HOME and the config folder move into the temporary folder, so the program starts from an empty
  // profile. PATH is left alone here; each test sets it through use_path.
  void SetUp() override {
    TempDirTest::SetUp();
    fs::create_directories(dir() / "home");
    home_ = std::make_unique<ScopedEnv>("HOME", (dir() / "home").string());
    cfg_ = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (dir() / "home" / ".config").string());
  }
  // May be called several times in one test. make_unique builds the new guard before the
  // assignment destroys the old one, so without the reset the old guard's restore would land on
  // top of the new PATH.
  void use_path(const std::string& p) {
    path_.reset();  // restore first, so the next one saves the original
    path_ = std::make_unique<ScopedEnv>("PATH", p);
  }
  std::unique_ptr<ScopedEnv> home_, cfg_, path_;
};

TEST_F(ClaudeBackend, StatusOfTheRealProgramWithoutAnAccount) {
  ASSERT_TRUE(fs::exists(real_claude())) << "tools/setup-deps.sh --test installs the agents";
  use_path(test::agents_bin() + ":/usr/bin:/bin");
  const AgentStatus st = claude_status();
  EXPECT_TRUE(st.found);
  EXPECT_FALSE(st.logged_in);
  EXPECT_EQ(st.path, real_claude());
  // An empty unchecked means the check ran to its end, so the false logged_in above is a real
  // "signed out" and not a failure to find out.
  EXPECT_EQ(claude_status_checked().unchecked, std::nullopt) << *claude_status_checked().unchecked;
}

// Only a boolean "loggedIn" tells the sign-in; a status run that answers
// nothing readable, or takes over its 20 s, leaves it unchecked and says so
// in the program's words, never as signed out.
TEST_F(ClaudeBackend, StatusReadsOnlyABooleanLoggedIn) {
  // One fake program: the body of its shell script and what the status must make of it.
  struct Row {
    std::string script;
    bool logged_in;
    std::optional<std::string> unchecked;
  };
  // The quoted EOF stops the shell from expanding anything in the answer. The script exits with 1
  // even when it reports a sign-in, so the first row also proves that the printed answer decides
  // and not the exit code.
  const auto says = [](const std::string& out) { return "cat <<'EOF'\n" + out + "\nEOF\nexit 1\n"; };
  const std::vector<Row> rows = {
      {says(R"({"loggedIn": true, "authMethod": "x"})"), true, std::nullopt},
      {says(R"({"loggedIn": false})"), false, std::nullopt},
      {says(R"({"loggedIn": "true"})"), false, "o Claude Code não disse se está conectado"},
      {says("Logged in as someone"), false, "o Claude Code não disse se está conectado"},
      {says(R"([{"loggedIn": true}])"), false, "o Claude Code não disse se está conectado"},
      {"exec sleep 60\n", false, "o Claude Code levou mais de 20 segundos para dizer se está conectado"},
  };
  // The file is replaced on each round under the same name. The last row sleeps for 60 s, so the
  // test lasts about 20 s, until the limit cuts it off; exec makes the sleep the started process
  // itself, with no shell around it.
  for (const Row& r : rows) {
    test::write_text(dir() / "bin" / "claude", "#!/bin/sh\n" + r.script, true);
    use_path((dir() / "bin").string() + ":/usr/bin:/bin");
    const CheckedStatus st = claude_status_checked();
    EXPECT_TRUE(st.status.found);
    EXPECT_EQ(st.status.logged_in, r.logged_in) << r.script;
    EXPECT_EQ(st.unchecked, r.unchecked) << r.script;
  }
  // This folder does not exist and the home holds no claude either, so the whole search comes back
  // empty.
  use_path((dir() / "nothing").string());
  const AgentStatus none = claude_status();
  EXPECT_FALSE(none.found);
  EXPECT_EQ(none.path, "");
}

TEST_F(ClaudeBackend, LoginOpensATerminalThatRunsTheProgramAndStaysOpen) {
  const fs::path bin = dir() / "bin";
  // The fake program leaves its arguments in the home, where the test reads them back; "auth
  // login" is recorded as "login auth login".
  test::write_text(bin / "claude", "#!/bin/sh\necho \"login $*\" > \"$HOME/claude.ran\"\n", true);
  // A terminal that records its arguments and runs the command it was given.
  const std::string term =
      "#!/bin/bash\nprintf '%s\\0' \"$@\" > \"$HOME/term.args\"\nwhile [ \"$1\" != -e ] && [ \"$1\" != -- ]; do shift; "
      "done\nshift\nSHELL=/bin/true \"$@\"\n";
  // With nothing else on PATH, the fake scripts can use only shell built-ins and absolute paths.
  use_path(bin.string());  // only our terminal, whatever the machine has
  // No terminal anywhere: the error names the missing terminals.
  test::write_text(bin / "x-terminal-emulator", "#!/bin/sh\nexit 1\n", true);
  // A terminal that starts but exits with 1 at once counts as not opened. The rfind at position 0
  // is a prefix test, since the rest of the message varies.
  auto fail = claude_login();
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().rfind("não consegui abrir o terminal de login: ", 0), 0u);

  // The recording terminal saves its arguments, skips everything up to -e or --, and runs what
  // follows. With SHELL set to /bin/true, a shell opened after the login ends immediately instead
  // of waiting for input.
  test::write_text(bin / "x-terminal-emulator", term, true);
  ASSERT_TRUE(claude_login());
  // Waits up to 5 s (500 rounds of 10 ms) for the program to run. The terminal saves its arguments
  // before it runs the command, so once claude.ran exists, term.args is complete.
  for (int i = 0; i < 500 && !fs::exists(dir() / "home" / "claude.ran"); ++i) ::usleep(10000);
  const std::string args = read_file(dir() / "home" / "term.args");
  std::vector<std::string> argv;
  // Each argument ends with a NUL, so the loop cuts at every one; empty arguments are kept and
  // nothing is left over at the end.
  for (std::size_t s = 0, e; (e = args.find('\0', s)) != std::string::npos; s = e + 1) argv.push_back(args.substr(s, e - s));
  // Guards the iterator arithmetic below, which takes four arguments from the front and three from
  // the back.
  ASSERT_GE(argv.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 4),
            (std::vector<std::string>{"-T", "Qox Util: login do Claude", "-e", "/bin/sh"}));
  // The path and its two words arrive as separate arguments, so a folder name with blanks would
  // not be split by the shell.
  EXPECT_EQ(std::vector<std::string>(argv.end() - 3, argv.end()),
            (std::vector<std::string>{(bin / "claude").string(), "auth", "login"}));
  EXPECT_EQ(read_file(dir() / "home" / "claude.ran"), "login auth login\n");

  use_path((dir() / "nothing").string());
  auto missing = claude_login();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "não encontrei o Claude Code nesta máquina");
}

TEST(ClaudeModels, FixedList) {
  std::vector<std::string> ids, labels;
  // Claude's entries offer no effort levels and no default one, and their order is part of what is
  // checked.
  for (const auto& m : claude_models()) {
    ids.push_back(m.id);
    labels.push_back(m.label);
    EXPECT_TRUE(m.efforts.empty());
    EXPECT_EQ(m.effort, "");
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"fable", "opus", "sonnet", "haiku"}));
  EXPECT_EQ(labels, (std::vector<std::string>{"Fable", "Opus", "Sonnet", "Haiku"}));
}

// Whole turns of the real program.
class ClaudeTurns : public ClaudeBackend {
 protected:
  void SetUp() override {
    ClaudeBackend::SetUp();
    ASSERT_TRUE(fs::exists(real_claude())) << "tools/setup-deps.sh --test installs the agents";
    use_path(test::agents_bin() + ":/usr/bin:/bin");
    project_ = dir() / "project";
    fs::create_directories(project_);
    // The variables that lead the program to the scripted server go into the launch context, not
    // into the test's own environment.
    for (const auto& kv : server_.claude_env(dir() / "home")) side_.context.env.push_back(kv);
  }

  Message message(std::string text) {
    Message m;
    m.provider = AgentKind::claude;
    m.cwd = project_.string();
    m.mode = "manual";
    m.text = std::move(text);
    return m;
  }

  // Waits for the n-th result line.
  std::vector<json> results(std::size_t n) {
    // Counts result lines since the start of the test, so the second turn asks for 2, not 1. After
    // 120 s it returns whatever has arrived; callers must check the size before indexing.
    side_.wait_for(
        [&](const auto& lines) {
          std::size_t c = 0;
          for (const auto& l : lines)
            if (!l.err && l.text.find("\"type\":\"result\"") != std::string::npos) ++c;
          return c >= n;
        },
        std::chrono::seconds(120));
    return side_.of_type("result");
  }

  // Declared before side_ and state_, so it is destroyed after them.
  ModelServer server_;
  fs::path project_;
  TestSide side_;
  // Passed to every launch of a test; its generation tells whether a launch started a new process
  // or reused the running one.
  LaunchState state_;
};

TEST_F(ClaudeTurns, OneProcessServesTwoMessagesAndAModelChangeResumes) {
  // Replies are used in the order they are pushed, one for each of the three turns.
  server_.push(ModelReply::say("Olá, primeira resposta"));
  server_.push(ModelReply::say("Segunda resposta"));
  server_.push(ModelReply::say("Terceira, retomada"));
  Message m = message("primeira pergunta");
  ASSERT_TRUE(launch_agent(side_, "dir:" + project_.string(), state_, m, false, std::string("memória do projeto")));
  auto r = results(1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].value("result", ""), "Olá, primeira resposta");
  // The default is true, so a result without the field fails too.
  EXPECT_FALSE(r[0].value("is_error", true));
  const auto init = side_.of_type("system");
  ASSERT_FALSE(init.empty());
  EXPECT_EQ(init[0].value("subtype", ""), "init");
  const std::string sid = init[0].value("session_id", "");
  ASSERT_FALSE(sid.empty());
  // Partial messages stream before the whole answer.
  bool delta = false;
  for (const auto& e : side_.of_type("stream_event"))
    if (e["event"].value("type", "") == "content_block_delta") delta = true;
  EXPECT_TRUE(delta);
  ASSERT_TRUE(server_.wait_messages(1));
  EXPECT_EQ(ModelServer::last_user_text(server_.messages()[0].body).find("memória do projeto\n\nprimeira pergunta") !=
                std::string::npos,
            true);

  m.text = "segunda pergunta";
  // Nothing but the text changed, so the message goes to the running process: still one reader and
  // generation 1.
  ASSERT_TRUE(launch_agent(side_, "dir:" + project_.string(), state_, m, false, std::nullopt));
  r = results(2);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].value("result", ""), "Segunda resposta");
  EXPECT_EQ(side_.readers_started, 1);
  EXPECT_EQ(state_.generation, 1u);

  // Another model: a new process that continues the stored conversation.
  side_.session_id = sid;
  m.model = "sonnet";
  m.text = "terceira pergunta";
  ASSERT_TRUE(launch_agent(side_, "dir:" + project_.string(), state_, m, false, std::nullopt));
  EXPECT_EQ(side_.readers_started, 2);
  EXPECT_EQ(state_.generation, 2u);
  r = results(3);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[2].value("result", ""), "Terceira, retomada");
  ASSERT_TRUE(server_.wait_messages(3));
  // The new process was handed only the third question, so the first question and the second
  // answer can have come only from the resumed session.
  const json body = server_.messages()[2].body;
  EXPECT_NE(body.dump().find("primeira pergunta"), std::string::npos) << "the resumed history reaches the model";
  EXPECT_NE(body.dump().find("Segunda resposta"), std::string::npos);
  // Two exits are expected: the process replaced at the model change and the one killed here.
  kill_claude_child(side_.maps.claude, "dir:" + project_.string());
  EXPECT_TRUE(side_.wait_exits(2));
}

TEST_F(ClaudeTurns, PermissionRequestAnsweredOverStandardInput) {
  const std::string marker = (project_ / "feito.txt").string();
  // The marker file appears only if the command really runs, so it proves that the permission took
  // effect.
  server_.push(ModelReply::tool("Bash", {{"command", "touch " + marker}, {"description", "cria o arquivo"}}, "Vou criar."));
  server_.push(ModelReply::say("Pronto."));
  const std::string key = "dir:" + project_.string();
  ASSERT_TRUE(launch_agent(side_, key, state_, message("crie o arquivo"), false, std::nullopt));
  ASSERT_TRUE(side_.wait_for([](const auto& lines) {
    for (const auto& l : lines)
      if (l.text.find("\"can_use_tool\"") != std::string::npos) return true;
    return false;
  }));
  const auto req = side_.of_type("control_request");
  ASSERT_FALSE(req.empty());
  EXPECT_EQ(req[0]["request"].value("tool_name", ""), "Bash");
  // The answer names the request by its id, allows it, and returns the tool's input unchanged. The
  // turn's result comes only after this.
  ASSERT_TRUE(send_control_response(side_.maps.claude, key, req[0].value("request_id", ""), true,
                                    req[0]["request"]["input"], std::nullopt));
  const auto r = results(1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].value("result", ""), "Pronto.");
  EXPECT_TRUE(fs::exists(marker));
  ASSERT_TRUE(server_.wait_messages(2));
  // The second request must carry the one tool result back to the model.
  EXPECT_EQ(ModelServer::tool_results(server_.messages()[1].body).size(), 1u);
}

TEST_F(ClaudeTurns, WithoutAnAccountTheTurnEndsSignedOut) {
  side_.context.env.erase(std::remove_if(side_.context.env.begin(), side_.context.env.end(),
                                         [](const auto& kv) { return kv.first == "ANTHROPIC_API_KEY"; }),
                          side_.context.env.end());
  // The variable is set to nothing instead of merely being left out of the list.
  side_.context.env.push_back({"ANTHROPIC_API_KEY", ""});
  ASSERT_TRUE(launch_agent(side_, "dir:x", state_, message("oi"), false, std::nullopt));
  const auto r = results(1);
  ASSERT_EQ(r.size(), 1u);
  // Here the default is false, so a missing field fails the test, the reverse of the successful
  // turn.
  EXPECT_TRUE(r[0].value("is_error", false));
  EXPECT_NE(r[0].value("result", "").find("Not logged in"), std::string::npos) << r[0].dump();
  // No reply was queued and none was needed: the program gives up before it sends a message to the
  // model.
  EXPECT_EQ(server_.messages().size(), 0u);
}

}  // namespace
}  // namespace qox
