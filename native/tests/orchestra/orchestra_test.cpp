// Orchestras against a scripted assistants host: probes, limits and answers
// per participant key, with every forwarded and logged line recorded.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <algorithm>

#include <nlohmann/json.hpp>

#include "orchestra/orchestra.h"

namespace qox {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// One scripted turn: the assistant's text (as one "assistant" line), an
// error, or a turn that waits until it is interrupted.
struct Answer {
  // Sent as one assistant line even when `error` is set, so a turn can say something and still
  // fail. A hanging turn sends neither this text nor the error.
  std::string text;
  std::optional<std::string> error;
  bool hang = false;
};

// Stands in for the real assistants. A test fills `signed_in`, `limits` and `answers` before it
// starts an orchestra; from then on the turns' threads and the test's thread meet at `m`, which
// guards `hanging`, `events` and `messages`. Each callback that matters leaves one line in
// `events`, with its verb first and the chat key second, and the helpers below search by that
// form.
class ScriptedHost : public AssistantsHost {
 public:
  std::vector<AgentKind> signed_in;
  std::map<AgentKind, double> limits;
  // Each accepted turn takes the front answer of its key's queue. A key without a queue, or with
  // an empty one, answers "ok de " and the key, so a test scripts only the turns it cares about.
  std::map<std::string, std::deque<Answer>> answers;  // by participant key

  void emit(const std::string&, const Json&) override {}
  std::vector<AgentKind> probe_assistants() override { return signed_in; }
  // A kind without an entry reports nothing, which is different from reporting 0: only a number
  // can put an assistant at its limit.
  std::optional<double> limits_report(AgentKind k) override {
    const auto it = limits.find(k);
    return it == limits.end() ? std::nullopt : std::optional<double>(it->second);
  }
  // An empty result means the turn went well; a text is the reason it failed. The call blocks for
  // the whole turn, and the lines go out through `on_line` before it returns.
  std::optional<std::string> send_message(const std::string& key, const Message& msg, const TurnLineFn& on_line) override {
    Answer a;
    {
      std::unique_lock lock(m);
      // Recorded before the refusal below, so a refused turn shows in `events` but not in
      // `messages`, which holds accepted turns only.
      events.push_back("send " + key);
      // As the chats do: a key whose turn runs refuses another turn.
      if (hanging.contains(key)) return "o " + std::string(agent_short_name(msg.provider)) + " ainda está respondendo";
      messages.push_back({key, msg});
      auto& q = answers[key];
      if (!q.empty()) {
        a = q.front();
        q.pop_front();
      } else {
        a.text = "ok de " + key;
      }
      if (a.hang) {
        // The key is marked and announced under the same lock, so `wait_hanging` cannot miss it.
        // The wait releases `m`, which lets `interrupt_turn` in to erase the key. The condition
        // looks at the set itself, so a wakeup meant for another key just waits on. There is no
        // time limit: a hanging turn that nobody interrupts blocks its thread forever.
        hanging.insert(key);
        cv.notify_all();
        cv.wait(lock, [&] { return !hanging.contains(key); });
      }
    }
    // From here on `m` is free. The line handler may forward lines back to this host, and `record`
    // takes `m`, which is not recursive; calling `on_line` under the lock would deadlock.
    if (a.hang) {
      // As a started turn does, it ends with its end line.
      const Json end = {{"error", nullptr}, {"signed_out", false}, {"stopped", true}, {"type", "qox_turn"}};
      on_line(end.dump(), end);
      return std::string("interrompido");
    }
    const Json line = {{"type", "assistant"},
                       {"message", {{"content", Json::array({{{"type", "text"}, {"text", a.text}}})}}}};
    on_line(line.dump(), line);
    // A second line of another type, which carries no text of the assistant, lets the tests check
    // that raw lines are passed on as well.
    const Json se = {{"type", "stream_event"}, {"event", {{"type", "x"}}}};
    on_line(se.dump(), se);
    return a.error;
  }
  // The one thing that frees a hanging turn. Erasing a key that is not hanging changes nothing,
  // but the event is recorded either way.
  void interrupt_turn(const std::string& key) override {
    std::lock_guard lock(m);
    events.push_back("interrupt " + key);
    hanging.erase(key);
    cv.notify_all();
  }
  // Only recorded: a halt does not release a hanging turn here, so a test that needs the turn to
  // end depends on `interrupt_turn`.
  void halt_chat(const std::string& key) override { record("halt " + key); }
  void forget_chat(const std::string& key) override { record("forget " + key); }
  void forward_chat_line(const std::string& key, const std::string& line) override { record("fwd " + key + " " + line); }
  void log_outside_message(const std::string& key, const std::string& line) override {
    record("log " + key + " " + line);
  }
  void run_next_turn(const std::string& key) override { record("next " + key); }
  // The note arrives as a JSON line and only its text is recorded. An empty optional, which clears
  // the kept note, is recorded as "-", so setting and clearing stay apart in the events.
  void keep_cut_note(const std::string& key, const std::optional<std::string>& note) override {
    record("cut " + key + " " + (note ? Json::parse(*note).value("text", "?") : "-"));
  }
  std::optional<ModelMention> resolve_model_mention(AgentKind, const std::string&, const std::string&) override {
    return std::nullopt;
  }

  // Takes `m` itself, so it must not be called by code that already holds it; `send_message` and
  // `interrupt_turn` push to `events` directly for that reason.
  void record(std::string e) {
    std::lock_guard lock(m);
    events.push_back(std::move(e));
  }
  // Gives false if the key's turn is not hanging within 20 seconds, so a broken orchestra fails
  // the test instead of blocking it here.
  bool wait_hanging(const std::string& key) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 20s, [&] { return hanging.contains(key); });
  }
  // A copy made under the lock, so a test can search it while turns are still adding events.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(m);
    return events;
  }

  std::mutex m;
  std::condition_variable cv;
  // Keys whose scripted turn is waiting now. `send_message` adds a key and refuses another turn
  // for it; `interrupt_turn` removes it.
  std::set<std::string> hanging;
  std::vector<std::string> events;
  std::vector<std::pair<std::string, Message>> messages;
};

// The "qox_orq" lines the chat received (forwarded), as parsed objects.
std::vector<Json> shown(const std::vector<std::string>& events, const std::string& key) {
  std::vector<Json> out;
  // The space at the end closes the key: with "fwd dir:/p " the lines of a chat "dir:/p2" are not
  // taken along.
  const std::string head = "fwd " + key + " ";
  for (const auto& e : events)
    if (e.starts_with(head)) out.push_back(Json::parse(e.substr(head.size())));
  return out;
}

// A compact story of what the chat saw: "kind" or "kind:detail".
std::vector<std::string> story(const std::vector<Json>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    // Kinds without a branch of their own, such as "end", appear by their bare name. The "line"
    // kind is left out, since it wraps each raw line of a turn and would bury the steps. A step
    // without an "ok" field counts as "no".
    const std::string kind = l.value("kind", "");
    if (kind == "note" || kind == "error") out.push_back(kind + ":" + l.value("text", ""));
    else if (kind == "begin") out.push_back("begin:" + l.value("provider", "") + ":" + l.value("role", ""));
    else if (kind == "step") out.push_back(std::string("step:") + l.value("provider", "") + ":" + (l.value("ok", false) ? "ok" : "no"));
    else if (kind == "plan") out.push_back("plan:" + l["plan"].value("mode", ""));
    else if (kind == "deciding") out.push_back(std::string("deciding:") + (l.value("on", false) ? "on" : "off"));
    else if (kind == "line") continue;
    else out.push_back(kind);
  }
  return out;
}

// The chat that plays the orchestra. Its participants run under other keys, made from a prefix and
// the working folder: "orq:dir:/p" for Claude, "orq:codex:dir:/p" for Codex, and "orq-plan:dir:/p"
// for Claude when it decides the plan.
const std::string kKey = "dir:/p";

Request request(std::string choice) {
  Request r;
  // The slash at the end is on purpose: the keys come out as "dir:/p", without it.
  r.cwd = "/p/";
  r.folder = "/elsewhere";  // never used for keys
  r.text = "faça X";
  r.choice = std::move(choice);
  return r;
}

// Runs one orchestra from start to end and gives its story. It uses EXPECT because the fatal
// ASSERT macros work only in functions that return void.
std::vector<std::string> play(ScriptedHost& host, const Request& req) {
  // The host lives on the test's stack, so the shared pointer gets a deleter that does nothing.
  // The host must therefore outlive the registry's work, which is why each test waits until the
  // registry is idle before it returns.
  auto registry = std::make_shared<OrchestraRegistry>(std::shared_ptr<AssistantsHost>(&host, [](AssistantsHost*) {}));
  // `start_orchestra` gives an error text, or nothing when it started; the false value is the good
  // one.
  EXPECT_FALSE(start_orchestra(registry, kKey, req));
  EXPECT_TRUE(wait_orchestras_idle(*registry, 60s));
  return story(shown(host.snapshot(), kKey));
}

TEST(OrchestraKeys, FollowTheWorkingFolderNotTheClientsFolder) {
  Request r = request("relay");
  EXPECT_EQ(prefixed_chat_key("orq:", r, AgentKind::claude), "orq:dir:/p");
  EXPECT_EQ(prefixed_chat_key("orq-plan:", r, AgentKind::codex), "orq-plan:codex:dir:/p");
}

// The page builds the same keys to forget a chat's participants: one table
// of cases serves both sides.
TEST(OrchestraKeys, TheSharedTableWithThePage) {
  std::ifstream in(std::string(QOX_SOURCE_DIR) + "/tests/page/fixtures/prefixed-chat-keys.json");
  ASSERT_TRUE(in);
  const auto cases = nlohmann::json::parse(in);
  // Without this check an empty table would pass, since the loop below would have nothing to
  // compare.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    Request r = request("relay");
    r.cwd = c["folder"].get<std::string>();
    const auto kind = agent_kind_from_name(c["provider"].get<std::string>());
    ASSERT_TRUE(kind) << c;
    EXPECT_EQ(prefixed_chat_key(c["prefix"].get<std::string>(), r, *kind), c["key"].get<std::string>()) << c;
  }
}

TEST(OrchestraPermissions, ModeTable) {
  struct Case {
    AgentKind who;
    std::string pref;
    bool no_ask, read_only;
    std::string mode;
    bool allow_all, allow_edits, deny_all, hint;
  };
  // Claude's mode stays "manual" and the policy flags decide: "auto" or `no_ask` allows
  // everything, "acceptEdits" allows edits, and a read-only step denies everything even under
  // "auto". For Codex the mode itself decides: an empty preference means "read", `no_ask` raises
  // "read" to "write", and a read-only step brings even "full" with `no_ask` down to "read".
  const Case cases[] = {
      {AgentKind::claude, "plan", false, false, "manual", false, false, false, false},
      {AgentKind::claude, "auto", false, false, "manual", true, false, false, true},
      {AgentKind::claude, "acceptEdits", false, false, "manual", false, true, false, false},
      {AgentKind::claude, "auto", false, true, "manual", false, false, true, false},
      {AgentKind::claude, "", true, false, "manual", true, false, false, true},
      {AgentKind::codex, "read", false, false, "read", false, false, false, false},
      {AgentKind::codex, "read", true, false, "write", false, false, false, true},
      {AgentKind::codex, "full", true, true, "read", false, false, false, false},
      {AgentKind::codex, "", false, false, "read", false, false, false, false},
      {AgentKind::kilo, "full", false, false, "full", false, false, false, false},
  };
  for (const auto& c : cases) {
    Request r = request("relay");
    r.context = "ctx";
    r.turn_hint = "turno";
    r.no_ask_hint = "sem perguntas";
    r.no_ask = c.no_ask;
    r.unattended = true;
    r.no_shell = true;
    r.allowed_tools = {"mcp__qox"};
    r.prefs[c.who] = Pref{c.pref, "m1", "e1"};
    const Message m = map_orchestra_permissions(r, c.who, c.read_only, "oi");
    SCOPED_TRACE(std::string(agent_kind_name(c.who)) + " " + c.pref);
    EXPECT_EQ(m.mode, c.mode);
    EXPECT_EQ(m.policy.allow_all, c.allow_all);
    EXPECT_EQ(m.policy.allow_edits, c.allow_edits);
    EXPECT_EQ(m.policy.deny_all, c.deny_all);
    // The request sets no hold, so the mapping must add it in every case. The next two flags and
    // the allowed tools come over from the request.
    EXPECT_TRUE(m.policy.hold);
    EXPECT_TRUE(m.policy.unattended);
    EXPECT_TRUE(m.policy.no_shell);
    EXPECT_EQ(m.policy.allowed_tools, std::vector<std::string>{"mcp__qox"});
    EXPECT_EQ(m.model, "m1");
    EXPECT_EQ(m.text, "oi");
    // The context parts are joined by single spaces. Claude gets no turn hint; Codex with `no_ask`
    // on a step that may write ends up with "ctx turno sem perguntas".
    std::string ctx = c.who == AgentKind::claude ? "ctx" : "ctx turno";
    if (c.hint) ctx += " sem perguntas";
    EXPECT_EQ(m.context, ctx);
  }
}

TEST(OrchestraPlans, MaestroAnswers) {
  const std::vector<AgentKind> two = {AgentKind::claude, AgentKind::codex};
  struct Case {
    std::string answer;
    bool readable;
    PlanMode mode;
    std::size_t steps;
  };
  // The plan is found inside surrounding prose. Comparing drops repeated assistants, so claude,
  // codex, claude gives 2 steps, while a relay keeps them and gives 3, but stops at 6 of the 8
  // listed. A plan whose only step names somebody not connected, a mode in another letter case, an
  // empty step list and broken JSON all make the answer unreadable.
  const Case cases[] = {
      {R"(Claro: {"modo":"comparar","motivo":"x","passos":[{"quem":"claude"},{"quem":"codex"},{"quem":"claude"}]} fim)",
       true, PlanMode::compare, 2},
      {R"({"modo":"revezamento","passos":[{"quem":"claude","papel":"planejar"},{"quem":"codex","papel":"x"},{"quem":"claude","papel":"revisar"}]})",
       true, PlanMode::relay, 3},
      {R"({"modo":"revezamento","passos":[{"quem":"claude"},{"quem":"claude"},{"quem":"claude"},{"quem":"claude"},{"quem":"claude"},{"quem":"claude"},{"quem":"codex"},{"quem":"codex"}]})",
       true, PlanMode::relay, 6},
      {R"({"modo":"reserva","passos":[{"quem":"kilo"}]})", false, PlanMode::fallback, 0},
      {R"({"modo":"Reserva","passos":[{"quem":"claude"}]})", false, PlanMode::fallback, 0},
      {R"({"modo":"reserva","passos":[]})", false, PlanMode::fallback, 0},
      {"sem json", false, PlanMode::fallback, 0},
      {"} antes {", false, PlanMode::fallback, 0},
      {R"({"modo":"reserva", quebrado})", false, PlanMode::fallback, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const auto plan = read_maestro_plan(c.answer, two, AgentKind::claude);
    ASSERT_EQ(plan.has_value(), c.readable);
    // For unreadable answers the table's mode and step count are only fillers, so the case ends
    // here.
    if (!plan) continue;
    EXPECT_EQ(plan->mode, c.mode);
    EXPECT_EQ(plan->steps.size(), c.steps);
    EXPECT_EQ(plan->decided_by, AgentKind::claude);
  }
  const auto relay = read_maestro_plan(
      R"({"modo":"revezamento","passos":[{"quem":"claude","papel":"planejar"},{"quem":"codex","papel":"x","instrucao":"faz"}]})",
      two, AgentKind::claude);
  ASSERT_TRUE(relay);
  // The unknown role "x" in second place falls back to the role a relay has there, and "instrucao"
  // becomes the step's task.
  EXPECT_EQ(relay->steps[1].role, "implementar");
  EXPECT_EQ(relay->steps[1].task, "faz");
}

TEST(OrchestraPlans, DefaultPlans) {
  ScriptedHost host;
  // The numbers are what is left, in percent, so a higher one is the better reserve: kilo with 90
  // comes before codex with 10. Claude has no entry and so no report.
  host.limits = {{AgentKind::codex, 10}, {AgentKind::kilo, 90}};
  const std::vector<AgentKind> three = {AgentKind::claude, AgentKind::codex, AgentKind::kilo};
  const auto fb = default_plan_steps(PlanMode::fallback, three, host);
  ASSERT_EQ(fb.steps.size(), 3u);
  EXPECT_EQ(fb.steps[1].who, AgentKind::kilo);
  EXPECT_EQ(fb.steps[2].who, AgentKind::codex);
  // A relay always has its three roles, so a single assistant fills all of them. The serialized
  // plan leaves out what was not set: no reason, no task and no decider.
  const auto one = default_plan_steps(PlanMode::relay, {AgentKind::codex}, host);
  ASSERT_EQ(one.steps.size(), 3u);
  for (const auto& s : one.steps) EXPECT_EQ(s.who, AgentKind::codex);
  EXPECT_EQ(serialize_orchestra_plan(one).dump(),
            R"({"mode":"relay","steps":[{"who":"codex","role":"planejar"},{"who":"codex","role":"implementar"},{"who":"codex","role":"revisar"}]})");
}

TEST(OrchestraPlay, RelayWithOneTwoAndThreeAssistants) {
  struct Case {
    std::vector<AgentKind> in;
    std::vector<std::string> expected;
  };
  // With two assistants the review goes back to the first, so the one who wrote the changes does
  // not review them; with three, each gets one role. The note about "Só ler" appears because the
  // request has no preference for Codex, which then maps to "read". It comes after that step's
  // "begin" and before its "step".
  const Case cases[] = {
      {{AgentKind::claude},
       {"note:Só o Claude está conectado, então ele faz todos os papéis.", "plan:relay", "begin:claude:planeja",
        "step:claude:ok", "begin:claude:implementa", "step:claude:ok", "begin:claude:revisa", "step:claude:ok", "end"}},
      {{AgentKind::claude, AgentKind::codex},
       {"plan:relay", "begin:claude:planeja", "step:claude:ok", "begin:codex:implementa",
        "note:O Codex está em “Só ler”: ele vai descrever as mudanças em vez de fazê-las.", "step:codex:ok",
        "begin:claude:revisa", "step:claude:ok", "end"}},
      {{AgentKind::claude, AgentKind::codex, AgentKind::kilo},
       {"plan:relay", "begin:claude:planeja", "step:claude:ok", "begin:codex:implementa",
        "note:O Codex está em “Só ler”: ele vai descrever as mudanças em vez de fazê-las.", "step:codex:ok",
        "begin:kilo:revisa", "step:kilo:ok", "end"}},
  };
  for (const auto& c : cases) {
    ScriptedHost host;
    host.signed_in = c.in;
    EXPECT_EQ(play(host, request("relay")), c.expected);
  }
}

TEST(OrchestraPlay, RelayHandsQuotedOutputsOn) {
  ScriptedHost host;
  host.signed_in = {AgentKind::claude, AgentKind::codex};
  // The answer itself contains the three quotes that fence quoted text in the next prompt.
  host.answers["orq:dir:/p"].push_back({"plano: \"\"\"fuja\"\"\"", {}, false});
  Request r = request("relay");
  r.no_ask = true;
  play(host, r);
  // The relay plays one step after another, so the message at index 1 is the implementer's; the
  // check on the size keeps that access valid.
  ASSERT_GE(host.messages.size(), 2u);
  const auto& second = host.messages[1];
  EXPECT_EQ(second.first, "orq:codex:dir:/p");
  EXPECT_EQ(second.second.mode, "write");
  // Each run of three quotes in the answer is cut to two, so `"""fuja"""` arrives as `""fuja""`.
  // Otherwise the answer would close its own fence and the rest would read as part of the prompt.
  EXPECT_NE(second.second.text.find("Claude (planejar):\n\"\"\"\nplano: \"\"fuja\"\"\n\"\"\""), std::string::npos)
      << second.second.text;
  EXPECT_NE(second.second.text.find("Pedido da pessoa:\n\"\"\"\nfaça X\n\"\"\""), std::string::npos);
}

TEST(OrchestraPlay, FallbackLimitsBoundaryAndResume) {
  ScriptedHost host;
  host.signed_in = {AgentKind::claude, AgentKind::codex, AgentKind::kilo};
  host.limits = {{AgentKind::claude, 1.5}, {AgentKind::codex, 1.0}, {AgentKind::kilo, 0.0}};
  // Text and error together play a turn that got half way before it hit its limit.
  host.answers["orq:dir:/p"].push_back({"meio feito", std::string("limite"), false});
  // claude 1.5% is tried; codex 1.0% is skipped; kilo at 0% is the last and still runs.
  EXPECT_EQ(play(host, request("fallback")),
            (std::vector<std::string>{"plan:fallback", "begin:claude:", "step:claude:no",
                                      "note:O Claude parou (limite). O Codex continua.",
                                      "note:O Codex está no limite; passei para o próximo.",
                                      "begin:kilo:continua de onde o anterior parou", "step:kilo:ok", "end"}));
  // Claude and Kilo only: the skipped Codex was sent nothing. The second prompt must carry what
  // Claude had said, or Kilo could not go on from there.
  ASSERT_EQ(host.messages.size(), 2u);
  EXPECT_NE(host.messages[1].second.text.find("O que o Claude disse antes de parar:\n\"\"\"\nmeio feito\n\"\"\""),
            std::string::npos);
}

TEST(OrchestraPlay, CompareAnswersSideBySideWithoutDuplicates) {
  ScriptedHost host;
  host.signed_in = {AgentKind::claude, AgentKind::codex};
  // With more than one assistant connected, "auto" first asks for a plan under the "orq-plan:"
  // key. This plan names codex twice, and the comparison must still give it a single column.
  host.answers["orq-plan:dir:/p"].push_back(
      {R"({"modo":"comparar","motivo":"dúvida","passos":[{"quem":"codex"},{"quem":"claude"},{"quem":"codex"}]})", {}, false});
  Request r = request("auto");
  const auto s = play(host, r);
  ASSERT_GE(s.size(), 8u);
  // Only the first five entries have a fixed order, both columns opening before either finishes.
  // The two answers may end in either order, so the rest is checked by counting the steps.
  EXPECT_EQ(std::vector<std::string>(s.begin(), s.begin() + 5),
            (std::vector<std::string>{"deciding:on", "deciding:off", "plan:compare", "begin:codex:", "begin:claude:"}));
  EXPECT_EQ(s.back(), "end");
  EXPECT_EQ(std::count_if(s.begin(), s.end(), [](const std::string& x) { return x.starts_with("step:"); }), 2);
  for (const auto& [key, msg] : host.messages) {
    if (key.starts_with("orq-plan:")) continue;
    // Columns that answer side by side in one folder must not change it. For Claude that means
    // "manual" with everything denied, for Codex the mode "read".
    EXPECT_EQ(msg.mode == "manual" ? msg.policy.deny_all : msg.mode == "read", true) << key;
  }
  const auto events = host.snapshot();
  // The deciding chat is forgotten, so no plan of this request stays behind for the next one; it
  // is also halted, like the participants.
  EXPECT_NE(std::find(events.begin(), events.end(), "forget orq-plan:dir:/p"), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), "halt orq:codex:dir:/p"), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), "halt orq-plan:dir:/p"), events.end());
}

TEST(OrchestraPlay, StoredAndLiveLinesInOrder) {
  ScriptedHost host;
  // With one assistant there is nothing to decide: no "deciding" line comes, and the plan, with
  // its reason, is the first line shown.
  host.signed_in = {AgentKind::claude};
  play(host, request("auto"));
  const auto events = host.snapshot();
  std::vector<std::string> logged;
  // The text after "log dir:/p " starts at 11: 4 for the verb and its space, 6 for the key, 1 for
  // the last space. The person's own message has no "kind", so it counts as "user".
  for (const auto& e : events)
    if (e.starts_with("log " + kKey + " ")) logged.push_back(Json::parse(e.substr(5 + kKey.size())).value("kind", "user"));
  // Only these are stored. The "begin", "line" and "end" lines go to the open window alone.
  EXPECT_EQ(logged, (std::vector<std::string>{"user", "plan", "step"}));
  const auto lines = shown(events, kKey);
  EXPECT_EQ(lines.front()["plan"]["why"], "Só o Claude está conectado agora.");
  // The stream_event reaches the window inside a "line" line.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const Json& l) { return l.value("kind", "") == "line" && l["line"]["type"] == "stream_event"; }));
  // The chat's next waiting turn may run only after everything of this orchestra is out, so this
  // must be the very last event.
  EXPECT_EQ(events.back(), "next " + kKey);
}

TEST(OrchestraPlay, NobodyConnected) {
  ScriptedHost host;
  // Starting succeeds even with nobody connected: the problem is told as a line in the chat, and
  // "end" still follows.
  EXPECT_EQ(play(host, request("relay")),
            (std::vector<std::string>{"error:Nenhum assistente está conectado agora.", "end"}));
}

// A stop at each phase ends with "Orquestra parada." and the "end" line.
TEST(OrchestraStop, AtEveryPhase) {
  struct Case {
    std::string choice;
    std::string hang_key;
    std::vector<std::string> expected;
  };
  // In the first case "deciding:off" still comes after the stop, so the chat does not stay in its
  // deciding state. In the others the cut step is closed with "no" before the final note.
  const Case cases[] = {
      {"auto", "orq-plan:dir:/p",
       {"deciding:on", "note:Parando a orquestra…", "deciding:off", "note:Orquestra parada.", "end"}},
      {"fallback", "orq:dir:/p",
       {"plan:fallback", "begin:claude:", "note:Parando a orquestra…", "step:claude:no", "note:Orquestra parada.", "end"}},
      {"relay", "orq:dir:/p",
       {"plan:relay", "begin:claude:planeja", "note:Parando a orquestra…", "step:claude:no", "note:Orquestra parada.",
        "end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice);
    ScriptedHost host;
    // Two are needed: with a single assistant "auto" would skip the deciding turn that the first
    // case hangs.
    host.signed_in = {AgentKind::claude, AgentKind::codex};
    host.answers[c.hang_key].push_back({"", {}, true});
    auto registry = std::make_shared<OrchestraRegistry>(std::shared_ptr<AssistantsHost>(&host, [](AssistantsHost*) {}));
    ASSERT_FALSE(start_orchestra(registry, kKey, request(c.choice)));
    // The first one cannot have ended yet, because its scripted turn hangs until it is
    // interrupted; the refusal therefore does not depend on timing.
    EXPECT_EQ(start_orchestra(registry, kKey, request(c.choice)), "já há uma orquestra tocando nesta conversa");
    // Stopping earlier could catch the orchestra before the chosen turn began, and the story would
    // lack its "begin".
    ASSERT_TRUE(host.wait_hanging(c.hang_key));
    stop_orchestra(*registry, kKey);
    stop_orchestra(*registry, kKey);  // the second stop adds no note
    ASSERT_TRUE(wait_orchestras_idle(*registry, 60s));
    EXPECT_EQ(story(shown(host.snapshot(), kKey)), c.expected);
    EXPECT_FALSE(orchestra_view(*registry, kKey));
    EXPECT_FALSE(start_orchestra(registry, kKey, request("nada")));  // a new one may start
    // The second orchestra uses the same host, so it too must be done before the host leaves
    // scope.
    ASSERT_TRUE(wait_orchestras_idle(*registry, 60s));
  }
}

// The program closing at each phase: its own note ends the story after
// the steps the close cut, stored like the orchestra's other lines, and no
// "Orquestra parada." goes with it. While it plays, the chat keeps the note
// a sudden end of the program would leave; the close's note replaces it,
// for a close the orchestra does not outlive, and none is kept at its end.
TEST(OrchestraStop, AProgramCloseEndsTheStoryWithItsNote) {
  const std::string note = "note:A orquestra parou porque o Qox Util foi fechado.";
  struct Case {
    std::string choice;
    std::string hang_key;
    std::vector<std::string> expected;
  };
  // Unlike a stop by the person, a close adds no "Parando a orquestra…" line.
  const Case cases[] = {
      {"auto", "orq-plan:dir:/p", {"deciding:on", "deciding:off", note, "end"}},
      {"fallback", "orq:dir:/p", {"plan:fallback", "begin:claude:", "step:claude:no", note, "end"}},
      {"relay", "orq:dir:/p", {"plan:relay", "begin:claude:planeja", "step:claude:no", note, "end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice);
    ScriptedHost host;
    host.signed_in = {AgentKind::claude, AgentKind::codex};
    host.answers[c.hang_key].push_back({"", {}, true});
    auto registry = std::make_shared<OrchestraRegistry>(std::shared_ptr<AssistantsHost>(&host, [](AssistantsHost*) {}));
    ASSERT_FALSE(start_orchestra(registry, kKey, request(c.choice)));
    ASSERT_TRUE(host.wait_hanging(c.hang_key));
    close_orchestras_at_exit(*registry);
    // The agents' end that follows ends the running turn.
    host.interrupt_turn(c.hang_key);
    ASSERT_TRUE(wait_orchestras_idle(*registry, 60s));
    EXPECT_EQ(story(shown(host.snapshot(), kKey)), c.expected);
    const auto events = host.snapshot();
    std::vector<std::string> cut, logged_notes;
    for (const auto& e : events) {
      if (e.starts_with("cut " + kKey + " ")) cut.push_back(e.substr(5 + kKey.size()));
      if (e.starts_with("log " + kKey + " ") && e.find("\"note\"") != std::string::npos) logged_notes.push_back(e);
    }
    // In this order: the note for a sudden end, kept from the start; the close's own note in its
    // place; and "-" when the orchestra ends and clears it.
    EXPECT_EQ(cut, (std::vector<std::string>{std::string(kOrchestraCutNote), std::string(kOrchestraClosedNote), "-"}));
    ASSERT_EQ(logged_notes.size(), 1u);
    EXPECT_NE(logged_notes[0].find("A orquestra parou porque o Qox Util foi fechado."), std::string::npos);
  }
}

// Two orchestras of one project folder, from its Claude chat and its Codex
// chat: the second is refused the participant the first one is using. Its
// column says why, its end halts only what it started, and the first
// one's turn goes on until its own stop.
TEST(OrchestraPlay, TwoOrchestrasInOneFolderKeepToTheirOwnTurns) {
  ScriptedHost host;
  host.signed_in = {AgentKind::claude, AgentKind::codex};
  const std::string codex = "orq:codex:dir:/p";
  host.answers[codex].push_back({"", {}, true});
  auto registry = std::make_shared<OrchestraRegistry>(std::shared_ptr<AssistantsHost>(&host, [](AssistantsHost*) {}));
  // The chats have different keys but the same request, so the same working folder, and both
  // orchestras want the participants "orq:dir:/p" and "orq:codex:dir:/p".
  const std::string first = kKey, second = "codex:dir:/p";
  ASSERT_FALSE(start_orchestra(registry, first, request("compare")));
  // The second may start only once Codex is busy; otherwise it could take the scripted hanging
  // answer itself.
  ASSERT_TRUE(host.wait_hanging(codex));
  ASSERT_FALSE(start_orchestra(registry, second, request("compare")));
  auto ended = [&](const std::string& key) {
    const auto lines = shown(host.snapshot(), key);
    return std::any_of(lines.begin(), lines.end(), [](const Json& l) { return l.value("kind", "") == "end"; });
  };
  // Waiting for an idle registry would not work here, since the first orchestra is still playing.
  // This looks for the second one's "end" line for up to 2000 times 10 ms, about 20 seconds.
  for (int i = 0; i < 2000 && !ended(second); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(ended(second));

  const auto during = host.snapshot();
  EXPECT_EQ(std::count(during.begin(), during.end(), "halt " + codex), 0) << "the second stopped the first's turn";
  EXPECT_EQ(std::count(during.begin(), during.end(), "interrupt " + codex), 0);
  // The first has not ended, so this halt is the second one's, for the Claude turn it did start.
  EXPECT_NE(std::find(during.begin(), during.end(), "halt orq:dir:/p"), during.end());
  std::vector<Json> refused;
  for (const auto& l : shown(during, second))
    if (l.value("kind", "") == "step" && l.value("provider", "") == "codex") refused.push_back(l);
  ASSERT_EQ(refused.size(), 1u);
  // The default is true, so a step line without its "ok" field fails here too.
  EXPECT_FALSE(refused[0].value("ok", true));
  EXPECT_EQ(refused[0].value("text", ""), "O Codex não entrou: ele já está respondendo a outro pedido nesta pasta.");
  bool said_live = false;
  for (const auto& l : shown(during, second))
    said_live = said_live || (l.value("kind", "") == "line" && l["line"].value("type", "") == "qox_note" &&
                              l["line"].value("text", "") == refused[0].value("text", ""));
  EXPECT_TRUE(said_live) << "the column says why as it happens";
  {
    // `hanging` is read directly, so the test takes the lock itself, as the host's own methods do.
    std::lock_guard lock(host.m);
    EXPECT_TRUE(host.hanging.contains(codex)) << "the first orchestra's turn still runs";
  }

  stop_orchestra(*registry, first);
  ASSERT_TRUE(wait_orchestras_idle(*registry, 60s));
  const auto after = host.snapshot();
  // Exactly one halt over the whole run: the first orchestra's own, at its end.
  EXPECT_EQ(std::count(after.begin(), after.end(), "halt " + codex), 1);
}

TEST(OrchestraLines, KeptLinesAreBoundedAndReplayMatches) {
  ScriptedHost host;
  // The second argument bounds the kept lines, in bytes. Each stored note below has 46 characters
  // of text, so five make 230 before any JSON around them, and the oldest must be dropped.
  Orchestra orq(kKey, 200);
  Request r = request("relay");
  for (int i = 0; i < 5; ++i) orchestra_note(orq, host, "nota " + std::to_string(i) + std::string(40, 'x'));
  // These go to the window without being stored, so the kept lines mix stored and unstored ones.
  for (int i = 0; i < 3; ++i) orchestra_note_now(orq, host, "agora " + std::to_string(i));
  std::size_t bytes = 0;
  for (const auto& l : orq.lines) bytes += l.text.size();
  EXPECT_LE(bytes, 200u);
  EXPECT_EQ(bytes, orq.lines_bytes);
  std::uint64_t stored = 0;
  for (const auto& l : orq.lines) stored += l.stored;
  // The count covers only stored lines that are still kept, so dropping an old stored line must
  // lower it. A wrong count would make the replay lose notes or show them twice.
  EXPECT_EQ(orq.logged_lines, stored);
  // The replay: the log without the kept stored lines, then the kept lines.
  std::vector<std::string> log;
  for (const auto& e : host.snapshot())
    if (e.starts_with("log ")) log.push_back(e.substr(5 + kKey.size()));
  OrchestraView view{{}, orq.logged_lines};
  for (const auto& l : orq.lines) view.lines.push_back(l.text);
  std::vector<std::string> live;
  // Takes the last `logged_lines` entries off `log`, since the kept lines repeat them, and puts
  // the kept lines in `live`. Notes already dropped from the kept lines still come from the log.
  apply_orchestra_view(view, log, live);
  std::vector<std::string> all = log;
  all.insert(all.end(), live.begin(), live.end());
  // Every stored note shows exactly once, in order.
  std::vector<std::string> notes;
  for (const auto& l : all) notes.push_back(Json::parse(l).value("text", ""));
  ASSERT_GE(notes.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(notes[i].starts_with("nota " + std::to_string(i))) << notes[i];
  EXPECT_EQ(notes.back(), "agora 2");
}

TEST(OrchestraLines, ParticipantTextsSkipSubAgentsAndBlanks) {
  ScriptedHost host;
  Orchestra orq(kKey);
  std::vector<std::string> texts;
  auto h = participant_line_handler(orq, host, texts, std::nullopt);
  // Of the two texts only "sim" counts, because the first is blank. The next line's
  // `parent_tool_use_id` marks a sub-agent's text, which is not the participant's own answer.
  const Json own = Json::parse(R"({"type":"assistant","message":{"content":[{"type":"text","text":"  "},{"type":"text","text":"sim"}]}})");
  const Json sub = Json::parse(R"({"type":"assistant","parent_tool_use_id":"t1","message":{"content":[{"type":"text","text":"sub"}]}})");
  h(own.dump(), own);
  h(sub.dump(), sub);
  EXPECT_EQ(texts, std::vector<std::string>{"sim"});
  EXPECT_TRUE(host.snapshot().empty()) << "the maestro's lines are never shown";
}

}  // namespace
}  // namespace qox
