#include "app/hosts_impl.h"

#include <gtest/gtest.h>

#include "app/events.h"
#include "json/value.h"
#include "proc/table.h"

namespace qox {
namespace {

class FocusedShell : public HeadlessShell {
 public:
  bool main_window_focused() override { return true; }
  void show_main_window_for_attention(bool critical) override {
    HeadlessShell::show_main_window_for_attention(critical);
    last_critical = critical ? 1 : 0;
  }
  int last_critical = -1;
};

TEST(Hosts, ForwardToTheEmitterAndTheWindow) {
  FocusedShell shell;
  auto app = std::make_shared<App>(shell, std::vector<std::string>{"qox-util"});
  std::vector<std::string> seen;
  const int id = add_event_sink([&](const std::string& n, const nlohmann::json& p) { seen.push_back(n + p.dump()); });
  make_session_host(app)->emit("chat", {{"key", "k"}});
  make_remote_host(app)->emit("remote", nullptr);
  remove_event_sink(id);
  EXPECT_EQ(seen, (std::vector<std::string>{"chat{\"key\":\"k\"}", "remotenull"}));

  EXPECT_TRUE(make_session_host(app)->main_window_focused());
  Agent reminder;
  reminder.steps.push_back(Step{"notice", "Aviso", AgentKind::claude, "", "", "", "beber água"});
  make_agents_host(app)->send_agent_notice(reminder, "beber água");
  EXPECT_EQ(shell.last_critical, 1);
  make_whatsapp_host(app)->run_on_main();
  EXPECT_EQ(shell.last_critical, 0);
  EXPECT_EQ(shell.windows_shown.load(), 2);
}

// A chat line reaches the page transports as the text that writing its
// payload {"key","line"} gives, whatever the line holds; sinks that take
// payloads get the same payload.
TEST(Hosts, ChatLinesReachTheTransportsAsWrittenText) {
  FocusedShell shell;
  auto app = std::make_shared<App>(shell, std::vector<std::string>{"qox-util"});
  const std::string lines[] = {
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"olá "aspas" \ barra"}]}})",
      std::string("controle  tab	 fim"),
      "inválido ÿÃ( fim",
      "",
  };
  std::vector<std::string> texts, payloads;
  const int t = add_event_text_sink([&](const std::string& n, const std::string& text) { texts.push_back(n + text); });
  const int p = add_event_sink([&](const std::string& n, const EventPayload& v) { payloads.push_back(n + v.dump()); });
  for (const auto& line : lines) make_session_host(app)->relay_line("claude:dir:/p", line);
  remove_event_sink(t);
  remove_event_sink(p);
  ASSERT_EQ(texts.size(), std::size(lines));
  ASSERT_EQ(payloads.size(), std::size(lines));
  for (std::size_t i = 0; i < std::size(lines); ++i) {
    EventPayload payload = EventPayload::object();
    payload["key"] = "claude:dir:/p";
    payload["line"] = proc::valid_utf8(lines[i]);
    EXPECT_EQ(texts[i], "chat" + json::write_value(payload)) << i;
    EXPECT_EQ(payloads[i], "chat" + payload.dump()) << i;
  }
}

// A line the stream reader read whole goes in the payload as its value, so
// the page reads it once; one it did not read, one in invalid UTF-8, and one
// with a line break between its tokens (which would end an event stream's
// data line) go as text.
TEST(Hosts, ALineReadWholeGoesAsItsValue) {
  FocusedShell shell;
  auto app = std::make_shared<App>(shell, std::vector<std::string>{"qox-util"});
  const std::string answer = R"({"type":"assistant","message":{"content":[{"type":"text","text":"olá\n\"fim\""}]}})";
  struct Row {
    std::string line;
    bool checked;
    bool value;
  };
  const Row rows[] = {
      {answer, true, true},
      {answer, false, false},
      {"{\"type\":\"user\",\r\"x\":1}", true, false},
      {"{\"type\":\"user\",\n\"x\":1}", true, false},
      {"{\"type\":\"x\",\"t\":\"\xff\"}", true, false},
  };
  for (const auto& row : rows) {
    std::vector<std::string> texts;
    const int t = add_event_text_sink([&](const std::string&, const std::string& text) { texts.push_back(text); });
    LineFacts facts = line_facts(row.line);
    facts.checked_json = row.checked;
    make_session_host(app)->relay_stream_line("claude:dir:/p", row.line, facts, LineTyping{});
    remove_event_sink(t);
    ASSERT_EQ(texts.size(), 1u) << row.line;
    const auto payload = nlohmann::json::parse(texts[0]);
    EXPECT_EQ(payload["key"], "claude:dir:/p");
    if (row.value) {
      EXPECT_EQ(payload["line"], nlohmann::json::parse(row.line)) << row.line;
    } else {
      ASSERT_TRUE(payload["line"].is_string()) << row.line;
      EXPECT_EQ(payload["line"], proc::valid_utf8(row.line)) << row.line;
    }
  }
}

// Typing offered in place of a stream line reaches the transports that draw
// typing as text, and every other one as the written line; an answer line
// reaches every transport whole.
TEST(Hosts, TypingReachesTheTransportsThatTakeIt) {
  FocusedShell shell;
  auto app = std::make_shared<App>(shell, std::vector<std::string>{"qox-util"});
  const std::string key = "claude:dir:/p";
  const std::string delta =
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":"olá\n"}},"parent_tool_use_id":null})";
  const std::string answer = R"({"type":"assistant","message":{"content":[{"type":"text","text":"olá\n"}]}})";
  std::vector<std::string> typed, texts, payloads;
  const int t = add_event_text_sink([&](const std::string& n, const std::string& text) { texts.push_back(n + text); },
                                    [&](const TypedText& x) {
                                      typed.push_back(x.key + "|" + std::to_string(x.index) + "|" + std::string(x.text) +
                                                      "|");
                                    });
  const int plain = add_event_text_sink([&](const std::string& n, const std::string& text) { texts.push_back(n + text); });
  const int p = add_event_sink([&](const std::string& n, const EventPayload& v) { payloads.push_back(n + v.dump()); });
  LineTyping typing;
  typing.delta = true;
  typing.index = 2;
  typing.text = "olá\n";
  make_session_host(app)->relay_stream_line(key, delta, line_facts(delta), typing);
  make_session_host(app)->relay_stream_line(key, answer, line_facts(answer), LineTyping{});
  remove_event_sink(t);
  remove_event_sink(plain);
  remove_event_sink(p);
  EXPECT_EQ(typed, (std::vector<std::string>{key + "|2|olá\n|"}));
  std::vector<std::string> want;
  for (const auto& line : {delta, answer, answer}) {
    EventPayload payload = EventPayload::object();
    payload["key"] = key;
    payload["line"] = line;
    want.push_back("chat" + json::write_value(payload));
  }
  EXPECT_EQ(texts, want);
  ASSERT_EQ(payloads.size(), 2u);
}

}  // namespace
}  // namespace qox
