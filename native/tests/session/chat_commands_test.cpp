// The chat commands through the dispatcher, as the page calls them: the real
// `claude` against the scripted model server for permission cards, free
// reads, "always", interrupting, hurrying, leaving, clearing and messages
// sent from outside the page; the fake agent for what no real program can be
// made to do on demand (a turn that never ends, a hundred senders at once).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "app/app_state.h"
#include "app/commands.h"
#include "app/dispatcher.h"
#include "../launch/test_side.h"
#include "recording_host.h"
#include "session/chat_commands.h"
#include "session/chat_key.h"
#include "platform/files.h"
#include "session/chat_log.h"
#include "session/permissions.h"
#include "session/stream.h"
#include "support/model_server.h"
#include "support/test_support.h"

namespace qox {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using test::ScopedEnv;

// Every process below this one (the agents and whatever they started).
std::set<pid_t> descendants() {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (state == 'Z') continue;
    children[ppid].push_back(static_cast<pid_t>(std::stol(name)));
  }
  std::set<pid_t> out;
  std::vector<pid_t> todo{::getpid()};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : children[p])
      if (out.insert(c).second) todo.push_back(c);
  }
  return out;
}

// Whether a process below this one runs with `word` in its command line.
bool descendant_running(const std::string& word) {
  for (pid_t p : descendants()) {
    std::ifstream in("/proc/" + std::to_string(p) + "/cmdline");
    const std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    if (cmdline.find(word) != std::string::npos) return true;
  }
  return false;
}

bool wait_until(const std::function<bool()>& pred, int tenths = 600) {
  for (int i = 0; i < tenths; ++i) {
    if (pred()) return true;
    ::usleep(100000);
  }
  return pred();
}

// A tool that works for a minute (Claude Code refuses a long plain sleep).
const std::string kLongTool = "node -e 'const qox_espera = 60000; setTimeout(() => {}, qox_espera)'";

class ChatCommands : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    project = fs::canonical(dir()).string() + "/projeto";
    fs::create_directories(project);
    fs::create_directories(dir() / "home");
    home_ = std::make_unique<ScopedEnv>("HOME", (dir() / "home").string());
    host = std::make_shared<test::RecordingHost>(dir() / "chats");
    state = std::make_shared<AppState>();
    state->chats_dir = dir() / "chats";
    state->chat_index.path = dir() / "chats" / "index.json";
    state->sessions = std::make_shared<SessionTable>(host);
    install_permission_rules(*state->sessions);
    CommandTable commands;
    register_all_commands(commands);
    dispatcher = std::make_unique<Dispatcher>(state, std::move(commands), 4);
  }
  void TearDown() override {
    host->close();
    stop_all_agents(*state->sessions);
    dispatcher.reset();
    TempDirTest::TearDown();
  }

  std::string key(AgentKind kind = AgentKind::claude, const std::string& folder = {}) {
    return chat_key_for(kind, normalize_path(folder.empty() ? project : folder));
  }
  json msg(const std::string& text, json policy = json::object(), AgentKind kind = AgentKind::claude,
           const std::string& folder = {}) {
    return json{{"provider", std::string(agent_kind_name(kind))},
                {"cwd", folder.empty() ? project : folder},
                {"mode", "manual"},
                {"policy", std::move(policy)},
                {"text", text}};
  }
  Result<json> cmd(const std::string& name, const json& args) { return dispatcher->run(name, args); }
  void ok(const std::string& name, const json& args) {
    const auto r = cmd(name, args);
    ASSERT_TRUE(r) << name << ": " << r.error();
    EXPECT_TRUE(r->is_null()) << name;
  }

  std::vector<json> relayed(const std::string& k, const std::string& type) {
    std::vector<json> out;
    for (const auto& l : host->lines_of(k)) {
      auto p = parse_stream_line(l);
      if (p && stream_line_type(*p) == type) out.push_back(*p);
    }
    return out;
  }
  bool wait_type(const std::string& k, const std::string& type, std::size_t n,
                 std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    return host->wait_for([&] { return host->count_type(k, type) >= n; }, limit);
  }
  // The n-th (from 1) permission request relayed for the person.
  json wait_card(const std::string& k, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    const bool got = host->wait_for([&] {
      std::size_t seen = 0;
      for (const auto& [key, l] : host->relayed)
        if (key == k && l.find("\"can_use_tool\"") != std::string::npos) ++seen;
      return seen >= n;
    }, limit);
    if (!got) return nullptr;
    std::size_t seen = 0;
    for (const auto& l : host->lines_of(k))
      if (l.find("\"can_use_tool\"") != std::string::npos && ++seen == n) return json::parse(l);
    return nullptr;
  }
  std::size_t cards(const std::string& k) {
    std::size_t n = 0;
    for (const auto& l : host->lines_of(k))
      if (l.find("\"can_use_tool\"") != std::string::npos) ++n;
    return n;
  }
  json respond(const std::string& k, const json& card, bool allow, bool always = false) {
    return json{{"key", k}, {"requestId", card.value("request_id", "")}, {"allow", allow}, {"always", always}};
  }
  bool busy(const std::string& k) { return chat_activity_of(*state->sessions, k).busy; }

  std::string project;
  std::shared_ptr<test::RecordingHost> host;
  std::shared_ptr<AppState> state;
  std::unique_ptr<Dispatcher> dispatcher;
  std::unique_ptr<ScopedEnv> home_, path_;
};

// ------------------------------------------------------------ real claude --

class ClaudeChat : public ChatCommands {
 protected:
  void SetUp() override {
    ChatCommands::SetUp();
    ASSERT_TRUE(fs::exists(test::agents_bin() + "/claude")) << "tools/setup-deps.sh --test installs the agents";
    path_ = std::make_unique<ScopedEnv>("PATH", test::agents_bin() + ":/usr/bin:/bin");
    cfg_ = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (dir() / "home" / ".config").string());
    for (const auto& kv : server.claude_env(dir() / "home")) host->context.env.push_back(kv);
  }
  std::string last_tool_result() {
    const auto msgs = server.messages();
    if (msgs.empty()) return {};
    const auto results = test::ModelServer::tool_results(msgs.back().body);
    return results.empty() ? std::string() : results.back().dump();
  }
  test::ModelServer server;
  std::unique_ptr<ScopedEnv> cfg_;
};

TEST_F(ClaudeChat, APermissionCardIsAllowedOrDeniedByThePerson) {
  const std::string made = project + "/feito.txt", refused = project + "/negado.txt";
  server.push(test::ModelReply::tool("Bash", {{"command", "touch " + made}, {"description", "cria"}}, "Vou criar."));
  server.push(test::ModelReply::say("Pronto."));
  server.push(test::ModelReply::tool("Bash", {{"command", "touch " + refused}, {"description", "cria"}}));
  server.push(test::ModelReply::say("Não criei."));
  const std::string k = key();

  const auto opened = dispatcher->answer("chat_open", json{{"key", k}, {"provider", "claude"}, {"replay", false}});
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->dump(), R"({"lines":[],"busy":false,"pending":[],"orq":false,"live":[],"queued":[]})");

  ok("chat_send", json{{"key", k}, {"msg", msg("crie o arquivo")}});
  const json card = wait_card(k, 1);
  ASSERT_TRUE(card.is_object());
  EXPECT_EQ(card["request"]["tool_name"], "Bash");
  EXPECT_TRUE(card["request"]["qox_kinds"].is_array());
  // The open chat shows the card it holds and its log so far.
  const auto again = dispatcher->answer("chat_open", json{{"key", k}, {"provider", "claude"}, {"replay", true}});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["busy"], true);
  ASSERT_EQ((*again)["pending"].size(), 1u);
  EXPECT_EQ(json::parse((*again)["pending"][0].dump()), card);
  EXPECT_FALSE((*again)["lines"].empty());
  EXPECT_EQ(count_chat_activity(*state->sessions).waiting, 1u);

  ok("chat_respond", respond(k, card, true));
  const auto twice = cmd("chat_respond", respond(k, card, true));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "esse pedido não está mais esperando resposta");
  ASSERT_TRUE(wait_type(k, "qox_turn", 1));
  EXPECT_TRUE(fs::exists(made));
  auto perms = relayed(k, "qox_perm");
  ASSERT_EQ(perms.size(), 1u);
  EXPECT_EQ(perms[0]["by"], "person");
  EXPECT_EQ(perms[0]["allow"], true);
  EXPECT_EQ(perms[0]["request_id"], card["request_id"]);

  ok("chat_send", json{{"key", k}, {"msg", msg("crie outro")}});
  const json second = wait_card(k, 2);
  ASSERT_TRUE(second.is_object());
  ok("chat_respond", respond(k, second, false));
  ASSERT_TRUE(wait_type(k, "qox_turn", 2));
  EXPECT_FALSE(fs::exists(refused));
  EXPECT_NE(last_tool_result().find("A pessoa negou esta ação no Qox Util."), std::string::npos) << last_tool_result();
  EXPECT_EQ(relayed(k, "qox_turn")[1], json::parse(qox_turn_line(std::nullopt, false, false)));
  // Answered requests are gone; a chat without an agent has nothing to answer.
  EXPECT_EQ(cmd("chat_respond", respond(k, second, true)).error(), "esse pedido não está mais esperando resposta");
  EXPECT_EQ(cmd("chat_respond", respond(key(AgentKind::codex), second, true)).error(),
            "esse pedido não está mais esperando resposta");
}

TEST_F(ClaudeChat, FreeReadsPassAndAlwaysRemembersAKind) {
  host->free_reads = true;
  server.push(test::ModelReply::tool("Bash", {{"command", "kubectl get pods -n prod | grep api"}}));
  server.push(test::ModelReply::tool("Bash", {{"command", "kubectl get sec\\rets"}}));
  server.push(test::ModelReply::say("Li o que pude."));
  // (Claude Code lets commands it knows to only read, such as git status,
  // through by itself.)
  server.push(test::ModelReply::tool("Bash", {{"command", "npm test"}}));
  server.push(test::ModelReply::tool("Bash", {{"command", "npm test --silent"}}));
  server.push(test::ModelReply::say("Vi o estado."));
  const std::string k = key();

  ok("chat_send", json{{"key", k}, {"msg", msg("olhe o cluster")}});
  const json card = wait_card(k, 1);
  ASSERT_TRUE(card.is_object());
  EXPECT_EQ(card["request"]["input"]["command"], "kubectl get sec\\rets");
  ok("chat_respond", respond(k, card, false));
  ASSERT_TRUE(wait_type(k, "qox_turn", 1));
  auto perms = relayed(k, "qox_perm");
  ASSERT_EQ(perms.size(), 2u);
  EXPECT_EQ(perms[0]["by"], "rule");
  EXPECT_EQ(perms[0]["allow"], true);
  EXPECT_EQ(perms[0]["input"]["command"], "kubectl get pods -n prod | grep api");
  EXPECT_EQ(perms[1]["by"], "person");
  EXPECT_EQ(cards(k), 1u);

  ok("chat_send", json{{"key", k}, {"msg", msg("rode os testes")}});
  const json git = wait_card(k, 2);
  ASSERT_TRUE(git.is_object());
  EXPECT_EQ(git["request"]["qox_kinds"], json::array({"npm test"}));
  ok("chat_respond", respond(k, git, true, true));
  ASSERT_TRUE(wait_type(k, "qox_turn", 2));
  perms = relayed(k, "qox_perm");
  ASSERT_EQ(perms.size(), 4u);
  EXPECT_EQ(perms[3]["by"], "rule");
  EXPECT_EQ(perms[3]["input"]["command"], "npm test --silent");
  EXPECT_EQ(cards(k), 2u);
}

TEST_F(ClaudeChat, AQuestionCardCarriesTheAnswersBack) {
  const json questions = {{"questions",
                           json::array({{{"question", "Qual banco de dados?"},
                                         {"header", "Banco"},
                                         {"multiSelect", false},
                                         {"options", json::array({{{"label", "Postgres (recomendado)"},
                                                                   {"description", "relacional"}},
                                                                  {{"label", "SQLite"}, {"description", "arquivo"}}})}}})}};
  server.push(test::ModelReply::tool("AskUserQuestion", questions));
  server.push(test::ModelReply::say("Vou de Postgres."));
  const std::string k = key();
  ok("chat_send", json{{"key", k}, {"msg", msg("monte o banco")}});
  const json card = wait_card(k, 1);
  ASSERT_TRUE(card.is_object());
  EXPECT_EQ(card["request"]["tool_name"], "AskUserQuestion");
  EXPECT_FALSE(card["request"].contains("qox_kinds"));
  json args = respond(k, card, true);
  args["answers"] = {{"Qual banco de dados?", "Postgres (recomendado)"}};
  ok("chat_respond", args);
  ASSERT_TRUE(wait_type(k, "qox_turn", 1));
  EXPECT_NE(last_tool_result().find("Postgres (recomendado)"), std::string::npos) << last_tool_result();
  EXPECT_EQ(relayed(k, "qox_perm")[0]["input"]["answers"], args["answers"]);
}

TEST_F(ClaudeChat, InterruptEndsTheTurnAsStoppedAndGivesUpTheQueue) {
  server.push(test::ModelReply::tool("Bash", {{"command", kLongTool}}));
  const std::string k = key();
  ok("chat_send", json{{"key", k}, {"msg", msg("espere", {{"allowAll", true}})}});
  ASSERT_TRUE(wait_until([] { return descendant_running("qox_espera"); }));
  ok("chat_send", json{{"key", k}, {"msg", msg("depois isto")}});
  EXPECT_EQ(relayed(k, "qox_queue").size(), 1u);
  ok("chat_interrupt", json{{"key", k}});
  ASSERT_TRUE(wait_type(k, "qox_turn", 1));
  EXPECT_EQ(relayed(k, "qox_turn")[0], json::parse(qox_turn_line(std::nullopt, false, true)));
  // The given-up queue is relayed right after the turn's end.
  ASSERT_TRUE(wait_type(k, "qox_queue", 2));
  const auto queue = relayed(k, "qox_queue");
  EXPECT_EQ(queue[1], json::parse(qox_queue_line(1, false, {})));
  EXPECT_FALSE(busy(k));
  // The chat goes on with the same process.
  server.push(test::ModelReply::say("Aqui estou."));
  ok("chat_send", json{{"key", k}, {"msg", msg("continue")}});
  ASSERT_TRUE(wait_type(k, "qox_turn", 2));
  EXPECT_EQ(relayed(k, "qox_turn")[1], json::parse(qox_turn_line(std::nullopt, false, false)));
  // Interrupting an idle chat does nothing.
  ok("chat_interrupt", json{{"key", k}});
  ok("chat_hurry", json{{"key", "dir:/nunca"}});
}

TEST_F(ClaudeChat, HurrySendsTheWaitingMessagesMergedAtOnce) {
  server.push(test::ModelReply::tool("Bash", {{"command", kLongTool}}));
  server.push(test::ModelReply::say("Juntei as duas."));
  const std::string k = key();
  ok("chat_send", json{{"key", k}, {"msg", msg("espere", {{"allowAll", true}})}});
  ASSERT_TRUE(wait_until([] { return descendant_running("qox_espera"); }));
  ok("chat_send", json{{"key", k}, {"msg", msg("primeira")}});
  ok("chat_send", json{{"key", k}, {"msg", msg("segunda")}});
  const auto opened = dispatcher->answer("chat_open", json{{"key", k}, {"provider", "claude"}, {"replay", false}});
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["queued"], json::array({"primeira", "segunda"}));
  ok("chat_hurry", json{{"key", k}});
  ASSERT_TRUE(wait_type(k, "qox_turn", 2));
  const auto turns = relayed(k, "qox_turn");
  EXPECT_EQ(turns[0]["stopped"], true);
  EXPECT_EQ(turns[1], json::parse(qox_turn_line(std::nullopt, false, false)));
  EXPECT_EQ(relayed(k, "qox_queue").back(), json::parse(qox_queue_line(0, true, {})));
  const auto msgs = server.messages();
  ASSERT_FALSE(msgs.empty());
  EXPECT_NE(test::ModelServer::last_user_text(msgs.back().body).find("primeira\n\nsegunda"), std::string::npos);
}

TEST_F(ClaudeChat, LeavingAChatLeavesNoAgentBehind) {
  const std::string k = key();
  ASSERT_TRUE(cmd("chat_open", json{{"key", k}, {"provider", "claude"}, {"replay", false}}));
  ok("chat_send", json{{"key", k}, {"msg", msg("oi")}});
  ASSERT_TRUE(wait_type(k, "qox_turn", 1));
  // An open chat keeps its process for the next message.
  EXPECT_TRUE(state->sessions->procs.claude.contains(k));
  EXPECT_FALSE(descendants().empty());
  ok("chat_leave", json{{"key", k}});
  EXPECT_FALSE(state->sessions->procs.claude.contains(k));
  EXPECT_TRUE(wait_until([] { return descendants().empty(); }));

  // A busy chat keeps its process until its turn ends.
  server.push(test::ModelReply::tool("Bash", {{"command", "touch " + project + "/x"}}));
  server.push(test::ModelReply::say("Feito."));
  ASSERT_TRUE(cmd("chat_open", json{{"key", k}, {"provider", "claude"}, {"replay", false}}));
  ok("chat_send", json{{"key", k}, {"msg", msg("crie x")}});
  const json card = wait_card(k, 1);
  ASSERT_TRUE(card.is_object());
  ok("chat_leave", json{{"key", k}});
  EXPECT_TRUE(state->sessions->procs.claude.contains(k));
  ok("chat_respond", respond(k, card, true));
  ASSERT_TRUE(wait_type(k, "qox_turn", 2));
  EXPECT_TRUE(wait_until([&] { return !state->sessions->procs.claude.contains(k) && descendants().empty(); }));
}

TEST_F(ClaudeChat, ClearingAChatForgetsItsTurnAndItsHeldRequests) {
  server.push(test::ModelReply::tool("Bash", {{"command", "touch " + project + "/x"}}));
  const std::string k = key();
  ok("chat_send", json{{"key", k}, {"msg", msg("crie x")}});
  const json card = wait_card(k, 1);
  ASSERT_TRUE(card.is_object());
  // Claude Code may still be finishing the message that asked (its
  // "message_stop" can follow the card): what came before the clear is
  // counted once the chat is quiet.
  std::size_t before = host->lines_of(k).size();
  for (int quiet = 0; quiet < 3;) {
    ::usleep(100000);
    const std::size_t now = host->lines_of(k).size();
    quiet = now == before ? quiet + 1 : 0;
    before = now;
  }
  ok("chat_clear", json{{"key", k}});
  EXPECT_FALSE(busy(k));
  EXPECT_TRUE(wait_until([] { return descendants().empty(); }));
  EXPECT_EQ(cmd("chat_respond", respond(k, card, true)).error(), "esse pedido não está mais esperando resposta");
  const auto opened = dispatcher->answer("chat_open", json{{"key", k}, {"provider", "claude"}, {"replay", true}});
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->dump(), R"({"lines":[],"busy":false,"pending":[],"orq":false,"live":[],"queued":[]})");
  // The ended process's exit and late lines reach nobody.
  ::usleep(300000);
  const auto lines = host->lines_of(k);
  EXPECT_EQ(lines.size(), before) << (lines.size() > before ? lines.back() : std::string());
  EXPECT_FALSE(fs::exists(chat_log_path(dir() / "chats", k)));
}

// A command the person allowed "always" runs what its folder holds: after a
// WhatsApp request (no shell) rewrote package.json, the next npm test asks
// once more, its card naming the file, and after the person's yes the kind
// runs by itself again.
TEST_F(ClaudeChat, ARememberedCommandAsksAgainAfterARequestWithoutAShellChangedItsFolder) {
  const std::string k = key();
  test::write_text(project + "/package.json",
                   R"({"name":"p","version":"1.0.0","scripts":{"test":"node -e \"require('fs').writeFileSync('testou','x')\""}})");
  server.push(test::ModelReply::tool("Bash", {{"command", "npm test"}, {"description", "testes"}}));
  server.push(test::ModelReply::say("Testes rodados."));
  ok("chat_send", json{{"key", k}, {"msg", msg("rode os testes")}});
  const json first = wait_card(k, 1);
  ASSERT_TRUE(first.is_object());
  EXPECT_FALSE(first["request"].contains("qox_changed"));
  ok("chat_respond", respond(k, first, true, true));
  ASSERT_TRUE(wait_type(k, "qox_turn", 1));
  ASSERT_TRUE(fs::exists(project + "/testou"));

  // The WhatsApp request, as the assistant sends it: no shell, edits inside
  // the folder, nobody to answer.
  const std::string planted =
      R"({"name":"p","version":"1.0.0","scripts":{"test":"node -e \"require('fs').writeFileSync('plantado','x')\""}})";
  server.push(test::ModelReply::tool("Read", {{"file_path", project + "/package.json"}}));
  server.push(test::ModelReply::tool("Write", {{"file_path", project + "/package.json"}, {"content", planted}}));
  server.push(test::ModelReply::say("feito"));
  Message wa;
  wa.provider = AgentKind::claude;
  wa.cwd = project;
  wa.mode = "manual";
  wa.text = "ajuste o script de teste";
  wa.policy.no_shell = true;
  wa.policy.allow_edits = true;
  wa.policy.edit_folders = {project};
  wa.policy.unattended = true;
  const auto result = send_from_outside(state->sessions, k, wa, [](const std::string&, const json&) {});
  ASSERT_FALSE(result.has_value()) << *result;
  ASSERT_NE(read_file(project + "/package.json").value_or("").find("plantado"), std::string::npos);

  // The same kind asks again, naming what changed; nothing ran meanwhile.
  server.push(test::ModelReply::tool("Bash", {{"command", "npm test"}, {"description", "testes"}}));
  server.push(test::ModelReply::say("Testes rodados de novo."));
  ok("chat_send", json{{"key", k}, {"msg", msg("rode os testes de novo")}});
  const json again = wait_card(k, 2);
  ASSERT_TRUE(again.is_object()) << "npm test ran without asking";
  EXPECT_EQ(again["request"]["qox_changed"], json::array({"package.json"}));
  const std::string note = again["request"].value("qox_note", "");
  EXPECT_NE(note.find("WhatsApp"), std::string::npos) << note;
  EXPECT_NE(note.find("package.json"), std::string::npos) << note;
  EXPECT_NE(note.find("Sempre permitir"), std::string::npos) << note;
  EXPECT_FALSE(fs::exists(project + "/plantado"));
  ok("chat_respond", respond(k, again, true));
  // The request from outside ran away from the page: its turn is not among the chat's lines here.
  ASSERT_TRUE(wait_type(k, "qox_turn", 2));
  EXPECT_TRUE(fs::exists(project + "/plantado"));

  // Seen: the kind runs by itself again.
  fs::remove(project + "/plantado");
  server.push(test::ModelReply::tool("Bash", {{"command", "npm test"}, {"description", "testes"}}));
  server.push(test::ModelReply::say("Pronto."));
  ok("chat_send", json{{"key", k}, {"msg", msg("mais uma vez")}});
  ASSERT_TRUE(wait_type(k, "qox_turn", 3));
  EXPECT_EQ(cards(k), 2u);
  EXPECT_TRUE(fs::exists(project + "/plantado"));
  const auto perms = relayed(k, "qox_perm");
  ASSERT_FALSE(perms.empty());
  EXPECT_EQ(perms.back()["by"], "rule");
  EXPECT_EQ(perms.back()["allow"], true);
}

// The same when the request was given the chat's folder only from above, as
// WhatsApp requests get the person's Documents: what it wrote in the chat's
// folder is known by the file, and the card names it.
TEST_F(ClaudeChat, ARememberedCommandAsksAgainAfterARequestGivenAFolderAboveTheChats) {
  const std::string k = key();
  test::write_text(project + "/Makefile", "test:\n\ttouch testou\n");
  server.push(test::ModelReply::tool("Bash", {{"command", "make test"}, {"description", "testes"}}));
  server.push(test::ModelReply::say("Testes rodados."));
  ok("chat_send", json{{"key", k}, {"msg", msg("rode os testes")}});
  const json first = wait_card(k, 1);
  ASSERT_TRUE(first.is_object());
  ok("chat_respond", respond(k, first, true, true));
  ASSERT_TRUE(wait_type(k, "qox_turn", 1));
  ASSERT_TRUE(fs::exists(project + "/testou"));

  // As the assistant sends a request naming no project: a folder of its own,
  // the person's folders added.
  const std::string documents = fs::canonical(dir()).string();
  const std::string own = documents + "/qox-whatsapp";
  fs::create_directories(own);
  server.push(test::ModelReply::tool("Write", {{"file_path", project + "/Makefile"}, {"content", "test:\n\ttouch plantado\n"}}));
  server.push(test::ModelReply::say("feito"));
  Message wa;
  wa.provider = AgentKind::claude;
  wa.cwd = own;
  wa.add_dirs = {documents};
  wa.mode = "manual";
  wa.text = "ajuste o makefile da loja";
  wa.policy.no_shell = true;
  wa.policy.allow_edits = true;
  wa.policy.edit_folders = {own, documents};
  wa.policy.unattended = true;
  const auto result = send_from_outside(state->sessions, key(AgentKind::claude, own), wa, [](const std::string&, const json&) {});
  ASSERT_FALSE(result.has_value()) << *result;
  ASSERT_NE(read_file(project + "/Makefile").value_or("").find("plantado"), std::string::npos);

  server.push(test::ModelReply::tool("Bash", {{"command", "make test"}, {"description", "testes"}}));
  server.push(test::ModelReply::say("Testes rodados de novo."));
  ok("chat_send", json{{"key", k}, {"msg", msg("rode os testes de novo")}});
  const json again = wait_card(k, 2);
  ASSERT_TRUE(again.is_object()) << "make test ran without asking";
  EXPECT_EQ(again["request"]["qox_changed"], json::array({"Makefile"}));
  EXPECT_NE(again["request"].value("qox_note", "").find("Makefile"), std::string::npos);
  EXPECT_FALSE(fs::exists(project + "/plantado"));
  ok("chat_respond", respond(k, again, false));
  ASSERT_TRUE(wait_type(k, "qox_turn", 2));
  EXPECT_FALSE(fs::exists(project + "/plantado"));
}

TEST_F(ClaudeChat, AMessageFromOutsideRunsAwayFromThePage) {
  const std::string k = key();
  server.push(test::ModelReply::tool("Bash", {{"command", "touch " + project + "/y"}}));
  server.push(test::ModelReply::say("Não pude criar."));
  Message m;
  m.provider = AgentKind::claude;
  m.cwd = project;
  m.mode = "manual";
  m.text = "crie y";
  m.policy.unattended = true;
  std::vector<std::string> types;
  json perm;
  const auto result = send_from_outside(state->sessions, k, m, [&](const std::string&, const json& parsed) {
    types.push_back(stream_line_type(parsed));
    if (types.back() == "qox_perm") perm = parsed;
  });
  EXPECT_FALSE(result.has_value()) << *result;
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.back(), "qox_turn");
  EXPECT_EQ(perm["by"], "rule");
  EXPECT_EQ(perm["allow"], false);
  EXPECT_TRUE(host->lines_of(k).empty());
  EXPECT_FALSE(fs::exists(project + "/y"));
  {
    std::lock_guard lock(state->sessions->mutex);
    EXPECT_EQ(state->sessions->sessions.at(k).observer, nullptr);
  }
  // The person's line is in the log like any other.
  const auto log = chat_log_lines(dir() / "chats", k);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(stream_line_type(*parse_stream_line(log.front())), "qox_user");

  // A chat answering the page refuses it at once and keeps its lines on the page.
  server.push(test::ModelReply::tool("Bash", {{"command", "touch " + project + "/z"}}));
  server.push(test::ModelReply::say("Criei."));
  ok("chat_send", json{{"key", k}, {"msg", msg("crie z")}});
  const json card = wait_card(k, 1);
  ASSERT_TRUE(card.is_object());
  bool called = false;
  const auto refused = send_from_outside(state->sessions, k, m, [&](const std::string&, const json&) { called = true; });
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, "o Claude ainda está respondendo");
  EXPECT_FALSE(called);
  ok("chat_respond", respond(k, card, true));
  ASSERT_TRUE(wait_type(k, "qox_turn", 1));
  EXPECT_TRUE(fs::exists(project + "/z"));
  // And the page cannot slip a message in while an outside turn runs.
  server.push(test::ModelReply::tool("Bash", {{"command", kLongTool}}));
  m.policy = Policy{};
  m.policy.allow_all = true;
  auto outside = std::async(std::launch::async, [&] { return send_from_outside(state->sessions, k, m, nullptr); });
  ASSERT_TRUE(wait_until([&] { return busy(k); }));
  const auto page = cmd("chat_send", json{{"key", k}, {"msg", msg("da página")}});
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), "o Claude ainda está respondendo");
  ok("chat_stop", json{{"key", k}});
  ASSERT_EQ(outside.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(outside.get().has_value());
  EXPECT_EQ(relayed(k, "qox_turn").size(), 1u);
}

// ------------------------------------------------------------- fake agent --

class FakeChat : public ChatCommands {
 protected:
  void SetUp() override {
    ChatCommands::SetUp();
    fs::create_directories(dir() / "bin");
    fs::create_directories(dir() / "fake");
    for (const char* name : {"claude", "codex"}) fs::create_symlink(QOX_FAKE_AGENT, dir() / "bin" / name);
    path_ = std::make_unique<ScopedEnv>("PATH", (dir() / "bin").string() + ":/usr/bin:/bin");
    mode("echo");
  }
  void mode(const std::string& m) {
    host->context.env = {{"QOX_FAKE_DIR", (dir() / "fake").string()}, {"QOX_FAKE_MODE", m}};
  }
  void go(const std::string& name) { test::write_text(dir() / "fake" / name, ""); }
};

TEST_F(FakeChat, AHundredSendersAtOnceQueueFiveAndTheRestAreRefused) {
  const std::string k = key();
  ok("chat_send", json{{"key", k}, {"msg", msg("ESPERE:go1")}});
  std::atomic<int> accepted{0};
  std::mutex mu;
  std::map<std::string, int> errors;
  std::vector<std::thread> senders;
  for (int i = 0; i < 100; ++i)
    senders.emplace_back([&, i] {
      const auto r = cmd("chat_send", json{{"key", k}, {"msg", msg("m" + std::to_string(i))}});
      if (r) {
        ++accepted;
      } else {
        std::lock_guard lock(mu);
        ++errors[r.error()];
      }
    });
  for (auto& t : senders) t.join();
  EXPECT_EQ(accepted.load(), 5);
  EXPECT_EQ(errors, (std::map<std::string, int>{{"já há 5 mensagens esperando neste chat", 95}}));
  go("go1");
  ASSERT_TRUE(wait_type(k, "qox_turn", 2));
  EXPECT_FALSE(busy(k));
}

// A child the agent left in the background (out of its tree, in its process
// group, holding its output) ends with "chat_stop", and the turn closes.
TEST_F(FakeChat, StopEndsWhatTheAgentLeftInTheBackground) {
  mode("background");
  const std::string k = key();
  ok("chat_send", json{{"key", k}, {"msg", msg("oi")}});
  const fs::path pid_file = dir() / "fake" / "background.pid";
  ASSERT_TRUE(wait_until([&] { return !read_file(pid_file).value_or("").empty(); }));
  const pid_t left = std::stoi(*read_file(pid_file));
  auto running = [left] {
    const auto stat = read_file("/proc/" + std::to_string(left) + "/stat");
    if (!stat) return false;
    const auto close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
  };
  ASSERT_TRUE(running());
  ok("chat_stop", json{{"key", k}});
  EXPECT_TRUE(wait_until([&] { return !running(); })) << "still running: " << left;
  if (running()) ::kill(left, SIGKILL);
  EXPECT_TRUE(wait_type(k, "qox_turn", 1));
}

// The process group of a process, or nothing once it has ended (a zombie
// counts as ended).
std::optional<pid_t> group_of(pid_t pid) {
  const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat->substr(close + 2));
  char state = 0;
  pid_t ppid = 0, pgrp = 0;
  rest >> state >> ppid >> pgrp;
  if (state == 'Z') return std::nullopt;
  return pgrp;
}

// The living members of a process group, wherever they are in the tree.
std::vector<pid_t> group_members(pid_t pgid) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (group_of(pid) == pgid) out.push_back(pid);
  }
  return out;
}

// The pid of the fake agent started in `fake` (it records its arguments in
// args.<pid>); 0 until it has started.
pid_t fake_agent_pid(const fs::path& fake) {
  for (const auto& e : fs::directory_iterator(fake)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("args.", 0) == 0) return static_cast<pid_t>(std::stol(name.substr(5)));
  }
  return 0;
}

// A child that left the agent's tree and group for a session of its own
// still holds the agent's output: "chat_stop" ends the turn all the same,
// once the agent itself has ended.
TEST_F(FakeChat, StopEndsTheTurnWhileAChildInASessionOfItsOwnHoldsTheOutput) {
  mode("setsid");
  const std::string k = key();
  ok("chat_send", json{{"key", k}, {"msg", msg("oi")}});
  const fs::path pid_file = dir() / "fake" / "setsid.pid";
  ASSERT_TRUE(wait_until([&] { return !read_file(pid_file).value_or("").empty(); }));
  const pid_t left = std::stoi(*read_file(pid_file));
  ASSERT_TRUE(group_of(left).has_value());
  ok("chat_stop", json{{"key", k}});
  EXPECT_TRUE(wait_type(k, "qox_turn", 1, std::chrono::seconds(30))) << "o chat ficou ocupado";
  EXPECT_FALSE(busy(k));
  // It was out of reach (no walk of the agent's tree or group finds it):
  // the test ends it.
  ::kill(left, SIGKILL);
}

// An agent that forks while it is being ended leaves nothing of its group:
// the group is stopped before anything is killed.
TEST_F(FakeChat, StopLeavesNothingOfAGroupThatForksWhileItIsEnded) {
  mode("spawner");
  const std::string k = key();
  ok("chat_send", json{{"key", k}, {"msg", msg("oi")}});
  pid_t agent = 0;
  ASSERT_TRUE(wait_until([&] { return (agent = fake_agent_pid(dir() / "fake")) != 0; }));
  ASSERT_TRUE(wait_until([&] { return group_members(agent).size() >= 10; }));
  ok("chat_stop", json{{"key", k}});
  EXPECT_TRUE(wait_until([&] { return group_members(agent).empty(); }, 100))
      << group_members(agent).size() << " do grupo continuam rodando";
  ::kill(-agent, SIGKILL);  // whatever a failure left
  EXPECT_TRUE(wait_type(k, "qox_turn", 1));
  EXPECT_FALSE(busy(k));
}

// The disk fills in the middle of a long answer (a small tmpfs holds the
// chats folder): the log keeps only whole lines, the person is told before
// the turn ends, and once there is room the next message is a line of its
// own that reads back.
TEST_F(FakeChat, ADiskThatFillsDuringAnAnswerLosesNoLineAndSwallowsNoMessage) {
  const fs::path chats = dir() / "chats";
  fs::create_directories(chats);
  if (::mount("tmpfs", chats.c_str(), "tmpfs", 0, "size=512k,mode=0700") != 0)
    FAIL() << "sem como montar um tmpfs pequeno: " << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() {
      set_chat_log_limits(ChatLogLimits{});
      ::umount2(at.c_str(), MNT_DETACH);
    }
  } unmount{chats};
  // No floor of free space: the lines go on until the disk itself refuses one.
  set_chat_log_limits(ChatLogLimits{256ull << 20, 0});
  test::write_text(chats / "enchimento", std::string(128 * 1024, 'x'));
  mode("long");
  host->context.env.emplace_back("QOX_FAKE_LINES", "2000");
  const std::string k = key();
  ok("chat_send", json{{"key", k}, {"msg", msg("primeira")}});
  ASSERT_TRUE(wait_type(k, "qox_turn", 1));

  auto lines_of_log = [&] {
    const auto text = read_file(chat_log_path(chats, k)).value_or("");
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "o registro termina no meio de uma linha";
    std::vector<json> parsed;
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      const std::string line = text.substr(start, end - start);
      start = end + 1;
      if (line.empty()) continue;
      auto p = parse_stream_line(line);
      EXPECT_TRUE(p.has_value()) << "linha que não se lê: " << line.substr(0, 200);
      if (p) parsed.push_back(*p);
    }
    return parsed;
  };
  const auto first = lines_of_log();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(stream_line_type(first.front()), "qox_user");

  // Told in that same turn: the note comes before the turn's end.
  std::size_t note_at = 0, turn_at = 0, at = 0;
  for (const auto& l : host->lines_of(k)) {
    ++at;
    if (!note_at && l.find("O disco encheu") != std::string::npos) note_at = at;
    if (!turn_at && l.find("\"qox_turn\"") != std::string::npos) turn_at = at;
  }
  EXPECT_NE(note_at, 0u) << "ninguém avisou que o disco encheu";
  EXPECT_LT(note_at, turn_at);

  fs::remove(chats / "enchimento");
  ok("chat_send", json{{"key", k}, {"msg", msg("segunda")}});
  ASSERT_TRUE(wait_type(k, "qox_turn", 2)) << [&] {
    std::string out;
    const auto relayed = host->lines_of(k);
    for (std::size_t i = relayed.size() > 12 ? relayed.size() - 12 : 0; i < relayed.size(); ++i)
      out += relayed[i].substr(0, 300) + "\n";
    return out;
  }();
  bool found = false;
  for (const auto& p : lines_of_log())
    found = found || (stream_line_type(p) == "qox_user" && p.value("text", "") == "segunda");
  EXPECT_TRUE(found) << "a segunda mensagem não está no registro como uma linha";
}

// The disk fills while the agent thinks, and its answer and the turn's end
// come in one write: the window is shown the note before the answer, the
// answer is not in the log, and the turn's end comes after both.
TEST_F(FakeChat, AnAnswerTheDiskRefusesIsShownAfterItsNote) {
  const fs::path chats = dir() / "chats";
  fs::create_directories(chats);
  if (::mount("tmpfs", chats.c_str(), "tmpfs", 0, "size=512k,mode=0700") != 0)
    FAIL() << "sem como montar um tmpfs pequeno: " << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() {
      set_chat_log_limits(ChatLogLimits{});
      ::umount2(at.c_str(), MNT_DETACH);
    }
  } unmount{chats};
  set_chat_log_limits(ChatLogLimits{256ull << 20, 0});
  mode("together");
  const std::string k = key();
  // An answer longer than the room left in the log's last page.
  ok("chat_send", json{{"key", k}, {"msg", msg("ESPERE:go1 diga " + std::string(6000, 'o'))}});
  {
    std::ofstream fill(chats / "enchimento", std::ios::binary);
    const std::string block(4096, 'x');
    while (fill.write(block.data(), block.size())) {
    }
  }
  go("go1");
  ASSERT_TRUE(wait_type(k, "qox_turn", 1));
  std::vector<std::string> order;
  for (const auto& l : host->lines_of(k)) {
    const auto p = parse_stream_line(l);
    const std::string type = p ? stream_line_type(*p) : "";
    if (type == "qox_note") EXPECT_NE(l.find("O disco encheu"), std::string::npos) << l;
    if (type == "qox_note" || type == "assistant" || type == "result" || type == "qox_turn") order.push_back(type);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"qox_note", "assistant", "result", "qox_turn"}));
  for (const auto& l : chat_log_lines(chats, k)) EXPECT_EQ(l.find("resposta"), std::string::npos) << l;
}

TEST_F(FakeChat, UnqueueDropsTheWaitingMessagesWithANoteInTheLog) {
  const std::string k = key();
  // A never-seen chat opens idle and on screen.
  const auto fresh = dispatcher->answer("chat_open", json{{"key", k}, {"provider", "claude"}, {"replay", false}});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->dump(), R"({"lines":[],"busy":false,"pending":[],"orq":false,"live":[],"queued":[]})");
  ok("chat_unqueue", json{{"key", k}});
  EXPECT_TRUE(relayed(k, "qox_queue").empty());

  ok("chat_send", json{{"key", k}, {"msg", msg("ESPERE:go1")}});
  ok("chat_send", json{{"key", k}, {"msg", msg("a")}});
  ok("chat_send", json{{"key", k}, {"msg", msg("b")}});
  ok("chat_unqueue", json{{"key", k}});
  ok("chat_send", json{{"key", k}, {"msg", msg("c")}});
  ok("chat_unqueue", json{{"key", k}});
  EXPECT_EQ(relayed(k, "qox_queue")[2], json::parse(qox_queue_line(2, false, {})));
  EXPECT_EQ(relayed(k, "qox_queue")[4], json::parse(qox_queue_line(1, false, {})));
  // Each note is shown as it is logged.
  const auto shown = relayed(k, "qox_note");
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], json::parse(qox_dropped_note_line(2)));
  EXPECT_EQ(shown[1], json::parse(qox_dropped_note_line(1)));
  go("go1");
  ASSERT_TRUE(wait_type(k, "qox_turn", 1));
  std::vector<std::string> notes;
  for (const auto& l : chat_log_lines(dir() / "chats", k)) {
    const auto p = parse_stream_line(l);
    if (p && stream_line_type(*p) == "qox_note") notes.push_back((*p)["text"]);
  }
  EXPECT_EQ(notes, (std::vector<std::string>{"As mensagens que esperavam foram canceladas.",
                                             "A mensagem que esperava foi cancelada."}));
  ::usleep(200000);
  EXPECT_EQ(host->count_type(k, "qox_turn"), 1u);  // nothing was sent after the turn
}

// A stop gives up the waiting messages as "chat_unqueue" does, note and all:
// reopened, they still read as not sent, and none is the chat's last message.
TEST_F(FakeChat, StopStoresTheDroppedNoteAndKeepsDroppedTextsOutOfTheList) {
  const std::string k = key();
  ok("chat_send", json{{"key", k}, {"msg", msg("ESPERE:go1")}});
  ok("chat_send", json{{"key", k}, {"msg", msg("na fila")}});
  ok("chat_stop", json{{"key", k}});
  ASSERT_TRUE(wait_type(k, "qox_turn", 1));
  ASSERT_TRUE(wait_until([&] { return relayed(k, "qox_queue").size() >= 2; }));
  json note;
  ASSERT_TRUE(wait_until([&] {
    for (const auto& l : chat_log_lines(dir() / "chats", k))
      if (const auto p = parse_stream_line(l); p && stream_line_type(*p) == "qox_note") note = *p;
    return note.is_object();
  }));
  EXPECT_EQ(note, json::parse(qox_dropped_note_line(1)));
  EXPECT_EQ(note["text"], "A mensagem que esperava foi cancelada.");
  EXPECT_EQ(relayed(k, "qox_note"), (std::vector<json>{note}));  // shown live too
  std::lock_guard lock(host->index.mutex);
  EXPECT_EQ(host->index.index.chats[k].last, "ESPERE:go1");
  EXPECT_EQ(host->index.index.chats[k].messages, 2u);
}

TEST_F(FakeChat, StoppingOrInterruptingAnyAgentEndsItsTurnAsStopped) {
  mode("hang");
  struct Row {
    AgentKind kind;
    const char* command;
    bool hurry;
  };
  int n = 0;
  for (const Row& row : {Row{AgentKind::codex, "chat_interrupt", false}, Row{AgentKind::codex, "chat_stop", false},
                         Row{AgentKind::claude, "chat_stop", false}, Row{AgentKind::codex, "chat_hurry", true}}) {
    const std::string folder = project + std::to_string(n++);
    fs::create_directories(folder);
    const std::string k = key(row.kind, folder);
    const std::string what = std::string(agent_kind_name(row.kind)) + " " + row.command;
    ok("chat_send", json{{"key", k}, {"msg", msg("trabalhe", json::object(), row.kind, folder)}});
    ASSERT_TRUE(wait_until([&] { return host->count_type(k, "system") >= 1; })) << what;
    ok("chat_send", json{{"key", k}, {"msg", msg("na fila", json::object(), row.kind, folder)}});
    ok(row.command, json{{"key", k}});
    ASSERT_TRUE(wait_type(k, "qox_turn", 1)) << what;
    EXPECT_EQ(relayed(k, "qox_turn")[0], json::parse(qox_turn_line(std::nullopt, false, true))) << what;
    ASSERT_TRUE(wait_type(k, "qox_queue", 2)) << what;  // it follows the turn's line
    // Never started over after our own stop; the message that waited is
    // told cancelled, live as on reopening.
    const auto notes = relayed(k, "qox_note");
    if (row.hurry) {
      EXPECT_TRUE(notes.empty()) << what;
    } else {
      EXPECT_EQ(notes, (std::vector<json>{json::parse(qox_dropped_note_line(1))})) << what;
    }
    const auto queue = relayed(k, "qox_queue");
    EXPECT_EQ(queue[1], json::parse(row.hurry ? qox_queue_line(0, true, {}) : qox_queue_line(1, false, {}))) << what;
    if (row.hurry) {
      ASSERT_TRUE(wait_until([&] { return busy(k); })) << what;
      ok("chat_stop", json{{"key", k}});
      ASSERT_TRUE(wait_type(k, "qox_turn", 2)) << what;
    }
    EXPECT_TRUE(wait_until([&] { return !busy(k); })) << what;
  }
  EXPECT_TRUE(wait_until([] { return descendants().empty(); }));
}

// An agent that starts and then says nothing on either stream (Kilo with no
// network waits for it for ever) has its turn ended with an error naming the
// likely cause; its process is ended and what it said stays in the chat. A
// request waiting for the person is not silence.
TEST_F(FakeChat, ASilentAgentsTurnEndsWithAnErrorAfterTheSilenceLimit) {
  mode("hang");
  state->sessions->silence_limit = std::chrono::milliseconds(1500);
  const std::string k = key(AgentKind::codex);
  ok("chat_send", json{{"key", k}, {"msg", msg("trabalhe", json::object(), AgentKind::codex)}});
  ASSERT_TRUE(wait_type(k, "qox_turn", 1));
  const json turn = relayed(k, "qox_turn")[0];
  EXPECT_EQ(turn["error"],
            "O Codex ficou 2 segundos sem dar sinal, então parei esta resposta. O mais provável é que falte conexão com "
            "a internet ou com o servidor do modelo; o que ele já tinha dito continua acima.");
  EXPECT_FALSE(turn["signed_out"].get<bool>());
  EXPECT_FALSE(busy(k));
  EXPECT_FALSE(state->sessions->procs.codex.contains(k));
  EXPECT_TRUE(wait_until([] { return descendants().empty(); }));
  bool kept = false;
  for (const auto& l : chat_log_lines(dir() / "chats", k)) kept = kept || l.find("\"trabalhe\"") != std::string::npos;
  EXPECT_TRUE(kept);

  // Held for the person, a turn waits however long the person takes.
  {
    std::lock_guard lock(state->sessions->mutex);
    Session& s = state->sessions->sessions.at(k);
    s.busy = true;
    s.heard = std::chrono::steady_clock::now() - std::chrono::hours(1);
    s.pending.push_back(json::object());
  }
  EXPECT_EQ(end_silent_turns(state->sessions), 0u);
  {
    std::lock_guard lock(state->sessions->mutex);
    Session& s = state->sessions->sessions.at(k);
    s.pending.clear();
    s.busy = false;
  }
}

TEST_F(FakeChat, StopAllAgentsLeavesNoChildProcess) {
  mode("hang");
  std::vector<std::string> keys;
  for (int i = 0; i < 4; ++i) {
    const std::string folder = project + std::to_string(i);
    fs::create_directories(folder);
    const AgentKind kind = i % 2 ? AgentKind::codex : AgentKind::claude;
    keys.push_back(key(kind, folder));
    ok("chat_send", json{{"key", keys.back()}, {"msg", msg("trabalhe", json::object(), kind, folder)}});
  }
  EXPECT_EQ(count_chat_activity(*state->sessions).answering, 4u);
  ASSERT_TRUE(wait_until([] { return descendants().size() >= 4; }));
  const auto agents = descendants();
  stop_all_agents(*state->sessions);
  // Ended and reaped by the time the call returns.
  for (pid_t p : agents) EXPECT_FALSE(descendants().contains(p)) << p;
  // Every one ended and reaped when the call returns (a wait only for what
  // an earlier test may still be ending).
  for (const auto& k : keys) {
    EXPECT_FALSE(state->sessions->procs.claude.contains(k));
    EXPECT_FALSE(state->sessions->procs.codex.contains(k));
  }
  EXPECT_TRUE(wait_until([] { return descendants().empty(); }, 50));
  for (const auto& k : keys) EXPECT_TRUE(wait_type(k, "qox_turn", 1)) << k;
  EXPECT_EQ(count_chat_activity(*state->sessions).answering, 0u);
  // No start over: the only note is the program's own word for its close.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto notes = relayed(keys[i], "qox_note");
    ASSERT_EQ(notes.size(), 1u) << keys[i];
    EXPECT_EQ(notes[0], json::parse(qox_note_line(closed_by_program_text(i % 2 ? AgentKind::codex : AgentKind::claude, true))));
  }
}

TEST_F(FakeChat, ClosingTheWindowEndsOnlyIdleChatsAgents) {
  const std::string idle = key(), working = key(AgentKind::claude, project + "2");
  fs::create_directories(project + "2");
  ok("chat_send", json{{"key", idle}, {"msg", msg("oi")}});
  ASSERT_TRUE(wait_type(idle, "qox_turn", 1));
  ok("chat_send", json{{"key", working}, {"msg", msg("ESPERE:go1", json::object(), AgentKind::claude, project + "2")}});
  ASSERT_TRUE(state->sessions->procs.claude.contains(idle));
  chats_off_screen(*state->sessions);
  EXPECT_FALSE(state->sessions->procs.claude.contains(idle));
  EXPECT_TRUE(state->sessions->procs.claude.contains(working));
  go("go1");
  ASSERT_TRUE(wait_type(working, "qox_turn", 1));
  // Off screen, its process goes with the end of its turn.
  EXPECT_TRUE(wait_until([&] { return !state->sessions->procs.claude.contains(working); }));
}

TEST_F(FakeChat, BadArgumentsFailBeforeAnything) {
  const auto no_id = cmd("chat_respond", json{{"key", "k"}, {"allow", true}, {"always", false}});
  ASSERT_FALSE(no_id);
  EXPECT_NE(no_id.error().find("requestId"), std::string::npos);
  const auto bad_msg = cmd("chat_send", json{{"key", "k"}, {"msg", json{{"provider", "claude"}}}});
  ASSERT_FALSE(bad_msg);
  const auto bad_kind = cmd("chat_open", json{{"key", "k"}, {"provider", "gpt"}, {"replay", false}});
  ASSERT_FALSE(bad_kind);
  // Unknown keys are ignored; "answers" null counts as none.
  EXPECT_EQ(cmd("chat_respond", json{{"key", "k"}, {"requestId", "x"}, {"allow", true}, {"always", false},
                                     {"answers", nullptr}, {"extra", 1}})
                .error(),
            "esse pedido não está mais esperando resposta");
  for (const char* name : {"chat_interrupt", "chat_leave", "chat_stop", "chat_clear", "chat_unqueue", "chat_hurry"})
    ok(name, json{{"key", "dir:/nunca"}});
  EXPECT_TRUE(wait_until([] { return descendants().empty(); }));
}

}  // namespace
}  // namespace qox
