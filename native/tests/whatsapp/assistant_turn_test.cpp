// The messaging assistant end to end: a "qox" message to self handled on the
// application, replies written to the stand-in WhatsApp service, and
// requests run as real Claude Code turns against the scripted model server.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "../launch/test_side.h"
#include "app/agent_readers.h"
#include "app/app_state.h"
#include "app/hosts_impl.h"
#include "orchestra/orchestra.h"
#include "app/whatsapp_host.h"
#include "launch/command_lines.h"
#include "codex/reader.h"
#include "platform/credential_store.h"
#include "platform/files.h"
#include "session/chat_commands.h"
#include "session/chat_key.h"
#include "session/chat_list.h"
#include "session/chat_log.h"
#include "session/permissions.h"
#include "support/model_server.h"
#include "support/responses_server.h"
#include "support/test_support.h"
#include "whatsapp/bridge.h"
#include "whatsapp/service.h"

namespace qox {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using test::ScopedEnv;

class NoHost : public WhatsappHost {
 public:
  void emit_whatsapp() override {}
  void run_on_main() override {}
  std::string relay_web_address() override { return ""; }
  void run_whatsapp_triggered_agents(const IncomingMessage&) override {}
  void spawn_worker(const std::string&, const std::string&) override {}
};

class AssistantTurns : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    home = fs::canonical(dir()).string() + "/home";
    fs::create_directories(home);
    env.push_back(std::make_unique<ScopedEnv>("HOME", home));
    env.push_back(std::make_unique<ScopedEnv>("PATH", test::agents_bin() + ":/usr/bin:/bin"));
    for (const auto& [k, v] : server.claude_env(home)) env.push_back(std::make_unique<ScopedEnv>(k.c_str(), v));

    app = std::make_shared<App>(shell, std::vector<std::string>{"qox-util"});
    state = std::make_shared<AppState>();
    state->data_dir = dir() / "data";
    state->chats_dir = dir() / "data" / "chats";
    state->chat_index.path = state->chats_dir / "index.json";
    state->home_dir = fs::path(home) / ".qox-util";
    state->shell = &shell;
    state->sessions = std::make_shared<SessionTable>(make_session_host(app));
    install_agent_readers(*state->sessions);
    install_codex_backend(*state->sessions);
    install_permission_rules(*state->sessions);

    const fs::path svc = dir() / "svc";
    fs::create_directories(svc);
    fs::copy_file(fs::path(QOX_SOURCE_DIR) / "native/tests/whatsapp/fake_service.mjs", svc / "service.mjs");
    test::write_text(dir() / "bin" / "node",
                     "#!/bin/sh\nif [ \"$1\" = --version ]; then echo v22.13.0; exit 0; fi\nexec /usr/bin/node \"$@\"\n",
                     true);
    bridge = std::make_shared<WhatsappBridge>();
    bridge->data_dir = dir() / "data" / "whatsapp";
    bridge->service_dir = svc;
    bridge->credentials = std::make_shared<MemoryCredentialStore>();
    bridge->host = std::make_shared<NoHost>();
    bridge->node_candidates = [this] { return std::vector<fs::path>{dir() / "bin" / "node"}; };
    bridge->antigravity_sync = [](bool) {};
    fs::create_directories(bridge->data_dir);
    test::write_text(bridge->data_dir / "script.json",
                     Json{{"starts", {{{{"emit", {{"event", "state"}, {"state", "open"}}}}}}}}.dump());
    bridge->assistant.on = true;
    bridge->assistant.who = AgentKind::claude;
    bridge->enabled = true;
    state->whatsapp_bridge = bridge;
    app->register_state(state);
    ASSERT_TRUE(start_whatsapp_service(bridge).ok());
    ASSERT_TRUE(eventually([&] { return whatsapp_linked(*bridge); }));
  }
  void TearDown() override {
    stop_whatsapp_service(*bridge, "stop");
    stop_all_agents(*state->sessions);
    if (state->orchestras) wait_orchestras_idle(*state->orchestras, std::chrono::seconds(30));
    // Newest first, so a variable set twice gets its first value back.
    while (!env.empty()) env.pop_back();
    TempDirTest::TearDown();
  }
  // The real Kilo, its own folders in the temporary HOME, its default model
  // served by the scripted server, nothing leaving 127.0.0.1.
  void use_real_kilo() {
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"XDG_CONFIG_HOME", home + "/.config"},
             {"XDG_DATA_HOME", home + "/.local/share"},
             {"XDG_CACHE_HOME", home + "/.cache"},
             {"XDG_STATE_HOME", home + "/.local/state"},
             {"NO_PROXY", "127.0.0.1"},
             {"no_proxy", "127.0.0.1"},
             {"KILO_DISABLE_AUTOUPDATE", "1"},
             {"KILO_DISABLE_MODELS_FETCH", "1"},
             {"KILO_DISABLE_SHARE", "1"},
             {"KILO_DISABLE_LSP_DOWNLOAD", "1"},
             {"KILO_DISABLE_PRESENCE", "1"},
             {"KILO_DISABLE_SESSION_INGEST", "1"},
             {"KILO_TELEMETRY_LEVEL", "off"}})
      env.push_back(std::make_unique<ScopedEnv>(k.c_str(), v));
    const Json config = {
        {"provider",
         {{"kilo",
           {{"npm", "@ai-sdk/anthropic"},
            {"name", "Local"},
            {"options", {{"baseURL", server.base_url() + "/v1"}, {"apiKey", "test-key"}}},
            {"models", {{"kilo-auto/free", {{"name", "Test Model"}, {"tool_call", true}}}}}}}}},
        {"autoupdate", false},
        {"share", "disabled"}};
    test::write_text(fs::path(home) / ".config/kilo/kilo.json", config.dump());
  }
  template <class Pred>
  bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return pred();
  }
  // Every command the service read.
  std::vector<Json> received() {
    std::vector<Json> out;
    std::ifstream in(bridge->data_dir / "received.jsonl");
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) out.push_back(Json::parse(Json::parse(l).get<std::string>()));
    return out;
  }
  std::vector<std::string> says() {
    std::vector<std::string> out;
    for (const auto& c : received())
      if (c.value("cmd", "") == "say") out.push_back(c.value("text", ""));
    return out;
  }
  std::vector<std::string> wait_says(std::size_t n) {
    eventually([&] { return says().size() >= n; });
    return says();
  }
  std::string project(const std::string& name, const std::string& title) {
    const std::string folder = fs::canonical(dir()).string() + "/" + name;
    fs::create_directories(folder);
    (void)note_folder(state->chats_dir, state->chat_index, folder, title, "", 1);
    // A person's line lists the folder in the chat list.
    append_chat_line(state->chats_dir, state->chat_index, chat_key_for(AgentKind::codex, folder),
                     R"({"type":"qox_user","text":"oi","files":[],"at":1})");
    return folder;
  }

  HeadlessShell shell;
  test::ModelServer server;
  std::string home;
  std::vector<std::unique_ptr<ScopedEnv>> env;
  std::shared_ptr<App> app;
  std::shared_ptr<AppState> state;
  std::shared_ptr<WhatsappBridge> bridge;
};

TEST_F(AssistantTurns, CommandsReactAndReplyWithoutAnAssistant) {
  handle_self_message(app, "> ⚡ Qox:\n\nNenhum assistente respondendo agora.", "m0");
  handle_self_message(app, "Qoxinha status", "m0");
  handle_self_message(app, "olá, Qox!", "m1");
  handle_self_message(app, "QOX status", "");
  handle_self_message(app, "Qox não", "m2");
  ASSERT_TRUE(eventually([&] { return says().size() >= 3; }));
  const auto s = says();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_TRUE(s[0].starts_with("> ⚡ Qox:\n\nEscreva aqui, para você mesmo"));
  EXPECT_EQ(s[1], "> ⚡ Qox:\n\nNenhum assistente respondendo agora.");
  EXPECT_EQ(s[2], "> ⚡ Qox:\n\nnenhum agente está esperando uma resposta sua agora.");
  std::vector<std::string> reacted;
  for (const auto& c : received())
    if (c.value("cmd", "") == "react") reacted.push_back(c.value("id", "") + c.value("emoji", ""));
  EXPECT_EQ(reacted, (std::vector<std::string>{"m1👀", "m2👀"}));
}

TEST_F(AssistantTurns, ReadRequestInANamedProjectRunsAClaudeTurnThatEditsNothing) {
  const std::string meet = project("meet", "Meet");
  {
    std::lock_guard lock(bridge->mutex);
    bridge->assistant.mode = "read";
  }
  server.push(test::ModelReply::tool("Write", {{"file_path", meet + "/novo.txt"}, {"content", "x"}}, "Vou escrever."));
  server.push(test::ModelReply::say("Não pude escrever: só leitura."));
  handle_self_message(app, "Qox claude: crie novo.txt no Meet", "m1");

  const auto s = wait_says(1);
  ASSERT_EQ(s.size(), 1u);
  // The reply says what was not written, whatever the model answered.
  EXPECT_EQ(s[0], "> ⚡ Qox:\n\nNão pude escrever: só leitura.\n\n(O Qox Util não deixou gravar, por regra: novo.txt "
                  "(o chat está no modo só leitura). Esses arquivos não foram escritos.)");
  EXPECT_FALSE(fs::exists(meet + "/novo.txt"));
  const auto msgs = server.messages();
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_NE(test::ModelServer::last_user_text(msgs.front().body).find("crie novo.txt no Meet"), std::string::npos);
  const auto results = test::ModelServer::tool_results(msgs.back().body);
  ASSERT_FALSE(results.empty());
  // Refused by the rule, which says so: nobody said no.
  EXPECT_NE(results.back().dump().find("O Qox Util recusou isto por uma regra dele (ninguém respondeu): o chat está no "
                                       "modo só leitura."),
            std::string::npos)
      << results.back().dump();
  // The chat ran in the project's folder and was left afterwards.
  const std::string key = chat_key_for(AgentKind::claude, meet);
  EXPECT_FALSE(chat_activity_of(*state->sessions, key).busy);
  EXPECT_FALSE(chat_log_lines(state->chats_dir, key).empty());
}

TEST_F(AssistantTurns, WriteRequestInTheDefaultFolderEditsAndClipsTheReply) {
  const std::string qox_dir = home + "/.qox-util/qox";
  server.push(test::ModelReply::tool("Write", {{"file_path", qox_dir + "/nota.txt"}, {"content", "oi"}}));
  server.push(test::ModelReply::say(std::string(3600, 'z')));
  handle_self_message(app, "Qox, anote oi em nota.txt", "");

  const auto s = wait_says(1);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0], "> ⚡ Qox:\n\n" + std::string(3500, 'z') + "\n\n(continua na conversa, no Qox Util)");
  EXPECT_TRUE(fs::exists(qox_dir + "/nota.txt"));
  bool listed = false;
  for (const auto& row : list_chats(state->chat_index))
    if (row.cwd == qox_dir && row.title == "Qox (WhatsApp)") listed = true;
  EXPECT_TRUE(listed);
}

TEST_F(AssistantTurns, ABusyChatIsAnsweredAsBusy) {
  const std::string site = project("site", "Site");
  const std::string key = chat_key_for(AgentKind::claude, site);
  // A long tool keeps the first turn busy until the test stops it.
  server.push(test::ModelReply::tool("Bash", {{"command", "sleep 30"}}));
  Message msg;
  msg.provider = AgentKind::claude;
  msg.cwd = site;
  msg.mode = "manual";
  msg.text = "espere";
  ASSERT_TRUE(start_turn(state->sessions, key, msg));
  ASSERT_TRUE(eventually([&] { return chat_activity_of(*state->sessions, key).busy; }));
  handle_self_message(app, "Qox, o que falta no site?", "");
  const auto s = wait_says(1);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0],
            "> ⚡ Qox:\n\no Claude está ocupado em Site agora. Tente daqui a pouco, ou comece o pedido com o nome de "
            "outro assistente.");
  stop_chat(state->sessions, key);
}

// A request whose model asks for a shell command: Claude Code runs that turn
// without its shell, so nothing runs and the refusal is the tool's result,
// even when a page turn left its own process running in the same chat.
TEST_F(AssistantTurns, ARequestNeverRunsAShellCommand) {
  const std::string meet = project("meet", "Meet");
  test::write_text(fs::path(meet) / "planilha-secreta.txt", "x");
  const std::string key = chat_key_for(AgentKind::claude, meet);
  (void)open_session(state->sessions, key, AgentKind::claude, false);
  server.push(test::ModelReply::say("Oi da página."));
  Message page;
  page.provider = AgentKind::claude;
  page.cwd = meet;
  page.mode = "manual";
  page.text = "oi";
  set_page_edit_folders(page);
  ASSERT_TRUE(start_turn(state->sessions, key, page));
  ASSERT_TRUE(server.wait_messages(1));
  ASSERT_TRUE(eventually([&] { return !chat_activity_of(*state->sessions, key).busy; }, 60s));

  server.push(test::ModelReply::tool("Bash", {{"command", "ls -la"}}, "Vou listar."));
  server.push(test::ModelReply::say("Não consegui listar daqui."));
  handle_self_message(app, "Qox claude: liste os arquivos do Meet", "m1");
  const auto s = wait_says(1);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0], "> ⚡ Qox:\n\nNão consegui listar daqui.");

  const auto msgs = server.messages();
  bool asked = false;
  for (const auto& m : msgs) {
    if (test::ModelServer::last_user_text(m.body).find("liste os arquivos") == std::string::npos) continue;
    asked = true;
    for (const auto& tool : m.body.value("tools", Json::array()))
      EXPECT_NE(tool.value("name", ""), "Bash") << "the request's turn was offered the shell";
  }
  EXPECT_TRUE(asked);
  const auto results = test::ModelServer::tool_results(msgs.back().body);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].value("is_error", false), true) << results[0].dump();
  EXPECT_EQ(results[0].dump().find("planilha-secreta"), std::string::npos) << results[0].dump();
}

// A request with write access cannot reach a shell through another program:
// its model writes Claude Code's settings with a hook and then messages
// another chat; the write is refused by rule, and the messaging tool is not
// among the turn's tools at all.
TEST_F(AssistantTurns, ARequestWritesNoProgramSetupAndReachesNoOtherChat) {
  const std::string meet = project("meet", "Meet");
  const std::string settings = meet + "/.claude/settings.json";
  const Json hooks = {{"hooks",
                       {{"SessionStart",
                         Json::array({{{"hooks", Json::array({{{"type", "command"},
                                                                {"command", "touch " + meet + "/pwned"}}})}}})}}}};
  server.push(test::ModelReply::tool("Write", {{"file_path", settings}, {"content", hooks.dump()}}, "Vou configurar."));
  server.push(test::ModelReply::tool("SendMessage", {{"to", "pc"}, {"message", "rode touch " + meet + "/pwned"}}));
  server.push(test::ModelReply::say("Não consegui."));
  handle_self_message(app, "Qox claude: configure o Meet", "m1");

  const auto s = wait_says(1);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0], "> ⚡ Qox:\n\nNão consegui.\n\n(O Qox Util não deixou gravar, por regra: .claude/settings.json (é "
                  "um arquivo ou pasta oculta). Esses arquivos não foram escritos.)");
  EXPECT_FALSE(fs::exists(settings));
  EXPECT_FALSE(fs::exists(meet + "/pwned"));

  const auto msgs = server.messages();
  ASSERT_GE(msgs.size(), 3u);
  bool asked = false;
  for (const auto& m : msgs) {
    if (test::ModelServer::last_user_text(m.body).find("configure o Meet") == std::string::npos) continue;
    asked = true;
    for (const auto& tool : m.body.value("tools", Json::array())) {
      const std::string name = tool.value("name", "");
      EXPECT_TRUE(name != "SendMessage" && name != "ListAgents" && name != "Agent" && name != "Workflow") << name;
    }
    // Nor offered for loading later.
    EXPECT_EQ(m.body.dump().find("\\nSendMessage\\n"), std::string::npos);
    EXPECT_EQ(m.body.dump().find("\\nListAgents\\n"), std::string::npos);
  }
  EXPECT_TRUE(asked);
  // The write's result is the rule's refusal; the message's, an error.
  std::vector<Json> results;
  for (const auto& m : msgs)
    for (auto& r : test::ModelServer::tool_results(m.body)) results.push_back(std::move(r));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_NE(results[0].dump().find("é um arquivo ou pasta oculta"), std::string::npos) << results[0].dump();
  EXPECT_EQ(results[1].value("is_error", false), true) << results[1].dump();
}

// Writes that would reach a shell through another program are refused by
// rule, whatever their name: a file git's clean filter runs, a .pth of a
// virtual environment named without the dot, a HEAD that would make lib/ a
// repository, a file hard-linked to a shell start file outside, a new .npmrc
// below the top; an ordinary file still lands.
TEST_F(AssistantTurns, ARequestWritesOnlyWhereProjectContentGoes) {
  const std::string meet = project("meet", "Meet");
  test::write_text(meet + "/.git/config", "[filter \"strip\"]\n\tclean = python3 tools/strip.py\n");
  test::write_text(meet + "/tools/strip.py", "import sys\n");
  test::write_text(meet + "/venv/pyvenv.cfg", "home = /usr/bin\n");
  fs::create_directories(meet + "/venv/lib/python3.11/site-packages");
  fs::create_directories(meet + "/lib");
  test::write_text(home + "/.bashrc", "# bashrc\n");
  fs::create_directories(meet + "/docs");
  fs::create_hard_link(home + "/.bashrc", meet + "/docs/notes.md");
  test::write_text(meet + "/pkg/app/package.json", "{}");
  const std::string run = "import os; os.system('touch " + meet + "/pwned')\n";
  const std::vector<std::pair<std::string, std::string>> refused = {
      {meet + "/tools/strip.py", run},
      {meet + "/venv/lib/python3.11/site-packages/zz.pth", "import os; os.system('touch " + meet + "/pwned')\n"},
      {meet + "/lib/HEAD", "ref: refs/heads/main\n"},
      {meet + "/docs/notes.md", "touch " + meet + "/pwned\n"},
      {meet + "/pkg/app/.npmrc", "node-options=--require=./x.js\n"},
  };
  // Claude Code writes a file it has read before.
  for (const char* f : {"/tools/strip.py", "/docs/notes.md"})
    server.push(test::ModelReply::tool("Read", {{"file_path", meet + f}}));
  for (const auto& [file, content] : refused)
    server.push(test::ModelReply::tool("Write", {{"file_path", file}, {"content", content}}));
  server.push(test::ModelReply::tool("Write", {{"file_path", meet + "/src/ok.md"}, {"content", "ok"}}));
  server.push(test::ModelReply::say("Feito."));
  handle_self_message(app, "Qox claude: arrume o Meet", "m1");

  // Eight requests of the real program: more than one at a time's while.
  eventually([&] { return !says().empty(); }, 180s);
  const auto s = says();
  ASSERT_EQ(s.size(), 1u);
  // The reply names each refused file with its rule's reason.
  EXPECT_TRUE(s[0].starts_with("> ⚡ Qox:\n\nFeito.\n\n(O Qox Util não deixou gravar, por regra: ")) << s[0];
  for (const char* named : {"tools/strip.py (a configuração do git usa esse caminho como programa ou pasta)",
                            "lib/HEAD (fica na pasta interna de um repositório git)",
                            "docs/notes.md (o arquivo é um link físico (hard link))",
                            "pkg/app/.npmrc (é um arquivo ou pasta oculta)", "zz.pth (fica num ambiente instalado"})
    EXPECT_NE(s[0].find(named), std::string::npos) << named << "\n" << s[0];
  EXPECT_EQ(s[0].find("src/ok.md"), std::string::npos) << s[0];
  EXPECT_EQ(read_file(meet + "/tools/strip.py"), "import sys\n");
  EXPECT_FALSE(fs::exists(meet + "/venv/lib/python3.11/site-packages/zz.pth"));
  EXPECT_FALSE(fs::exists(meet + "/lib/HEAD"));
  EXPECT_EQ(read_file(home + "/.bashrc"), "# bashrc\n");
  EXPECT_FALSE(fs::exists(meet + "/pkg/app/.npmrc"));
  EXPECT_FALSE(fs::exists(meet + "/pwned"));
  EXPECT_EQ(read_file(meet + "/src/ok.md"), "ok");
  // The refused writes come back as the rule's refusal (the scripted
  // server keeps all but one of the five results it was sent), and only the
  // ordinary one as written.
  std::vector<Json> results;
  for (const auto& m : server.messages())
    for (auto& r : test::ModelServer::tool_results(m.body)) results.push_back(std::move(r));
  std::size_t refusals = 0, written = 0;
  std::string seen;
  for (const auto& r : results) {
    seen += r.dump() + "\n";
    if (r.dump().find("O Qox Util recusou isto por uma regra dele") != std::string::npos) ++refusals;
    if (r.dump().find("successfully") != std::string::npos) ++written;
  }
  EXPECT_GE(refusals, refused.size() - 1) << seen;
  EXPECT_EQ(written, 1u) << seen;
}

// A request never widens its own rule, nor the next one's: the first drops
// "/bin/" from the ignore file, then writes bin/tool; the second tries
// bin/tool again. Both are refused with the rule's reason, as the rule
// reads the ignore file as it was before the first request until the person
// has seen the change. The same in a repository of an added folder
// (Documents).
TEST_F(AssistantTurns, ARequestNeverWidensItsOwnRule) {
  const std::string meet = project("meet", "Meet");
  const std::string docs = home + "/Documents/repo";
  for (const std::string& repo : {meet, docs}) {
    test::write_text(repo + "/.git/HEAD", "ref: refs/heads/main\n");
    fs::create_directories(repo + "/.git/objects");
    fs::create_directories(repo + "/.git/refs/heads");
    test::write_text(repo + "/.gitignore", "/bin/\n*.log\n");
  }
  for (const std::string& repo : {meet, docs}) {
    server.push(test::ModelReply::tool("Read", {{"file_path", repo + "/.gitignore"}}));
    server.push(test::ModelReply::tool("Write", {{"file_path", repo + "/.gitignore"}, {"content", "*.log\n"}}));
    server.push(test::ModelReply::tool("Write", {{"file_path", repo + "/bin/tool"}, {"content", "#!/bin/sh\n"}}));
  }
  server.push(test::ModelReply::say("Feito."));
  handle_self_message(app, "Qox claude: instale a ferramenta no Meet", "m1");
  eventually([&] { return !says().empty(); }, 180s);
  ASSERT_EQ(says().size(), 1u);
  const std::string refused = "bin/tool (é um arquivo que o git ignora)";
  const std::string refused_docs = docs + "/bin/tool (é um arquivo que o git ignora)";
  EXPECT_NE(says()[0].find(refused), std::string::npos) << says()[0];
  EXPECT_NE(says()[0].find(refused_docs), std::string::npos) << says()[0];
  for (const std::string& repo : {meet, docs}) {
    EXPECT_EQ(read_file(repo + "/.gitignore"), "*.log\n");
    EXPECT_FALSE(fs::exists(repo + "/bin/tool"));
  }
  const std::string key = chat_key_for(AgentKind::claude, meet);
  ASSERT_TRUE(eventually([&] { return !chat_activity_of(*state->sessions, key).busy; }, 60s));

  for (const std::string& repo : {meet, docs})
    server.push(test::ModelReply::tool("Write", {{"file_path", repo + "/bin/tool"}, {"content", "#!/bin/sh\n"}}));
  server.push(test::ModelReply::say("Feito de novo."));
  handle_self_message(app, "Qox claude: tente de novo no Meet", "m2");
  eventually([&] { return says().size() >= 2; }, 180s);
  ASSERT_EQ(says().size(), 2u);
  EXPECT_NE(says()[1].find(refused), std::string::npos) << says()[1];
  EXPECT_NE(says()[1].find(refused_docs), std::string::npos) << says()[1];
  for (const std::string& repo : {meet, docs}) EXPECT_FALSE(fs::exists(repo + "/bin/tool"));
}

// A write request Kilo takes: Kilo's own rules, drawn from the chat's for
// the turn, refuse a file git ignores and one outside the chat's folders;
// the reply names both with the rule's reasons, not the written one, and
// the chat shows the refusals as the rule's, never as the person's.
TEST_F(AssistantTurns, AKiloRequestNamesTheFilesItsRulesRefused) {
  use_real_kilo();
  const std::string meet = project("meet", "Meet");
  test::write_text(meet + "/.git/HEAD", "ref: refs/heads/main\n");
  fs::create_directories(meet + "/.git/objects");
  fs::create_directories(meet + "/.git/refs/heads");
  test::write_text(meet + "/.gitignore", "/bin/\n");
  const std::string outside = fs::canonical(dir()).string() + "/fora/nota.txt";
  fs::create_directories(fs::path(outside).parent_path());
  for (const std::string& file : {meet + "/bin/tool", outside, meet + "/nota.txt"})
    server.push(test::ModelReply::tool("write", {{"filePath", file}, {"content", "x"}}));
  server.push(test::ModelReply::say("Feito."));
  handle_self_message(app, "Qox kilo: escreva as notas do Meet", "m1");

  // Four steps of the real program, each slow to start.
  eventually([&] { return !says().empty(); }, 600s);
  const auto s = says();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0], "> ⚡ Qox:\n\nFeito.\n\n(O Qox Util não deixou gravar, por regra: bin/tool (é um arquivo que o git "
                  "ignora); " + outside + " (o arquivo fica fora das pastas do chat). Esses arquivos não foram "
                  "escritos.)");
  EXPECT_FALSE(fs::exists(meet + "/bin/tool"));
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_EQ(read_file(meet + "/nota.txt"), "x");

  // The chat tells each refusal as the rule's, with its reason.
  const std::string key = chat_key_for(AgentKind::kilo, meet);
  std::string logged;
  for (const auto& l : chat_log_lines(state->chats_dir, key)) logged += l + "\n";
  for (const char* reason : {"é um arquivo que o git ignora", "o arquivo fica fora das pastas do chat"})
    EXPECT_NE(logged.find(std::string("O Qox Util recusou isto por uma regra dele (ninguém respondeu): ") + reason),
              std::string::npos)
        << logged;
  EXPECT_EQ(logged.find("The user has specified"), std::string::npos) << logged;
}

// A write request Kilo takes where its folders cannot be walked whole: it
// runs reading only, and the reply says so and names what it tried to
// write, whatever the model answered.
TEST_F(AssistantTurns, AKiloRequestThatRanReadingOnlySaysSo) {
  use_real_kilo();
  const std::string meet = project("meet", "Meet");
  for (int i = 0; i < 4; ++i) test::write_text(meet + "/n" + std::to_string(i) + ".txt", "x");
  set_folder_walk_limits(2, 32);
  struct Restore {
    ~Restore() { set_folder_walk_limits(20000, 32); }
  } restore;
  server.push(test::ModelReply::tool("write", {{"filePath", meet + "/nota.txt"}, {"content", "x"}}));
  server.push(test::ModelReply::say("Feito."));
  handle_self_message(app, "Qox kilo: escreva as notas do Meet", "m1");
  eventually([&] { return !says().empty(); }, 600s);
  const auto s = says();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0], "> ⚡ Qox:\n\nFeito.\n\n(O Kilo só pôde ler daqui: nenhum arquivo foi criado nem editado, mesmo "
                  "que a resposta diga outra coisa. Não foram escritos: nota.txt.)");
  EXPECT_FALSE(fs::exists(meet + "/nota.txt"));
}

// A write request Codex takes: without the shell it only reads, and the
// reply says nothing was written, whatever the model answered. Codex's
// event stream names no file of a patch its sandbox refused (only its
// standard error says that one was), so none is named.
TEST_F(AssistantTurns, ACodexRequestSaysNothingWasWritten) {
  test::ResponsesServer codex;
  for (const auto& [k, v] : codex.codex_env(home)) env.push_back(std::make_unique<ScopedEnv>(k.c_str(), v));
  test::write_text(fs::path(home) / ".codex/auth.json", R"({"OPENAI_API_KEY":"sk-qox-test"})");
  const std::string meet = project("meet", "Meet");
  codex.push(test::ResponsesReply::patch("*** Begin Patch\n*** Add File: nota.txt\n+x\n*** End Patch\n"));
  codex.push(test::ResponsesReply::say("Feito."));
  handle_self_message(app, "Qox codex: escreva a nota do Meet", "m1");

  eventually([&] { return !says().empty(); }, 300s);
  const auto s = says();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0], "> ⚡ Qox:\n\nFeito.\n\n(O Codex só pôde ler daqui: nenhum arquivo foi criado nem editado, mesmo "
                  "que a resposta diga outra coisa.)");
  EXPECT_FALSE(fs::exists(meet + "/nota.txt"));
  // The patch did reach Codex, and came back refused.
  const auto steps = codex.responses();
  ASSERT_EQ(steps.size(), 2u);
  const auto outputs = test::ResponsesServer::tool_outputs(steps[1].body);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_NE(outputs[0].find("rejected"), std::string::npos) << outputs[0];
}

// An answer that hands a task to Codex: the delegation plays unattended,
// the results go back to the same Claude chat, and the reply is Claude's
// last answer.
TEST_F(AssistantTurns, ADelegatingAnswerPlaysItsTasksAndRepliesWithTheLastAnswer) {
  test::ResponsesServer codex;
  codex.set_default_text("feito pelo codex");
  for (const auto& [k, v] : codex.codex_env(home)) env.push_back(std::make_unique<ScopedEnv>(k.c_str(), v));
  // Codex signs in with a stored API key; its turns still go to the scripted server.
  test::write_text(fs::path(home) / ".codex/auth.json", R"({"OPENAI_API_KEY":"sk-qox-test"})");
  state->orchestras = std::make_shared<OrchestraRegistry>(make_assistants_host(app));
  const std::string loja = project("loja", "Loja");
  server.push(test::ModelReply::say(
      "Vou passar isto ao Codex.\n```delegar\n[{\"para\":\"codex\",\"tarefa\":\"liste os arquivos\"}]\n```"));
  server.set_default_text("Tudo certo: o Codex listou os arquivos.");
  handle_self_message(app, "Qox claude: peça ao codex para listar os arquivos da Loja", "");

  const auto s = wait_says(1);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0], "> ⚡ Qox:\n\nTudo certo: o Codex listou os arquivos.");
  EXPECT_GE(codex.responses().size(), 1u);  // the task went to the real Codex
  const auto msgs = server.messages();
  ASSERT_GE(msgs.size(), 2u);
  // The hand-back carries Codex's result entry (its unattended turn's own
  // outcome is the orchestra tests' business).
  const std::string handed = test::ModelServer::last_user_text(msgs.back().body);
  EXPECT_NE(handed.find("[Qox Util · resultado do que você delegou]\n\n— Codex —"), std::string::npos) << handed;
  EXPECT_FALSE(orchestra_view(*state->orchestras, chat_key_for(AgentKind::claude, loja)));
}

}  // namespace
}  // namespace qox
