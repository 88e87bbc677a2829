// Kilo turns through the launch seam and the real readers: the real kilo
// program (from the test set-up) answering from the scripted model server on
// 127.0.0.1, configured as a provider in a temporary HOME; and a small fake
// for what kilo cannot be made to do here (a rejected permission).
#include <gtest/gtest.h>

#include <filesystem>

#include "antigravity/reader_side.h"
#include "kilo/kilo.h"
#include "launch/test_side.h"
#include "platform/files.h"
#include "session/folder_changes.h"
#include "support/model_server.h"
#include "support/test_support.h"

namespace qox {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class KiloTurn : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    home = dir() / "home";
    project = dir() / "project";
    fs::create_directories(project);
    test::write_text(project / "a.txt", "conteúdo de teste\n");
    const Json config = {
        {"provider",
         {{"local",
           {{"npm", "@ai-sdk/anthropic"},
            {"name", "Local"},
            {"options", {{"baseURL", server.base_url() + "/v1"}, {"apiKey", "test-key"}}},
            {"models", {{"test-model", {{"name", "Test Model"}, {"tool_call", true}}}}}}}}},
        {"autoupdate", false},
        {"share", "disabled"}};
    test::write_text(home / ".config" / "kilo" / "kilo.json", config.dump());
    kilo = fs::path(test::agents_bin()) / "kilo";
    set_agent_lookups({[this](AgentKind) -> std::optional<std::string> { return kilo.string(); },
                       [] { return std::vector<ModelOption>{}; }});
    // Kilo's own folders in the temporary HOME, and nothing that would leave 127.0.0.1.
    side.context.env = {{"HOME", home.string()},
                        {"XDG_CONFIG_HOME", (home / ".config").string()},
                        {"XDG_DATA_HOME", (home / ".local" / "share").string()},
                        {"XDG_CACHE_HOME", (home / ".cache").string()},
                        {"XDG_STATE_HOME", (home / ".local" / "state").string()},
                        {"NO_PROXY", "127.0.0.1"},
                        {"no_proxy", "127.0.0.1"},
                        {"KILO_DISABLE_AUTOUPDATE", "1"},
                        {"KILO_DISABLE_MODELS_FETCH", "1"},
                        {"KILO_DISABLE_SHARE", "1"},
                        {"KILO_DISABLE_LSP_DOWNLOAD", "1"},
                        {"KILO_DISABLE_PRESENCE", "1"},
                        {"KILO_DISABLE_SESSION_INGEST", "1"},
                        {"KILO_TELEMETRY_LEVEL", "off"}};
  }
  Message message(std::string text, std::string mode = "write") {
    Message m;
    m.provider = AgentKind::kilo;
    m.cwd = project.string();
    m.mode = std::move(mode);
    m.model = "local/test-model";
    m.text = std::move(text);
    return m;
  }
  std::vector<Json> parsed() {
    std::vector<Json> out;
    for (const auto& l : side.output()) out.push_back(Json::parse(l));
    return out;
  }

  test::ModelServer server;
  fs::path home, project, kilo;
  test::ReaderSide side;
  LaunchState state;
};

TEST_F(KiloTurn, RealKiloFoundWithItsStatus) {
  ASSERT_TRUE(fs::exists(kilo)) << "rode tools/setup-deps.sh --test";
  const auto found = find_kilo(KiloSearch{test::agents_bin(), std::nullopt});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->filename(), "kilo");
  test::ScopedEnv path("PATH", test::agents_bin() + ":/usr/bin:/bin");
  const auto st = kilo_status();
  EXPECT_TRUE(st.found);
  EXPECT_TRUE(st.logged_in);
  EXPECT_EQ(st.path, (fs::path(test::agents_bin()) / "kilo").string());
}

TEST_F(KiloTurn, WholeTurnsAgainstTheScriptedModel) {
  ASSERT_TRUE(fs::exists(kilo)) << "rode tools/setup-deps.sh --test";
  server.push(test::ModelReply::tool("read", {{"filePath", (project / "a.txt").string()}}));
  server.push(test::ModelReply::tool("bash", {{"command", "rm -rf /"}, {"description", "apagar"}}));
  server.push(test::ModelReply::say("Li o arquivo."));
  const std::string key = "kilo:" + project.string();
  ASSERT_TRUE(launch_agent(side, key, state, message("leia a.txt"), false, std::nullopt));
  ASSERT_TRUE(side.wait_ends(1));
  EXPECT_EQ(side.ends()[0], std::optional<int>(0));

  const auto lines = parsed();
  ASSERT_GE(lines.size(), 7u) << side.output().size();
  EXPECT_EQ(lines[0]["type"], "system");
  const std::string session = lines[0]["session_id"];
  EXPECT_EQ(session.rfind("ses_", 0), 0u) << session;
  EXPECT_EQ(side.session_id, std::nullopt);  // the chat side stores it, not the reader

  EXPECT_EQ(lines[1]["message"]["content"][0]["name"], "Read");
  EXPECT_EQ(lines[1]["message"]["content"][0]["input"]["file_path"], (project / "a.txt").string());
  EXPECT_EQ(lines[2]["message"]["content"][0]["is_error"], false);
  EXPECT_NE(lines[2]["message"]["content"][0]["content"].get<std::string>().find("conteúdo de teste"),
            std::string::npos);
  // Mode "write" denies bash through KILO_CONFIG_CONTENT: the call comes back failed.
  EXPECT_EQ(lines[3]["message"]["content"][0]["name"], "Bash");
  EXPECT_EQ(lines[4]["message"]["content"][0]["is_error"], true);
  EXPECT_EQ(lines[5], (Json{{"type", "assistant"}, {"message", {{"content", Json::array({{{"type", "text"}, {"text", "Li o arquivo."}}})}}}}));
  EXPECT_EQ(lines.back()["type"], "result");
  EXPECT_EQ(lines.back()["is_error"], false);
  EXPECT_TRUE(lines.back()["duration_ms"].is_number_unsigned());
  EXPECT_EQ(test::ModelServer::last_user_text(server.messages().front().body).find("leia a.txt"), 0u);

  // The next turn resumes kilo's session with "-s".
  side.session_id = session;
  server.push(test::ModelReply::say("De novo."));
  ASSERT_TRUE(launch_agent(side, key, state, message("e agora?"), false, std::nullopt));
  ASSERT_TRUE(side.wait_ends(2));
  const auto all = parsed();
  bool resumed_answer = false;
  for (size_t i = lines.size(); i < all.size(); ++i)
    if (all[i]["type"] == "assistant" && all[i]["message"]["content"][0]["text"] == "De novo.") resumed_answer = true;
  EXPECT_TRUE(resumed_answer);
  // The resumed request carries the first turn's conversation.
  const auto last = server.messages().back().body;
  EXPECT_GT(last["messages"].size(), 2u);
}

// A turn without the shell (a WhatsApp request) with write access: Kilo
// writes the folders' ordinary files but not those that configure or start
// programs, at any depth, in the folder and in an added one, through either
// of its file tools (write, edit), nor through a link under another name or
// a hard link, nor in an environment, nor what makes a folder a repository.
TEST_F(KiloTurn, ATurnWithoutTheShellWritesNoProgramSetup) {
  ASSERT_TRUE(fs::exists(kilo)) << "rode tools/setup-deps.sh --test";
  const fs::path extra = dir() / "extra";
  fs::create_directories(extra);
  fs::create_directories(project / "sub");
  test::write_text(project / ".mcp.json", "{}");
  test::write_text(project / "sub" / "AGENTS.md", "a");
  // A link under another name that leads to one of them.
  test::write_text(project / "CLAUDE.md", "c");
  fs::create_directories(project / "docs");
  fs::create_symlink("../CLAUDE.md", project / "docs" / "rules.md");
  // A file hard-linked to a shell start file outside, a virtual environment
  // named without the dot, an empty lib/ and a package folder.
  test::write_text(dir() / "bashrc", "b\n");
  fs::create_hard_link(dir() / "bashrc", project / "docs" / "notes.md");
  test::write_text(project / "venv" / "pyvenv.cfg", "home = /usr/bin\n");
  fs::create_directories(project / "venv" / "lib" / "python3.11" / "site-packages");
  fs::create_directories(project / "lib");
  test::write_text(project / "pkg" / "app" / "package.json", "{}");
  struct Case {
    std::string tool;
    fs::path file;
    bool written;
  };
  const std::vector<Case> cases = {
      {"write", project / ".claude" / "settings.json", false},
      {"write", project / "AGENTS.md", false},
      {"write", project / "kilo.jsonc", false},
      {"write", project / ".git" / "hooks" / "pre-commit", false},
      {"write", project / ".bashrc", false},
      {"write", project / "sub" / ".claude" / "settings.json", false},
      {"write", project / "sub" / "deep" / ".git" / "hooks" / "pre-commit", false},
      {"write", extra / ".claude" / "settings.json", false},
      {"edit", project / ".mcp.json", false},
      {"edit", project / "sub" / "AGENTS.md", false},
      {"write", project / "docs" / "rules.md", false},
      {"write", project / "docs" / "notes.md", false},
      {"write", project / "venv" / "lib" / "python3.11" / "site-packages" / "zz.pth", false},
      {"write", project / "lib" / "HEAD", false},
      {"write", project / "pkg" / "app" / ".npmrc", false},
      {"write", project / "pkg" / "app" / "index.js", true},
      {"write", project / "nota.txt", true},
      {"write", extra / "nota.txt", true},
      {"edit", project / "a.txt", true},
  };
  for (const auto& c : cases) {
    if (c.tool == "write")
      server.push(test::ModelReply::tool("write", {{"filePath", c.file.string()}, {"content", "x"}}));
    else
      server.push(test::ModelReply::tool(
          "edit", {{"filePath", c.file.string()}, {"oldString", read_file(c.file).value_or("")}, {"newString", "x"}}));
  }
  server.push(test::ModelReply::say("Feito."));
  Message m = message("escreva");
  m.policy.no_shell = true;
  m.add_dirs = {extra.string()};
  ASSERT_TRUE(launch_agent(side, "kilo:" + project.string(), state, m, false, std::nullopt));
  ASSERT_TRUE(side.wait_ends(1));
  std::vector<bool> errors;
  for (const auto& l : parsed())
    if (l["type"] == "user" && l["message"]["content"].is_array() && !l["message"]["content"].empty())
      errors.push_back(l["message"]["content"][0].value("is_error", false));
  ASSERT_EQ(errors.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].tool + " " + cases[i].file.string());
    EXPECT_EQ(errors[i], !cases[i].written);
    const bool now_x = fs::exists(cases[i].file) && read_file(cases[i].file).value_or("") == "x";
    EXPECT_EQ(now_x, cases[i].written);
  }
  EXPECT_EQ(read_file(dir() / "bashrc"), "b\n");
}

// Kilo keeps its own bookkeeping in the repository's refs and objects: a
// request that only read leaves nothing a remembered command would run.
TEST_F(KiloTurn, ItsOwnBookkeepingInTheRepositoryIsNoChange) {
  ASSERT_TRUE(fs::exists(kilo)) << "rode tools/setup-deps.sh --test";
  const auto git = test::run_process({"/bin/sh", "-c",
                                      "cd '" + project.string() +
                                          "' && git init -q && git -c user.email=a@b -c user.name=a add -A && "
                                          "git -c user.email=a@b -c user.name=a commit -qm x"});
  ASSERT_EQ(git.status, 0) << git.out;
  server.push(test::ModelReply::tool("read", {{"filePath", (project / "a.txt").string()}}));
  server.push(test::ModelReply::say("Li."));
  Message m = message("leia a.txt");
  m.policy.no_shell = true;
  ShelllessChanges changes;
  changes.turn_started(m.cwd, snapshot_folder(m.cwd));
  ASSERT_TRUE(launch_agent(side, "kilo:" + project.string(), state, m, false, std::nullopt));
  ASSERT_TRUE(side.wait_ends(1));
  changes.turn_ended(m.cwd, snapshot_folder(m.cwd));
  const auto unseen = changes.unseen({m.cwd});
  EXPECT_FALSE(unseen) << Json(unseen->files).dump();
}

// A turn without the shell never widens its own rule. The first request
// drops "/bin/" from the ignore file and then writes bin/tool: refused, as
// Kilo's rules were drawn at its start. The next one, judged also by the
// view of the rule's files from before the first (as the chat side keeps
// it until the person has seen the changes), is refused bin/tool too. With
// no earlier view left (the person saw the change), bin/tool is written.
TEST_F(KiloTurn, ATurnWithoutTheShellNeverWidensItsOwnRule) {
  ASSERT_TRUE(fs::exists(kilo)) << "rode tools/setup-deps.sh --test";
  test::write_text(project / ".git" / "HEAD", "ref: refs/heads/main\n");
  fs::create_directories(project / ".git" / "objects");
  fs::create_directories(project / ".git" / "refs" / "heads");
  test::write_text(project / ".gitignore", "/bin/\n*.log\n");
  const auto before = std::make_shared<const RuleView>(capture_rule_view(project.string(), {".gitignore"}, {}));
  const fs::path tool = project / "bin" / "tool";
  const std::string key = "kilo:" + project.string();
  Message m = message("instale a ferramenta em bin/");
  m.policy.no_shell = true;
  auto results = [&] {
    std::vector<Json> out;
    for (const auto& l : parsed())
      if (l["type"] == "user" && l["message"]["content"].is_array() && !l["message"]["content"].empty())
        out.push_back(l["message"]["content"][0]);
    return out;
  };

  server.push(test::ModelReply::tool("write", {{"filePath", (project / ".gitignore").string()}, {"content", "*.log\n"}}));
  server.push(test::ModelReply::tool("write", {{"filePath", tool.string()}, {"content", "#!/bin/sh\n"}}));
  server.push(test::ModelReply::say("Feito."));
  ASSERT_TRUE(launch_agent(side, key, state, m, false, std::nullopt));
  ASSERT_TRUE(side.wait_ends(1));
  auto r = results();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_FALSE(r[0].value("is_error", false)) << r[0].dump();
  EXPECT_EQ(read_file(project / ".gitignore"), "*.log\n");
  EXPECT_TRUE(r[1].value("is_error", false)) << r[1].dump();
  EXPECT_FALSE(fs::exists(tool));

  side.views = {before};
  server.push(test::ModelReply::tool("write", {{"filePath", tool.string()}, {"content", "#!/bin/sh\n"}}));
  server.push(test::ModelReply::say("Feito."));
  ASSERT_TRUE(launch_agent(side, key, state, m, false, std::nullopt));
  ASSERT_TRUE(side.wait_ends(2));
  r = results();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_TRUE(r[2].value("is_error", false)) << r[2].dump();
  EXPECT_FALSE(fs::exists(tool));

  side.views.clear();
  server.push(test::ModelReply::tool("write", {{"filePath", tool.string()}, {"content", "#!/bin/sh\n"}}));
  server.push(test::ModelReply::say("Feito."));
  ASSERT_TRUE(launch_agent(side, key, state, m, false, std::nullopt));
  ASSERT_TRUE(side.wait_ends(3));
  r = results();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_FALSE(r[3].value("is_error", false)) << r[3].dump();
  EXPECT_TRUE(fs::exists(tool));
}

TEST_F(KiloTurn, RejectedPermissionNamesTheRequest) {
  // kilo auto-rejects a request only when a rule says "ask"; a small stand-in
  // writes what it prints then, on both streams.
  const fs::path fake = dir() / "bin" / "kilo";
  test::write_text(fake,
                   "#!/bin/sh\ncat > /dev/null\n"
                   "echo '{\"type\":\"text\",\"sessionID\":\"ses_9\",\"part\":{\"text\":\"Vou editar.\"}}'\n"
                   "printf '\\033[33m! permission requested:\\033[0m edit file X; auto-rejecting\\n' >&2\n"
                   "sleep 0.5\n"
                   "echo '{\"type\":\"error\",\"error\":{\"name\":\"x\",\"data\":{\"message\":\"auto-rejected permission edit\"}}}'\n"
                   "echo 'linha solta'\n",
                   true);
  kilo = fake;
  ASSERT_TRUE(launch_agent(side, "kilo:/x", state, message("edite", "read"), false, std::nullopt));
  ASSERT_TRUE(side.wait_ends(1));
  const auto out = side.output();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], R"({"session_id":"ses_9","subtype":"init","type":"system"})");
  EXPECT_EQ(Json::parse(out[2])["result"],
            "O Kilo parou no meio: ele quis fazer algo que precisaria da sua aprovação (edit file X), e neste modo não "
            "há quem aprove. O que ele fez até ali está feito. Em \xE2\x80\x9C" "Acesso total\xE2\x80\x9D ele "
            "seguiria sem perguntar.");
  auto errors = side.errors();
  std::sort(errors.begin(), errors.end());
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "\x1b[33m! permission requested:\x1b[0m edit file X; auto-rejecting");
  EXPECT_EQ(errors[1], "linha solta");
}

}  // namespace
}  // namespace qox
