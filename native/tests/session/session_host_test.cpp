// The session host on the application handle: the relay of chat lines to the
// page's event path (the "chat" event, "chats" and "answered" at a turn's
// end, the window's attention), the chat log through the host, and the
// agents' stored conversation ids in store.json.
#include <gtest/gtest.h>

#include <mutex>

#include "app/app_state.h"
#include "app/events.h"
#include "app/hosts_impl.h"
#include "app/session_host.h"
#include "platform/clock.h"
#include "platform/disk_sync.h"
#include "platform/files.h"
#include "proc/started.h"
#include "session/session.h"
#include "session/chat_log.h"
#include "session/stream.h"
#include "store/store.h"
#include "support/test_support.h"

namespace qox {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

class SessionHostTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    app = std::make_shared<App>(shell, std::vector<std::string>{"qox-util"});
    state = std::make_shared<AppState>();
    state->data_dir = dir();
    state->chats_dir = dir() / "chats";
    state->chat_index.path = state->chats_dir / "index.json";
    state->store.value = load_store(dir());
    state->shell = &shell;
    app->register_state(state);
    host = make_session_host(app);
    sink = add_event_sink([this](const std::string& name, const EventPayload& payload) {
      std::lock_guard lock(mu);
      events.push_back(name + " " + payload.dump());
    });
  }
  void TearDown() override {
    remove_event_sink(sink);
    TempDirTest::TearDown();
  }
  std::vector<std::string> take_events() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }

  HeadlessShell shell;
  std::shared_ptr<App> app;
  std::shared_ptr<AppState> state;
  std::shared_ptr<SessionHost> host;
  int sink = 0;
  std::mutex mu;
  std::vector<std::string> events;
};

TEST_F(SessionHostTest, RelayEmitsTheLineUnparsedAndAsksAttentionOnlyWhenDue) {
  const std::string key = "dir:/p";
  struct Row {
    std::string line;
    bool chats;      // "chats" follows
    int attention;   // attention requests it adds
  };
  const std::vector<Row> rows = {
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"\"can_use_tool\""}]}})", false, 0},
      {"não é json \"qox_turn\"", false, 0},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"\"qox_turn\""}]}})", false, 0},
      {qox_turn_line(std::nullopt, false, true), true, 0},
      {qox_turn_line(std::nullopt, false, false), true, 1},
      {qox_turn_line(std::string("erro"), true, false), true, 1},
      {R"({"type":"control_request","request_id":"r","request":{"subtype":"can_use_tool","tool_name":"Bash"}})", false, 1},
      {R"({"type":"qox_orq","kind":"step"})", false, 0},
      {R"({"type":"qox_orq","kind":"end"})", false, 1},
  };
  for (const auto& r : rows) {
    const int before = shell.attention_requests;
    host->relay_line(key, r.line);
    std::vector<std::string> want = {"chat " + json{{"key", key}, {"line", r.line}}.dump()};
    if (r.chats) want.push_back("chats null");
    EXPECT_EQ(take_events(), want) << r.line;
    EXPECT_EQ(shell.attention_requests - before, r.attention) << r.line;
  }
}

TEST_F(SessionHostTest, LinesGoToTheRelayOnlyWhileADeviceSessionIsLive) {
  state->remote_access = std::make_shared<RemoteAccess>();
  std::vector<RelayMessage> posted;
  state->remote_access->relay_control.post = [&](RelayMessage m) { posted.push_back(std::move(m)); };
  host->relay_line("claude:dir:/p", R"({"type":"assistant"})");
  EXPECT_TRUE(posted.empty());
  state->remote_access->live_sessions = 1;
  host->relay_line("claude:dir:/p", R"({"type":"assistant"})");
  ASSERT_EQ(posted.size(), 1u);
  const auto* chat = std::get_if<RelayChatEvent>(&posted[0]);
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->key, "claude:dir:/p");
  EXPECT_EQ(chat->line, R"({"type":"assistant"})");
  take_events();
}

TEST_F(SessionHostTest, TurnEndStampsAnsweredOfAKnownChat) {
  const std::string key = "codex:dir:/p";
  host->relay_line(key, qox_turn_line(std::nullopt, false, false));
  EXPECT_FALSE(chat_in_index(state->chat_index, key));
  host->record_chat_line(key, qox_user_line(10, std::vector<std::string>{}, false, "oi"));
  EXPECT_EQ(take_events().back(), "chats null");
  const auto before = now_secs();
  host->relay_line(key, qox_turn_line(std::nullopt, false, false));
  const auto stat = peek_chats_index(state->chat_index.path).chats.at(key);
  EXPECT_GE(stat.answered, before);
  EXPECT_EQ(stat.messages, 1u);
}

// After a power cut a log can end in NULs where its last lines had not
// reached the disk, beside the note of the turn the cut ended: opening the
// chat gives its whole lines and then the note, and the log on the disk has
// the note right after its last whole line.
TEST_F(SessionHostTest, ALogEndingInNulsOpensWithTheCutNoteAfterItsLastWholeLine) {
  const std::string key = "claude:dir:/p";
  const std::string said = qox_user_line(100, std::vector<std::string>{}, false, "olá");
  const std::string answer = R"({"type":"assistant","message":{"content":[{"type":"text","text":"oi"}]}})";
  const fs::path log = chat_log_path(state->chats_dir, key);
  fs::create_directories(state->chats_dir);
  test::write_text(log, said + "\n" + answer + "\n" + std::string(300, '\0'));
  const std::string note = qox_note_line("A resposta foi cortada.");
  // Kept by a run that no longer runs.
  const json kept = {{"note", note}, {"run", "1-1-0"}};
  test::write_text(fs::path(log).concat(".cut"), kept.dump());
  EXPECT_EQ(host->read_chat_log(key), (std::vector<std::string>{said, answer, note}));
  EXPECT_EQ(read_file(log).value_or(""), said + "\n" + answer + "\n" + note + "\n");
}

// A flush of the log that the disk refuses at a turn's end is told in the
// chat before the turn's end is shown, and the log is flushed again at the
// next turn's end.
TEST_F(SessionHostTest, ALogTheDiskDoesNotFlushIsToldBeforeTheTurnsEnd) {
  const std::string key = "claude:dir:/p";
  const fs::path log = chat_log_path(state->chats_dir, key);
  std::mutex m;
  int refused = 0, flushed = 0;
  bool refuse = true;
  // The check goes with the test, whatever it asserts.
  struct Unset {
    ~Unset() { set_disk_sync_check({}); }
  } unset;
  set_disk_sync_check([&](DiskSync what, const fs::path& path) {
    if (what != DiskSync::data || path != log) return 0;
    std::lock_guard lock(m);
    if (!refuse) {
      ++flushed;
      return 0;
    }
    ++refused;
    return EIO;
  });
  host->record_chat_line(key, qox_user_line(1, std::vector<std::string>{}, false, "oi"));
  const std::string answer = R"({"type":"assistant","message":{"content":[{"type":"text","text":"olá"}]}})";
  host->record_chat_line(key, answer);
  take_events();
  const std::string end = qox_turn_line(std::nullopt, false, false);
  const json shown = {{"key", key}, {"line", end}};
  const std::string shown_end = "chat " + shown.dump();
  host->relay_line(key, end);
  auto events = take_events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_NE(events[0].find("pode não ficar guardado"), std::string::npos) << events[0];
  EXPECT_EQ(events[1], shown_end);
  {
    std::lock_guard lock(m);
    EXPECT_GE(refused, 2);  // the person's line, then the turn's end
    refuse = false;
  }
  // Nothing new written: what the refused flushes held is flushed now.
  host->relay_line(key, end);
  events = take_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0], shown_end);
  {
    std::lock_guard lock(m);
    EXPECT_EQ(flushed, 1);
  }
  set_disk_sync_check({});
}

TEST_F(SessionHostTest, LogConversationIdsAndDeletion) {
  const std::string key = "dir:/p";
  for (int i = 0; i < 1000; ++i) host->record_chat_line(key, "{\"n\":" + std::to_string(i + 1) + "}");
  const auto tail = host->read_chat_log(key);
  ASSERT_EQ(tail.size(), 800u);
  EXPECT_EQ(tail.front(), "{\"n\":201}");
  EXPECT_TRUE(host->read_chat_log("dir:/nada").empty());

  EXPECT_FALSE(host->agent_session_id_of(key));
  host->store_agent_session_id(key, std::string("abc"));
  const auto rev = state->store.value.rev;
  host->store_agent_session_id(key, std::string("abc"));  // the same id: no rewrite
  EXPECT_EQ(state->store.value.rev, rev);
  EXPECT_EQ(host->agent_session_id_of(key), "abc");
  EXPECT_EQ(load_store(dir()).data.chats.at(key), "abc");

  host->record_chat_line(key, qox_user_line(1, std::nullopt, false, "x"));
  EXPECT_TRUE(host->delete_chat_log(key));
  EXPECT_FALSE(fs::exists(chat_log_path(state->chats_dir, key)));
  EXPECT_FALSE(host->agent_session_id_of(key));
  EXPECT_FALSE(chat_in_index(state->chat_index, key));
  EXPECT_TRUE(load_store(dir()).data.chats.empty());
  // A chat that never had a log still loses its id.
  host->store_agent_session_id("dir:/q", std::string("z"));
  EXPECT_TRUE(host->delete_chat_log("dir:/q"));
  EXPECT_FALSE(host->agent_session_id_of("dir:/q"));
}

// What a run that died kept for a chat (its turn's note, how many messages
// waited) joins the chat's log once, before the log is read: the note, then
// the count of messages not sent. A run still running keeps its file.
TEST_F(SessionHostTest, WhatADeadRunKeptIsToldOnceWhenTheChatIsRead) {
  const std::string cut = qox_note_line("O Qox Util parou de repente no meio desta resposta do Codex.");
  struct Row {
    std::string name;
    json kept;
    std::vector<std::string> told;
  };
  const std::vector<Row> rows = {
      {"nota e fila", {{"note", cut}, {"run", "morta"}, {"waiting", 2}}, {cut, unsent_by_death_line(2)}},
      {"só a fila", {{"run", "morta"}, {"waiting", 1}}, {unsent_by_death_line(1)}},
      {"só a nota", {{"note", cut}, {"run", "morta"}}, {cut}},
      {"nada do programa", {{"note", "{\"type\":\"assistant\"}"}, {"run", "morta"}, {"waiting", "2"}}, {}},
      {"esta execução", {{"note", cut}, {"run", proc::program_identity()}, {"waiting", 2}}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string key = "dir:/" + r.name;
    host->record_chat_line(key, qox_user_line(1, std::nullopt, false, "oi"));
    const fs::path file = chat_log_path(state->chats_dir, key).concat(".cut");
    test::write_text(file, r.kept.dump() + "\n");
    for (int reading = 0; reading < 2; ++reading) {
      auto lines = host->read_chat_log(key);
      lines.erase(lines.begin());
      EXPECT_EQ(lines, r.told);
    }
    EXPECT_EQ(fs::exists(file), r.told.empty() && r.name == "esta execução");
  }
  EXPECT_EQ(json::parse(unsent_by_death_line(2))["text"],
            "Não consegui enviar as mensagens que esperavam: o Qox Util parou de repente antes.");
}

// What this run keeps for a chat stays while a turn runs or messages wait,
// and goes with the chat when it is cleared; another chat's stays.
TEST_F(SessionHostTest, WhatThisRunKeepsGoesWhenNothingWaitsOrTheChatIsCleared) {
  const std::vector<std::string> keys = {"dir:/loja", "codex:/loja"};
  auto file = [&](const std::string& key) { return chat_log_path(state->chats_dir, key).concat(".cut"); };
  for (const auto& key : keys) {
    host->record_chat_line(key, qox_user_line(1, std::nullopt, false, "oi"));
    host->keep_cut_turn_note(key, qox_note_line("cortada"));
    host->keep_waiting_count(key, 2);
    ASSERT_TRUE(fs::exists(file(key)));
  }
  // The turn ended with its queue still to go: counted until it goes.
  host->keep_cut_turn_note(keys[1], std::nullopt);
  EXPECT_EQ(json::parse(read_file_bounded(file(keys[1]), 4096).value_or("{}")).value("waiting", 0), 2);
  host->keep_waiting_count(keys[1], 0);
  EXPECT_FALSE(fs::exists(file(keys[1])));

  host->keep_waiting_count(keys[1], 1);
  EXPECT_TRUE(host->delete_chat_log(keys[0]));
  EXPECT_FALSE(fs::exists(file(keys[0])));
  EXPECT_TRUE(fs::exists(file(keys[1])));
}

TEST_F(SessionHostTest, FreeReadsFollowTheStore) {
  EXPECT_FALSE(host->free_reads_enabled());
  {
    std::lock_guard lock(state->store.mutex);
    state->store.value.data.free_reads = true;
  }
  EXPECT_TRUE(host->free_reads_enabled());
}

}  // namespace
}  // namespace qox
