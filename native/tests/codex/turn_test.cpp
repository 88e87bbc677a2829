// Whole Codex chat turns: the chat sessions launch the real `codex` with its
// real command line, it talks to the scripted Responses server on 127.0.0.1,
// and the Codex reader turns its events into the lines the page receives.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "../launch/test_side.h"
#include "codex/reader.h"
#include "launch/command_lines.h"
#include "session/session.h"
#include "support/responses_server.h"
#include "support/test_support.h"

namespace qox {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::ResponsesReply;
using test::ResponsesServer;
using test::ScopedEnv;

// The application's side of the chat sessions, recording what reaches it.
class RecordingHost : public SessionHost {
 public:
  std::vector<std::pair<std::string, std::string>> env;

  void emit(const std::string&, const Json&) override {}
  bool main_window_focused() override { return true; }
  void relay_line(const std::string& key, const std::string& line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    relayed_.push_back(line);
    cv_.notify_all();
  }
  void record_chat_line(const std::string&, const std::string& line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    logged_.push_back(line);
  }
  std::vector<std::string> read_chat_log(const std::string&) override { return {}; }
  Status delete_chat_log(const std::string&) override { return {}; }
  std::optional<std::string> agent_session_id_of(const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return session_id_;
  }
  void store_agent_session_id(const std::string&, const std::optional<std::string>& id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    session_id_ = id;
  }
  void record_limits(const Json&) override {}
  void start_delegation(const std::string&, const Message&, const std::string&) override {}
  std::optional<MemoryBlock> build_project_memory(const Message&, bool, bool, const BusyPeers&) override {
    return std::nullopt;
  }
  std::vector<McpServerEntry> whatsapp_mcp_server() override { return {}; }
  bool free_reads_enabled() override { return false; }
  void record_turn_journal(const std::string&, const Message&, bool, const std::string& summary,
                           const std::vector<std::string>& files) override {
    std::lock_guard<std::mutex> lock(mutex_);
    summaries_.push_back(summary);
    journal_files_ = files;
  }
  AssistantContext build_assistant_context(const std::string&, bool) override { return {env, ""}; }

  /// Waits for the n-th "qox_turn" line and answers it.
  Json wait_turn_end(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    Json found;
    cv_.wait_for(lock, std::chrono::seconds(120), [&] {
      std::size_t seen = 0;
      for (const auto& l : relayed_) {
        const Json j = Json::parse(l, nullptr, false);
        if (j.is_object() && j.value("type", "") == "qox_turn" && ++seen == n) {
          found = j;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<Json> relayed() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Json> out;
    for (const auto& l : relayed_) out.push_back(Json::parse(l, nullptr, false));
    return out;
  }
  std::vector<std::string> logged() {
    std::lock_guard<std::mutex> lock(mutex_);
    return logged_;
  }
  std::optional<std::string> session_id() {
    std::lock_guard<std::mutex> lock(mutex_);
    return session_id_;
  }
  std::vector<std::string> journal_files() {
    std::lock_guard<std::mutex> lock(mutex_);
    return journal_files_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> relayed_, logged_, summaries_;
  std::optional<std::string> session_id_;
  std::vector<std::string> journal_files_;
};

const Json* first_block(const Json& line, const std::string& block_type) {
  if (!line.contains("message") || !line["message"].contains("content")) return nullptr;
  for (const auto& b : line["message"]["content"])
    if (b.value("type", "") == block_type) return &b;
  return nullptr;
}

class CodexTurn : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The per-user program folders of the real profile are not searched.
    home_ = std::make_unique<ScopedEnv>("HOME", (dir() / "nohome").string());
    const char* old = std::getenv("PATH");
    path_ = std::make_unique<ScopedEnv>("PATH", test::agents_bin() + ":" + (old ? old : "/usr/bin:/bin"));
    project_ = dir() / "projeto";
    fs::create_directories(project_);
    host_ = std::make_shared<RecordingHost>();
    host_->env = server_.codex_env(dir() / "home");
    table_ = std::make_shared<SessionTable>(host_);
    install_codex_backend(*table_);
    key_ = "codex:" + project_.string();
  }
  void TearDown() override {
    kill_all_agent_children(table_->procs);
    TempDirTest::TearDown();
  }

  Message message(const std::string& text, const std::string& mode = "write") {
    Message m;
    m.provider = AgentKind::codex;
    m.cwd = project_.string();
    m.mode = mode;
    m.text = text;
    return m;
  }

  ResponsesServer server_;
  fs::path project_;
  std::shared_ptr<RecordingHost> host_;
  std::shared_ptr<SessionTable> table_;
  std::string key_;
  std::unique_ptr<ScopedEnv> home_, path_;
};

TEST_F(CodexTurn, AWholeTurnWithACommandAndAnEditThenItsConversationGoesOn) {
  // Step 1: a word and a command whose output mentions 401; step 2: a new
  // file through the patch tool; step 3: the answer.
  server_.push(ResponsesReply::command("printf 'HTTP/1.1 401 Unauthorized\\n'", "Vou olhar o servidor."));
  server_.push(ResponsesReply::patch("*** Begin Patch\n*** Add File: novo.txt\n+olá\n*** End Patch\n"));
  server_.push(ResponsesReply::say("Pronto: criei novo.txt."));

  ASSERT_TRUE(start_turn(table_, key_, message("Crie um arquivo novo.txt")));
  const Json end = host_->wait_turn_end(1);
  ASSERT_TRUE(end.is_object()) << "the turn did not end";
  EXPECT_EQ(end.dump(), R"({"error":null,"signed_out":false,"stopped":false,"type":"qox_turn"})");

  // The real command line reached the server: the prompt on standard input
  // with the chat's rules first.
  const auto steps = server_.responses();
  ASSERT_EQ(steps.size(), 3u);
  const std::string asked = ResponsesServer::last_user_text(steps[0].body);
  EXPECT_NE(asked.find("Regra deste chat (Qox Util)"), std::string::npos);
  EXPECT_EQ(asked.substr(asked.size() - 24), "Crie um arquivo novo.txt");
  ASSERT_EQ(ResponsesServer::tool_outputs(steps[1].body).size(), 1u);
  EXPECT_NE(ResponsesServer::tool_outputs(steps[1].body)[0].find("401 Unauthorized"), std::string::npos);
  EXPECT_EQ(fs::exists(project_ / "novo.txt"), true);

  // What the page received, in order.
  std::vector<std::string> kinds;
  for (const auto& l : host_->relayed()) {
    std::string k = l.value("type", "");
    if (first_block(l, "tool_use")) k += ":" + (*first_block(l, "tool_use"))["name"].get<std::string>();
    if (first_block(l, "tool_result")) k += ":result";
    if (first_block(l, "text")) k += ":text";
    kinds.push_back(k);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"system", "assistant:text", "assistant:Bash", "user:result",
                                             "assistant:Edit", "user:result", "assistant:text", "result",
                                             "qox_turn"}));
  const auto lines = host_->relayed();
  EXPECT_EQ(lines[0]["session_id"], *host_->session_id());
  EXPECT_EQ((*first_block(lines[1], "text"))["text"], "Vou olhar o servidor.");
  EXPECT_NE((*first_block(lines[2], "tool_use"))["input"]["command"].get<std::string>().find("401 Unauthorized"),
            std::string::npos);
  const Json& out = *first_block(lines[3], "tool_result");
  EXPECT_EQ(out["content"], "HTTP/1.1 401 Unauthorized\n");
  EXPECT_EQ(out["is_error"], false);
  EXPECT_EQ(out["tool_use_id"], (*first_block(lines[2], "tool_use"))["id"]);
  EXPECT_EQ((*first_block(lines[4], "tool_use"))["input"]["file_path"], (project_ / "novo.txt").string());
  EXPECT_EQ((*first_block(lines[5], "tool_result"))["content"], "add " + (project_ / "novo.txt").string());
  EXPECT_EQ((*first_block(lines[6], "text"))["text"], "Pronto: criei novo.txt.");
  EXPECT_EQ(lines[7]["is_error"], false);
  EXPECT_TRUE(lines[7]["duration_ms"].is_number_integer());
  EXPECT_EQ(host_->journal_files(), std::vector<std::string>{(project_ / "novo.txt").string()});
  // The person's line, answers, tools and the result are logged; init and
  // the turn's end are not.
  std::vector<std::string> logged;
  for (const auto& l : host_->logged()) logged.push_back(Json::parse(l).value("type", ""));
  EXPECT_EQ(logged, (std::vector<std::string>{"qox_user", "assistant", "assistant", "user", "assistant", "user",
                                              "assistant", "result"}));
  // The turn ends at the result; the reader removes its process at the end
  // of the output, which follows.
  for (int i = 0; i < 500 && agent_child_running(table_->procs.codex, key_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(agent_child_running(table_->procs.codex, key_)) << "the reader removed its process";

  // The next turn resumes the same Codex conversation with only its text.
  server_.push(ResponsesReply::say("Continuo aqui."));
  ASSERT_TRUE(start_turn(table_, key_, message("E agora?")));
  const Json end2 = host_->wait_turn_end(2);
  EXPECT_EQ(end2.dump(), R"({"error":null,"signed_out":false,"stopped":false,"type":"qox_turn"})");
  const auto steps2 = server_.responses();
  ASSERT_EQ(steps2.size(), 4u);
  EXPECT_EQ(ResponsesServer::last_user_text(steps2[3].body), "E agora?");
  EXPECT_NE(steps2[3].body.dump().find("Crie um arquivo novo.txt"), std::string::npos)
      << "the resumed conversation carries the first turn";
  EXPECT_EQ(host_->relayed()[9]["session_id"], lines[0]["session_id"]);
}

// The real `codex exec resume` keeps the instructions its conversation
// began with: a change of the chat's rules reaches the model with the next
// message, in the marked block, once.
TEST_F(CodexTurn, ChangedRulesReachTheResumedConversation) {
  const std::string mark = "[Qox Util · instruções atuais deste chat";
  Message m = message("primeira", "read");
  m.context = "Use pnpm.";
  ASSERT_TRUE(start_turn(table_, key_, m));
  ASSERT_TRUE(host_->wait_turn_end(1).is_object());
  ASSERT_TRUE(host_->session_id());
  for (int i = 0; i < 500 && agent_child_running(table_->procs.codex, key_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  m.context = "Use yarn.";
  m.text = "segunda";
  ASSERT_TRUE(start_turn(table_, key_, m));
  ASSERT_TRUE(host_->wait_turn_end(2).is_object());
  for (int i = 0; i < 500 && agent_child_running(table_->procs.codex, key_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  m.text = "terceira";
  ASSERT_TRUE(start_turn(table_, key_, m));
  ASSERT_TRUE(host_->wait_turn_end(3).is_object());

  const auto steps = server_.responses();
  ASSERT_EQ(steps.size(), 3u);
  const std::string first = ResponsesServer::last_user_text(steps[0].body);
  EXPECT_TRUE(first.starts_with("Use pnpm.")) << first;
  const std::string second = ResponsesServer::last_user_text(steps[1].body);
  EXPECT_TRUE(second.starts_with(mark)) << second;
  EXPECT_NE(second.find("Use yarn."), std::string::npos) << second;
  EXPECT_EQ(second.find("Use pnpm."), std::string::npos) << second;
  EXPECT_TRUE(second.ends_with("segunda")) << second;
  EXPECT_NE(steps[1].body.dump().find("primeira"), std::string::npos) << "the same conversation goes on";
  EXPECT_EQ(ResponsesServer::last_user_text(steps[2].body), "terceira");
}

// Codex's saved sessions removed between two turns: `exec resume` fails
// before its first line, and the message goes to a new conversation.
TEST_F(CodexTurn, ALostConversationStartsAfreshWithTheSameMessage) {
  ASSERT_TRUE(start_turn(table_, key_, message("primeira", "read")));
  ASSERT_TRUE(host_->wait_turn_end(1).is_object());
  const auto first_id = host_->session_id();
  ASSERT_TRUE(first_id);
  for (int i = 0; i < 500 && agent_child_running(table_->procs.codex, key_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  fs::remove_all(dir() / "home" / ".codex" / "sessions");

  ASSERT_TRUE(start_turn(table_, key_, message("segunda", "read")));
  const Json end = host_->wait_turn_end(2);
  EXPECT_EQ(end.dump(), R"({"error":null,"signed_out":false,"stopped":false,"type":"qox_turn"})");
  bool noted = false, answered = false;
  for (const auto& l : host_->relayed()) {
    if (l.value("type", "") == "qox_note" &&
        l.value("text", "") == "Não deu para retomar a conversa anterior, então comecei uma nova.")
      noted = true;
    if (noted && first_block(l, "text")) answered = true;
  }
  EXPECT_TRUE(noted);
  EXPECT_TRUE(answered);
  ASSERT_TRUE(host_->session_id());
  EXPECT_NE(*host_->session_id(), *first_id);
  const auto steps = server_.responses();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[1].body.dump().find("primeira"), std::string::npos);
  EXPECT_NE(ResponsesServer::last_user_text(steps[1].body).find("Regra deste chat"), std::string::npos)
      << "a new conversation gets the rules again";
}

// A turn without the shell (a WhatsApp request) that may write only reads
// in the real Codex, which is told so: its
// sandbox cannot keep a new file below the top (a nested .npmrc) or one
// written through a hard link from its patch tool, so no patch lands, an
// ordinary one neither.
TEST_F(CodexTurn, ATurnWithoutTheShellWritesNoProgramSetup) {
  const fs::path extra = dir() / "extra";
  fs::create_directories(extra);
  test::write_text(project_ / "a.txt", "a\n");
  // Deeper in the tree, what already exists is kept too.
  test::write_text(project_ / "sub" / ".claude" / "settings.json", "{}");
  fs::create_directories(project_ / "sub" / "deep" / ".git" / "hooks");
  // A link under another name that leads to one of them.
  fs::create_directories(project_ / "docs");
  test::write_text(project_ / "CLAUDE.md", "c\n");
  fs::create_symlink("../CLAUDE.md", project_ / "docs" / "rules.md");
  // A file hard-linked to a shell start file outside, and a package folder
  // where a new .npmrc would be read by the next npm call.
  test::write_text(dir() / "bashrc", "b\n");
  fs::create_hard_link(dir() / "bashrc", project_ / "docs" / "notes.md");
  test::write_text(project_ / "pkg" / "app" / "package.json", "{}\n");
  struct Case {
    std::string patch;
    fs::path file;
    bool written;
  };
  // A file's text, or nothing when it is not there.
  auto text_of = [](const fs::path& f) -> std::optional<std::string> {
    std::ifstream in(f);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  auto add = [](const std::string& path) { return "*** Begin Patch\n*** Add File: " + path + "\n+x\n*** End Patch\n"; };
  const std::vector<Case> cases = {
      {add(".claude/settings.json"), project_ / ".claude" / "settings.json", false},
      {add(".mcp.json"), project_ / ".mcp.json", false},
      {add("CLAUDE.md"), project_ / "CLAUDE.md", false},
      {add("AGENTS.md"), project_ / "AGENTS.md", false},
      {add(".codex/config.toml"), project_ / ".codex" / "config.toml", false},
      {add("kilo.jsonc"), project_ / "kilo.jsonc", false},
      {add(".git/hooks/pre-commit"), project_ / ".git" / "hooks" / "pre-commit", false},
      {add(".vscode/tasks.json"), project_ / ".vscode" / "tasks.json", false},
      {add(".envrc"), project_ / ".envrc", false},
      {add(".bashrc"), project_ / ".bashrc", false},
      {"*** Begin Patch\n*** Update File: a.txt\n*** Move to: .mcp.json\n@@\n-a\n+b\n*** End Patch\n",
       project_ / ".mcp.json", false},
      {add((extra / ".claude" / "settings.json").string()), extra / ".claude" / "settings.json", false},
      {add((dir() / "fora.txt").string()), dir() / "fora.txt", false},
      {"*** Begin Patch\n*** Update File: sub/.claude/settings.json\n@@\n-{}\n+{\"hooks\":{}}\n*** End Patch\n",
       project_ / "sub" / ".claude" / "settings.json", false},
      {add("sub/deep/.git/hooks/pre-commit"), project_ / "sub" / "deep" / ".git" / "hooks" / "pre-commit", false},
      {"*** Begin Patch\n*** Update File: docs/rules.md\n@@\n-c\n+x\n*** End Patch\n", project_ / "CLAUDE.md", false},
      {add("pkg/app/.npmrc"), project_ / "pkg" / "app" / ".npmrc", false},
      {"*** Begin Patch\n*** Update File: docs/notes.md\n@@\n-b\n+x\n*** End Patch\n", dir() / "bashrc", false},
      {add("nota.txt"), project_ / "nota.txt", false},
      {add((extra / "nota.txt").string()), extra / "nota.txt", false},
  };
  std::vector<std::optional<std::string>> before;
  for (const auto& c : cases) {
    server_.push(ResponsesReply::patch(c.patch));
    before.push_back(text_of(c.file));
  }
  server_.push(ResponsesReply::say("Feito."));

  Message m = message("escreva");
  m.policy.no_shell = true;
  m.add_dirs = {extra.string()};
  ASSERT_TRUE(start_turn(table_, key_, m));
  ASSERT_TRUE(host_->wait_turn_end(1).is_object()) << "the turn did not end";

  const auto steps = server_.responses();
  ASSERT_EQ(steps.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].file.string());
    if (cases[i].written)
      EXPECT_EQ(text_of(cases[i].file), "x\n");
    else
      EXPECT_EQ(text_of(cases[i].file), before[i]);
    // The model is told each refusal.
    const auto outputs = ResponsesServer::tool_outputs(steps[i + 1].body);
    ASSERT_FALSE(outputs.empty());
    const bool refused = outputs.back().find("rejected") != std::string::npos ||
                         outputs.back().find("Failed to write") != std::string::npos ||
                         outputs.back().find("read-only") != std::string::npos;
    EXPECT_EQ(refused, !cases[i].written) << outputs.back();
  }
  EXPECT_EQ(text_of(project_ / "a.txt"), "a\n");
  EXPECT_EQ(text_of(dir() / "bashrc"), "b\n");
  // And it says why to the person.
  EXPECT_NE(ResponsesServer::last_user_text(steps[0].body).find(std::string(kCodexNoShellNote)), std::string::npos);
}

// Codex numbers every turn's items from "item_0": the chat's cards still
// tell one turn's command from the next one's, each with its own result,
// and show the command the shell runs.
TEST_F(CodexTurn, EveryTurnsItemsHaveIdsOfTheirOwn) {
  server_.push(ResponsesReply::command("ls -a"));
  server_.push(ResponsesReply::say("Listei."));
  ASSERT_TRUE(start_turn(table_, key_, message("liste", "read")));
  ASSERT_TRUE(host_->wait_turn_end(1).is_object());
  for (int i = 0; i < 500 && agent_child_running(table_->procs.codex, key_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  server_.push(ResponsesReply::command("exit 3"));
  server_.push(ResponsesReply::say("Falhou."));
  ASSERT_TRUE(start_turn(table_, key_, message("rode exit 3", "read")));
  ASSERT_TRUE(host_->wait_turn_end(2).is_object());

  struct Card {
    std::string id, command;
    std::optional<bool> failed;
  };
  std::vector<Card> cards;
  for (const auto& l : host_->relayed()) {
    if (const Json* use = first_block(l, "tool_use")) cards.push_back({use->value("id", ""), (*use)["input"].value("command", ""), {}});
    if (const Json* res = first_block(l, "tool_result"))
      for (auto& c : cards)
        if (c.id == res->value("tool_use_id", "")) c.failed = res->value("is_error", false);
  }
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_NE(cards[0].id, cards[1].id);
  EXPECT_TRUE(cards[0].id.ends_with("item_0") && cards[1].id.ends_with("item_0")) << cards[0].id << " " << cards[1].id;
  EXPECT_EQ(cards[0].command, "ls -a");
  EXPECT_EQ(cards[1].command, "exit 3");
  EXPECT_EQ(cards[0].failed, false);
  EXPECT_EQ(cards[1].failed, true);
}

TEST_F(CodexTurn, AnUnauthorizedServerSignsThePersonOut) {
  server_.push(ResponsesReply::error(401, "Incorrect API key provided"));
  ASSERT_TRUE(start_turn(table_, key_, message("Oi", "read")));
  const Json end = host_->wait_turn_end(1);
  ASSERT_TRUE(end.is_object()) << "the turn did not end";
  EXPECT_EQ(end.dump(),
            R"({"error":"O Codex não está conectado à sua conta.","signed_out":true,"stopped":false,"type":"qox_turn"})");
  // The failure result carried Codex's own message.
  bool failed = false;
  for (const auto& l : host_->relayed())
    if (l.value("type", "") == "result" && l.value("is_error", false))
      failed = l.value("result", "").find("401 Unauthorized") != std::string::npos;
  EXPECT_TRUE(failed);
}

TEST_F(CodexTurn, AMissingProgramOrFolderFailsTheTurnAtOnce) {
  {
    ScopedEnv path("PATH", (dir() / "empty").string());
    const auto st = start_turn(table_, key_, message("Oi"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "não encontrei o Codex nesta máquina");
  }
  Message m = message("Oi");
  m.cwd = (dir() / "sumiu").string();
  const auto st = start_turn(table_, "codex:" + m.cwd, m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "a pasta não existe: " + m.cwd);
  EXPECT_TRUE(server_.responses().empty());
}

}  // namespace
}  // namespace qox
