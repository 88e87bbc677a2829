/*
 * Drives the workbench's remote calls the way a paired phone would, and checks the JSON or the
 * Portuguese refusal that comes back. The fixture builds an app and its state over a temporary
 * directory, and the tests go through the host made from that app, by remote_host_call for plain
 * commands and by remote_device_call where it matters which device is asking. Chat tests first
 * write a log under chats_dir and then open the chat, so the replay is built from the file. The
 * reply is then sealed into its relay form to check its size. The last test shares the settings
 * and the push list between threads, and takes their mutexes to touch them.
 */
#include "app/remote_ops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/app.h"
#include "app/app_state.h"
#include "app/hosts_impl.h"
#include "app/session_host.h"
#include "crypto/encoding.h"
#include "crypto/p256.h"
#include "crypto/primitives.h"
#include "orchestra/orchestra.h"
#include "platform/files.h"
#include "remote/push.h"
#include "remote/relay_frames.h"
#include "remote/settings.h"
#include "session/chat_log.h"
#include "session/session.h"
#include "store/store.h"
#include "support/test_support.h"

namespace qox {
namespace {

using Json = nlohmann::json;

// Lets a test say whether the PC's main window exists. It starts without one, and the chat_leave
// test switches the flag to see both behaviours.
class WindowShell : public HeadlessShell {
 public:
  bool main_window_exists() override { return window; }
  bool window = false;
};

class RemoteOps : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    app = std::make_shared<App>(shell, std::vector<std::string>{"qox-util"});
    state = std::make_shared<AppState>();
    // data_dir is set before load_store reads from it, and chats_dir and the index path are
    // derived from it. Nothing here creates chats_dir, so a test that writes a chat log makes the
    // directory first.
    state->data_dir = dir() / "dados";
    state->chats_dir = state->data_dir / "chats";
    state->chat_index.path = state->chats_dir / "index.json";
    state->store.value = load_store(state->data_dir);
    state->shell = &shell;
    state->push_state->path = dir() / "push.json";
    // The state is registered with the app before the session host and the remote host are made
    // from that same app.
    app->register_state(state);
    state->sessions = std::make_shared<SessionTable>(make_session_host(app));
    host = make_remote_host(app);
  }
  Result<Json> call(const std::string& name, const Json& args) { return host->remote_host_call(name, args); }
  // Returns the text of a refusal. If the call succeeds, the failure is recorded and an empty
  // string comes back, so r.error() isn't read from a good result. EXPECT is used because gtest's
  // ASSERT macros can't return from a function that gives back a value.
  std::string error(const std::string& name, const Json& args) {
    auto r = call(name, args);
    EXPECT_FALSE(r.ok()) << name << " " << args.dump();
    return r.ok() ? std::string() : r.error();
  }

  // The state keeps a raw pointer to this shell. Members are destroyed in reverse order, so being
  // declared first makes it outlive the fixture's host, state and app; keep it above them.
  WindowShell shell;
  std::shared_ptr<App> app;
  std::shared_ptr<AppState> state;
  std::shared_ptr<RemoteHost> host;
};

TEST_F(RemoteOps, RefusesWhatADeviceMayNotCall) {
  // chat_stop is refused although chat_interrupt is served, and "Scan" is refused as written,
  // capital included. The empty name gets the same text as the others.
  for (const char* name : {"ping", "chat_stop", "chat_clear", "Scan", "", "settings_set", "fav_save"})
    EXPECT_EQ(error(name, Json::object()), "isso não está disponível pelo acesso remoto") << name;
}

TEST_F(RemoteOps, ChecksArgumentsInOrder) {
  struct Case {
    const char* name;
    Json args;
    std::string error;  // exact, or a prefix when it ends in ": "
  };
  // Rows for one command move past its checks one at a time. For chat_respond, a lone key is asked
  // for the request, a lone requestId is asked for the conversation, and with both present the
  // answer is that the request no longer waits. A value of the wrong type, such as a key of 5 or
  // 1, counts as a missing key. The folder rows expect the cwd back exactly as sent, "-rf"
  // included, and a list of 33 marks is refused as malformed.
  const std::vector<Case> cases = {
      {"chat_open", Json{{"key", "k"}}, "pedido malformado: "},
      {"chat_open", Json{{"key", "k"}, {"provider", "gpt"}}, "pedido malformado: "},
      {"chat_open", Json{{"provider", "claude"}}, "falta dizer qual conversa"},
      {"chat_open", Json{{"provider", "claude"}, {"key", 5}}, "falta dizer qual conversa"},
      {"chat_send", Json{{"key", "k"}}, "pedido malformado: "},
      {"chat_send", Json::array(), "pedido malformado: "},
      {"chat_respond", Json{{"key", "k"}}, "falta dizer qual pedido"},
      {"chat_respond", Json{{"requestId", "r"}}, "falta dizer qual conversa"},
      {"chat_respond", Json{{"requestId", "r"}, {"key", "k"}}, "esse pedido não está mais esperando resposta"},
      {"chat_interrupt", Json::object(), "falta dizer qual conversa"},
      {"chat_leave", Json{{"key", 1}}, "falta dizer qual conversa"},
      {"orq_run", Json{{"key", "k"}}, "pedido malformado: "},
      {"orq_run", Json{{"key", "k"}, {"req", {{"cwd", "projeto"}, {"text", "oi"}}}}, "a pasta não existe: projeto"},
      {"orq_run", Json{{"key", "k"}, {"req", {{"cwd", "-rf"}, {"text", "oi"}}}}, "a pasta não existe: -rf"},
      {"orq_run", Json{{"key", "k"}, {"req", {{"cwd", "/nao/existe/mesmo"}, {"text", "oi"}}}},
       "a pasta não existe: /nao/existe/mesmo"},
      {"orq_stop", Json::object(), "falta dizer qual conversa"},
      {"push_subscribe", Json{{"endpoint", 3}}, "pedido malformado: "},
      {"chat_sent", Json{{"marks", Json::array()}}, "falta dizer qual conversa"},
      {"chat_sent", Json{{"key", "k"}, {"marks", "m1"}}, "pedido malformado: "},
      {"chat_sent", Json{{"key", "k"}, {"marks", Json(std::vector<std::string>(33, "m"))}}, "pedido malformado: "},
  };
  for (const auto& c : cases) {
    const std::string got = error(c.name, c.args);
    // A prefix ending in ": " must be followed by some detail: "pedido malformado: " alone would
    // fail the size comparison. Other texts must match exactly.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.error) && got.size() > c.error.size()) << c.name << " " << got;
    } else {
      EXPECT_EQ(got, c.error) << c.name << " " << c.args.dump();
    }
  }
}

TEST_F(RemoteOps, LowersModesToOnesThatAsk) {
  struct Case {
    AgentKind kind;
    const char* mode;
    const char* lowered;
  };
  // "full" drops to "write" and "auto" to "manual", while modes such as "plan", "read" and
  // "acceptEdits" pass through. A name that isn't recognised falls to "manual", and the match
  // minds case: "Full" becomes "manual", not "write". An empty mode stays empty instead of being
  // given a value.
  for (const auto& c : std::vector<Case>{{AgentKind::claude, "full", "write"},
                                         {AgentKind::claude, "auto", "manual"},
                                         {AgentKind::claude, "acceptEdits", "acceptEdits"},
                                         {AgentKind::claude, "plan", "plan"},
                                         {AgentKind::claude, "", ""},
                                         {AgentKind::claude, "bypassPermissions", "manual"},
                                         {AgentKind::claude, "Full", "manual"},
                                         {AgentKind::codex, "full", "write"},
                                         {AgentKind::codex, "write", "write"},
                                         {AgentKind::codex, "danger-full-access", "manual"},
                                         {AgentKind::kilo, "auto", "manual"},
                                         {AgentKind::antigravity, "read", "read"}})
    EXPECT_EQ(remote_device_mode(c.kind, c.mode), c.lowered) << c.mode;
}

TEST_F(RemoteOps, OpensAChatWithoutMarkingItAndLeavesOnlyWithoutAWindow) {
  auto st = call("chat_open", Json{{"key", "k1"}, {"provider", "claude"}, {"replay", "sim"}});
  ASSERT_TRUE(st.ok()) << st.error();
  // The default given to value() is null, which differs from an empty array, so a reply without
  // "lines" fails here too. This chat has no log, and opening it still succeeds.
  EXPECT_EQ(st->value("lines", Json()), Json::array());
  for (const char* k : {"busy", "pending", "orq", "live", "queued"}) EXPECT_TRUE(st->contains(k)) << k;

  // With a window open, chat_leave answers null even without a key. The same call without a window
  // is refused for its missing key, as the argument table shows, so the flag must be set before
  // this call and cleared before the next ones.
  shell.window = true;
  auto left = call("chat_leave", Json::object());
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(left->is_null());
  shell.window = false;
  EXPECT_TRUE(call("chat_leave", Json{{"key", "k1"}}).ok());
  EXPECT_TRUE(call("chat_interrupt", Json{{"key", "k1"}}).ok());
}

TEST_F(RemoteOps, AChatDenseWithEscapesStillOpensOnThePhone) {
  // 800 lines of 490 bytes: under the replay cap as raw bytes, but every
  // quote and backslash doubles in the reply.
  const std::string key = "dir:/projetos/aspas";
  std::filesystem::create_directories(state->chats_dir);
  std::string log;
  // Numbers start at 1000 so that each line has a four-digit n and the same length. The last one
  // written is 1799, which is looked for below.
  for (int i = 0; i < 800; ++i) {
    // Each step adds a backslash and a quote, so 220 pairs make 440 bytes. In the log a pair is
    // one escaped quote; inside the reply both characters are escaped again, and the 440 bytes
    // become 880.
    std::string text;
    while (text.size() < 440) text += "\\\"";
    log += R"({"type":"qox_note","n":)" + std::to_string(1000 + i) + R"(,"text":")" + text + "\"}\n";
  }
  ASSERT_TRUE(write_file_atomic(chat_log_path(state->chats_dir, key), log).ok());
  auto st = call("chat_open", Json{{"key", key}, {"provider", "claude"}});
  ASSERT_TRUE(st.ok()) << st.error();
  const auto& lines = (*st)["lines"];
  ASSERT_FALSE(lines.empty());
  EXPECT_LT(lines.size(), 800u);
  EXPECT_NE(lines.back().get<std::string>().find("\"n\":1799"), std::string::npos) << "the newest lines are kept";
  const std::string reply = reply_plaintext(1, *st);
  EXPECT_LE(reply.size(), kMaxRelayPlaintext);
  // A reply that merely said it was too large would be short and pass the size check above, so its
  // text is ruled out as well.
  EXPECT_EQ(reply.find(kReplyTooLargeText), std::string::npos);
}

// Logs larger than the replay: many small lines, a few large ones, one
// answer larger than the cap alone, and such an answer dense with escapes
// after its question. The phone gets the newest lines, a line too large cut
// with its mark (the question before it kept), and a first line saying the
// rest is on the PC when lines were left out; never an empty chat.
TEST_F(RemoteOps, AReplayLargerThanTheCapKeepsTheNewestLinesAndSaysSo) {
  std::filesystem::create_directories(state->chats_dir);
  const auto user = [](int n) { return R"({"at":1,"text":"pergunta )" + std::to_string(n) + R"(","type":"qox_user"})"; };
  const auto answer = [](std::size_t size, char c) {
    // The innermost braces make "content" an array holding one text block, the shape that is read
    // back elsewhere as content[0].
    return Json{{"type", "assistant"}, {"message", {{"content", {{{"type", "text"}, {"text", std::string(size, c)}}}}}}}
        .dump();
  };
  struct Case {
    const char* name;
    std::vector<std::string> log;
    // Searched in the last line of the reply. For an answer that is itself cut, this is the cut's
    // mark.
    const char* newest;  // a piece of the newest line, found there
    std::size_t cuts;    // lines cut to fit
    bool dropped;        // older lines were left out
    std::size_t least;   // lines at least
  };
  std::vector<std::string> many;
  // Position 8 is just after {"at":1, so the pad becomes a field of its own and the line stays
  // valid JSON. With 600 bytes of padding each line is about 657 bytes, and a thousand of them
  // come to some 657,000.
  for (int i = 0; i < 1000; ++i) many.push_back(user(i).insert(8, R"("pad":")" + std::string(600, 'p') + "\","));
  // The first log is too long by the number of its lines, so old ones are dropped and none is cut.
  // The second has three answers of 300,000 bytes: its six lines all stay and two of them carry
  // the mark. In the last one, 11,000,000 quotes are escaped when dumped and take 22,000,000 bytes
  // in the log.
  const std::vector<Case> cases = {
      {"muitas", many, "pergunta 999", 0, true, 100},
      {"grandes", {user(1), answer(300000, 'a'), user(2), answer(300000, 'b'), user(3), answer(300000, 'd')},
       "dddd", 2, false, 6},
      {"enorme", {answer(1200000, 'c')}, "cortado aqui", 1, false, 1},
      {"pergunta e enorme", {user(7), answer(11000000, '"')}, "cortado aqui", 1, false, 2},
  };
  for (const auto& c : cases) {
    const std::string key = std::string("dir:/projetos/") + c.name;
    std::string text;
    for (const auto& l : c.log) text += l + "\n";
    ASSERT_TRUE(write_file_atomic(chat_log_path(state->chats_dir, key), text).ok());
    auto st = call("chat_open", Json{{"key", key}, {"provider", "claude"}});
    ASSERT_TRUE(st.ok()) << st.error();
    const auto& lines = (*st)["lines"];
    ASSERT_GE(lines.size(), c.least) << c.name;
    // The notice about older lines, when there is one, must be the first line. An assistant line
    // has no top-level "text", so value() gives an empty string and counts as no notice.
    const Json top = Json::parse(lines.front().get<std::string>());
    EXPECT_EQ(top.value("text", "").find("estão só no PC") != std::string::npos, c.dropped) << c.name;
    // The names are compared as std::string because comparing two const char* would compare
    // addresses. Here the short question must survive whole above its huge answer.
    if (c.name == std::string("pergunta e enorme")) {
      EXPECT_EQ(top.value("text", ""), "pergunta 7");
    }
    EXPECT_NE(lines.back().get<std::string>().find(c.newest), std::string::npos) << c.name;
    std::size_t cut = 0;
    // Each line is parsed on its own: a cut that fell inside an escape or dropped a closing brace
    // would throw here. The lines bearing the mark are counted on the way.
    for (const auto& l : lines) {
      const Json v = Json::parse(l.get<std::string>());
      EXPECT_TRUE(v.is_object()) << c.name;
      if (l.get<std::string>().find("cortado aqui") != std::string::npos) ++cut;
    }
    EXPECT_EQ(cut, c.cuts) << c.name;
    const std::string reply = reply_plaintext(1, *st);
    EXPECT_LE(reply.size(), kMaxRelayPlaintext) << c.name;
    EXPECT_EQ(reply.find(kReplyTooLargeText), std::string::npos) << c.name;
  }
}

// Replays over the cap fill it before anything is cut and keep what was
// said last: an answer larger than the cap, of long lines, of short ones or
// dense with escapes, keeps its end (and its question, and the turn's
// closing line that repeats it) under the cut's mark.
TEST_F(RemoteOps, AReplayOverTheCapKeepsTheEndAndFillsTheCap) {
  std::filesystem::create_directories(state->chats_dir);
  // Joins numbered lines with no newline at the end, so numbered(2, "x") is "x 0 fim", a newline,
  // then "x 1 fim". The number in the last line shows whether the true end of the text was kept.
  const auto numbered = [](int lines, const char* what) {
    std::string text;
    for (int i = 0; i < lines; ++i) text += std::string(i ? "\n" : "") + what + " " + std::to_string(i) + " fim";
    return text;
  };
  const auto user = [](const std::string& text) { return Json{{"type", "qox_user"}, {"at", 1}, {"text", text}}.dump(); };
  const auto answer = [](const std::string& text) {
    return Json{{"type", "assistant"}, {"message", {{"content", {{{"type", "text"}, {"text", text}}}}}}}.dump();
  };
  // The closing line of a turn carries the answer's whole text again, so a log with both holds the
  // long text twice and the two copies share the cap.
  const auto result = [](const std::string& text) {
    return Json{{"type", "result"}, {"duration_ms", 5000}, {"is_error", false}, {"result", text}}.dump();
  };
  const std::string long_answer = numbered(20000, "linha da resposta comprida, sem nada de especial,");
  // Two quotes, a tab and a backslash among nine characters all need escapes, which are themselves
  // escaped when the line is put inside the reply.
  const std::string dense = numbered(60000, "\"aspas\"\t\\");
  // The temporary string lives until the end of this full expression, so the pointer stays valid
  // throughout the call. A line takes about 112 bytes and the 5,000 come to about 560,000, so one
  // copy alone is over the cap.
  const std::string short_lines = numbered(5000, (std::string(90, '-') + " linha curta").c_str());
  struct Case {
    const char* name;
    std::vector<std::string> log;
    const char* last;  // ends the newest line's text
  };
  const std::vector<Case> cases = {
      {"1,1 MB", {user("pergunta"), answer(long_answer), result(long_answer)}, "especial, 19999 fim"},
      {"cheia de escapes", {user("pergunta"), answer(dense)}, "\\ 59999 fim"},
      {"5.000 curtas", {user("pergunta"), answer(short_lines), result(short_lines)}, "linha curta 4999 fim"},
  };
  ASSERT_GT(long_answer.size(), 1000000u);
  for (const auto& c : cases) {
    const std::string key = std::string("dir:/projetos/fim ") + c.name;
    std::string text;
    for (const auto& l : c.log) text += l + "\n";
    ASSERT_TRUE(write_file_atomic(chat_log_path(state->chats_dir, key), text).ok());
    auto st = call("chat_open", Json{{"key", key}, {"provider", "claude"}});
    ASSERT_TRUE(st.ok()) << st.error();
    const auto& lines = (*st)["lines"];
    ASSERT_FALSE(lines.empty()) << c.name;
    // Dumping the string again measures a line as it will sit in the reply, with its quotes and
    // second escapes. The sum has to land between 320,000 and 400,000: cutting too early fails
    // just as overrunning does.
    std::size_t used = 0;
    for (const auto& l : lines) used += l.dump().size();
    EXPECT_LE(used, 400000u) << c.name;
    EXPECT_GE(used, 320000u) << c.name << ": the cap is filled before cutting";
    const Json newest = Json::parse(lines.back().get<std::string>());
    ASSERT_EQ(newest.value("type", ""), Json::parse(c.log.back()).value("type", "")) << c.name;
    // The text sits in a different place for each kind of line: "result" in a closing line, the
    // first content block in an assistant's, "text" otherwise.
    const std::string said = newest.contains("result") ? newest["result"].get<std::string>()
                             : newest.contains("message") ? newest["message"]["content"][0]["text"].get<std::string>()
                                                          : newest.value("text", "");
    // The min keeps the start of the excerpt from going below zero when the text has fewer than 80
    // bytes.
    EXPECT_TRUE(said.ends_with(c.last)) << c.name << ": " << said.substr(said.size() - std::min<std::size_t>(said.size(), 80));
    EXPECT_TRUE(said.starts_with("[… cortado aqui: a mensagem inteira está no PC]\n\n")) << c.name;
    EXPECT_EQ(Json::parse(lines.front().get<std::string>()).value("text", ""), "pergunta") << c.name;
  }
  // The answer before its closing line keeps its end too.
  auto st = call("chat_open", Json{{"key", "dir:/projetos/fim 1,1 MB"}, {"provider", "claude"}});
  ASSERT_TRUE(st.ok()) << st.error();
  const auto& lines = (*st)["lines"];
  // Question, answer and closing line are all there, with no notice added, so index 1 is the
  // answer. What follows its mark begins with "linha da resposta", the start of one of its lines,
  // not the middle of one.
  ASSERT_EQ(lines.size(), 3u);
  const std::string said = Json::parse(lines[1].get<std::string>())["message"]["content"][0]["text"];
  EXPECT_TRUE(said.starts_with("[… cortado aqui: a mensagem inteira está no PC]\n\nlinha da resposta")) << said.substr(0, 120);
  EXPECT_TRUE(said.ends_with("especial, 19999 fim"));
}

// The phone asks by its marks what the PC holds of messages whose answer it
// lost: what the chat's log holds, as the message waits or after it ran,
// arrived; what it does not, did not; a malformed mark is not answered.
TEST_F(RemoteOps, TellsByItsMarkWhichMessagesThePhoneSentItHolds) {
  const std::string key = "dir:/projetos/marcas";
  std::filesystem::create_directories(state->chats_dir);
  // One message that ran, one still queued, and a note that happens to carry a mark. The note
  // isn't a user message, so its mark must not count as arrived.
  const std::string log = std::string(R"({"at":1,"sent":"m-rodou","text":"a","type":"qox_user"})") + "\n" +
                          R"({"at":2,"queued":true,"sent":"m_fila","text":"b","type":"qox_user"})" + "\n" +
                          R"({"sent":"m-outro","type":"qox_note"})" + "\n";
  ASSERT_TRUE(write_file_atomic(chat_log_path(state->chats_dir, key), log).ok());
  auto told = call("chat_sent", Json{{"key", key}, {"marks", {"m-rodou", "m_fila", "m-outro", "m-nunca", "a b", 3}}});
  ASSERT_TRUE(told.ok()) << told.error();
  // Comparing the whole object also proves what is absent: "a b" and 3 get no entry at all, while
  // a well-formed mark the log lacks gets "não chegou".
  EXPECT_EQ(*told, (Json{{"m-rodou", "chegou"}, {"m_fila", "chegou"}, {"m-outro", "não chegou"}, {"m-nunca", "não chegou"}}));
  // Marks are looked up per chat. The same mark asked of another conversation, which has no log,
  // has not arrived and is not an error.
  auto other = call("chat_sent", Json{{"key", "dir:/projetos/outra"}, {"marks", {"m-rodou"}}});
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_EQ(*other, (Json{{"m-rodou", "não chegou"}}));
}

TEST_F(RemoteOps, ReachesTheStoreAndPush) {
  // Null arguments are enough for the two lists, which come back as arrays even when nothing was
  // saved.
  auto favs = call("fav_list", Json());
  ASSERT_TRUE(favs.ok());
  EXPECT_TRUE(favs->is_array());
  auto history = call("history_list", Json());
  ASSERT_TRUE(history.ok());
  EXPECT_TRUE(history->is_array());
  auto key = call("push_key", Json::object());
  ASSERT_TRUE(key.ok());
  EXPECT_TRUE((*key)["key"].is_string());
  // This endpoint was not subscribed in this test, and forgetting it still succeeds with null, so
  // a phone can repeat the request.
  auto forget = call("push_forget", Json{{"endpoint", "https://fcm.googleapis.com/x"}});
  ASSERT_TRUE(forget.ok());
  EXPECT_TRUE(forget->is_null());
}

TEST_F(RemoteOps, OrchestraStopWithNothingPlayingAnswersNull) {
  state->orchestras = std::make_shared<OrchestraRegistry>(nullptr);
  auto stopped = call("orq_stop", Json{{"key", "dir:/nada"}});
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_TRUE(stopped->is_null());
  // A chat with no orchestra playing opens as an ordinary one.
  auto st = call("chat_open", Json{{"key", "k2"}, {"provider", "codex"}});
  ASSERT_TRUE(st.ok()) << st.error();
  // "orq" is false rather than absent, and "live" is an empty array, so the phone can read both
  // without checking that they exist.
  EXPECT_EQ((*st)["orq"], false);
  EXPECT_EQ((*st)["live"], Json::array());
}

TEST_F(RemoteOps, AssistantsAndModelsCarryNoPathAndNoClaudeModels) {
  auto a = call("assistants", Json::object());
  ASSERT_TRUE(a.ok());
  for (const char* k : {"claude", "codex", "antigravity", "kilo"}) {
    ASSERT_TRUE(a->contains(k)) << k;
    // The exact count of two fields catches an extra one under any name, not just a field called
    // "path".
    EXPECT_EQ((*a)[k].size(), 2u) << (*a)[k].dump();
    EXPECT_FALSE((*a)[k].contains("path"));
  }
  auto m = call("models", Json::object());
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(m->contains("claude"));
  // Indexing a non-const object with a missing key inserts null, so an absent assistant fails
  // is_array() instead of throwing.
  for (const char* k : {"codex", "antigravity", "kilo"}) EXPECT_TRUE((*m)[k].is_array()) << k;
}

TEST_F(RemoteOps, ADeviceRemovedWhileItSubscribesKeepsNothingAndCanDoNothingMore) {
  state->remote_access = std::make_shared<RemoteAccess>();
  state->remote_access->settings_path = dir() / "remote.json";
  const auto ua = crypto::P256PrivateKey::generate();
  // Every subscription shares one public key but draws a fresh 16-byte auth value. The sender
  // threads call this at the same time and merely read the key.
  auto sub = [&](const std::string& endpoint) {
    return Json{{"endpoint", endpoint}, {"p256dh", crypto::b64url_encode(ua.public_uncompressed())},
                {"auth", crypto::b64url_encode(crypto::random_bytes(16))}, {"name", "x"}};
  };
  // Puts a device straight into the settings, without the pairing exchange. The mutex is needed
  // because remote calls on other threads use the same list.
  auto pair = [&](const std::string& id) {
    std::lock_guard lock(state->remote_access->settings_mutex);
    state->remote_access->settings.devices.push_back(Device{id, id, "", 1, 0});
  };
  pair("bbbbbbbbbbbbbbbb");
  ASSERT_TRUE(host->remote_device_call("bbbbbbbbbbbbbbbb", "push_subscribe", sub("https://fcm.googleapis.com/fica")));
  // Subscriptions sent just before the removal, racing it: whichever order
  // they meet in, none is left to the removed device.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Paired again in each round, because the round before ended by forgetting it.
    pair("aaaaaaaaaaaaaaaa");
    std::atomic<bool> go{false};
    std::vector<std::thread> senders;
    // Ten, so with the other device's one they stay within the 12 kept.
    for (int i = 0; i < 10; ++i) {
      // i is copied because the loop changes it while the threads run. round can be taken by
      // reference, since the threads are joined before the round ends. The result is discarded: a
      // sender may be accepted or refused, depending on whether it runs before or after the
      // removal.
      senders.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        (void)host->remote_device_call("aaaaaaaaaaaaaaaa", "push_subscribe",
                                       sub("https://fcm.googleapis.com/r" + std::to_string(round) + "-" +
                                           std::to_string(i)));
      });
    }
    go = true;
    // Waits 0, 200, 400, 600 or 800 microseconds by round, four rounds of each, so that the
    // removal meets the senders at different points.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
    EXPECT_TRUE(forget_remote_device(*state, "aaaaaaaaaaaaaaaa").ok());
    // All senders must finish before the list is read; otherwise a late one could still add a
    // subscription after the check had passed.
    for (auto& t : senders) t.join();
    std::lock_guard lock(state->push_state->mutex);
    for (const auto& s : state->push_state->file.devices) EXPECT_NE(s.device, "aaaaaaaaaaaaaaaa") << s.endpoint;
  }
  // Once removed, each request is refused when it runs.
  for (const char* name : {"push_subscribe", "fav_list", "chat_interrupt", "file_begin"}) {
    auto r = host->remote_device_call("aaaaaaaaaaaaaaaa", name, sub("https://fcm.googleapis.com/depois"));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), kNotPairedText) << name;
  }
  // The other device keeps its subscription and is still served.
  std::lock_guard lock(state->push_state->mutex);
  ASSERT_EQ(state->push_state->file.devices.size(), 1u);
  EXPECT_EQ(state->push_state->file.devices[0].endpoint, "https://fcm.googleapis.com/fica");
}

}  // namespace
}  // namespace qox
