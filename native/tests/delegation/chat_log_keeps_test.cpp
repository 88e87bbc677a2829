// The chat log's kept line types, as the session itself keeps them: the
// hand-back turn of a delegation counts exactly these.
#include <gtest/gtest.h>

#include <algorithm>

#include "session/session.h"
#include "session/stream.h"

namespace qox {
namespace {

using K = AgentKind;
const std::string kChat = "dir:/proj";

std::string assistant_line(const std::string& text) {
  return nlohmann::json{{"type", "assistant"},
                        {"message", {{"content", nlohmann::json::array({{{"type", "text"}, {"text", text}}})}}}}
      .dump();
}

// The lines the hand-back counts are the ones the session itself logs.
TEST(DelegationHandBack, CountedTypesAreTheSessionsLoggedTypes) {
  const std::vector<std::string> lines = {
      assistant_line("oi"),
      R"({"type":"user","message":{"content":[{"type":"tool_result","content":"x"}]}})",
      R"({"type":"system","subtype":"init","session_id":"s"})",
      R"({"type":"stream_event","event":{}})",
      R"({"type":"rate_limit_event","rate_limit_info":{}})",
      R"({"type":"control_request","request_id":"r","request":{"subtype":"hook_callback"}})",
      R"({"type":"qox_note","text":"x"})",
      R"({"type":"result","subtype":"success","is_error":false,"result":"oi"})",
  };
  SessionTable table(nullptr);
  for (const auto& line : lines) {
    Session& s = table.session_for(kChat, K::claude);
    s.busy = true;
    Message m;
    m.from_queue = true;
    s.running = m;
    const auto actions = handle_session_event(table, kChat, s.generation, event::StdoutLine{line});
    const bool logged = std::any_of(actions.begin(), actions.end(),
                                    [](const SessionAction& a) { return std::holds_alternative<action::Log>(a); });
    EXPECT_EQ(logged, chat_log_keeps(stream_line_type(*parse_stream_line(line)))) << line;
  }
}

}  // namespace
}  // namespace qox
