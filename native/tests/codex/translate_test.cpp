// Codex's events turned into agent event stream lines: one table of
// (event lines → stream lines), the end of the output included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codex/translate.h"

namespace qox {
namespace {

// Checks the translator by feeding it hand-written event lines and comparing the produced lines as
// whole strings. Each table row runs on a turn state of its own: its lines go through in order,
// then the end of the output is asked for, and everything lands in one list whose prefixes tell
// the channels apart. The state carries what earlier lines did, such as a command already
// announced, the last error or a result already given, so the order inside a row matters. Small
// builders supply the JSON that many rows share. Separate tests cover what the table keeps fixed:
// the clock, the id prefix and the unwrapping of shell commands.
struct Case {
  const char* name;
  // Raw lines as the agent would print them, all given to the same state in this order. They need
  // not be valid JSON: some rows pass plain text, blanks or cut-off objects on purpose.
  std::vector<std::string> in;
  /// Produced lines in order; an error-output line is written "ERR " + line,
  /// what the end of the output adds "END " + line.
  std::vector<std::string> out;
};

// The announcement that belongs to the item built by command_done: same id, same command. Lines
// are compared as text, so the keys must stand in the alphabetical order the translator writes;
// the same JSON with its keys in another order would fail.
const std::string kTool0 =
    R"({"message":{"content":[{"id":"item_0","input":{"command":"ls -a"},"name":"Bash","type":"tool_use"}]},"type":"assistant"})";

// `content` is pasted in as raw JSON, so the caller brings the quotes: R"("a\n")" is a quoted
// string with an escaped newline, not a real line break. `id` goes in bare, because the quotes
// around it are added here.
std::string result_of(const std::string& id, const std::string& content, bool err) {
  return R"({"message":{"content":[{"content":)" + content + R"(,"is_error":)" + (err ? "true" : "false") +
         R"(,"tool_use_id":")" + id + R"(","type":"tool_result"}]},"type":"user"})";
}

// `extra` lands right after the aggregated_output value, inside the item, so it must start with a
// comma. The two braces added after it close the item and then the event. Leaving exit_code out of
// `extra` is how a row tests a command that reports only its status.
std::string command_done(const std::string& extra) {
  return R"({"type":"item.completed","item":{"id":"item_0","type":"command_execution","command":"ls -a","aggregated_output":"a\n")" +
         extra + "}}";
}

// The duration is 0 because the table's loop passes the state's own start as the current time.
const std::string kOk = R"({"duration_ms":0,"is_error":false,"type":"result"})";
// `text` is pasted between quotes without escaping, so it must hold no quote or backslash. Unlike
// a good result, a failed one has no duration.
std::string failed(const std::string& text) { return R"({"is_error":true,"result":")" + text + R"(","type":"result"})"; }

// The command rows together fix one rule: a result is an error when the exit code is a nonzero
// integer or the status is "failed". A code that is missing, fractional, text or too large for 64
// bits is ignored and the status alone decides, so 2.5 with "completed" is no error, while "2"
// with "failed" is one.
std::vector<Case> cases() {
  // A row without an "END " entry also asserts that the end of the output adds nothing. An end
  // line is expected only where an error event was seen and no result followed it.
  return {
      {"thread start gives the init line with the thread id",
       {R"({"type":"thread.started","thread_id":"0199a2-th"})"},
       {R"({"session_id":"0199a2-th","subtype":"init","type":"system"})"}},
      {"thread start without an id gives an empty one",
       {R"({"type":"thread.started"})"},
       {R"({"session_id":"","subtype":"init","type":"system"})"}},
      {"a command announced at its start is not announced again",
       {R"({"type":"item.started","item":{"id":"item_0","type":"command_execution","command":"ls -a","aggregated_output":"","exit_code":null,"status":"in_progress"}})",
        command_done(R"(,"exit_code":0,"status":"completed")")},
       {kTool0, result_of("item_0", R"("a\n")", false)}},
      {"a command first seen at its completion is announced then",
       {command_done(R"(,"exit_code":0,"status":"completed")")},
       {kTool0, result_of("item_0", R"("a\n")", false)}},
      {"exit code 2 with status completed failed", {command_done(R"(,"exit_code":2,"status":"completed")")},
       {kTool0, result_of("item_0", R"("a\n")", true)}},
      {"exit code 0 with status failed failed", {command_done(R"(,"exit_code":0,"status":"failed")")},
       {kTool0, result_of("item_0", R"("a\n")", true)}},
      {"no exit code: the status decides", {command_done(R"(,"status":"completed")")},
       {kTool0, result_of("item_0", R"("a\n")", false)}},
      {"a negative exit code failed", {command_done(R"(,"exit_code":-1,"status":"completed")")},
       {kTool0, result_of("item_0", R"("a\n")", true)}},
      {"a fractional exit code falls back to the status", {command_done(R"(,"exit_code":2.5,"status":"completed")")},
       {kTool0, result_of("item_0", R"("a\n")", false)}},
      {"an exit code as text falls back to the status", {command_done(R"(,"exit_code":"2","status":"failed")")},
       {kTool0, result_of("item_0", R"("a\n")", true)}},
      {"an exit code beyond 64 bits falls back to the status",
       {command_done(R"(,"exit_code":18446744073709551615,"status":"completed")")},
       {kTool0, result_of("item_0", R"("a\n")", false)}},
      {"tool output that mentions 401 stays inside its result",
       {R"({"type":"item.completed","item":{"id":"c","type":"command_execution","command":"curl x","aggregated_output":"HTTP/1.1 401 Unauthorized\n","exit_code":0,"status":"completed"}})"},
       {R"({"message":{"content":[{"id":"c","input":{"command":"curl x"},"name":"Bash","type":"tool_use"}]},"type":"assistant"})",
        result_of("c", R"("HTTP/1.1 401 Unauthorized\n")", false)}},
      {"a file change of two files",
       {R"({"type":"item.completed","item":{"id":"f","type":"file_change","changes":[{"path":"/p/a.txt","kind":"add"},{"path":"/p/b.txt","kind":"update"}],"status":"completed"}})"},
       {R"({"message":{"content":[{"id":"f","input":{"file_path":"/p/a.txt","files":["/p/a.txt","/p/b.txt"]},"name":"Edit","type":"tool_use"}]},"type":"assistant"})",
        result_of("f", R"("add /p/a.txt\nupdate /p/b.txt")", false)}},
      {"a failed file change whose changes are no list",
       {R"({"type":"item.completed","item":{"id":"f","type":"file_change","changes":"x","status":"failed"}})"},
       {R"({"message":{"content":[{"id":"f","input":{"file_path":"","files":[]},"name":"Edit","type":"tool_use"}]},"type":"assistant"})",
        result_of("f", R"("")", true)}},
      {"a web search",
       {R"({"type":"item.completed","item":{"id":"w","type":"web_search","query":"clima"}})"},
       {R"({"message":{"content":[{"id":"w","input":{"query":"clima"},"name":"WebSearch","type":"tool_use"}]},"type":"assistant"})",
        result_of("w", R"("")", false)}},
      {"a tool-server call without arguments gets an empty input",
       {R"({"type":"item.completed","item":{"id":"m","type":"mcp_tool_call","server":"qox","tool":"memoria","status":"completed"}})"},
       {R"({"message":{"content":[{"id":"m","input":{},"name":"qox.memoria","type":"tool_use"}]},"type":"assistant"})",
        result_of("m", R"("")", false)}},
      {"a failed tool-server call keeps its arguments as they came",
       {R"({"type":"item.completed","item":{"id":"m","type":"mcp_tool_call","server":"s","tool":"t","arguments":{"b":[1,2],"a":"x"},"status":"failed"}})"},
       {R"({"message":{"content":[{"id":"m","input":{"a":"x","b":[1,2]},"name":"s.t","type":"tool_use"}]},"type":"assistant"})",
        result_of("m", R"("")", true)}},
      {"an answer text",
       {R"({"type":"item.completed","item":{"id":"item_1","type":"agent_message","text":"Olá, mundo"}})"},
       {R"({"message":{"content":[{"text":"Olá, mundo","type":"text"}]},"type":"assistant"})"}},
      {"an answer whose text is no text is empty",
       {R"({"type":"item.completed","item":{"id":"i","type":"agent_message","text":5}})"},
       {R"({"message":{"content":[{"text":"","type":"text"}]},"type":"assistant"})"}},
      {"an error item is a note",
       {R"({"type":"item.completed","item":{"id":"e","type":"error","message":"limite perto"}})"},
       {R"({"text":"limite perto","type":"qox_note"})"}},
      {"items without a counterpart give nothing",
       {R"({"type":"item.completed","item":{"id":"r","type":"reasoning","text":"hm"}})",
        R"({"type":"item.started","item":{"id":"x","type":"agent_message"}})",
        R"({"type":"item.updated","item":{"id":"t","type":"todo_list"}})", R"({"type":"turn.started"})"},
       {}},
      {"the turn's end", {R"({"type":"turn.completed","usage":{"input_tokens":3}})"}, {kOk}},
      {"only the first result counts",
       {R"({"type":"turn.completed"})", R"({"type":"turn.failed","error":{"message":"x"}})", R"({"type":"turn.completed"})"},
       {kOk}},
      {"a failed turn with its message", {R"({"type":"turn.failed","error":{"message":"sem cota"}})"}, {failed("sem cota")}},
      {"a failed turn with an empty message takes the last error",
       {R"({"type":"error","message":"Reconnecting... 1/5"})", R"({"type":"error","message":"caiu a conexão"})",
        R"({"type":"turn.failed","error":{"message":""}})"},
       {failed("caiu a conexão")}},
      {"a failed turn without anything to say",
       {R"({"type":"turn.failed"})"}, {failed("O Codex não conseguiu responder.")}},
      {"an error event clears with an empty message",
       {R"({"type":"error","message":"x"})", R"({"type":"error","message":""})", R"({"type":"turn.failed"})"},
       {failed("O Codex não conseguiu responder.")}},
      {"an error and then the end of the output",
       {R"({"type":"thread.started","thread_id":"t"})", R"({"type":"error","message":"stream disconnected"})"},
       {R"({"session_id":"t","subtype":"init","type":"system"})", "END " + failed("stream disconnected")}},
      {"the last error is not repeated after a result",
       {R"({"type":"error","message":"x"})", R"({"type":"turn.completed"})"}, {kOk}},
      {"text that is no event goes to the error lines; blank lines go nowhere",
       {"Not logged in", "   ", "", "\t", "{\"type\":", "[1, 2"},
       {"ERR Not logged in", "ERR {\"type\":", "ERR [1, 2"}},
      {"JSON that is no event, or lacks what it needs, gives nothing",
       {"{}", "[1,2]", "42", "\"text\"", "null", R"({"type":5})", R"({"type":"item.completed"})",
        R"({"type":"item.completed","item":"x"})", R"({"type":"item.completed","item":{"type":7}})",
        R"({"type":"thread.resumed","thread_id":"t"})"},
       {}},
      {"replacement characters pass as they are",
       {"{\"type\":\"item.completed\",\"item\":{\"id\":\"i\",\"type\":\"agent_message\",\"text\":\"a\xEF\xBF\xBD"
        "b\"}}"},
       {"{\"message\":{\"content\":[{\"text\":\"a\xEF\xBF\xBD"
        "b\",\"type\":\"text\"}]},\"type\":\"assistant\"}"}},
  };
}

TEST(CodexTranslation, EventLinesBecomeStreamLines) {
  for (const auto& c : cases()) {
    // A fresh state for each row: a result given in one row would otherwise suppress the results
    // of the rows after it.
    CodexTurnState st;
    const auto now = st.started;
    std::vector<std::string> got;
    for (const auto& line : c.in) {
      // One input line can give several stream lines: a command first seen at its completion gives
      // both its announcement and its result.
      CodexLines r = translate_codex_line(st, line, now);
      for (auto& l : r.out) got.push_back(l);
      if (r.err) got.push_back("ERR " + *r.err);
    }
    // Asked once, after the last line, as the end of an output would be. It gives nothing once a
    // result was written.
    if (auto end = codex_end_line(st)) got.push_back("END " + *end);
    // A mismatch does not stop the loop, so one run reports every failing row by its name.
    EXPECT_EQ(got, c.out) << c.name;
  }
}

TEST(CodexTranslation, DurationCountsFromTheReadersStart) {
  CodexTurnState st;
  // The time is an argument, so the test needs no sleep and can expect an exact figure: start +
  // 1234 ms gives "duration_ms":1234.
  const auto later = st.started + std::chrono::milliseconds(1234);
  const auto r = translate_codex_line(st, R"({"type":"turn.completed"})", later);
  // Stops here if the count is wrong, since the next check indexes the list.
  ASSERT_EQ(r.out.size(), 1u);
  EXPECT_EQ(r.out[0], R"({"duration_ms":1234,"is_error":false,"type":"result"})");
  EXPECT_FALSE(codex_result_line(st, std::nullopt)) << "a second result is never written";
  // The result above also silences the end of the output, so a turn does not finish twice.
  EXPECT_FALSE(codex_end_line(st));
}

// The command a card shows is the one the shell runs.
TEST(CodexTranslation, ShownCommandIsTheOneTheShellRuns) {
  // Unwrapping needs a whole shell name (bashful is none), -c or -lc, and exactly one non-empty
  // word after it. In the third row the quotes close after "echo ", each \' outside them gives a
  // plain quote, and the joined pieces read echo 'oi'. Within double quotes \" becomes a quote,
  // but $HOME would need the shell, so that row stays whole.
  const std::pair<const char*, const char*> rows[] = {
      {"/bin/bash -lc 'ls -a'", "ls -a"},
      {"/usr/bin/bash -c 'git status && git diff'", "git status && git diff"},
      {R"(bash -lc 'echo '\''oi'\''')", "echo 'oi'"},
      {R"(/bin/bash -lc "printf \"%s\" x")", R"(printf "%s" x)"},
      {"/bin/zsh -lc ls", "ls"},
      // More than one word, or what only a shell expands: as given.
      {"/bin/bash -lc 'ls' extra", "/bin/bash -lc 'ls' extra"},
      {R"(/bin/bash -lc "echo $HOME")", R"(/bin/bash -lc "echo $HOME")"},
      {"/bin/bash -lc ''", "/bin/bash -lc ''"},
      {"/bin/bash -lc 'unterminated", "/bin/bash -lc 'unterminated"},
      {"ls -a", "ls -a"},
      {"bashful -lc 'x'", "bashful -lc 'x'"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(codex_shown_command(in), want) << in;
}

// Each turn's items carry its own prefix, its tool results the same ids.
TEST(CodexTranslation, ItemIdsCarryTheTurnsPrefix) {
  CodexTurnState st;
  // Set before the line is translated, because the ids are written into the output during that
  // call.
  st.id_prefix = "t7_";
  const auto r = translate_codex_line(
      st, R"({"type":"item.completed","item":{"id":"item_0","type":"command_execution","command":"/bin/bash -lc 'ls -a'","aggregated_output":"a\n","exit_code":0,"status":"completed"}})",
      st.started);
  // The completion alone gives two lines, as no start was seen: the announcement, then the result.
  ASSERT_EQ(r.out.size(), 2u);
  // Two changes show here: item_0 became t7_item_0, and the bash -lc wrapper is gone from the
  // command.
  EXPECT_EQ(r.out[0],
            R"({"message":{"content":[{"id":"t7_item_0","input":{"command":"ls -a"},"name":"Bash","type":"tool_use"}]},"type":"assistant"})");
  // The result must carry the same prefixed id, or it could not be matched to its announcement.
  EXPECT_EQ(r.out[1], result_of("t7_item_0", R"("a\n")", false));
  // The generated prefix has no fixed value to compare with, so only its not being empty is
  // checked.
  EXPECT_NE(codex_turn_prefix(), "");
}

}  // namespace
}  // namespace qox
