// The handling of a reader's events and the end of a turn, as tables of
// lines fed into a session with the actions they give; the pure helpers of
// turns (signed-out text, hand-off summaries, rules, peers).
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "recording_host.h"
#include "session/chat_key.h"
#include "session/chat_log.h"
#include "session/session.h"
#include "session/text.h"
#include "support/test_support.h"

namespace qox {
namespace {
using nlohmann::json;
namespace fs = std::filesystem;

// A compact text of an action list, for comparing whole sequences.
std::string show(const SessionActions& actions) {
  // Joins the actions in order with " | ". Lines, stored ids and turn ends carry their content;
  // the other kinds give just a name, so a comparison says nothing of what a Log or a
  // ControlResponse holds. An empty list gives "".
  std::string out;
  for (const auto& a : actions) {
    if (!out.empty()) out += " | ";
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          // The test on the type has to be `if constexpr`: the lambda is compiled once per action
          // type, and a plain `if` would ask for `v.text` or `v.files` on types without such a
          // member. An empty summary leaves two spaces, as in "TurnEnded  [0]", and the expected
          // texts below count on that.
          if constexpr (std::is_same_v<T, action::Line>) out += "Line " + v.text;
          else if constexpr (std::is_same_v<T, action::Log>) out += "Log";
          else if constexpr (std::is_same_v<T, action::ControlResponse>) out += "ControlResponse";
          else if constexpr (std::is_same_v<T, action::StoreSessionId>) out += "StoreSessionId " + v.id;
          else if constexpr (std::is_same_v<T, action::RecordLimits>) out += "RecordLimits";
          else if constexpr (std::is_same_v<T, action::ReleaseChild>) out += "ReleaseChild";
          else if constexpr (std::is_same_v<T, action::Relaunch>) out += "Relaunch";
          else if constexpr (std::is_same_v<T, action::Delegate>) out += "Delegate";
          else if constexpr (std::is_same_v<T, action::StartQueued>) out += "StartQueued";
          else if constexpr (std::is_same_v<T, action::TurnEnded>)
            out += "TurnEnded " + v.summary + " [" + std::to_string(v.files.size()) + "]" + (v.outside ? " fora" : "");
        },
        a);
  }
  return out;
}

// The line of a turn that ended well. It is compared as text, so its keys stand in alphabetical
// order, the order in which nlohmann::json dumps a default object.
const std::string kOk = R"({"error":null,"signed_out":false,"stopped":false,"type":"qox_turn"})";

// Feeds single events into a session that has a turn running and gives back the resulting actions
// for comparison, without carrying them out. GoogleTest builds a new fixture for each test, so
// host and table are not shared between tests, but they are shared between the rows of one table.
class Events : public ::testing::Test {
 protected:
  Events() : host(std::make_shared<test::RecordingHost>("/nonexistent")), table(std::make_shared<SessionTable>(host)) {}

  // Replaces the chat's session with a new one in the middle of a turn. The erase keeps state from
  // an earlier row out of the next, and it also leaves any reference from an earlier call with the
  // same key dangling: take the new reference after each call.
  Session& busy(AgentKind kind, const std::string& key = "k") {
    table->sessions.erase(key);
    Session& s = table->session_for(key, kind);
    s.kind = kind;
    s.busy = true;
    // Must match the default `gen` of feed(). With another number the events would count as coming
    // from another process and give no actions.
    s.generation = 4;
    Message m;
    m.provider = kind;
    m.cwd = "/p";
    m.text = "pedido";
    s.running = m;
    return s;
  }
  // Handles one event as coming from the process of generation `gen`. The defaults fit a session
  // made by busy(); tests of stale events pass another generation or a chat that does not exist.
  SessionActions feed(const SessionEvent& ev, const std::string& key = "k", std::uint64_t gen = 4) {
    return handle_session_event(*table, key, gen, ev);
  }
  SessionActions out(const std::string& line) { return feed(event::StdoutLine{line}); }

  // Declared before `table` because members are built in this order and the table's constructor is
  // given the host.
  std::shared_ptr<test::RecordingHost> host;
  std::shared_ptr<SessionTable> table;
};

// Covers lines that leave the turn running. What is not JSON vanishes, while any JSON object is
// shown, even with no type or with a type that is not a string.
TEST_F(Events, StdoutLinesGiveTheirActions) {
  struct Row {
    std::string line;
    std::string want;
  };
  // The edge cases are in the init rows: an empty session_id is still stored, which leaves
  // "StoreSessionId " with nothing after it, while the number 5 is not stored and the line is just
  // shown. A control request other than can_use_tool is shown like an ordinary line.
  const std::vector<Row> rows = {
      {"isto não é json", ""},
      {"{}", "Line {}"},
      {R"({"type":5})", R"(Line {"type":5})"},
      {R"({"type":"user","message":{"content":[]}})", R"(Log | Line {"type":"user","message":{"content":[]}})"},
      {R"({"type":"stream_event","event":{}})", R"(Line {"type":"stream_event","event":{}})"},
      {R"({"type":"qox_note","text":"n"})", R"(Line {"type":"qox_note","text":"n"})"},
      {R"({"type":"system","subtype":"hook"})", R"(Line {"type":"system","subtype":"hook"})"},
      {R"({"type":"system","subtype":"init","session_id":"abc"})",
       R"(StoreSessionId abc | Line {"type":"system","subtype":"init","session_id":"abc"})"},
      {R"({"type":"system","subtype":"init","session_id":""})",
       R"(StoreSessionId  | Line {"type":"system","subtype":"init","session_id":""})"},
      {R"({"type":"system","subtype":"init","session_id":5})", R"(Line {"type":"system","subtype":"init","session_id":5})"},
      {R"({"type":"rate_limit_event","x":1})", R"(RecordLimits | Line {"type":"rate_limit_event","x":1})"},
      {R"({"type":"control_request","request_id":"i","request":{"subtype":"interrupt"}})",
       R"(Line {"type":"control_request","request_id":"i","request":{"subtype":"interrupt"}})"},
  };
  for (const auto& r : rows) {
    // A new session per row, since an init line changes `started` and would carry over into the
    // rows after it.
    busy(AgentKind::claude);
    EXPECT_EQ(show(out(r.line)), r.want) << r.line;
  }
}

// A result line is first logged and shown like any other, then ends the turn in the same list of
// actions.
TEST_F(Events, ResultsEndTheTurn) {
  struct Row {
    AgentKind kind;
    std::string line;
    std::string error;  // "" for none
  };
  // Only a boolean true makes an error: the string "true" ends the turn well. An error with a
  // missing or empty result gets a default sentence that names the agent.
  const std::vector<Row> rows = {
      {AgentKind::claude, R"({"type":"result","is_error":false,"result":"ok"})", ""},
      {AgentKind::claude, R"({"type":"result","is_error":"true","result":"x"})", ""},
      {AgentKind::claude, R"({"type":"result","is_error":true,"result":"deu ruim"})", "deu ruim"},
      {AgentKind::kilo, R"({"type":"result","is_error":true})", "O Kilo não conseguiu responder."},
      {AgentKind::codex, R"({"type":"result","is_error":true,"result":""})", "O Codex não conseguiu responder."},
  };
  for (const auto& r : rows) {
    Session& s = busy(r.kind);
    // A Claude session neither live nor held would add a ReleaseChild at the end of its turn,
    // which these rows do not expect.
    s.live = true;
    const std::string turn =
        r.error.empty() ? kOk : qox_turn_line(r.error, false, false);
    const std::string summary = r.error.empty() ? "" : "(parou com erro, sem terminar)";
    // A turn line that carries an error goes to the chat's log as well as to the screen; that of a
    // good end is just shown.
    const std::string logged = r.error.empty() ? "" : "Log | ";
    EXPECT_EQ(show(out(r.line)), "Log | Line " + r.line + " | TurnEnded " + summary + " [0] | " + logged + "Line " + turn)
        << r.line;
    EXPECT_FALSE(s.busy);
    // A later end finds the session idle: only the line itself.
    EXPECT_EQ(show(out(r.line)), "Log | Line " + r.line);
  }
}

// Follows what a turn gathers from assistant lines, the latest text and the list of edited files,
// until the result line hands both over in TurnEnded.
TEST_F(Events, AssistantLinesKeepTheLastTextAndTheEditedFiles) {
  Session& s = busy(AgentKind::claude);
  const json text1 = {{"type", "assistant"}, {"message", {{"content", {{{"type", "text"}, {"text", "primeiro"}}}}}}};
  // Traced through: Edit gives a.txt, NotebookEdit gives n.ipynb from its own key, and MultiEdit
  // skips the number 5, takes b.txt, skips "", drops a.txt as a duplicate and skips 3. Bash is not
  // an editing tool, so its file_path does not count. That leaves a.txt, n.ipynb and b.txt, in
  // order of first sight.
  const json tools = {{"type", "assistant"},
                      {"parent_tool_use_id", nullptr},
                      {"message",
                       {{"content",
                         {{{"type", "tool_use"}, {"name", "Edit"}, {"input", {{"file_path", "/p/a.txt"}}}},
                          {{"type", "tool_use"}, {"name", "NotebookEdit"}, {"input", {{"notebook_path", "/p/n.ipynb"}}}},
                          {{"type", "tool_use"},
                           {"name", "MultiEdit"},
                           {"input", {{"file_path", 5}, {"files", {"/p/b.txt", "", "/p/a.txt", 3}}}}},
                          {{"type", "tool_use"}, {"name", "Bash"}, {"input", {{"file_path", "/p/nao.txt"}}}}}}}}};
  // Two text blocks in one line are joined with a blank line between them, and together they
  // replace "primeiro" instead of adding to it.
  const json text2 = {{"type", "assistant"},
                      {"message", {{"content", {{{"type", "text"}, {"text", "dois"}}, {{"type", "text"}, {"text", " tres "}}}}}}};
  // A parent_tool_use_id that is not null marks a sub-agent's line. It is logged and shown, but
  // neither its text nor its file may reach the turn's answer and file list.
  const json sub = {{"type", "assistant"},
                    {"parent_tool_use_id", "t1"},
                    {"message",
                     {{"content",
                       {{{"type", "text"}, {"text", "do subagente"}},
                        {{"type", "tool_use"}, {"name", "Write"}, {"input", {{"file_path", "/p/sub.txt"}}}}}}}}};
  for (const auto& l : {text1, tools, text2, sub}) EXPECT_EQ(show(out(l.dump())), "Log | Line " + l.dump());
  EXPECT_EQ(s.answer_text, "dois\n\n tres ");
  EXPECT_EQ(s.edited_files, (std::vector<std::string>{"/p/a.txt", "/p/n.ipynb", "/p/b.txt"}));
  const auto end = out(R"({"type":"result","is_error":false})");
  ASSERT_GE(end.size(), 3u);
  // Index 2 because the result line's own Log and Line come first. The size check above keeps the
  // access in range, and std::get throws if another action stands there.
  const auto& ended = std::get<action::TurnEnded>(end[2]);
  // The summary drops the space that answer_text still had after "tres"; the space before it is
  // inside the text and stays.
  EXPECT_EQ(ended.summary, "dois\n\n tres");
  EXPECT_EQ(ended.files.size(), 3u);
  // The list must be empty after the end, or the next turn would report this turn's files as its
  // own.
  EXPECT_TRUE(s.edited_files.empty());
}

// A process that exits while its turn is running ends that turn with an error whose words depend
// on the exit code, on what stood on stderr and on whether the person had stopped it.
TEST_F(Events, ExitsAndStandardError) {
  // Codex, exit code 1, nothing on stderr.
  busy(AgentKind::codex);
  // With a known code and a silent stderr, the sentence names the agent and the code.
  EXPECT_EQ(show(feed(event::Exit{1})),
            "TurnEnded (parou com erro, sem terminar) [0] | Log | Line " +
                qox_turn_line("O Codex encerrou antes de responder\n (código 1).", false, false));
  // Without a code, after a crash's text on stderr: that text goes to the
  // program's log, the screen says so in Portuguese.
  Session& k = busy(AgentKind::kilo);
  // Standard error gives no actions by itself; its lines wait in the session's tail in case the
  // exit needs them.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(feed(event::StderrLine{"e" + std::to_string(i)}).empty());
  EXPECT_TRUE(feed(event::StderrLine{"ENOENT: no such file or directory, Bun v1.3.14 (Linux x64)"}).empty());
  // Nine lines went in, e0 to e7 and the crash text, and six are held: the tail is bounded,
  // however much a program writes.
  EXPECT_EQ(k.stderr_tail.size(), 6u);
  EXPECT_EQ(show(feed(event::Exit{std::nullopt})),
            "TurnEnded (parou com erro, sem terminar) [0] | Log | Line " +
                qox_turn_line("O Kilo encerrou antes de responder. O que ele disse ao sair está no registro do Qox Util.",
                              false, false));
  // The long name appears only here.
  busy(AgentKind::claude).started = true;
  // `started` was set above because a Claude process that exits before its init line is relaunched
  // instead of ending the turn.
  EXPECT_EQ(show(feed(event::Exit{2})),
            "TurnEnded (parou com erro, sem terminar) [0] | Log | Line " +
                qox_turn_line("O Claude Code encerrou antes de responder\n (código 2).", false, false));
  // Idle: nothing; stopped: a good end.
  EXPECT_TRUE(feed(event::Exit{0}).empty());
  // The exit before this one found the session idle, so a turn has to be set running again.
  // Nothing marks it as started, yet the stop by the person comes first and no relaunch follows.
  busy(AgentKind::claude).stopped = true;
  // A stopped turn has no error, but its turn line is logged, unlike that of an ordinary good end.
  EXPECT_EQ(show(feed(event::Exit{0})),
            "TurnEnded (a pessoa interrompeu antes do fim) [0] | Log | Line " + qox_turn_line(std::nullopt, false, true));
}

// The same stderr text has two effects: on Codex it ends the turn without waiting for an exit, on
// Claude it is kept and changes how a later error is told.
TEST_F(Events, CodexSignedOutOnStderrEndsTheTurnAtOnce) {
  Session& c = busy(AgentKind::codex);
  EXPECT_TRUE(feed(event::StderrLine{"aviso qualquer"}).empty());
  // ReleaseChild comes last, after the person has been told, because here the process is still
  // running when its turn ends.
  EXPECT_EQ(show(feed(event::StderrLine{"error: 401 Unauthorized"})),
            "TurnEnded (parou com erro, sem terminar) [0] | Log | Line " +
                qox_turn_line("O Codex não está conectado à sua conta.", true, false) + " | ReleaseChild");
  EXPECT_FALSE(c.busy);
  // The same line on a Claude chat only waits in the tail, and signs the
  // later error out.
  Session& cl = busy(AgentKind::claude, "c");
  cl.started = true;
  EXPECT_TRUE(feed(event::StderrLine{"HTTP 401, tente de novo"}, "c").empty());
  EXPECT_TRUE(cl.busy);
  const auto end = feed(event::StdoutLine{R"({"type":"result","is_error":true,"result":"falhou"})"}, "c");
  // Index 4 is the turn line: the result's Log and Line, TurnEnded and another Log precede it. The
  // 401 kept in the tail turns "falhou" into the signed-out sentence and sets the signed_out flag.
  EXPECT_EQ(std::get<action::Line>(end[4]).text, qox_turn_line("O Claude não está conectado à sua conta.", true, false));
}

// An exit before the init line is taken as a conversation that could not be resumed. The turn gets
// one fresh start, with `relaunched` as the mark that it was used.
TEST_F(Events, EarlyExitRelaunchesOnlyWhenTheAgentEndedOnItsOwn) {
  Session& s = busy(AgentKind::claude);
  EXPECT_EQ(show(feed(event::Exit{1})),
            "Log | Line " + qox_note_line("Não deu para retomar a conversa anterior, então comecei uma nova.") + " | Relaunch");
  EXPECT_TRUE(s.relaunched);
  // The turn goes on across the relaunch, so the session has to stay busy and no TurnEnded may
  // appear yet.
  EXPECT_TRUE(s.busy);
  // A second early exit in the same turn ends it.
  EXPECT_EQ(show(feed(event::Exit{1})),
            "TurnEnded (parou com erro, sem terminar) [0] | Log | Line " +
                qox_turn_line("O Claude Code encerrou antes de responder\n (código 1).", false, false));
  // A process we ended is never started over.
  Session& t = busy(AgentKind::claude, "t");
  t.relaunched = false;
  // `started` is false here too, so `ended_by_us` alone makes the difference between this exit and
  // the one relaunched above.
  event::Exit ours;
  ours.ended_by_us = true;
  // Text on stderr that must not surface: the note below is in the program's own words and the
  // turn line carries no error.
  t.stderr_tail = {"aviso qualquer do programa"};
  const auto a = feed(ours, "t");
  const std::string why = "O Qox Util encerrou o Claude Code no meio desta resposta; o que ele já tinha feito continua acima.";
  // The note is logged and the turn line is not, so the log still tells why the answer breaks off.
  // The summary has its own ending, different from both an error and a stop.
  EXPECT_EQ(show(a), "TurnEnded (o Qox Util encerrou a resposta antes do fim) [0] | Log | Line " + qox_note_line(why) +
                         " | Line " + kOk);
  // The init line clears relaunched.
  Session& u = busy(AgentKind::claude, "u");
  // An init line proves that the new process is running. It sets `started`, so from then on an
  // exit ends the turn, and clears the mark of the relaunch.
  u.relaunched = true;
  feed(event::StdoutLine{R"({"type":"system","subtype":"init","session_id":"s"})"}, "u");
  EXPECT_TRUE(u.started);
  EXPECT_FALSE(u.relaunched);
}

// Codex and Kilo say on their standard error that the conversation to
// resume is gone, then exit: the turn goes to a new conversation, as a lost
// Claude Code conversation does. Other early exits end the turn.
TEST_F(Events, ALostCodexOrKiloConversationStartsAfresh) {
  struct Row {
    AgentKind kind;
    std::vector<std::string> stderr_lines;
    bool afresh;
  };
  // The first row writes ten lines, more than the six the tail holds in the test above, so the
  // words about the lost thread must count even with a long backtrace after them. The Kilo rows
  // have terminal escapes around the text, and "Model not found" shows that a similar error is not
  // enough.
  const std::vector<Row> rows = {
      {AgentKind::codex,
       {"Error: thread/resume: thread/resume failed: no rollout found for thread id 0199a213-81c0-7800-8aa1-bbab2a035a53 "
        "(code -32600)",
        "", "Stack backtrace:", "   0: <unknown>", "   1: <unknown>", "   2: <unknown>", "   3: <unknown>",
        "   4: <unknown>", "   5: <unknown>", "   6: <unknown>"},
       true},
      {AgentKind::kilo, {"\x1b[91m\x1b[1mError: \x1b[0mSession not found"}, true},
      {AgentKind::kilo, {"\x1b[91m\x1b[1mError: \x1b[0mModel not found: local/x"}, false},
      {AgentKind::codex, {"Error: something else"}, false},
  };
  for (const auto& r : rows) {
    Session& s = busy(r.kind);
    s.started = false;
    for (const auto& l : r.stderr_lines) feed(event::StderrLine{l});
    const std::string got = show(feed(event::Exit{1}));
    if (r.afresh) {
      EXPECT_EQ(got, "Log | Line " + qox_note_line("Não deu para retomar a conversa anterior, então comecei uma nova.") +
                         " | Relaunch");
      // The relaunch clears the tail, or the old process's words would be read as the new one's
      // when that one exits.
      EXPECT_TRUE(s.stderr_tail.empty());
      // Once per turn: the fresh one failing the same way ends it.
      feed(event::StderrLine{r.stderr_lines.front()});
      EXPECT_NE(show(feed(event::Exit{1})).find("TurnEnded"), std::string::npos);
    } else {
      EXPECT_NE(got.find("TurnEnded"), std::string::npos) << got;
    }
    // Bites on the rows without a fresh start, whose turn must be over; for the others the
    // condition is false whatever `busy` is.
    EXPECT_FALSE(s.busy && !r.afresh);
  }
  // A process we ended keeps its conversation, whatever it said.
  Session& t = busy(AgentKind::kilo, "t");
  feed(event::StderrLine{"Session not found"}, "t");
  event::Exit ours;
  ours.ended_by_us = true;
  // The text alone would ask for a new conversation, as in the second row of the table;
  // `ended_by_us` outweighs it.
  EXPECT_EQ(show(feed(ours, "t")).find("Relaunch"), std::string::npos);
  (void)t;
}

// Claude Code retries a refused key ten times; the first retry line that
// reports it ends the turn as signed out and ends the process.
TEST_F(Events, ARefusedKeyEndsTheTurnAtTheFirstRetry) {
  // Both statuses count as a refused key.
  for (const int status : {401, 403}) {
    Session& s = busy(AgentKind::claude);
    s.started = true;
    s.live = true;
    // Set so that the check below can see it cleared when the process is released.
    s.claude_signature = ClaudeSignature{"m", "", "", {}};
    const std::string retry = R"({"attempt":1,"error":"authentication_failed","error_status":)" +
                              std::to_string(status) + R"(,"max_retries":10,"subtype":"api_retry","type":"system"})";
    // The retry line itself is neither shown nor logged: the person gets the signed-out turn line
    // in its place.
    EXPECT_EQ(show(out(retry)), "TurnEnded (parou com erro, sem terminar) [0] | Log | Line " +
                                    qox_turn_line("O Claude não está conectado à sua conta.", true, false) +
                                    " | ReleaseChild");
    EXPECT_FALSE(s.busy);
    EXPECT_FALSE(s.claude_signature);
    // Its later lines belong to an older generation.
    EXPECT_TRUE(feed(event::StdoutLine{retry}).empty());
  }
  // Other retries are only shown.
  busy(AgentKind::claude).started = true;
  // A status of 529 is not about the key, so the line is shown and the turn goes on with the
  // agent's own retries.
  const std::string busy_server = R"({"attempt":1,"error_status":529,"max_retries":10,"subtype":"api_retry","type":"system"})";
  EXPECT_EQ(show(out(busy_server)), "Line " + busy_server);
}

// Error texts of agent programs reach the person without terminal escapes
// or backtraces, and what we know is said in our words.
TEST(SessionText, AgentErrorTexts) {
  struct Row {
    AgentKind kind;
    std::string raw;
    std::string shown;
  };
  // A leading "Error: " is dropped, but the one on the second line of "aviso\nError: falhou"
  // stays. A backtrace is cut off together with the blank line before it. When the escapes were
  // the whole text, nothing is left and the default sentence steps in. A sentence already in the
  // program's words passes unchanged.
  const std::vector<Row> rows = {
      {AgentKind::kilo, "\x1b[91m\x1b[1mError: \x1b[0mModel not found: local/x", "Model not found: local/x"},
      {AgentKind::kilo, "\x1b[91m\x1b[1mError: \x1b[0mSession not found", "O Kilo não achou mais a conversa anterior deste chat."},
      {AgentKind::codex,
       "Error: thread/resume: thread/resume failed: no rollout found for thread id x (code -32600)\n\nStack "
       "backtrace:\n   0: <unknown>",
       "O Codex não achou mais a conversa anterior deste chat."},
      {AgentKind::codex, "aviso\nError: falhou\n\nStack backtrace:\n   0: <unknown>\n   1: <unknown>", "aviso\nError: falhou"},
      {AgentKind::claude, "deu ruim", "deu ruim"},
      {AgentKind::claude, "\x1b]0;título\x07\x1b[2K\r\n", "O Claude não conseguiu responder."},
      {AgentKind::codex, "O Codex encerrou antes de responder\n (código 1).", "O Codex encerrou antes de responder\n (código 1)."},
  };
  for (const auto& r : rows) EXPECT_EQ(agent_error_text(r.kind, r.raw), r.shown) << r.raw;
}

// An event counts only if its generation equals the session's: 3 and 5 are both refused against 4.
// The unknown chat "nada" gives an empty list too.
TEST_F(Events, OlderGenerationsAndUnknownChatsChangeNothing) {
  Session& s = busy(AgentKind::claude);
  EXPECT_TRUE(feed(event::StdoutLine{"{}"}, "k", 3).empty());
  EXPECT_TRUE(feed(event::Exit{1}, "k", 3).empty());
  EXPECT_TRUE(feed(event::StderrLine{"x"}, "k", 5).empty());
  EXPECT_TRUE(feed(event::StdoutLine{"{}"}, "nada", 4).empty());
  EXPECT_TRUE(s.busy);
  // Shows that a line from another generation is not even kept, so it cannot colour a later error
  // of the current process.
  EXPECT_TRUE(s.stderr_tail.empty());
}

// The lines of one read handled together give what each line handled alone
// gives, in the same order: shown lines, the chat's log, the conversation id
// and the journal; a turn ending mid-batch, a held permission request, and
// invalid JSON, blank, ill-formed UTF-8 and type-naming lines among them.
TEST(ReadBatches, GiveWhatLineByLineGives) {
  const fs::path root = test::make_temp_dir();
  const std::string key = chat_key_for(AgentKind::claude, "/p");
  // Of these eleven lines two give nothing, the invalid JSON and the blank one. The other nine are
  // shown, and the result adds a turn line, which makes the ten relayed lines expected below. The
  // log takes five: the three assistant lines, the user line and the result. The text "qox_turn"
  // inside an answer must not be mistaken for a line of that type.
  const std::vector<std::string> lines = {
      R"({"type":"system","subtype":"init","session_id":"c1"})",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"olá \"qox_turn\""}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Edit","input":{"file_path":"/p/a"}}]}})",
      "{\"type\":\"user\",\"x\":\"\xC3(\"}",
      "não é JSON",
      "   ",
      R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_name":"Bash"}})",
      R"({"type":"stream_event","event":{}})",
      R"({"type":"result","is_error":false,"result":"feito"})",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"depois do fim"}]}})",
      R"({"type":"qox_turn","error":null,"signed_out":false,"stopped":false})",
  };
  struct Side {
    std::shared_ptr<test::RecordingHost> host;
    std::shared_ptr<SessionTable> table;
  };
  // Builds two equal starting points that differ just in their folder, so that any difference at
  // the end comes from the way the lines were handled. Generation 2 has to match the TurnHandles
  // used below.
  auto side = [&](const std::string& name) {
    Side x{std::make_shared<test::RecordingHost>(root / name), nullptr};
    x.table = std::make_shared<SessionTable>(x.host);
    Session& s = x.table->session_for(key, AgentKind::claude);
    s.busy = true;
    s.generation = 2;
    Message m;
    m.provider = AgentKind::claude;
    m.cwd = "/p";
    m.text = "pedido";
    s.running = m;
    return x;
  };
  Side alone = side("alone"), batched = side("batched");
  for (const auto& l : lines) {
    // The reader repairs ill-formed UTF-8 and skips blank lines before a session sees them, so the
    // line-by-line side has to do both by hand to get the same input.
    std::string repaired = l;
    repair_utf8(repaired);  // as the reader hands it out
    if (!is_blank(repaired)) on_session_event(TurnHandle{alone.table, key, 2}, event::StdoutLine{repaired});
  }
  // Stands for the end of the pipe on the other side. The result line has already ended the turn,
  // so this exit finds the session idle and adds nothing to the counts.
  on_session_event(TurnHandle{alone.table, key, 2}, event::Exit{std::nullopt, true});

  std::string bytes;
  for (const auto& l : lines) bytes += l + "\n";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The whole input is written before anybody reads, which works because it is far smaller than a
  // pipe's buffer; a larger one would block here for good. Closing the write end afterwards gives
  // the reader its end of file.
  ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fds[1]);
  // Called directly instead of on a thread of its own, so once it returns the lines have been
  // handled and the two hosts can be compared.
  claude_reader_thread(TurnHandle{batched.table, key, 2}, batched.table->procs.claude, 1, Fd(fds[0]));

  EXPECT_EQ(batched.host->relayed, alone.host->relayed);
  // The fixed counts keep the comparison honest: two sides that both lost the same lines would
  // still be equal.
  EXPECT_EQ(batched.host->relayed.size(), 10u);
  EXPECT_EQ(chat_log_lines(batched.host->chats, key), chat_log_lines(alone.host->chats, key));
  EXPECT_EQ(chat_log_lines(batched.host->chats, key).size(), 5u);
  EXPECT_EQ(batched.host->ids, alone.host->ids);
  EXPECT_EQ(batched.host->journal, alone.host->journal);
  EXPECT_EQ(batched.host->journal.size(), 1u);
  // Takes the error code so that a failed clean-up does not throw and fail the test.
  std::error_code ec;
  fs::remove_all(root, ec);
}

// The main agent's text deltas are offered to a page that draws typing as
// text (a sub-agent's are not, nor a delta whose text holds a NUL, which a
// page's string argument cannot carry); the answer line that repeats the
// typing is relayed and logged whole.
TEST(TypedText, DeltasAreOfferedAndTheAnswerGoesWhole) {
  const fs::path root = test::make_temp_dir();
  const std::string key = chat_key_for(AgentKind::claude, "/p");
  // `text` goes through json().dump() so that quotes, line breaks and a NUL are escaped, while
  // `parent` is put in as raw JSON: pass null, or a string with its own quotes.
  auto delta = [](const std::string& text, const char* parent = "null") {
    return R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)" +
           json(text).dump() + R"(}},"parent_tool_use_id":)" + parent + "}";
  };
  auto answer = [](const std::string& text) {
    return R"({"type":"assistant","message":{"content":[{"type":"text","text":)" + json(text).dump() +
           R"(}]},"parent_tool_use_id":null})";
  };
  // Grows past 70000 bytes. The accents and the emoji take two and four bytes, so cuts at a fixed
  // length will sometimes fall inside a character.
  std::string long_text;
  while (long_text.size() < 70000) long_text += "Linha com ação e 😀 em `src/app.js`.\n";
  struct Row {
    std::string name;
    std::string text;
    bool sub_agent_noise = false;
    std::string offered;  // what the page that draws typing gets as text
  };
  // Put together from pieces because a single literal would end at its NUL when made into a
  // string. At 12 bytes it fits in one delta, so holding that delta back leaves nothing offered.
  const std::string with_nul = std::string("antes") + '\0' + "depois";
  const std::vector<Row> rows = {
      {"a long answer", long_text, false, long_text},
      {"with a sub-agent's typing between", long_text, true, long_text},
      {"short", "curta", false, "curta"},
      {"a NUL in a delta", with_nul, false, ""},
  };
  for (const auto& r : rows) {
    auto host = std::make_shared<test::RecordingHost>(root / r.name);
    auto table = std::make_shared<SessionTable>(host);
    Session& s = table->session_for(key, AgentKind::claude);
    s.busy = true;
    s.generation = 2;
    s.live = true;
    Message m;
    m.provider = AgentKind::claude;
    m.cwd = "/p";
    m.text = "pedido";
    s.running = m;
    // The typing, cut at character bounds, then the answer.
    std::string bytes;
    std::vector<std::string> sent;
    // The loop has no step of its own: `n`, the size of the piece just cut, moves `i` forward at
    // the end.
    for (std::size_t i = 0; i < r.text.size();) {
      // Takes 97 bytes, or what is left, then grows while the next byte is a UTF-8 continuation
      // byte (10xxxxxx). If the cut falls between the bytes C3 A7 of "ç", the next byte is A7, A7
      // & C0 is 80, and the piece becomes 98 bytes.
      std::size_t n = std::min<std::size_t>(97, r.text.size() - i);
      while (i + n < r.text.size() && (static_cast<unsigned char>(r.text[i + n]) & 0xC0) == 0x80) ++n;
      sent.push_back(delta(r.text.substr(i, n)));
      // Put after each piece of the main agent's typing, so a sub-agent's text let through by
      // mistake would show up in the middle of `typed`.
      if (r.sub_agent_noise) sent.push_back(delta("de um subagente", "\"toolu_1\""));
      i += n;
    }
    sent.push_back(answer(r.text));
    for (const auto& l : sent) bytes += l + "\n";
    // The long rows hold more than a pipe's buffer takes, so the bytes are written by a second
    // thread while the reader empties the pipe. It is joined once the reader has returned.
    auto pipe = test::fed_pipe(bytes);
    claude_reader_thread(TurnHandle{table, key, 2}, table->procs.claude, 1, Fd(pipe.fd));
    pipe.writer.join();
    // The pieces joined must give the text back byte for byte; a piece lost, doubled or out of
    // order would show here.
    EXPECT_EQ(host->typed, r.offered) << r.name;
    // Every line still reaches the page as it was written, the answer last.
    ASSERT_GE(host->relayed.size(), sent.size()) << r.name;
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(host->relayed[i].second, sent[i]) << r.name << " " << i;
    // The stream lines are not logged, which is why the answer is looked for next to last, just
    // before the closing note.
    const auto logged = chat_log_lines(host->chats, key);
    // The answer, then only what the turn ended with: its process, never
    // registered under this run, counts as ended by the program, which says so.
    ASSERT_GE(logged.size(), 2u) << r.name;
    EXPECT_EQ(logged[logged.size() - 2], answer(r.text)) << r.name;
    EXPECT_EQ(logged.back(), qox_note_line(closed_by_program_text(AgentKind::claude, false))) << r.name;
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

// With no decision function set, a can_use_tool request is shown to the person and kept in
// `pending`. Once one is set, its actions take the place of the line.
TEST_F(Events, PermissionRequestsAreHeldUntilADecisionIsSet) {
  Session& s = busy(AgentKind::claude);
  const std::string req =
      R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"}}})";
  EXPECT_EQ(show(out(req)), "Line " + req);
  ASSERT_EQ(s.pending.size(), 1u);
  // Answers with the request's own id and its input unchanged. The line is not shown in this case,
  // so the person is not asked about something already decided.
  table->decide_permission = [](Session&, const std::string& key, const json& line, const std::string&) {
    return SessionActions{action::ControlResponse{line["request_id"], true, line["request"]["input"], ""}};
  };
  EXPECT_EQ(show(out(req)), "ControlResponse");
  // The end of the turn empties what was held.
  out(R"({"type":"result"})");
  // A request left over from an ended turn has no process waiting for its answer.
  EXPECT_TRUE(s.pending.empty());
}

// Calls finish_turn directly, so the lists start at TurnEnded, without the Log and Line of a
// result. Each row sets up a session and gives the error, if any, that the turn ended with.
TEST_F(Events, FinishTurnOutcomes) {
  // The block in an answer that hands tasks to other agents: a fence marked `delegar` with a JSON
  // list inside.
  const std::string fence = "```delegar\n[{\"para\":\"codex\",\"tarefa\":\"t\"}]\n```";
  Message q;
  q.text = "espera";
  struct Row {
    const char* name;
    std::function<void(Session&)> set;
    std::optional<std::string> error;
    std::string want;
  };
  // What becomes of the queue: a good end starts it, a delegation leaves it waiting, and an error
  // or a stop drops it with a note and a queue line carrying the count. A stop with `hurry` set
  // sends it after all. An observer makes the turn "fora": the fence still shortens its summary,
  // but no Delegate follows.
  const std::vector<Row> rows = {
      {"delegates", [&](Session& s) { s.answer_text = "Vou dividir.\n" + fence; }, std::nullopt,
       "TurnEnded Vou dividir. (passou tarefas a outros assistentes) [0] | Line " + kOk + " | Delegate"},
      {"outside never delegates",
       [&](Session& s) {
         s.answer_text = fence;
         s.observer = std::make_shared<test::NullObserver>();
         s.queue = {q};
       },
       std::nullopt, "TurnEnded (passou tarefas a outros assistentes) [0] fora | Line " + kOk},
      {"delegating turn keeps the queue", [&](Session& s) { s.answer_text = fence; s.queue = {q}; }, std::nullopt,
       "TurnEnded (passou tarefas a outros assistentes) [0] | Line " + kOk + " | Delegate"},
      {"ok starts the queue", [&](Session& s) { s.queue = {q, q}; }, std::nullopt,
       "TurnEnded  [0] | Line " + kOk + " | StartQueued"},
      // Not sent, and why, live as in the log; the person cancelled nothing.
      {"error drops the queue", [&](Session& s) { s.queue = {q, q}; }, std::string("falhou"),
       "TurnEnded (parou com erro, sem terminar) [0] | Log | Line " + qox_turn_line("falhou", false, false) +
           " | Log | Line " + qox_dropped_note_line(2, "a resposta anterior parou com erro") + " | Line " +
           qox_queue_line(2, false, {})},
      {"stopped drops the queue", [&](Session& s) { s.stopped = true; s.queue = {q}; }, std::string("ignorado"),
       "TurnEnded (a pessoa interrompeu antes do fim) [0] | Log | Line " + qox_turn_line(std::nullopt, false, true) +
           " | Log | Line " + qox_dropped_note_line(1) + " | Line " + qox_queue_line(1, false, {})},
      {"stopped and hurried sends it", [&](Session& s) { s.stopped = true; s.hurry = true; s.queue = {q}; },
       std::nullopt,
       "TurnEnded (a pessoa interrompeu antes do fim) [0] | Log | Line " + qox_turn_line(std::nullopt, false, true) +
           " | StartQueued"},
      {"claude not live nor held releases", [&](Session& s) { s.live = false; }, std::nullopt,
       "TurnEnded  [0] | Line " + kOk + " | ReleaseChild"},
      {"claude held stays", [&](Session& s) { s.live = false; s.policy.hold = true; }, std::nullopt,
       "TurnEnded  [0] | Line " + kOk},
      // The summary is the answer trimmed, cut at a fence, then the note.
      {"answer trimmed", [&](Session& s) { s.answer_text = "\n  Pronto: a porta 3000.\t\n"; }, std::nullopt,
       "TurnEnded Pronto: a porta 3000. [0] | Line " + kOk},
      {"answer cut at an outside turn's fence",
       [&](Session& s) {
         // The summary ends where the fence begins, so "fim" after it is lost, and the blank space
         // around "Vou dividir." is trimmed.
         s.answer_text = " \n Vou dividir.\n\n" + fence + "\nfim";
         s.observer = std::make_shared<test::NullObserver>();
       },
       std::nullopt, "TurnEnded Vou dividir. (passou tarefas a outros assistentes) [0] fora | Line " + kOk},
      {"answer before an error", [&](Session& s) { s.answer_text = "  Parcial. "; }, std::string("falhou"),
       "TurnEnded Parcial. (parou com erro, sem terminar) [0] | Log | Line " + qox_turn_line("falhou", false, false)},
  };
  for (const auto& r : rows) {
    // The row's name serves as the chat key, so the rows do not share a session.
    Session& s = busy(AgentKind::claude, r.name);
    s.live = true;
    s.claude_signature = ClaudeSignature{"m", "", "", {}};
    // Runs after the defaults above so that a row can undo them, as the two with `live = false`
    // do.
    r.set(s);
    EXPECT_EQ(show(finish_turn(s, r.error)), r.want) << r.name;
    EXPECT_FALSE(s.busy);
    // `hurry` applies to one ending and must be gone in every row, or a later stop would send a
    // queue the person meant to drop.
    EXPECT_FALSE(s.hurry);
  }
  // Ending a session with no turn running gives no actions, so a second end of the same turn does
  // no harm.
  EXPECT_TRUE(finish_turn(table->session_for("idle", AgentKind::claude), std::nullopt).empty());
}

// A turn the program ended itself: its own note, no error and no "Parado.",
// and what waited is not sent, with why; nothing of the agent's words.
TEST_F(Events, ATurnTheProgramEndedIsToldInItsOwnWords) {
  Message q;
  q.text = "espera";
  // The second argument chooses the words for the program being closed; TypedText above passes
  // false and expects the other text.
  const std::string why = closed_by_program_text(AgentKind::codex, true);
  EXPECT_EQ(why, "O Qox Util foi fechado no meio desta resposta e encerrou o Codex; o que já estava salvo continua acima.");
  // Both values must give the same actions: a stop asked for before the program ended the turn
  // does not change how the end is told.
  for (const bool stopped : {false, true}) {
    Session& s = busy(AgentKind::codex);
    s.stopped = stopped;
    s.answer_text = "Meio caminho";
    // An agent's warning that must appear nowhere in the expected text, though an ordinary exit
    // would look at the tail.
    s.stderr_tail = {"WARNING: This thread is configured to ask a human for approval"};
    s.queue = {q};
    // The unfinished answer still becomes the summary, followed by the reason. The note comes
    // before the turn line, and the waiting message is dropped after it with a reason of its own,
    // passed as the third argument.
    EXPECT_EQ(show(end_turn_by_program(s, why, "o Qox Util foi fechado antes")),
              "TurnEnded Meio caminho (o Qox Util encerrou a resposta antes do fim) [0] | Log | Line " + qox_note_line(why) +
                  " | Line " + kOk + " | Log | Line " + qox_dropped_note_line(1, "o Qox Util foi fechado antes") +
                  " | Line " + qox_queue_line(1, false, {}))
        << stopped;
    EXPECT_FALSE(s.busy);
    EXPECT_TRUE(s.queue.empty());
  }
  // The next end is an ordinary one again.
  busy(AgentKind::codex);
  EXPECT_EQ(show(finish_turn(table->sessions.at("k"), std::nullopt)), "TurnEnded  [0] | Line " + kOk);
}

TEST(SessionText, SignedOut) {
  // The words match in any letter case. The number 401 counts when it stands alone: punctuation
  // may touch it, but a letter, a digit or an underscore may not, and that includes letters and
  // digits outside ASCII, as in "é401" and "٣401".
  const std::pair<const char*, bool> rows[] = {
      {"Not logged in · Please run /login", true}, {"UNAUTHORIZED", true}, {"erro 401, de novo", true},
      {"401", true},  {"(401)", true},  {"código 4010", false}, {"x401", false},  {"401_x", false},
      {"é401", false}, {"401é", false}, {"٣401", false},         {"-401-", true},  {"", false},
      {"tudo certo", false},
  };
  for (const auto& [text, want] : rows) EXPECT_EQ(is_signed_out_text(text), want) << text;
}

TEST(SessionText, HandoffSummaries) {
  Message m;
  m.text = "  faça o build  ";
  // With false the text comes back as it is, spaces included; the cutting and trimming below
  // belong to true.
  EXPECT_EQ(handoff_summary(m, false), "  faça o build  ");
  EXPECT_EQ(handoff_summary(m, true), "faça o build");
  m.text = "pedido\n\n[Orquestra do Qox Util] resto";
  // What follows the orchestration marker was added around the person's request, so the summary
  // stops before it.
  EXPECT_EQ(handoff_summary(m, true), "pedido");
  m.text = "[Contexto] \"\"\" a tarefa \"\"\" depois";
  // A text that starts with a bracket is context, and the task is what stands between the triple
  // quotes. Without a closing pair it runs to the end, as the next case shows.
  EXPECT_EQ(handoff_summary(m, true), "a tarefa");
  m.text = "[Contexto] \"\"\" até o fim";
  EXPECT_EQ(handoff_summary(m, true), "até o fim");
  m.text = "[sem aspas]";
  EXPECT_EQ(handoff_summary(m, true), "[sem aspas]");
  m.text = "[vazio] \"\"\"   \"\"\"";
  // Blank quotes would give an empty summary, so the whole text is used instead.
  EXPECT_EQ(handoff_summary(m, true), m.text);
  // Checked before the text is looked at: a message from the queue gets a fixed sentence, even
  // with false.
  m.from_queue = true;
  EXPECT_EQ(handoff_summary(m, false), "(continuou o trabalho com o que os outros assistentes entregaram)");
}

TEST(SessionText, StripChatRules) {
  // Puts the three rules after the person's own context with single spaces between, so the test
  // also sees that no stray spaces are left behind.
  const std::string ctx = "Use pnpm. " + std::string(other_agents_question_rule) + " " + std::string(delegation_rule) +
                          " " + std::string(claude_question_rule);
  EXPECT_EQ(strip_chat_rules(ctx), "Use pnpm.");
  EXPECT_EQ(strip_chat_rules("  só contexto "), "só contexto");
}

TEST(SessionText, BusyPeersOfTheSameFolderInKindOrder) {
  std::map<std::string, Session> sessions;
  auto add = [&](const std::string& key, AgentKind kind, const std::string& cwd, bool busy, const std::string& text) {
    // Builds the session in the map from its kind; a key already there would keep its session and
    // have its fields overwritten.
    Session& s = sessions.try_emplace(key, kind).first->second;
    s.busy = busy;
    Message m;
    m.cwd = cwd;
    m.text = text;
    s.running = m;
  };
  // The slash at the end must not make "/p/" another folder than "/p".
  add("kilo:dir:/p", AgentKind::kilo, "/p/", true, "k");
  add("codex:dir:/p", AgentKind::codex, "/p", true, "c");
  add("antigravity:dir:/p", AgentKind::antigravity, "/p", false, "idle");
  add("antigravity:dir:/q", AgentKind::antigravity, "/q", true, "other folder");
  add("dir:/p", AgentKind::claude, "/p", true, "me");
  // Antigravity is missing twice, once for being idle and once for working in /q, and the asking
  // chat is left out by its key. Codex comes first although Kilo was added first.
  const BusyPeers want = {{AgentKind::codex, "c"}, {AgentKind::kilo, "k"}};
  EXPECT_EQ(busy_peers(sessions, "dir:/p", "/p"), want);
}

// Deploy-account tokens only for a turn the person runs and watches here.
TEST_F(Events, AccountTokensOnlyForATurnSomebodyWatches) {
  struct Row {
    const char* name;
    std::function<void(Message&, Session&)> set;
    bool tokens;
  };
  // Any one of the three marks is enough to withhold the tokens, whether it sits on the message's
  // policy or, for an outside turn, on the session as an observer.
  const std::vector<Row> rows = {
      {"a chat on the page", [](Message&, Session&) {}, true},
      {"nobody answers (automations)", [](Message& m, Session&) { m.policy.unattended = true; }, false},
      {"from a paired phone", [](Message& m, Session&) { m.policy.from_device = true; }, false},
      {"driven from outside (WhatsApp)",
       [](Message&, Session& s) { s.observer = std::make_shared<test::NullObserver>(); }, false},
  };
  for (const auto& row : rows) {
    Session& s = busy(AgentKind::claude);
    Message m;
    m.cwd = "/p";
    row.set(m, s);
    // The host serves every row, so the calls of earlier rows must go before the list is compared.
    host->token_calls.clear();
    table->build_assistant_context("k", m);
    // Comparing with a list of one also checks that the context was built exactly once.
    EXPECT_EQ(host->token_calls, std::vector<bool>{row.tokens}) << row.name;
  }
}

}  // namespace
}  // namespace qox
