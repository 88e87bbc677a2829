// agy's stream-json events as agent event stream lines: a table of event
// sequences with the exact lines each run writes, and the JSON lookups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "antigravity/translate.h"

namespace qox {
namespace {

using Json = nlohmann::json;

// One run: the events go in order through a single translation state, and lines holds what they
// give together, so a row does not say which event wrote which line. Empty lines means the run
// must write nothing.
struct RunCase {
  const char* name;
  std::vector<std::string> events;
  std::vector<const char*> lines;  // compact, as written
};

// Pastes body in as it stands, so body has to be a complete JSON object; a broken one only shows
// when the test parses the event.
std::string step(const std::string& body) { return R"({"event":"step_update","step_update":)" + body + "}"; }

// kA, kEmpty, kB and kC all belong to step 1, so their texts add up: "A", "", "B" and "C" give the
// "ABC" of kAnswerABC.
const std::string kA = step(R"({"state":"ACTIVE","step_index":1,"step_type":"agent_response","text_delta":"A"})");
const std::string kEmpty = step(R"({"state":"ACTIVE","step_index":1,"step_type":"agent_response","text_delta":""})");
const std::string kB = step(R"({"state":"ACTIVE","step_index":1,"step_type":"agent_response","text_delta":"B"})");
// The last piece arrives with the finishing update: it goes into the whole answer but gets no
// stream line, which is why no expected line streams "C".
const std::string kC = step(R"({"state":"DONE","step_index":1,"step_type":"agent_response","text_delta":"C"})");
// Inside the raw literal the \n is a JSON escape, so after parsing the text is two spaces and a
// newline: not empty, yet blank, and not taken as an answer.
const std::string kBlankDone = step(R"({"state":"DONE","step_index":2,"step_type":"agent_response","text_delta":"  \n"})");
// The response differs from the streamed text, so a row can tell whether the answer came from the
// steps or from the result. The 2.5 seconds become the 2500 milliseconds of kEnd2500.
const std::string kOk = R"({"event":"result","result":{"status":"SUCCESS","response":"final","duration_seconds":2.5}})";

const char* kStreamA = R"({"event":{"delta":{"text":"A","type":"text_delta"},"type":"content_block_delta"},"type":"stream_event"})";
const char* kStreamB = R"({"event":{"delta":{"text":"B","type":"text_delta"},"type":"content_block_delta"},"type":"stream_event"})";
const char* kAnswerABC = R"({"message":{"content":[{"text":"ABC","type":"text"}]},"type":"assistant"})";
const char* kAnswerFinal = R"({"message":{"content":[{"text":"final","type":"text"}]},"type":"assistant"})";
const char* kEnd2500 = R"({"duration_ms":2500,"is_error":false,"type":"result"})";

// No ACTIVE update comes before this one, so the single event has to give both the call and its
// result. Their shared id joins the conversation id and the step index: "c1" and 3 give "c1-3".
const std::string kViewFile = step(
    R"({"state":"DONE","step_index":3,"step_type":"tool","conversation_id":"c1","tool_name":"view_file",)"
    R"("tool_info":{"parameters":{"AbsolutePath":"/p/a.txt"},"output":"conteúdo"}})");
// The run sends this update twice; the second must not announce the call "c1-4" again.
const std::string kRunning = step(
    R"({"state":"ACTIVE","step_index":4,"step_type":"tool","conversation_id":"c1","tool_name":"run_command",)"
    R"("tool_info":{"parameters":{"CommandLine":"ls -la"}}})");
const std::string kRunDone = step(
    R"({"state":"DONE","step_index":4,"step_type":"tool","conversation_id":"c1","tool_name":"run_command",)"
    R"("tool_info":{"parameters":{"CommandLine":"ls -la"},"output":"x"}})");

// Rows are built in order of definition, so the strings above must stay above the table. Expected
// keys are in alphabetical order, as nlohmann::json sorts them. Durations are cut, not rounded, to
// whole milliseconds and held within 64 unsigned bits: 0.0019 s gives 1, -3 gives 0, 1e30 gives
// 18446744073709551615, and the text "2" counts as 0. Literals are split after \x9C because a
// following E or B would be read as another hex digit.
const std::vector<RunCase> kRuns = {
    {"init with id", {R"({"event":"init","conversation_id":"abc"})"},
     {R"({"session_id":"abc","subtype":"init","type":"system"})"}},
    {"init without id", {R"({"event":"init"})"}, {R"({"session_id":"","subtype":"init","type":"system"})"}},
    {"streamed then whole, result repeats nothing",
     {kA, kEmpty, kB, kC, kOk},
     {kStreamA, kStreamB, kAnswerABC, kEnd2500}},
    {"blank finished step leaves the answer to the result",
     {kBlankDone, kOk},
     {kAnswerFinal, kEnd2500}},
    {"tool first seen finished: call then result",
     {kViewFile},
     {R"({"message":{"content":[{"id":"c1-3","input":{"file_path":"/p/a.txt"},"name":"Read","type":"tool_use"}]},"type":"assistant"})",
      R"({"message":{"content":[{"content":"conteúdo","is_error":false,"tool_use_id":"c1-3","type":"tool_result"}]},"type":"user"})"}},
    {"tool announced once, result on the finished update",
     {kRunning, kRunning, kRunDone},
     {R"({"message":{"content":[{"id":"c1-4","input":{"command":"ls -la"},"name":"Bash","type":"tool_use"}]},"type":"assistant"})",
      R"({"message":{"content":[{"content":"x","is_error":false,"tool_use_id":"c1-4","type":"tool_result"}]},"type":"user"})"}},
    {"write_to_file, view_file without its parameter, other tools with and without parameters",
     {step(R"({"state":"ACTIVE","step_type":"tool","conversation_id":"k","tool_name":"write_to_file","tool_info":{"parameters":{"TargetFile":"/t"}}})"),
      step(R"({"state":"ACTIVE","step_index":1,"step_type":"tool","conversation_id":"k","tool_name":"view_file","tool_info":{}})"),
      step(R"({"state":"ACTIVE","step_index":2,"step_type":"tool","conversation_id":"k","tool_name":"","tool_info":{"name":"grep_search","parameters":{"Query":"x","N":[1]}}})"),
      step(R"({"state":"ACTIVE","step_index":5,"step_type":"tool","conversation_id":"k","tool_name":"browse","tool_info":{"parameters":"no"}})")},
     {R"({"message":{"content":[{"id":"k-0","input":{"file_path":"/t"},"name":"Write","type":"tool_use"}]},"type":"assistant"})",
      R"({"message":{"content":[{"id":"k-1","input":{"file_path":""},"name":"Read","type":"tool_use"}]},"type":"assistant"})",
      R"({"message":{"content":[{"id":"k-2","input":{"N":[1],"Query":"x"},"name":"grep_search","type":"tool_use"}]},"type":"assistant"})",
      R"({"message":{"content":[{"id":"k-5","input":{},"name":"browse","type":"tool_use"}]},"type":"assistant"})"}},
    {"failed tool step: ERROR state, then an error message wins over the output",
     {step(R"({"state":"ERROR","step_index":7,"step_type":"tool","conversation_id":"e","tool_name":"t","tool_info":{"output":"saida"}})"),
      step(R"({"state":"DONE","step_index":8,"step_type":"tool","conversation_id":"e","tool_name":"t","tool_info":{"output":"o","error":{"message":"falhou"}}})")},
     {R"({"message":{"content":[{"id":"e-7","input":{},"name":"t","type":"tool_use"}]},"type":"assistant"})",
      R"({"message":{"content":[{"content":"saida","is_error":true,"tool_use_id":"e-7","type":"tool_result"}]},"type":"user"})",
      R"({"message":{"content":[{"id":"e-8","input":{},"name":"t","type":"tool_use"}]},"type":"assistant"})",
      R"({"message":{"content":[{"content":"falhou","is_error":true,"tool_use_id":"e-8","type":"tool_result"}]},"type":"user"})"}},
    {"results that failed",
     {R"({"event":"result","result":{"status":"QUOTA","error":"sem cota"}})",
      R"({"event":"result","result":{"status":"QUOTA"}})",
      R"({"event":"result"})"},
     {R"({"is_error":true,"result":"sem cota","type":"result"})",
      R"({"is_error":true,"result":"O Antigravity não conseguiu responder (QUOTA).","type":"result"})",
      R"({"is_error":true,"result":"O Antigravity não conseguiu responder ().","type":"result"})"}},
    {"denied actions, then the answer, then the end; odd durations",
     {R"({"event":"result","result":{"status":"SUCCESS","response":"r","duration_seconds":"2","denied_actions":[{"action":"write_file"},{"action":"command"},{"action":"mcp","display_name":"Busca"},{}]}})",
      R"({"event":"result","result":{"status":"SUCCESS","duration_seconds":-3}})",
      R"({"event":"result","result":{"status":"SUCCESS","duration_seconds":1e30}})",
      R"({"event":"result","result":{"status":"SUCCESS","duration_seconds":0.0019}})"},
     {"{\"text\":\"O Antigravity parou: não pode editar arquivos neste modo. Escolha \xE2\x80\x9C" "Editar na pasta\xE2\x80\x9D e peça de novo.\",\"type\":\"qox_note\"}",
      R"({"text":"O Antigravity parou: quis rodar um comando, e só roda os que estão liberados nas configurações do agy (permissions.allow em ~/.gemini/antigravity-cli/settings.json).","type":"qox_note"})",
      "{\"text\":\"O Antigravity parou: quis usar \xE2\x80\x9C" "Busca\xE2\x80\x9D, que não está liberado nas configurações do agy.\",\"type\":\"qox_note\"}",
      "{\"text\":\"O Antigravity parou: quis usar \xE2\x80\x9C\xE2\x80\x9D, que não está liberado nas configurações do agy.\",\"type\":\"qox_note\"}",
      R"({"message":{"content":[{"text":"r","type":"text"}]},"type":"assistant"})",
      R"({"duration_ms":0,"is_error":false,"type":"result"})",
      R"({"duration_ms":0,"is_error":false,"type":"result"})",
      R"({"duration_ms":18446744073709551615,"is_error":false,"type":"result"})",
      R"({"duration_ms":1,"is_error":false,"type":"result"})"}},
    {"what gives nothing",
     {"[1,2]", "\"text\"", "{}", R"({"event":"other"})", R"({"event":5})", R"({"event":"step_update"})",
      step(R"({"state":"ACTIVE","step_type":"thinking","text_delta":"x"})"),
      step(R"({"state":"ACTIVE","step_type":"agent_response","step_index":-2,"text_delta":""})")},
     {}},
    {"steps without an index count as step 0; a negative or fractional index too",
     {step(R"({"state":"ACTIVE","step_type":"agent_response","text_delta":"x"})"),
      step(R"({"state":"ACTIVE","step_type":"agent_response","step_index":-1,"text_delta":"y"})"),
      step(R"({"state":"DONE","step_type":"agent_response","step_index":1.5,"text_delta":"z"})")},
     {R"({"event":{"delta":{"text":"x","type":"text_delta"},"type":"content_block_delta"},"type":"stream_event"})",
      R"({"event":{"delta":{"text":"y","type":"text_delta"},"type":"content_block_delta"},"type":"stream_event"})",
      R"({"message":{"content":[{"text":"xyz","type":"text"}]},"type":"assistant"})"}},
};

TEST(AntigravityTranslate, Runs) {
  for (const auto& c : kRuns) {
    SCOPED_TRACE(c.name);
    // A new state for each row, kept through all its events: joining "A", "B" and "C" and
    // announcing a call once both need what earlier events left in it. Leftovers must not reach
    // the next row: the blank-step row expects the result's answer although the row before it
    // already gave one.
    AntigravityTranslation state;
    std::vector<std::string> got;
    // An event may give no line, one or several: the first denied result gives six, which are four
    // notes, the answer and the end.
    for (const auto& e : c.events)
      for (const auto& line : translate_antigravity_event(state, Json::parse(e))) got.push_back(compact_line(line));
    std::vector<std::string> want(c.lines.begin(), c.lines.end());
    EXPECT_EQ(got, want);
  }
}

TEST(AntigravityTranslate, PointerAndStringField) {
  // The keys are chosen for JSON Pointer's escapes, where ~1 stands for "/" and ~0 for "~": "a~1b"
  // reaches "a/b" and "m~0n" reaches "m~n".
  const Json v = Json::parse(
      R"({"parameters":{"a/b":"slash","m~n":"tilde","list":["x",{"k":"deep"}],"n":5,"":"empty","s":"plain"}})");
  // An empty want stands for nothing found as well as for a value that is not a string; the caller
  // cannot tell the two apart.
  struct Case {
    const char* name;
    const char* want;
  };
  // Names are looked up below "parameters", so "" reaches the member with the empty key. An array
  // index may not have a leading zero ("01"), lie past the end (2, with two elements) or be "-";
  // "~2" and a lone "~" are no escapes; "s/x" tries to step into a string. These give empty text
  // rather than an exception, as do the number "n" and the array "list".
  const Case cases[] = {
      {"s", "plain"},     {"a~1b", "slash"}, {"m~0n", "tilde"}, {"list/0", "x"},  {"list/1/k", "deep"},
      {"list/01", ""},    {"list/2", ""},    {"list/-", ""},    {"n", ""},        {"missing", ""},
      {"", "empty"},      {"a~2b", ""},      {"m~", ""},        {"list", ""},     {"s/x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_pointer_get(v, c.name), c.want) << c.name;
  EXPECT_EQ(json_pointer_get(Json(), "s"), "");
  EXPECT_EQ(json_pointer_get(Json::parse(R"({"parameters":[]})"), "0"), "");

  // Reads a direct member by its plain name and converts nothing: the number 1 gives empty text,
  // not "1", and an array that contains "k" has no member "k".
  EXPECT_EQ(json_string_field(Json::parse(R"({"k":"v"})"), "k"), "v");
  EXPECT_EQ(json_string_field(Json::parse(R"({"k":1})"), "k"), "");
  EXPECT_EQ(json_string_field(Json::parse(R"(["k"])"), "k"), "");
  EXPECT_EQ(json_string_field(Json(), "k"), "");
}

TEST(AntigravityTranslate, LinesReplaceInvalidUtf8) {
  // 0xff occurs nowhere in valid UTF-8, and nlohmann's dump throws on such bytes by default. The
  // line must still be written, with the byte replaced by U+FFFD, which is EF BF BD.
  EXPECT_EQ(compact_line(assistant_text_line("a\xff")),
            "{\"message\":{\"content\":[{\"text\":\"a\xEF\xBF\xBD\",\"type\":\"text\"}]},\"type\":\"assistant\"}");
}

}  // namespace
}  // namespace qox
