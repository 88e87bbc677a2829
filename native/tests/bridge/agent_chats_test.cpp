// Chats with the real agent programs through the headless core, each against a
// scripted model server on 127.0.0.1: what the model receives turn after
// turn, and what the person sees when the program cannot go on as asked.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bridge_process.h"
#include "support/model_server.h"
#include "support/responses_server.h"
#include "support/test_support.h"

namespace qox {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::Bridge;
using test::EventStream;

std::string agents_bin() { return std::string(QOX_SOURCE_DIR) + "/build-deps/agents/node_modules/.bin"; }

class AgentChatTest : public test::TempDirTest {
 protected:
  fs::path home() const { return dir() / "home"; }
  fs::path data() const { return home() / ".local/share/zud.iruvoro.rozazov"; }
  fs::path project() const { return dir() / "projeto"; }
  std::string key() const { return "dir:" + project().string(); }

  void SetUp() override {
    TempDirTest::SetUp();
    fs::create_directories(home());
    fs::create_directories(project());
  }

  // The environment of a core whose only agent is the real Claude Code,
  // talking to `server`.
  std::map<std::string, std::string> claude_env(const test::ModelServer& server) {
    std::map<std::string, std::string> env;
    for (const auto& [k, v] : server.claude_env(home())) env[k] = v;
    const fs::path agents = dir() / "agentes";
    fs::create_directories(agents);
    fs::create_symlink(fs::canonical(agents_bin() + "/claude"), agents / "claude");
    env["PATH"] = agents.string() + ":/usr/bin:/bin";
    return env;
  }

  // The environment of a core whose agents are the real Codex and Kilo, each
  // talking to its scripted server.
  std::map<std::string, std::string> codex_kilo_env(const test::ResponsesServer& codex_server,
                                                    const test::ModelServer& kilo_server) {
    std::map<std::string, std::string> env;
    for (const auto& [k, v] : codex_server.codex_env(home())) env[k] = v;
    env.erase("XDG_CONFIG_HOME");
    const Json kilo_config = {
        {"provider",
         {{"local",
           {{"npm", "@ai-sdk/anthropic"},
            {"name", "Local"},
            {"options", {{"baseURL", kilo_server.base_url() + "/v1"}, {"apiKey", "test-key"}}},
            {"models", {{"test-model", {{"name", "Test Model"}, {"tool_call", true}}}}}}}}},
        {"autoupdate", false},
        {"share", "disabled"}};
    test::write_text(home() / ".config" / "kilo" / "kilo.json", kilo_config.dump());
    for (const char* name : {"KILO_DISABLE_AUTOUPDATE", "KILO_DISABLE_MODELS_FETCH", "KILO_DISABLE_SHARE",
                             "KILO_DISABLE_LSP_DOWNLOAD", "KILO_DISABLE_PRESENCE", "KILO_DISABLE_SESSION_INGEST"})
      env[name] = "1";
    env["KILO_TELEMETRY_LEVEL"] = "off";
    const fs::path agents = dir() / "agentes";
    fs::create_directories(agents);
    for (const char* program : {"codex", "kilo"}) {
      EXPECT_TRUE(fs::exists(agents_bin() + "/" + program)) << "tools/setup-deps.sh --test installs the agents";
      fs::create_symlink(fs::canonical(agents_bin() + "/" + program), agents / program);
    }
    env["PATH"] = agents.string() + ":/usr/bin:/bin";
    return env;
  }

  static Json message(const std::string& text, const std::string& model = "") {
    return {{"provider", "claude"}, {"mode", "manual"}, {"model", model}, {"text", text}};
  }

  // Sends one message of the page and waits for its turn's end; the turn's
  // "qox_turn" line.
  Json send_and_wait(Bridge& b, EventStream& events, Json msg) {
    msg["cwd"] = project().string();
    const std::size_t from = events.got().size();
    EXPECT_EQ(b.invoke("chat_send", {{"key", key()}, {"msg", msg}}), (Json{{"ok", nullptr}}));
    EXPECT_TRUE(events.read_until("qox_turn", from)) << events.got().substr(from);
    for (const auto& line : events.chat_lines(key()))
      if (line.value("type", "") == "qox_turn") last_turn_ = line;
    return last_turn_;
  }

  // A core closed, or killed, while each agent answers; then a new core on
  // the same data.
  void restart_mid_turn(bool killed);

 private:
  Json last_turn_;
};

// The core serves the tool server itself: the real Claude Code finds "qox"
// connected on its first line, and a reading tool's answer reaches the model.
TEST_F(AgentChatTest, ToolServerOfTheCoreIsConnectedAndAnswers) {
  ASSERT_TRUE(fs::exists(agents_bin() + "/claude")) << "tools/setup-deps.sh --test installs the agents";
  test::ModelServer server;
  server.push(test::ModelReply::tool("mcp__qox__habilidades", Json::object(), "Vou ver as habilidades."));
  server.push(test::ModelReply::say("Nenhuma habilidade guardada."));
  Bridge b(dir(), claude_env(server));
  ASSERT_TRUE(b.started()) << b.first_line();
  EventStream events(b);
  ASSERT_TRUE(events.read_until(": ligado\n\n"));

  const Json turn = send_and_wait(b, events, message("quais habilidades você tem?"));
  EXPECT_TRUE(turn["error"].is_null()) << turn;

  Json init;
  for (const auto& line : events.chat_lines(key()))
    if (line.value("type", "") == "system" && line.value("subtype", "") == "init") init = line;
  ASSERT_TRUE(init.is_object()) << events.got();
  bool connected = false;
  for (const auto& s : init["mcp_servers"])
    if (s.value("name", "") == "qox") connected = s.value("status", "") == "connected";
  EXPECT_TRUE(connected) << init["mcp_servers"];

  const auto steps = server.messages();
  ASSERT_GE(steps.size(), 2u);
  const auto results = test::ModelServer::tool_results(steps[1].body);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0].dump().find("Nenhuma habilidade guardada."), std::string::npos) << results[0];
  EXPECT_EQ(results[0].value("is_error", false), false) << results[0];
}

// What a turn's context says reaches the model on that turn, also when
// Claude Code goes on with a conversation that began with other rules: the
// profile saved between two turns, then rules of another place (the
// WhatsApp assistant's) and back.
TEST_F(AgentChatTest, EveryTurnReachesTheModelWithTheCurrentContext) {
  ASSERT_TRUE(fs::exists(agents_bin() + "/claude")) << "tools/setup-deps.sh --test installs the agents";
  test::ModelServer server;
  Bridge b(dir(), claude_env(server));
  ASSERT_TRUE(b.started()) << b.first_line();
  EventStream events(b);
  ASSERT_TRUE(events.read_until(": ligado\n\n"));
  const std::string mark = "[Qox Util · instruções atuais deste chat";
  const std::string whatsapp = "Comandos de terminal não estão disponíveis daqui.";
  auto user_text = [&](std::size_t step) {
    EXPECT_TRUE(server.wait_messages(step + 1));
    return test::ModelServer::last_user_text(server.messages().at(step).body);
  };

  Json msg = message("primeira");
  msg["context"] = "Use pnpm.";
  EXPECT_TRUE(send_and_wait(b, events, msg)["error"].is_null());
  EXPECT_NE(server.messages().at(0).body["system"].dump().find("(nada guardado ainda)"), std::string::npos);
  std::string got = user_text(0);
  EXPECT_TRUE(got.ends_with("primeira")) << got;
  EXPECT_EQ(got.find(mark), std::string::npos) << got;

  EXPECT_EQ(b.invoke("knowledge_set_user", {{"text", "Prefere respostas curtas."}}).value("ok", Json()),
            "Prefere respostas curtas.");
  msg["text"] = "segunda";
  EXPECT_TRUE(send_and_wait(b, events, msg)["error"].is_null());
  got = user_text(1);
  EXPECT_TRUE(got.starts_with(mark)) << got;
  EXPECT_NE(got.find("Prefere respostas curtas."), std::string::npos) << got;
  EXPECT_EQ(got.find("(nada guardado ainda)"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("segunda")) << got;

  msg["text"] = "terceira";
  EXPECT_TRUE(send_and_wait(b, events, msg)["error"].is_null());
  got = user_text(2);
  EXPECT_TRUE(got.ends_with("terceira")) << got;
  EXPECT_EQ(got.find(mark), std::string::npos) << got;

  msg["context"] = whatsapp;
  msg["text"] = "quarta";
  EXPECT_TRUE(send_and_wait(b, events, msg)["error"].is_null());
  got = user_text(3);
  EXPECT_NE(got.find(whatsapp), std::string::npos) << got;
  EXPECT_EQ(got.find("Use pnpm."), std::string::npos) << got;

  msg["context"] = "Use pnpm.";
  msg["text"] = "quinta";
  EXPECT_TRUE(send_and_wait(b, events, msg)["error"].is_null());
  got = user_text(4);
  EXPECT_TRUE(got.starts_with(mark)) << got;
  EXPECT_EQ(got.find(whatsapp), std::string::npos) << got;
}

// "Modelo padrão" after a named model runs the default, although a resumed
// conversation keeps its last model; and a conversation Claude Code no
// longer has starts afresh with the same message.
TEST_F(AgentChatTest, DefaultModelAndALostConversation) {
  ASSERT_TRUE(fs::exists(agents_bin() + "/claude")) << "tools/setup-deps.sh --test installs the agents";
  test::ModelServer server;
  Bridge b(dir(), claude_env(server));
  ASSERT_TRUE(b.started()) << b.first_line();
  EventStream events(b);
  ASSERT_TRUE(events.read_until(": ligado\n\n"));

  EXPECT_TRUE(send_and_wait(b, events, message("sem modelo"))["error"].is_null());
  EXPECT_TRUE(send_and_wait(b, events, message("com haiku", "haiku"))["error"].is_null());
  EXPECT_TRUE(send_and_wait(b, events, message("de volta ao padrão"))["error"].is_null());
  auto steps = server.messages();
  ASSERT_EQ(steps.size(), 3u);
  const std::string standard = steps[0].body.value("model", "");
  EXPECT_NE(steps[1].body.value("model", ""), standard);
  EXPECT_EQ(steps[2].body.value("model", ""), standard);

  // Its saved conversations gone, with no process left holding one.
  EXPECT_EQ(b.invoke("chat_leave", {{"key", key()}}), (Json{{"ok", nullptr}}));
  fs::remove_all(home() / ".claude" / "projects");
  const Json turn = send_and_wait(b, events, message("ainda aí?"));
  EXPECT_TRUE(turn["error"].is_null()) << turn;
  bool noted = false;
  for (const auto& line : events.chat_lines(key()))
    noted = noted || (line.value("type", "") == "qox_note" &&
                      line.value("text", "") == "Não deu para retomar a conversa anterior, então comecei uma nova.");
  EXPECT_TRUE(noted) << events.got();
  steps = server.messages();
  ASSERT_EQ(steps.size(), 4u);
  // A new conversation: no earlier turn in it, the project memory tells.
  const std::string fresh = test::ModelServer::last_user_text(steps[3].body);
  EXPECT_TRUE(fresh.ends_with("ainda aí?")) << fresh;
  EXPECT_EQ(steps[3].body.dump().find("\"sem modelo\""), std::string::npos);

  // The next turn goes on with the new conversation.
  EXPECT_TRUE(send_and_wait(b, events, message("e agora?"))["error"].is_null());
  EXPECT_GT(server.messages().at(4).body["messages"].size(), 1u);
}

// Codex and Kilo whose saved conversation is gone (their own folders
// cleared between two turns): the next message still gets an answer, from a
// new conversation, and the chat says so.
TEST_F(AgentChatTest, ALostCodexOrKiloConversationStartsAfresh) {
  struct Row {
    std::string kind;
    std::string model;
    fs::path saved;  // what holds the program's saved conversations
  };
  const std::vector<Row> rows = {
      {"codex", "", home() / ".codex" / "sessions"},
      {"kilo", "local/test-model", home() / ".local" / "share" / "kilo"},
  };
  test::ResponsesServer codex_server;
  test::ModelServer kilo_server;
  const auto env = codex_kilo_env(codex_server, kilo_server);
  Bridge b(dir(), env);
  ASSERT_TRUE(b.started()) << b.first_line();
  EventStream events(b);
  ASSERT_TRUE(events.read_until(": ligado\n\n"));

  for (const auto& r : rows) {
    SCOPED_TRACE(r.kind);
    const std::string key = r.kind + ":" + project().string();
    const Json msg = {{"provider", r.kind}, {"mode", "read"}, {"model", r.model}, {"cwd", project().string()}};
    auto send = [&](const std::string& text) {
      Json m = msg;
      m["text"] = text;
      const std::size_t from = events.got().size();
      EXPECT_EQ(b.invoke("chat_send", {{"key", key}, {"msg", m}}), (Json{{"ok", nullptr}}));
      EXPECT_TRUE(events.read_until("qox_turn", from)) << events.got().substr(from);
      std::vector<Json> lines;
      for (const auto& line : events.chat_lines(key)) lines.push_back(line);
      return lines;
    };
    const auto first = send("primeira");
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(first.back()["error"].is_null()) << first.back();
    ASSERT_TRUE(fs::exists(r.saved)) << r.saved;
    // Whatever the program kept of it is gone; the workbench still has its id.
    for (int i = 0; i < 500; ++i) {
      const Json busy = b.invoke("chat_open", {{"key", key}, {"provider", r.kind}, {"replay", false}});
      if (!busy["ok"].value("busy", true)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    fs::remove_all(r.saved);

    const auto all = send("segunda");
    const std::vector<Json> second(all.begin() + static_cast<std::ptrdiff_t>(first.size()), all.end());
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second.back().value("type", ""), "qox_turn");
    EXPECT_TRUE(second.back()["error"].is_null()) << second.back();
    bool noted = false, answered = false;
    for (const auto& line : second) {
      if (line.value("type", "") == "qox_note" &&
          line.value("text", "") == "Não deu para retomar a conversa anterior, então comecei uma nova.")
        noted = true;
      if (noted && line.value("type", "") == "assistant") answered = true;
    }
    EXPECT_TRUE(noted) << events.got();
    EXPECT_TRUE(answered) << events.got();
  }
  // Each new conversation asked as the first one did: no earlier turn in it
  // (the project memory may still tell of it).
  const auto codex_steps = codex_server.responses();
  ASSERT_GE(codex_steps.size(), 2u);
  EXPECT_EQ(codex_steps.back().body["input"].size(), codex_steps.front().body["input"].size());
  const auto kilo_steps = kilo_server.messages();
  ASSERT_GE(kilo_steps.size(), 2u);
  EXPECT_EQ(kilo_steps.back().body["messages"].size(), kilo_steps.front().body["messages"].size());
}

// The model's server refusing the key: every kind's chat ends its turn
// signed out, in our words, so the window shows its sign-in screen.
TEST_F(AgentChatTest, ARefusedKeySignsCodexAndKiloOut) {
  test::ResponsesServer codex_server;
  test::ModelServer kilo_server;
  Bridge b(dir(), codex_kilo_env(codex_server, kilo_server));
  ASSERT_TRUE(b.started()) << b.first_line();
  EventStream events(b);
  ASSERT_TRUE(events.read_until(": ligado\n\n"));
  struct Row {
    std::string kind, model, name;
    std::function<void()> refuse;
  };
  const std::vector<Row> rows = {
      {"codex", "", "Codex", [&] { codex_server.push(test::ResponsesReply::error(401, "Incorrect API key provided")); }},
      {"kilo", "local/test-model", "Kilo",
       [&] {
         for (int i = 0; i < 4; ++i) kilo_server.push(test::ModelReply::error(401, "invalid x-api-key"));
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.kind);
    r.refuse();
    const std::string key = r.kind + ":" + project().string();
    const Json m = {{"provider", r.kind}, {"mode", "read"},   {"model", r.model},
                    {"cwd", project().string()}, {"text", "oi"}};
    const std::size_t from = events.got().size();
    EXPECT_EQ(b.invoke("chat_send", {{"key", key}, {"msg", m}}), (Json{{"ok", nullptr}}));
    ASSERT_TRUE(events.read_until("qox_turn", from)) << events.got().substr(from);
    Json end;
    for (const auto& line : events.chat_lines(key))
      if (line.value("type", "") == "qox_turn") end = line;
    EXPECT_EQ(end, (Json{{"error", "O " + r.name + " não está conectado à sua conta."},
                         {"signed_out", true},
                         {"stopped", false},
                         {"type", "qox_turn"}}));
  }
}

// A message queued while Codex or Kilo answers. Their turn ends on its last
// line, said before their process ends; the queued message goes out once the
// process has left, reaches the model, and gets its answer.
TEST_F(AgentChatTest, AMessageQueuedOnCodexOrKiloReachesTheModel) {
  test::ResponsesServer codex_server;
  test::ModelServer kilo_server;
  Bridge b(dir(), codex_kilo_env(codex_server, kilo_server));
  ASSERT_TRUE(b.started()) << b.first_line();
  EventStream events(b);
  ASSERT_TRUE(events.read_until(": ligado\n\n"));

  struct Row {
    std::string kind;
    std::string model;
    std::function<void()> hold, release;
    std::function<std::size_t()> steps;
    std::function<std::vector<std::string>()> asked;  // the last user text of every step
  };
  const std::vector<Row> rows = {
      {"codex", "", [&] { codex_server.hold(); }, [&] { codex_server.release(); },
       [&] { return codex_server.responses().size(); },
       [&] {
         std::vector<std::string> out;
         for (const auto& r : codex_server.responses()) out.push_back(test::ResponsesServer::last_user_text(r.body));
         return out;
       }},
      {"kilo", "local/test-model", [&] { kilo_server.hold(); }, [&] { kilo_server.release(); },
       [&] { return kilo_server.messages().size(); },
       [&] {
         std::vector<std::string> out;
         for (const auto& r : kilo_server.messages()) out.push_back(test::ModelServer::last_user_text(r.body));
         return out;
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.kind);
    const std::string key = r.kind + ":" + project().string();
    auto send = [&](const std::string& text) {
      const Json m = {{"provider", r.kind}, {"mode", "read"},        {"model", r.model},
                      {"cwd", project().string()}, {"text", text}};
      return b.invoke("chat_send", {{"key", key}, {"msg", m}});
    };
    const std::size_t from = events.got().size();
    const std::size_t steps = r.steps();
    r.hold();
    EXPECT_EQ(send("primeira pergunta"), (Json{{"ok", nullptr}}));
    // The agent program starts before it asks: on a loaded machine that
    // alone can take a minute. Bounded by the event stream's own limit.
    for (int i = 0; i < 9000 && r.steps() == steps; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (r.steps() == steps) {
      r.release();
      (void)events.read_until("qox_turn", from);
      FAIL() << "the model was not asked; the chat said: " << events.got().substr(from);
    }
    // Busy: the message waits.
    EXPECT_EQ(send("mensagem da fila"), (Json{{"ok", nullptr}}));
    EXPECT_TRUE(events.read_until("mensagem da fila", from));
    r.release();

    // Both turns end, the second one being the queued message's.
    ASSERT_TRUE(events.read_until("qox_turn", from)) << events.got().substr(from);
    const std::size_t first_end = events.got().find("qox_turn", from);
    ASSERT_TRUE(events.read_until("qox_turn", first_end + 1)) << events.got().substr(from);
    std::vector<Json> ends;
    bool refused = false;
    for (const auto& line : events.chat_lines(key)) {
      if (line.value("type", "") == "qox_turn") ends.push_back(line);
      refused = refused || line.dump().find("ainda está respondendo") != std::string::npos;
    }
    ASSERT_GE(ends.size(), 2u);
    EXPECT_TRUE(ends[ends.size() - 2]["error"].is_null()) << ends[ends.size() - 2];
    EXPECT_TRUE(ends.back()["error"].is_null()) << ends.back();
    EXPECT_FALSE(refused) << events.got().substr(from);
    const auto asked = r.asked();
    EXPECT_TRUE(std::any_of(asked.begin(), asked.end(),
                            [](const std::string& t) { return t.find("mensagem da fila") != std::string::npos; }))
        << "the queued message never reached the model: " << Json(asked).dump();
  }
}

// The process of a Codex or Kilo turn may go on for seconds after its answer
// (here the program's wrapper sleeps 5 s after it ended): a message sent at
// once after the answer, and another a second later, wait for that process
// as a queued message does, are marked as waiting, and reach the model.
TEST_F(AgentChatTest, MessagesSentWhileTheAnsweredProcessLeavesWaitForIt) {
  test::ResponsesServer codex_server;
  test::ModelServer kilo_server;
  auto env = codex_kilo_env(codex_server, kilo_server);
  const fs::path agents = dir() / "agentes";
  for (const char* program : {"codex", "kilo"}) {
    const fs::path real = fs::canonical(agents / program);
    fs::remove(agents / program);
    test::write_text(agents / program, "#!/bin/sh\n\"" + real.string() + "\" \"$@\"\ncode=$?\nsleep 5\nexit $code\n");
    fs::permissions(agents / program, fs::perms::owner_all);
  }
  Bridge b(dir(), env);
  ASSERT_TRUE(b.started()) << b.first_line();
  EventStream events(b);
  ASSERT_TRUE(events.read_until(": ligado\n\n"));

  struct Row {
    std::string kind;
    std::string model;
    std::function<std::vector<std::string>()> asked;  // the last user text of every step
  };
  const std::vector<Row> rows = {
      {"codex", "",
       [&] {
         std::vector<std::string> out;
         for (const auto& r : codex_server.responses()) out.push_back(test::ResponsesServer::last_user_text(r.body));
         return out;
       }},
      {"kilo", "local/test-model",
       [&] {
         std::vector<std::string> out;
         for (const auto& r : kilo_server.messages()) out.push_back(test::ModelServer::last_user_text(r.body));
         return out;
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.kind);
    const std::string key = r.kind + ":" + project().string();
    auto send = [&](const std::string& text) {
      const Json m = {{"provider", r.kind}, {"mode", "read"},        {"model", r.model},
                      {"cwd", project().string()}, {"text", text}};
      return b.invoke("chat_send", {{"key", key}, {"msg", m}});
    };
    const std::size_t from = events.got().size();
    EXPECT_EQ(send("primeira pergunta"), (Json{{"ok", nullptr}}));
    ASSERT_TRUE(events.read_until("qox_turn", from)) << events.got().substr(from);
    // The answer is shown finished; its process has 5 s to go.
    const std::size_t answered = events.got().find("qox_turn", from);
    EXPECT_EQ(send("logo depois"), (Json{{"ok", nullptr}}));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(send("um segundo depois"), (Json{{"ok", nullptr}}));
    // Both reach the model, in one turn or two.
    auto reached = [&](const std::string& text) {
      const auto asked = r.asked();
      return std::any_of(asked.begin(), asked.end(), [&](const std::string& t) { return t.find(text) != std::string::npos; });
    };
    for (int i = 0; i < 9000 && !(reached("logo depois") && reached("um segundo depois")); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const std::string text : {"logo depois", "um segundo depois"})
      EXPECT_TRUE(reached(text)) << text << " never reached the model: " << Json(r.asked()).dump();
    ASSERT_TRUE(events.read_until("qox_turn", answered + 1)) << events.got().substr(from);

    std::vector<std::vector<std::string>> waiting;
    std::vector<Json> ends;
    bool refused = false;
    for (const auto& line : events.chat_lines(key)) {
      if (line.value("type", "") == "qox_queue" && !line["texts"].empty())
        waiting.push_back(line["texts"].get<std::vector<std::string>>());
      if (line.value("type", "") == "qox_turn") ends.push_back(line);
      refused = refused || line.dump().find("ainda está respondendo") != std::string::npos;
    }
    EXPECT_FALSE(refused) << events.got().substr(from);
    for (const auto& end : ends) EXPECT_TRUE(end["error"].is_null()) << end;
    // Codex tells its answer's end before its process leaves: what was sent
    // then waited, marked as waiting on the page by its queue line.
    if (r.kind == "codex") {
      ASSERT_FALSE(waiting.empty()) << events.got().substr(from);
      EXPECT_EQ(waiting.front().front(), "logo depois");
      // Its log says it waited for no turn but a leaving process, so a
      // reopened chat draws its answer where it came.
      const Json st = b.invoke("chat_open", {{"key", key}, {"provider", r.kind}, {"replay", true}});
      bool marked = false;
      for (const auto& raw : st["ok"]["lines"]) {
        const Json line = Json::parse(raw.get<std::string>());
        if (line.value("text", "") == "logo depois") marked = line.value("leaving", false) && line.value("queued", false);
      }
      EXPECT_TRUE(marked) << st;
    }
  }
}

// A restart of the core while Claude Code, Codex and Kilo each answer with
// two messages queued behind the answer, and while a Codex chat's answered
// process is still leaving with one message waiting for it: each reopened
// chat ends that turn with the program's own note, never an agent's
// standard error, an error of the agent, or "encerrou antes de responder",
// and one note says the messages that waited were not sent, counting them
// so that their bubbles read so. Closed, the core ends each agent and says
// so; killed (as by the system short of memory, or a power cut), the next
// start tells what the cut kept. The notes are in the log once: a second
// reading adds none.
TEST_F(AgentChatTest, ARestartMidTurnReopensEachChatWithTheProgramsOwnNote) { restart_mid_turn(false); }
TEST_F(AgentChatTest, AKillMidTurnIsToldInEachReopenedChat) { restart_mid_turn(true); }

void AgentChatTest::restart_mid_turn(bool killed) {
  const fs::path data_dir = dir();
  test::ModelServer model;  // for Claude Code and Kilo
  test::ResponsesServer codex_server;
  std::map<std::string, std::string> env = claude_env(model);
  for (const auto& [k, v] : codex_kilo_env(codex_server, model)) env[k] = v;
  // Codex's process stays after its answer until the test lets it go (a
  // minute at most), as a real one may for a few seconds.
  const fs::path agents = dir() / "agentes";
  const fs::path go = dir() / "pode-sair";
  {
    const fs::path real = fs::canonical(agents / "codex");
    fs::remove(agents / "codex");
    test::write_text(agents / "codex", "#!/bin/sh\n\"" + real.string() +
                                           "\" \"$@\"\ncode=$?\ni=0\nwhile [ ! -e '" + go.string() +
                                           "' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\nexit $code\n");
    fs::permissions(agents / "codex", fs::perms::owner_all);
  }
  struct LetGo {
    fs::path file;
    ~LetGo() { test::write_text(file, ""); }
  } let_go{go};
  struct Row {
    std::string kind, model, name;
    std::function<std::size_t()> asked;
  };
  const std::vector<Row> rows = {
      {"claude", "", "Claude Code", [&] { return model.messages().size(); }},
      {"kilo", "local/test-model", "Kilo", [&] { return model.messages().size(); }},
      {"codex", "", "Codex", [&] { return codex_server.responses().size(); }},
  };
  auto key_of = [&](const Row& r) { return r.kind == "claude" ? key() : r.kind + ":" + project().string(); };
  const fs::path other = dir() / "outro";
  fs::create_directories(other);
  const std::string leaving_key = "codex:" + other.string();
  const std::vector<std::string> queued = {"e rode os testes", "e atualize também o README"};
  auto texts_reached = [&](const std::string& text) {
    std::size_t n = 0;
    for (const auto& r : model.messages()) n += r.body.dump().find(text) != std::string::npos;
    for (const auto& r : codex_server.responses()) n += r.body.dump().find(text) != std::string::npos;
    return n;
  };
  {
    Bridge b(data_dir, env);
    ASSERT_TRUE(b.started()) << b.first_line();
    EventStream events(b);
    ASSERT_TRUE(events.read_until(": ligado\n\n"));
    // Codex answers; its process stays, and what is sent now waits for it.
    {
      const std::size_t from = events.got().size();
      const Json m = {{"provider", "codex"}, {"mode", "read"}, {"model", ""}, {"cwd", other.string()}, {"text", "oi"}};
      EXPECT_EQ(b.invoke("chat_send", {{"key", leaving_key}, {"msg", m}}), (Json{{"ok", nullptr}}));
      ASSERT_TRUE(events.read_until("qox_turn", from)) << events.got().substr(from);
      Json later = m;
      later["text"] = "e mande o resumo";
      EXPECT_EQ(b.invoke("chat_send", {{"key", leaving_key}, {"msg", later}}), (Json{{"ok", nullptr}}));
      ASSERT_TRUE(events.read_until("e mande o resumo", from)) << events.got().substr(from);
    }
    model.hold();
    codex_server.hold();
    for (const auto& r : rows) {
      SCOPED_TRACE(r.kind);
      const std::size_t before = r.asked();
      const std::size_t from = events.got().size();
      Json m = {{"provider", r.kind}, {"mode", r.kind == "claude" ? "manual" : "read"}, {"model", r.model},
                {"cwd", project().string()}, {"text", "trabalhe com calma"}};
      EXPECT_EQ(b.invoke("chat_send", {{"key", key_of(r)}, {"msg", m}}), (Json{{"ok", nullptr}}));
      // Answering: it asked its model, which holds the answer.
      for (int i = 0; i < 9000 && r.asked() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_GT(r.asked(), before) << events.got();
      for (const auto& text : queued) {
        m["text"] = text;
        EXPECT_EQ(b.invoke("chat_send", {{"key", key_of(r)}, {"msg", m}}), (Json{{"ok", nullptr}}));
      }
      ASSERT_TRUE(events.read_until("o README", from)) << events.got().substr(from);
    }
    if (killed) {
      ASSERT_EQ(::kill(b.pid(), SIGKILL), 0);
    } else {
      EXPECT_EQ(b.close_stdin_and_wait(), 0);
    }
  }  // a killed core is reaped here
  model.release();
  codex_server.release();

  Bridge again(data_dir, env);
  ASSERT_TRUE(again.started()) << again.first_line();
  const std::string unsent_why = killed ? "o Qox Util parou de repente antes" : "o Qox Util foi fechado antes";
  struct Reopened {
    std::string key, kind;
    std::vector<std::string> notes;
    std::vector<std::string> waited;  // the queued messages, in order
  };
  std::vector<Reopened> chats;
  for (const auto& r : rows) {
    const std::string cut = killed ? "O Qox Util parou de repente no meio desta resposta do " + r.name +
                                         "; o que já estava salvo continua acima, e o resto se perdeu."
                                   : "O Qox Util foi fechado no meio desta resposta e encerrou o " + r.name +
                                         "; o que já estava salvo continua acima.";
    chats.push_back({key_of(r), r.kind, {cut, "Não consegui enviar as mensagens que esperavam: " + unsent_why + "."},
                     queued});
  }
  chats.push_back({leaving_key, "codex", {"Não consegui enviar a mensagem que esperava: " + unsent_why + "."},
                   {"e mande o resumo"}});
  for (const auto& c : chats) {
    SCOPED_TRACE(c.key);
    for (int reading = 0; reading < 2; ++reading) {
      const Json st = again.invoke("chat_open", {{"key", c.key}, {"provider", c.kind}, {"replay", true}});
      ASSERT_TRUE(st.contains("ok")) << st;
      EXPECT_EQ(st["ok"]["queued"], Json::array()) << st;
      std::vector<std::string> notes, waited;
      std::uint64_t dropped = 0;
      std::string last;
      for (const auto& text : st["ok"]["lines"]) {
        const std::string raw = text.get<std::string>();
        EXPECT_EQ(raw.find("WARNING"), std::string::npos) << raw;
        EXPECT_EQ(raw.find("encerrou antes de responder"), std::string::npos) << raw;
        const Json line = Json::parse(raw);
        if (line.value("type", "") == "qox_turn") {
          EXPECT_TRUE(line["error"].is_null()) << raw;
        }
        if (line.value("type", "") == "qox_user" && line.value("queued", false)) {
          EXPECT_TRUE(notes.empty()) << "a queued message after the notes: " << raw;
          waited.push_back(line.value("text", ""));
        }
        if (line.value("type", "") == "qox_note") {
          notes.push_back(line.value("text", ""));
          dropped += line.value("dropped", std::uint64_t{0});
        }
        last = line.value("type", "");
      }
      EXPECT_EQ(notes, c.notes) << st;
      EXPECT_EQ(waited, c.waited) << st;
      // The count marks exactly the bubbles that waited as not sent.
      EXPECT_EQ(dropped, c.waited.size()) << st;
      EXPECT_EQ(last, "qox_note") << st;
    }
  }
  // Never sent, before the restart or after it.
  for (const auto& text : {"e rode os testes", "e atualize também o README", "e mande o resumo"})
    EXPECT_EQ(texts_reached(text), 0u) << text;
}

}  // namespace

}  // namespace qox
