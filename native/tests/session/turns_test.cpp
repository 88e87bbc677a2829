// Whole turns through the session table: the fake agent for what no real
// program can be made to do (an exit before init, exit code 1 with nothing
// on stderr, garbage and huge lines, a stderr flood, lines of an older
// generation), and the real `claude` against the scripted model server.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "../launch/test_side.h"
#include "recording_host.h"
#include "platform/log.h"
#include "platform/threads.h"
#include "proc/table.h"
#include "session/chat_commands.h"
#include "session/chat_key.h"
#include "session/session.h"
#include "support/model_server.h"
#include "support/test_support.h"

namespace qox {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using test::ScopedEnv;

class TurnsBase : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    project = dir() / "project";
    fs::create_directories(project);
    fs::create_directories(dir() / "home");
    home_ = std::make_unique<ScopedEnv>("HOME", (dir() / "home").string());
    host = std::make_shared<test::RecordingHost>(dir() / "chats");
    table = std::make_shared<SessionTable>(host);
  }
  void TearDown() override {
    host->close();
    kill_all_agent_children(table->procs);
    TempDirTest::TearDown();
  }

  Message message(AgentKind kind, std::string text) {
    Message m;
    m.provider = kind;
    m.cwd = project.string();
    m.mode = "manual";
    m.text = std::move(text);
    return m;
  }
  std::string key(AgentKind kind) { return chat_key_for(kind, normalize_path(project.string())); }

  bool wait_type(const std::string& k, const std::string& type, std::size_t n,
                 std::chrono::milliseconds limit = std::chrono::seconds(90)) {
    return host->wait_for([&] { return host->count_type(k, type) >= n; }, limit);
  }
  std::vector<json> relayed_of(const std::string& k, const std::string& type) {
    std::vector<json> out;
    for (const auto& l : host->lines_of(k)) {
      auto p = parse_stream_line(l);
      if (p && stream_line_type(*p) == type) out.push_back(*p);
    }
    return out;
  }
  std::vector<std::string> log_types(const std::string& k) {
    std::vector<std::string> out;
    for (const auto& l : chat_log_lines(host->chats, k)) {
      auto p = parse_stream_line(l);
      out.push_back(p ? stream_line_type(*p) : "?");
    }
    return out;
  }
  Session copy_of(const std::string& k) {
    std::lock_guard lock(table->mutex);
    return table->sessions.at(k);
  }

  fs::path project;
  std::shared_ptr<test::RecordingHost> host;
  std::shared_ptr<SessionTable> table;
  std::unique_ptr<ScopedEnv> home_, path_;
};

class FakeTurns : public TurnsBase {
 protected:
  void SetUp() override {
    TurnsBase::SetUp();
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
  // The argument lists the fake agent recorded, oldest first.
  std::vector<std::vector<std::string>> runs() {
    std::vector<std::pair<fs::file_time_type, fs::path>> files;
    for (const auto& e : fs::directory_iterator(dir() / "fake"))
      if (e.path().filename().string().starts_with("args.")) files.emplace_back(e.last_write_time(), e.path());
    std::sort(files.begin(), files.end());
    std::vector<std::vector<std::string>> out;
    for (const auto& [t, p] : files) {
      std::ifstream in(p);
      std::vector<std::string> args;
      for (std::string a; std::getline(in, a);) args.push_back(a);
      out.push_back(args);
    }
    return out;
  }
};

TEST_F(FakeTurns, ATurnIsLoggedAndRelayedInOrderAndTheProcessServesTheNext) {
  const std::string k = key(AgentKind::claude);
  ASSERT_TRUE(start_turn(table, k, message(AgentKind::claude, "primeira")));
  ASSERT_TRUE(wait_type(k, "qox_turn", 1));
  ASSERT_TRUE(start_turn(table, k, message(AgentKind::claude, "segunda")));
  ASSERT_TRUE(wait_type(k, "qox_turn", 2));

  // The person's line comes before the agent's lines in the log.
  EXPECT_EQ(log_types(k), (std::vector<std::string>{"qox_user", "assistant", "result", "qox_user", "assistant", "result"}));
  std::vector<std::string> types;
  for (const auto& l : host->lines_of(k)) types.push_back(stream_line_type(*parse_stream_line(l)));
  EXPECT_EQ(types, (std::vector<std::string>{"system", "stream_event", "assistant", "result", "qox_turn", "stream_event",
                                             "assistant", "result", "qox_turn"}));
  const auto answers = relayed_of(k, "assistant");
  EXPECT_EQ(answers[1]["message"]["content"][0]["text"], "resposta 2: segunda");  // the same process
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_EQ(relayed_of(k, "qox_turn")[1], json::parse(qox_turn_line(std::nullopt, false, false)));

  const Session s = copy_of(k);
  EXPECT_FALSE(s.busy);
  EXPECT_EQ(s.generation, 1u);
  EXPECT_EQ(s.answer_text, "resposta 2: segunda");
  // The chat's rules: Claude's question rule and the delegation rule.
  EXPECT_EQ(s.running->context, std::string(claude_question_rule) + " " + std::string(delegation_rule));
  std::lock_guard lock(host->mu);
  EXPECT_TRUE(host->ids.at(k).starts_with("sess-"));
  EXPECT_EQ(host->index.index.chats.at(k).messages, 2u);
  EXPECT_EQ(host->journal.size(), 2u);
}

// A host that, each time a line reaches the page or the turn's journal,
// looks at what the disk holds of the chat's log: the file itself, since a
// read through the log's functions would first write what is gathered.
class DiskCheckingHost : public test::RecordingHost {
 public:
  using RecordingHost::RecordingHost;
  void relay_stream_line(const std::string& key, std::string_view line, const LineFacts& facts,
                         const LineTyping& typing) override {
    const auto p = parse_stream_line(line);
    const std::string type = p ? stream_line_type(*p) : "";
    if (type == "assistant" || type == "result") {
      if (on_disk(key).find(std::string(line) + "\n") == std::string::npos) {
        std::lock_guard lock(mu);
        missing.push_back(type + " mostrado antes de gravado");
      }
    }
    RecordingHost::relay_stream_line(key, line, facts, typing);
  }
  void record_turn_journal(const std::string& key, const Message& msg, bool outside, const std::string& summary,
                           const std::vector<std::string>& files) override {
    if (on_disk(key).find("\"result\"") == std::string::npos) {
      std::lock_guard lock(mu);
      missing.push_back("diário antes da resposta gravada");
    }
    RecordingHost::record_turn_journal(key, msg, outside, summary, files);
  }
  std::string on_disk(const std::string& key) {
    std::ifstream in(chat_log_path(chats, key), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  std::vector<std::string> missing;
};

// An agent that writes its answer and the turn's end in one write: the page
// and the journal get them only once the log on disk has them.
TEST_F(FakeTurns, WhatThePageShowsIsOnDiskFirst) {
  host->close();
  auto checking = std::make_shared<DiskCheckingHost>(dir() / "chats");
  host = checking;
  table = std::make_shared<SessionTable>(host);
  mode("together");
  const std::string k = key(AgentKind::claude);
  ASSERT_TRUE(start_turn(table, k, message(AgentKind::claude, "primeira")));
  ASSERT_TRUE(wait_type(k, "qox_turn", 1));
  ASSERT_TRUE(start_turn(table, k, message(AgentKind::claude, "segunda")));
  ASSERT_TRUE(wait_type(k, "qox_turn", 2));
  ASSERT_TRUE(host->wait_for([&] { return host->journal.size() == 2; }));
  std::lock_guard lock(host->mu);
  EXPECT_EQ(host->count_type(k, "result"), 2u);
  EXPECT_EQ(checking->missing, std::vector<std::string>{});
}

// A message queued on an agent that runs a process per turn: the turn ends
// on its last line, before its process does, and the message goes out once
// the process has left the table. A start that fails then says why, in the
// log too, and marks the message as not sent.
TEST_F(FakeTurns, AQueuedMessageWaitsForThePerTurnProcessOrSaysWhyItWasNotSent) {
  const std::string k = key(AgentKind::codex);
  ASSERT_TRUE(start_turn(table, k, message(AgentKind::codex, "ESPERE:go1")));
  ASSERT_TRUE(start_turn(table, k, message(AgentKind::codex, "na fila")));
  go("go1");
  ASSERT_TRUE(wait_type(k, "qox_turn", 2));
  const auto turns = relayed_of(k, "qox_turn");
  EXPECT_EQ(turns[1], json::parse(qox_turn_line(std::nullopt, false, false)));
  // The second process answered the queued message.
  EXPECT_EQ(runs().size(), 2u);
  bool answered = false;
  for (const auto& a : relayed_of(k, "assistant"))
    answered = answered || a.dump().find("na fila") != std::string::npos;
  EXPECT_TRUE(answered);

  for (int i = 0; i < 1500 && agent_child_running(table->procs.codex, k); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(agent_child_running(table->procs.codex, k));
  ASSERT_TRUE(start_turn(table, k, message(AgentKind::codex, "ESPERE:go2")));
  ASSERT_TRUE(start_turn(table, k, message(AgentKind::codex, "perdida")));
  fs::remove(dir() / "bin" / "codex");
  go("go2");
  ASSERT_TRUE(wait_type(k, "qox_note", 1));
  const json note = {{"dropped", 1},
                     {"text", "Não consegui enviar a mensagem que esperava: não encontrei o Codex nesta máquina."},
                     {"type", "qox_note"}};
  EXPECT_EQ(relayed_of(k, "qox_note").back(), note);
  const auto logged = chat_log_lines(host->chats, k);
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(json::parse(logged.back()), note);
  EXPECT_FALSE(copy_of(k).busy);
}

// What waits in a chat's queue is counted for the host, which tells it as
// not sent if the program dies: counted once its line is saved, and no
// longer once the messages went out or a note in the log says they did not.
// Behind a running turn (Claude Code keeps its process) or behind an answered
// one whose process is still leaving (the fake Codex answers at once and
// stays until told to go).
TEST_F(FakeTurns, TheWaitingCountFollowsTheQueueUntilItGoesOrIsToldAsNotSent) {
  struct Row {
    std::string name;
    AgentKind kind;
    std::function<void(const std::string& key)> end;
    std::uint64_t told;  // how many the log's notes tell as not sent
  };
  const std::vector<Row> rows = {
      {"enviadas", AgentKind::claude, [&](const std::string&) { go("go-enviadas"); }, 0},
      {"enviadas-saindo", AgentKind::codex, [&](const std::string&) { go("go-enviadas-saindo"); }, 0},
      {"canceladas", AgentKind::claude, [&](const std::string& k) { unqueue_chat(table, k); }, 2},
      {"paradas", AgentKind::claude, [&](const std::string& k) { stop_chat(table, k); }, 2},
      {"fechado", AgentKind::claude, [&](const std::string&) { stop_all_agents(*table); }, 2},
      {"fechado-saindo", AgentKind::codex, [&](const std::string&) { stop_all_agents(*table); }, 2},
      {"sem-agente", AgentKind::codex,
       [&](const std::string&) {
         fs::remove(dir() / "bin" / "codex");
         go("go-sem-agente");
       },
       2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::path folder = dir() / r.name;
    fs::create_directories(folder);
    const std::string k = chat_key_for(r.kind, normalize_path(folder.string()));
    auto send = [&](const std::string& text) {
      Message m = message(r.kind, text);
      m.cwd = folder.string();
      return start_turn(table, k, std::move(m));
    };
    ASSERT_TRUE(send("ESPERE:go-" + r.name));
    ASSERT_TRUE(send("a"));
    ASSERT_TRUE(send("b"));
    ASSERT_EQ(copy_of(k).queue.size(), 2u);
    r.end(k);
    ASSERT_TRUE(host->wait_for([&] { return host->waiting_counts[k].size() >= 3; }))
        << json(chat_log_lines(host->chats, k)).dump();
    std::lock_guard lock(host->mu);
    const std::vector<std::pair<std::size_t, std::uint64_t>> want = {{1, 0}, {2, 0}, {0, r.told}};
    EXPECT_EQ(host->waiting_counts[k], want);
  }
}

TEST_F(FakeTurns, QueueHoldsFiveAndSendsThemMergedAfterTheTurn) {
  const std::string k = key(AgentKind::claude);
  ASSERT_TRUE(start_turn(table, k, message(AgentKind::claude, "ESPERE:go1")));
  const std::vector<std::string> texts = {"a", "  ", "b", " c ", "d"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ASSERT_TRUE(start_turn(table, k, message(AgentKind::claude, texts[i])));
  }
  // 1000 more at once: every one refused, nothing recorded for them.
  for (int i = 0; i < 1000; ++i) {
    auto st = start_turn(table, k, message(AgentKind::claude, "demais"));
    ASSERT_FALSE(st);
    ASSERT_EQ(st.error(), "já há 5 mensagens esperando neste chat");
  }
  {
    const auto queues = relayed_of(k, "qox_queue");
    ASSERT_EQ(queues.size(), 5u);
    EXPECT_EQ(queues.back(), json::parse(qox_queue_line(0, false, texts)));
    EXPECT_EQ(copy_of(k).queue.size(), 5u);
  }
  go("go1");
  ASSERT_TRUE(wait_type(k, "qox_turn", 2));
  const auto answers = relayed_of(k, "assistant");
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1]["message"]["content"][0]["text"], "resposta 2: a\n\nb\n\nc\n\nd");
  const auto queues = relayed_of(k, "qox_queue");
  EXPECT_EQ(queues.back(), json::parse(qox_queue_line(0, true, {})));
  // Six person's lines (five marked queued), no line for the merged turn.
  std::size_t users = 0, queued = 0;
  for (const auto& l : chat_log_lines(host->chats, k)) {
    const auto p = parse_stream_line(l);
    if (stream_line_type(*p) != "qox_user") continue;
    ++users;
    if (p->value("queued", false)) ++queued;
  }
  EXPECT_EQ(users, 6u);
  EXPECT_EQ(queued, 5u);
  EXPECT_TRUE(copy_of(k).running->from_queue);
}

// A message queued while the answer is being typed is shown below that
// answer, whose line comes later: its line in the log says so. One queued
// before the typing began is not marked.
TEST_F(FakeTurns, MessagesQueuedWhileTheAnswerIsTypedAreMarkedSo) {
  const std::string k = key(AgentKind::claude);
  ASSERT_TRUE(start_turn(table, k, message(AgentKind::claude, "DIGITE:go1")));
  ASSERT_TRUE(wait_type(k, "stream_event", 1));
  ASSERT_TRUE(start_turn(table, k, message(AgentKind::claude, "enquanto digita")));
  go("go1");
  ASSERT_TRUE(wait_type(k, "qox_turn", 2));
  ASSERT_TRUE(start_turn(table, k, message(AgentKind::claude, "ESPERE:go2")));
  ASSERT_TRUE(wait_type(k, "qox_turn", 2));
  ASSERT_TRUE(start_turn(table, k, message(AgentKind::claude, "antes de digitar")));
  go("go2");
  ASSERT_TRUE(wait_type(k, "qox_turn", 4));
  std::vector<std::string> queued;
  for (const auto& l : chat_log_lines(host->chats, k)) {
    const auto p = parse_stream_line(l);
    if (stream_line_type(*p) == "qox_user" && p->value("queued", false))
      queued.push_back(p->value("text", "") + (p->value("typing", false) ? " (digitando)" : ""));
  }
  EXPECT_EQ(queued, (std::vector<std::string>{"enquanto digita (digitando)", "antes de digitar"}));
}

TEST_F(FakeTurns, AnUnresumableConversationStartsAgainAsANewOne) {
  const std::string k = key(AgentKind::claude);
  host->ids[k] = "5f1c2d3e-0000-4000-8000-000000000001";
  mode("early-on-resume");
  ASSERT_TRUE(start_turn(table, k, message(AgentKind::claude, "oi")));
  ASSERT_TRUE(wait_type(k, "qox_turn", 1));
  const auto notes = relayed_of(k, "qox_note");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["text"], "Não deu para retomar a conversa anterior, então comecei uma nova.");
  EXPECT_EQ(relayed_of(k, "qox_turn")[0], json::parse(qox_turn_line(std::nullopt, false, false)));
  const auto r = runs();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_NE(std::find(r[0].begin(), r[0].end(), "--resume"), r[0].end());
  EXPECT_EQ(std::find(r[1].begin(), r[1].end(), "--resume"), r[1].end());
  EXPECT_EQ(log_types(k), (std::vector<std::string>{"qox_user", "qox_note", "assistant", "result"}));
  std::lock_guard lock(host->mu);
  EXPECT_TRUE(host->ids.at(k).starts_with("sess-"));
  EXPECT_NE(host->ids.at(k), "5f1c2d3e-0000-4000-8000-000000000001");
}

// A reader the system will not start: nobody would read the turn, so it is
// no turn. The start fails in the program's words, the agent is ended, and
// the chat takes the next message.
TEST_F(FakeTurns, ATurnWhoseReaderCannotStartIsEndedWithItsAgent) {
  // A first turn starts the table's own threads.
  const std::string first = key(AgentKind::codex);
  ASSERT_TRUE(start_turn(table, first, message(AgentKind::codex, "oi")));
  ASSERT_TRUE(wait_type(first, "qox_turn", 1));
  for (const AgentKind kind : {AgentKind::claude, AgentKind::codex}) {
    SCOPED_TRACE(kind == AgentKind::claude ? "claude" : "codex");
    const std::string k = key(kind);
    // What runs before (the claude agent of the round before stays for its chat).
    const auto before = proc::descendants_of(static_cast<std::uint32_t>(::getpid()));
    refuse_next_thread_starts(1);
    const Status st = start_turn(table, k, message(kind, "ninguém lê"));
    refuse_next_thread_starts(0);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(),
              "não consegui acompanhar a resposta: o sistema não deixou iniciar a leitura do agente, que foi encerrado");
    EXPECT_FALSE(copy_of(k).busy);
    EXPECT_FALSE(table->procs.of(kind).contains(k));
    bool ended = false;
    for (int i = 0; i < 3000 && !ended; ++i) {
      const auto now = proc::descendants_of(static_cast<std::uint32_t>(::getpid()));
      ended = std::all_of(now.begin(), now.end(),
                          [&](const auto& p) { return std::find(before.begin(), before.end(), p) != before.end(); });
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended) << "the agent nobody reads still runs";
    ASSERT_TRUE(start_turn(table, k, message(kind, "agora sim")));
    ASSERT_TRUE(wait_type(k, "qox_turn", 1));
  }
}

TEST_F(FakeTurns, CodexExitingWithCodeOneAndNoStderr) {
  const std::string k = key(AgentKind::codex);
  mode("exit1");
  ASSERT_TRUE(start_turn(table, k, message(AgentKind::codex, "oi")));
  ASSERT_TRUE(wait_type(k, "qox_turn", 1));
  EXPECT_EQ(relayed_of(k, "qox_turn")[0],
            json::parse(qox_turn_line("O Codex encerrou antes de responder\n (código 1).", false, false)));
  // Codex's rules: its own question rule, then the delegation rule.
  EXPECT_EQ(copy_of(k).running->context,
            std::string(other_agents_question_rule) + " " + std::string(delegation_rule));
}

// An agent that crashes: the screen says so in Portuguese; what it wrote on
// its way out goes to the program's log only.
TEST_F(FakeTurns, ACrashIsSummedUpOnScreenAndItsTextGoesToTheLog) {
  // The log's place is set once per process.
  if (log_path().empty()) set_log_path(dir() / "qox.log");
  const fs::path log = log_path();
  const std::string k = key(AgentKind::codex);
  mode("crash");
  ASSERT_TRUE(start_turn(table, k, message(AgentKind::codex, "oi")));
  ASSERT_TRUE(wait_type(k, "qox_turn", 1));
  const std::string shown = "O Codex encerrou antes de responder\n (código 1). O que ele disse ao sair está no registro do Qox Util.";
  EXPECT_EQ(relayed_of(k, "qox_turn")[0], json::parse(qox_turn_line(shown, false, false)));
  for (const auto& l : chat_log_lines(host->chats, k)) EXPECT_EQ(l.find("ENOENT"), std::string::npos) << l;
  std::ifstream in(log);
  const std::string written((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(written.find("ENOENT: no such file or directory"), std::string::npos) << written;
  EXPECT_NE(written.find("Bun v1.3.14"), std::string::npos) << written;
}

// The program closing mid-turn ends every running turn in its own words,
// logged before the agents are ended: a reopened chat shows that note, never
// an agent's standard error nor "encerrou antes de responder", and a message
// that waited is "não enviada", with why.
TEST_F(FakeTurns, ClosingTheProgramMidTurnIsToldInItsOwnWords) {
  mode("warn-hang");
  for (const AgentKind kind : {AgentKind::claude, AgentKind::codex}) {
    const std::string k = key(kind);
    ASSERT_TRUE(start_turn(table, k, message(kind, "trabalhe")));
    // Polled: the host's lock is never held while the table's is taken.
    bool heard = false;
    for (int i = 0; i < 9000 && !heard; ++i) {
      const Session s = copy_of(k);
      heard = s.started && !s.stderr_tail.empty();
      if (!heard) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(heard);
    ASSERT_TRUE(start_turn(table, k, message(kind, "e depois isto")));
  }
  stop_all_agents(*table);
  for (const AgentKind kind : {AgentKind::claude, AgentKind::codex}) {
    SCOPED_TRACE(agent_kind_name(kind));
    const std::string k = key(kind);
    EXPECT_FALSE(copy_of(k).busy);
    std::vector<json> logged;
    for (const auto& l : chat_log_lines(host->chats, k)) {
      EXPECT_EQ(l.find("WARNING"), std::string::npos) << l;
      EXPECT_EQ(l.find("encerrou antes de responder"), std::string::npos) << l;
      logged.push_back(json::parse(l));
    }
    ASSERT_EQ(logged.size(), 4u);
    EXPECT_EQ(logged[2], json::parse(qox_note_line(closed_by_program_text(kind, true))));
    EXPECT_EQ(logged[3], json::parse(qox_dropped_note_line(1, "o Qox Util foi fechado antes")));
    EXPECT_EQ(logged[3]["text"], "Não consegui enviar a mensagem que esperava: o Qox Util foi fechado antes.");
    EXPECT_EQ(relayed_of(k, "qox_turn").back(), json::parse(qox_turn_line(std::nullopt, false, false)));
  }
  // The agents' exits come after: they change nothing. Each is handled on
  // its reader's thread, which ends once it is.
  EXPECT_EQ(wait_for_task_threads(std::chrono::seconds(60)), std::vector<std::string>{});
  for (const AgentKind kind : {AgentKind::claude, AgentKind::codex})
    EXPECT_EQ(chat_log_lines(host->chats, key(kind)).size(), 4u);
}

TEST_F(FakeTurns, GarbageHugeLinesAndALastLineWithoutLineFeed) {
  const std::string k = key(AgentKind::claude);
  mode("garbage");
  ASSERT_TRUE(start_turn(table, k, message(AgentKind::claude, "oi")));
  ASSERT_TRUE(wait_type(k, "qox_turn", 1));
  EXPECT_EQ(relayed_of(k, "qox_turn")[0], json::parse(qox_turn_line(std::nullopt, false, false)));
  const auto lines = host->lines_of(k);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "isto não é json"), 0);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "{\"type\":7,\"x\":1}"), 1);
  const auto answers = relayed_of(k, "assistant");
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["message"]["content"][0]["text"], "ruim \xEF\xBF\xBD\xEF\xBF\xBD fim");
  EXPECT_EQ(answers[1]["message"]["content"][0]["text"].get<std::string>().size(), 10u << 20);
  EXPECT_EQ(log_types(k), (std::vector<std::string>{"qox_user", "assistant", "assistant", "result"}));
  EXPECT_EQ(copy_of(k).answer_text.size(), 10u << 20);
}

TEST_F(FakeTurns, AStderrFloodNeitherEndsTheTurnNorHoldsAnotherChat) {
  const std::string k = key(AgentKind::claude);
  mode("flood");
  ASSERT_TRUE(start_turn(table, k, message(AgentKind::claude, "oi")));
  // Another chat of another folder meanwhile.
  const fs::path other = dir() / "outro";
  fs::create_directories(other);
  mode("echo");
  Message m = message(AgentKind::claude, "paralelo");
  m.cwd = other.string();
  const std::string k2 = chat_key_for(AgentKind::claude, other.string());
  ASSERT_TRUE(start_turn(table, k2, m));
  ASSERT_TRUE(wait_type(k2, "qox_turn", 1));
  ASSERT_TRUE(wait_type(k, "qox_turn", 1));
  EXPECT_EQ(relayed_of(k, "qox_turn")[0], json::parse(qox_turn_line(std::nullopt, false, false)));
  EXPECT_LE(copy_of(k).stderr_tail.size(), 6u);
}

// A keyring that takes its time (stopped, waiting for its own time limit)
// holds the turn whose accounts it is asked for, never another chat's.
TEST_F(FakeTurns, AKeyringSlowToAnswerHoldsOnlyItsOwnTurn) {
  const fs::path other = dir() / "outro";
  fs::create_directories(other);
  std::mutex m;
  std::condition_variable cv;
  bool asked = false, answer = false;
  host->context_gate = [&](const std::string& folder) {
    if (folder != project.string()) return;
    std::unique_lock lock(m);
    asked = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(300), [&] { return answer; });
  };
  const auto let_go = [&] {
    std::lock_guard lock(m);
    answer = true;
    cv.notify_all();
  };
  const std::string k = key(AgentKind::claude);
  auto held = std::async(std::launch::async, [&] { return start_turn(table, k, message(AgentKind::claude, "oi")); });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return asked; }));
  }
  // Another chat, of another folder, meanwhile: its turn starts and ends.
  Message m2 = message(AgentKind::claude, "paralelo");
  m2.cwd = other.string();
  const std::string k2 = chat_key_for(AgentKind::claude, other.string());
  auto free_turn = std::async(std::launch::async, [&] { return start_turn(table, k2, m2); });
  const bool started = free_turn.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  const bool answered = started && wait_type(k2, "qox_turn", 1);
  let_go();
  EXPECT_TRUE(started) << "the other chat waited for this chat's keyring";
  EXPECT_TRUE(answered);
  EXPECT_TRUE(free_turn.get());
  EXPECT_TRUE(held.get());
  ASSERT_TRUE(wait_type(k, "qox_turn", 1));
}

TEST_F(FakeTurns, AMessageOfOneMebibyteAndMissingAttachments) {
  const std::string k = key(AgentKind::claude);
  Message m = message(AgentKind::claude, std::string(1u << 20, 'm'));
  for (int i = 0; i < 15; ++i) {
    const fs::path f = project / ("f" + std::to_string(i));
    if (i != 3 && i != 7) test::write_text(f, "x");
    m.files.push_back(f.string());
  }
  ASSERT_TRUE(start_turn(table, k, m));
  ASSERT_TRUE(wait_type(k, "qox_turn", 1));
  const auto user = parse_stream_line(chat_log_lines(host->chats, k)[0]);
  ASSERT_TRUE(user);
  EXPECT_EQ((*user)["text"].get<std::string>().size(), 1u << 20);
  std::vector<std::string> want;
  for (int i = 0; i < 15 && want.size() < 12; ++i)
    if (i != 3 && i != 7) want.push_back((project / ("f" + std::to_string(i))).string());
  EXPECT_EQ((*user)["files"].get<std::vector<std::string>>(), want);
  EXPECT_EQ(copy_of(k).running->files, want);
}

TEST_F(FakeTurns, LinesOfAnOlderGenerationAfterAClearAreDropped) {
  const std::string k = key(AgentKind::claude);
  ASSERT_TRUE(start_turn(table, k, message(AgentKind::claude, "ESPERE:go2")));
  ASSERT_TRUE(wait_type(k, "system", 1));
  {
    // What clearing the chat does to the record: a fresh one, a newer generation.
    std::lock_guard lock(table->mutex);
    const auto gen = table->sessions.at(k).generation;
    table->sessions.erase(k);
    table->session_for(k, AgentKind::claude).generation = gen + 1;
  }
  go("go2");
  // The old process answers and, its input closed, ends: its reader has
  // handed every line over once its entry is gone.
  table->procs.claude.input_of(k)->close();
  for (int i = 0; i < 6000 && table->procs.claude.contains(k); ++i) ::usleep(10000);
  ASSERT_FALSE(table->procs.claude.contains(k));
  EXPECT_EQ(host->count_type(k, "assistant"), 0u);
  EXPECT_EQ(host->count_type(k, "qox_turn"), 0u);
  EXPECT_EQ(log_types(k), std::vector<std::string>{"qox_user"});
  EXPECT_FALSE(copy_of(k).busy);
}

// The real Claude Code.
class ClaudeTurns : public TurnsBase {
 protected:
  void SetUp() override {
    TurnsBase::SetUp();
    ASSERT_TRUE(fs::exists(test::agents_bin() + "/claude")) << "tools/setup-deps.sh --test installs the agents";
    path_ = std::make_unique<ScopedEnv>("PATH", test::agents_bin() + ":/usr/bin:/bin");
    cfg_ = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (dir() / "home" / ".config").string());
    for (const auto& kv : server.claude_env(dir() / "home")) host->context.env.push_back(kv);
  }
  test::ModelServer server;
  std::unique_ptr<ScopedEnv> cfg_;
};

TEST_F(ClaudeTurns, FirstMessageStartsTheProcessAndTheSecondReusesIt) {
  server.push(test::ModelReply::say("Olá, primeira resposta"));
  server.push(test::ModelReply::say("Segunda resposta"));
  const std::string k = key(AgentKind::claude);
  ASSERT_TRUE(start_turn(table, k, message(AgentKind::claude, "primeira pergunta")));
  ASSERT_TRUE(wait_type(k, "qox_turn", 1, std::chrono::seconds(120)));
  const auto init = relayed_of(k, "system");
  ASSERT_FALSE(init.empty());
  {
    std::lock_guard lock(host->mu);
    ASSERT_TRUE(host->ids.contains(k));
    EXPECT_EQ(host->ids.at(k), init[0].value("session_id", ""));
  }
  // Streamed pieces are relayed in order, before the whole answer and the end.
  std::string typed;
  std::size_t last_delta = 0, assistant_at = 0, turn_at = 0;
  const auto lines = host->lines_of(k);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto p = parse_stream_line(lines[i]);
    const std::string t = stream_line_type(*p);
    if (t == "stream_event" && (*p)["event"].value("type", "") == "content_block_delta") {
      typed += (*p)["event"]["delta"].value("text", "");
      last_delta = i;
    }
    if (t == "assistant" && !assistant_at) assistant_at = i;
    if (t == "qox_turn") turn_at = i;
  }
  EXPECT_EQ(typed, "Olá, primeira resposta");
  EXPECT_LT(last_delta, turn_at);
  EXPECT_LT(assistant_at, turn_at);
  EXPECT_EQ(relayed_of(k, "qox_turn")[0], json::parse(qox_turn_line(std::nullopt, false, false)));
  EXPECT_EQ(copy_of(k).answer_text, "Olá, primeira resposta");

  ASSERT_TRUE(start_turn(table, k, message(AgentKind::claude, "segunda pergunta")));
  ASSERT_TRUE(wait_type(k, "qox_turn", 2, std::chrono::seconds(120)));
  EXPECT_EQ(copy_of(k).generation, 1u);  // no new process
  EXPECT_EQ(copy_of(k).answer_text, "Segunda resposta");
  const auto types = log_types(k);
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), "qox_user");
  EXPECT_EQ(std::count(types.begin(), types.end(), "qox_user"), 2);
  EXPECT_EQ(std::count(types.begin(), types.end(), "result"), 2);
  // The system prompt carried the chat's rules.
  ASSERT_TRUE(server.wait_messages(2));
  EXPECT_NE(server.messages()[0].body.dump().find("AskUserQuestion em vez de"), std::string::npos);
}

TEST_F(ClaudeTurns, AQueuedMessageWaitsForTheTurnAndRunsAfterIt) {
  const std::string marker = (project / "feito.txt").string();
  server.push(test::ModelReply::tool("Bash", {{"command", "touch " + marker}, {"description", "cria"}}, "Vou criar."));
  server.push(test::ModelReply::say("Pronto."));
  server.push(test::ModelReply::say("Segunda feita."));
  const std::string k = key(AgentKind::claude);
  ASSERT_TRUE(start_turn(table, k, message(AgentKind::claude, "crie o arquivo")));
  // The permission request is held for the person: the turn stays busy.
  ASSERT_TRUE(host->wait_for(
      [&] {
        for (const auto& [key, l] : host->relayed)
          if (key == k && l.find("\"can_use_tool\"") != std::string::npos) return true;
        return false;
      },
      std::chrono::seconds(120)));
  ASSERT_TRUE(start_turn(table, k, message(AgentKind::claude, "e depois isto")));
  const auto queue = relayed_of(k, "qox_queue");
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0], json::parse(qox_queue_line(0, false, {"e depois isto"})));

  json request;
  {
    std::lock_guard lock(table->mutex);
    const Session& s = table->sessions.at(k);
    ASSERT_EQ(s.pending.size(), 1u);
    request = s.pending[0];
  }
  ASSERT_TRUE(send_control_response(table->procs.claude, k, request.value("request_id", ""), true,
                                    request["request"]["input"], std::nullopt));
  ASSERT_TRUE(wait_type(k, "qox_turn", 2, std::chrono::seconds(120)));
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(copy_of(k).answer_text, "Segunda feita.");
  EXPECT_TRUE(copy_of(k).running->from_queue);
  ASSERT_TRUE(server.wait_messages(3));
  EXPECT_NE(test::ModelServer::last_user_text(server.messages()[2].body).find("e depois isto"), std::string::npos);
  // The queued message's line sits where it was sent; no second line for it.
  const auto types = log_types(k);
  EXPECT_EQ(std::count(types.begin(), types.end(), "qox_user"), 2);
  EXPECT_EQ(types.front(), "qox_user");
}

// The real Claude Code retries a refused key again and again: the turn ends
// at its first retry line, signed out, and its process with it.
TEST_F(ClaudeTurns, ARefusedKeyEndsTheTurnAtTheFirstRetry) {
  for (int i = 0; i < 12; ++i) server.push(test::ModelReply::error(401, "invalid x-api-key"));
  const std::string k = key(AgentKind::claude);
  ASSERT_TRUE(start_turn(table, k, message(AgentKind::claude, "oi")));
  ASSERT_TRUE(wait_type(k, "qox_turn", 1, std::chrono::seconds(120)));
  EXPECT_EQ(relayed_of(k, "qox_turn")[0],
            json::parse(qox_turn_line("O Claude não está conectado à sua conta.", true, false)));
  EXPECT_LT(server.messages().size(), 4u);
  for (int i = 0; i < 500 && claude_child_running(table->procs.claude, k); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(claude_child_running(table->procs.claude, k));
}

TEST_F(ClaudeTurns, WithoutAnAccountTheChatIsSignedOut) {
  auto& env = host->context.env;
  env.erase(std::remove_if(env.begin(), env.end(), [](const auto& kv) { return kv.first == "ANTHROPIC_API_KEY"; }),
            env.end());
  env.push_back({"ANTHROPIC_API_KEY", ""});
  const std::string k = key(AgentKind::claude);
  ASSERT_TRUE(start_turn(table, k, message(AgentKind::claude, "oi")));
  ASSERT_TRUE(wait_type(k, "qox_turn", 1, std::chrono::seconds(120)));
  EXPECT_EQ(relayed_of(k, "qox_turn")[0],
            json::parse(qox_turn_line("O Claude não está conectado à sua conta.", true, false)));
  EXPECT_EQ(server.messages().size(), 0u);
}

}  // namespace
}  // namespace qox
