// Delegation rounds played against a scripted assistants host: the plan,
// the tasks on the named assistants (re-asked once when silent), the
// hand-back turn to the delegating chat, the 5-round cap, stops and errors.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>

#include "orchestra/delegation.h"
#include "orchestra/orchestra.h"
#include "session/session.h"
#include "session/stream.h"

namespace qox {
namespace {

using nlohmann::json;
using K = AgentKind;

// One line as an assistant streams it, with a single text block. The explicit json::array keeps
// that block inside a list, where bare braces could be taken for an object.
std::string assistant_line(const std::string& text) {
  return json{{"type", "assistant"}, {"message", {{"content", json::array({{{"type", "text"}, {"text", text}}})}}}}
      .dump();
}

// One scripted turn: the lines it streams and the error it ends with.
struct ScriptedTurn {
  // Streamed in order before the turn ends. With no lines and no error the turn counts as silent,
  // which makes the delegation ask again.
  std::vector<std::string> lines;
  // Empty when the turn ended well. Lines and an error can come together, for an assistant that
  // wrote something and then failed.
  std::optional<std::string> error;
};

// Plays the assistants without starting any process. Each message sent takes the next scripted
// turn of its chat key, streams it through the callback and returns its error, while the calls the
// delegation makes are recorded for the tests to read.
class ScriptedAssistants : public AssistantsHost {
 public:
  void emit(const std::string&, const json&) override {}
  std::vector<AgentKind> probe_assistants() override { return available; }
  std::optional<double> limits_report(AgentKind) override { return std::nullopt; }

  std::optional<std::string> send_message(const std::string& key, const Message& msg, const TurnLineFn& on_line) override {
    ScriptedTurn turn;
    {
      // The lock covers only the recording and the choice of the turn. It must be released before
      // the hook and the callback run, because they may lead back into methods of this host that
      // take the same mutex, and std::mutex would then deadlock.
      std::lock_guard lock(mu);
      sent.push_back({key, msg});
      auto& queue = script[key];
      // A scripted turn goes first and is used up; then comes the fallback. With neither, the turn
      // stays empty and plays as a silent answer.
      if (!queue.empty()) {
        turn = queue.front();
        queue.erase(queue.begin());
      } else if (fallback) {
        // This runs with the mutex held, so a fallback must not call the host methods that lock
        // it.
        turn = fallback(key, msg);
      }
    }
    // The hook runs once the message is recorded but before its first line is streamed, so a stop
    // set here lands in the middle of the turn.
    if (during_turn) during_turn(key);
    for (const auto& l : turn.lines) {
      const auto parsed = parse_stream_line(l);
      if (parsed && on_line) on_line(l, *parsed);
    }
    if (on_line) {
      // After the scripted lines comes one qox_turn line that carries the turn's error, so the
      // callback sees the end as well as the return value.
      const std::string end = qox_turn_line(turn.error, false, false);
      on_line(end, *parse_stream_line(end));
    }
    return turn.error;
  }
  void interrupt_turn(const std::string& key) override {
    std::lock_guard lock(mu);
    interrupted.push_back(key);
  }
  void halt_chat(const std::string& key) override {
    std::lock_guard lock(mu);
    halted.push_back(key);
  }
  void forget_chat(const std::string&) override {}
  // Lines are stored parsed, so the tests compare fields and not the exact text. What the window
  // shows goes here; what the orchestra writes to the chat log goes to log_outside_message.
  void forward_chat_line(const std::string& key, const std::string& line) override {
    std::lock_guard lock(mu);
    window.push_back(json::parse(line));
  }
  void log_outside_message(const std::string& key, const std::string& line) override {
    std::lock_guard lock(mu);
    logged.push_back(json::parse(line));
  }
  void run_next_turn(const std::string&) override {}
  std::optional<ModelMention> resolve_model_mention(AgentKind kind, const std::string& text,
                                                    const std::string& effort) override {
    // Only one mention resolves: "gpt 5" for Codex. With the effort "high" it gives gpt-5, high
    // and the label GPT-5; an empty effort becomes "medium". Any other text gives nothing.
    if (kind == K::codex && text == "gpt 5") return ModelMention{"gpt-5", effort.empty() ? "medium" : effort, "GPT-5"};
    return std::nullopt;
  }

  // The qox_orq lines the window got, as "kind" or "kind text", without the
  // wrapped participant lines.
  std::vector<std::string> orq_kinds() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& l : window) {
      if (l.value("type", "") != "qox_orq" || l.value("kind", "") == "line") continue;  // a participant's own lines
      std::string s = l.value("kind", "");
      // The text of a step is the assistant's whole answer, so it is left out and the entry is
      // just "step"; a note or an error keeps its text.
      if (l.contains("text") && l["text"].is_string() && s != "step") s += " " + l["text"].get<std::string>();
      out.push_back(s);
    }
    return out;
  }

  std::mutex mu;
  std::vector<AgentKind> available{K::claude, K::codex, K::antigravity, K::kilo};
  // Turns by chat key, taken from the front, so a test lists them in the order the messages will
  // arrive.
  std::map<std::string, std::vector<ScriptedTurn>> script;
  std::function<ScriptedTurn(const std::string&, const Message&)> fallback;
  std::function<void(const std::string&)> during_turn;
  std::vector<std::pair<std::string, Message>> sent;
  std::vector<std::string> interrupted, halted;
  std::vector<json> window, logged;
};

const std::string kChat = "dir:/proj";
// An assistant works in a chat of its own, whose key is the delegating chat's key with "orq:" and
// the assistant's name in front. The hand-back goes to kChat itself.
const std::string kCodex = "orq:codex:dir:/proj";
const std::string kKilo = "orq:kilo:dir:/proj";
const std::string kAgy = "orq:antigravity:dir:/proj";

class DelegationRounds : public ::testing::Test {
 protected:
  // Builds the request a person's message would lead to; each test then adds its tasks and script.
  // The attached file is there so that a test can see it is not sent again with the hand-back.
  void SetUp() override {
    orq = std::make_shared<Orchestra>(kChat);
    req.provider = K::claude;
    req.cwd = "/proj";
    req.folder = "/proj";
    req.choice = "delegate";
    Message m;
    m.provider = K::claude;
    m.cwd = "/proj";
    m.text = "divida o trabalho";
    m.files = {"/proj/anexo.png"};
    // Codex gets a preference for another model and effort, so a task that names its own shows
    // that the task wins.
    m.team[K::codex] = Pref{"write", "gpt-4", "low"};
    req.message = m;
    req.prefs = m.team;
  }
  std::vector<Message> sent_to(const std::string& key) {
    std::vector<Message> out;
    for (const auto& [k, m] : host.sent)
      if (k == key) out.push_back(m);
    return out;
  }

  ScriptedAssistants host;
  std::shared_ptr<Orchestra> orq;
  Request req;
};

// Three tasks with three outcomes: Codex answers at the second request, Antigravity is not
// available, and Kilo writes something and then fails. All three must still appear in the
// hand-back.
TEST_F(DelegationRounds, ARoundRunsEachTaskAndHandsTheResultsBack) {
  req.tasks = {{"rode os testes", "gpt 5", "high", K::codex},
               {"revise o README", "", "", K::antigravity},
               {"ache o bug", "modelo que não existe", "", K::kilo}};
  host.available = {K::claude, K::codex, K::kilo};
  // The first turn has no lines and no error, which counts as silence and causes the second
  // request.
  host.script[kCodex] = {{{}, std::nullopt}, {{assistant_line("testes verdes")}, std::nullopt}};
  host.script[kKilo] = {{{assistant_line("achei metade")}, std::string("limite atingido")}};
  host.script[kChat] = {{{assistant_line("Tudo pronto, pessoa.")}, std::nullopt}};

  // The call returns only after the hand-back turn has ended, so everything below looks at a
  // finished delegation.
  play_delegation(*orq, host, req);

  // Codex was asked once more after a silent answer, with its model.
  const auto codex = sent_to(kCodex);
  ASSERT_EQ(codex.size(), 2u);
  EXPECT_EQ(codex[0].text, delegated_task_prompt(K::claude, "rode os testes"));
  // "gpt 5" and "high" come from the task, resolved by the host, and replace the gpt-4 and low of
  // the team's settings.
  EXPECT_EQ(codex[0].model, "gpt-5");
  EXPECT_EQ(codex[0].effort, "high");
  // rfind with position 0 can match only at the start, so this checks the prefix of the reminder.
  EXPECT_EQ(codex[1].text.rfind("[Qox Util] Você terminou sem escrever a resposta final", 0), 0u);
  // A model text that names nothing keeps the tab's settings.
  ASSERT_EQ(sent_to(kKilo).size(), 1u);
  EXPECT_TRUE(sent_to(kAgy).empty());

  const auto back = sent_to(kChat);
  ASSERT_EQ(back.size(), 1u);
  // The entries follow the order of the tasks. Only Codex has a model in brackets, because Kilo's
  // model text resolved to nothing, and Kilo's partial answer is kept with its error after it.
  EXPECT_EQ(back[0].text,
            "[Qox Util · resultado do que você delegou]\n\n"
            "— Codex (GPT-5) —\n\"\"\"\ntestes verdes\n\"\"\"\n\n"
            "— Antigravity —\n(não está instalado ou conectado nesta máquina: a tarefa não foi feita)\n\n"
            "— Kilo —\n\"\"\"\nachei metade\n\"\"\"\n(parou com erro: limite atingido)\n\n"
            "Continue o trabalho a partir daqui e responda à pessoa. Se ainda precisar delegar, termine com outro "
            "bloco delegar.");
  EXPECT_TRUE(back[0].files.empty());
  EXPECT_TRUE(back[0].from_queue) << "the hand-back never waits in the chat's queue";
  EXPECT_EQ(back[0].provider, K::claude);

  // The assistant that is away gets a note in its place, with no begin or step of its own.
  EXPECT_EQ(host.orq_kinds(),
            (std::vector<std::string>{
                "plan", "begin", "step",
                "note O Antigravity não está instalado ou conectado nesta máquina, então a tarefa dele não foi feita.",
                "begin", "step"}));
  // The plan, the notes and the steps are in the chat log; the begin lines are not.
  std::vector<std::string> logged_kinds;
  for (const auto& l : host.logged) logged_kinds.push_back(l.value("type", "") + "/" + l.value("kind", ""));
  EXPECT_EQ(logged_kinds, (std::vector<std::string>{"qox_orq/plan", "qox_orq/step", "qox_orq/note", "qox_orq/step"}));

  const json plan = host.logged[0]["plan"];
  EXPECT_EQ(plan["mode"], "delegate");
  EXPECT_EQ(plan["decidedBy"], "claude");
  ASSERT_EQ(plan["steps"].size(), 3u);
  // The plan lists the task of the absent assistant too. The comparison is exact, so a task
  // without a model carries no extra field for it.
  EXPECT_EQ(plan["steps"][1], (json{{"who", "antigravity"}, {"role", "delegado"}, {"task", "revise o README"}}));

  json begin;
  for (const auto& l : host.window)
    if (l.value("kind", "") == "begin") {
      begin = l;
      break;
    }
  EXPECT_EQ(begin["step"], 1);
  EXPECT_EQ(begin["provider"], "codex");
  EXPECT_EQ(begin["role"], "delegado");
  EXPECT_EQ(begin["key"], kCodex);
  EXPECT_EQ(begin["from"], "claude");
  EXPECT_EQ(begin["task"], "rode os testes");
  EXPECT_EQ(begin["with"], "GPT-5");

  // The log holds the plan at 0, Codex's step at 1, the note at 2 and Kilo's step at 3.
  EXPECT_EQ(host.logged[1]["ok"], true);
  EXPECT_EQ(host.logged[1]["text"], "testes verdes");
  EXPECT_EQ(host.logged[3]["ok"], false) << "a task that ended with an error is not ok";

  // The hand-back's own lines reach the window as the chat's lines.
  EXPECT_EQ(host.window.back(), json::parse(assistant_line("Tudo pronto, pessoa.")));
  // No chat may stay marked as running once the delegation is over.
  EXPECT_TRUE(orq->live_keys.empty());
  EXPECT_EQ(std::count(orq->used_keys.begin(), orq->used_keys.end(), kChat), 0);
}

// Codex has no script here, so both of its turns come out empty. It is asked twice, not without
// end, and the hand-back then says that no answer came.
TEST_F(DelegationRounds, ASilentAssistantTwiceGetsTheNoAnswerEntry) {
  req.tasks = {{"t", "", "", K::codex}};
  host.script[kChat] = {{{assistant_line("ok")}, std::nullopt}};
  play_delegation(*orq, host, req);
  EXPECT_EQ(sent_to(kCodex).size(), 2u);
  EXPECT_NE(sent_to(kChat).at(0).text.find("— Codex —\n(trabalhou na tarefa, mas terminou sem escrever uma resposta, "
                                           "mesmo pedida de novo: não dá para saber daqui o que ele fez)"),
            std::string::npos);
}

TEST_F(DelegationRounds, FiveRoundsInARowThenTheCapNote) {
  req.tasks = {{"rodada", "", "", K::codex}};
  // Every hand-back answers with another block, so the delegation would go on forever without the
  // cap. Each round sends one message to Codex and one to the chat, which gives five of each; the
  // block in the fifth answer leads to the note instead of a sixth plan.
  host.fallback = [](const std::string& key, const Message&) {
    if (key == kChat)
      return ScriptedTurn{{assistant_line("De novo.\n```delegar\n[{\"para\":\"codex\",\"tarefa\":\"mais\"}]\n```")},
                          std::nullopt};
    return ScriptedTurn{{assistant_line("feito")}, std::nullopt};
  };
  play_delegation(*orq, host, req);
  EXPECT_EQ(sent_to(kCodex).size(), 5u);
  EXPECT_EQ(sent_to(kChat).size(), 5u);
  const auto kinds = host.orq_kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "plan"), 5);
  EXPECT_EQ(kinds.back(),
            "note O Claude quis delegar de novo, mas parei em 5 rodadas seguidas. Mande uma mensagem para continuar.");
}

// No task can run, but the delegating assistant still has to learn that, so the hand-back is sent
// with one entry for each task.
TEST_F(DelegationRounds, EveryAssistantAwayStillHandsBack) {
  req.tasks = {{"a", "", "", K::codex}, {"b", "", "", K::kilo}};
  host.available = {K::claude};
  host.script[kChat] = {{{assistant_line("Faço eu mesmo.")}, std::nullopt}};
  play_delegation(*orq, host, req);
  ASSERT_EQ(host.sent.size(), 1u) << "only the hand-back ran";
  EXPECT_EQ(host.sent[0].second.text,
            delegation_handback_text(
                {"— Codex —\n(não está instalado ou conectado nesta máquina: a tarefa não foi feita)",
                 "— Kilo —\n(não está instalado ou conectado nesta máquina: a tarefa não foi feita)"}));
}

TEST_F(DelegationRounds, AHandBackErrorEndsTheDelegation) {
  req.tasks = {{"a", "", "", K::codex}};
  host.script[kCodex] = {{{assistant_line("feito")}, std::nullopt}};
  host.script[kChat] = {{{}, std::string("o Claude ainda está respondendo")}};
  play_delegation(*orq, host, req);
  EXPECT_EQ(host.orq_kinds().back(), "error o Claude ainda está respondendo");
  // One message for the task and one for the hand-back: a hand-back that fails is not sent again.
  EXPECT_EQ(host.sent.size(), 2u);
}

TEST_F(DelegationRounds, AStopBetweenTasksSendsNoHandBack) {
  req.tasks = {{"a", "", "", K::codex}, {"b", "", "", K::kilo}};
  host.script[kCodex] = {{{assistant_line("metade")}, std::nullopt}};
  host.during_turn = [this](const std::string& key) {
    // The stop is set while Codex is still in its turn, so its line and its normal end arrive
    // afterwards.
    if (key == kCodex) orq->stopped = true;
  };
  play_delegation(*orq, host, req);
  ASSERT_EQ(host.sent.size(), 1u) << "neither the next task nor the hand-back ran";
  EXPECT_EQ(host.logged.back()["text"], "Delegação parada.");
  // Index 0 is the plan, so 1 is the step of the task that was cut short. Its turn returned a text
  // and no error, so the stop alone makes it not ok.
  const json step = host.logged[1];
  EXPECT_EQ(step["kind"], "step");
  EXPECT_EQ(step["ok"], false) << "the task a stop cut short is not ok";
}

// The hand-back turn's lines: what the session writes to the chat log is
// counted, so a chat opened meanwhile shows each line once.
TEST_F(DelegationRounds, HandBackLinesAreCountedAsTheSessionLogsThem) {
  req.tasks = {{"a", "", "", K::codex}};
  host.script[kCodex] = {{{assistant_line("feito")}, std::nullopt}};
  // One line of each kind a turn can stream here: the system and stream_event lines are not
  // counted as logged, the assistant, user and result lines are.
  host.script[kChat] = {{{R"({"type":"system","subtype":"init","session_id":"s"})",
                          R"({"type":"stream_event","event":{"type":"message_start"}})", assistant_line("Certo."),
                          R"({"type":"user","message":{"content":[]}})",
                          R"({"type":"result","subtype":"success","is_error":false,"result":"Certo."})"},
                         std::nullopt}};
  play_delegation(*orq, host, req);
  // plan + step of the task (stored by the orchestra) + assistant, user and
  // result of the hand-back (stored by the session).
  EXPECT_EQ(orq->logged_lines, 5u);
  std::size_t system = 0, stream = 0, turn_end = 0;
  for (const auto& l : orq->lines) {
    const auto t = stream_line_type(*parse_stream_line(l.text));
    // The comparison adds 1 or 0, so each counter ends as the number of kept lines of its type.
    system += t == "system";
    stream += t == "stream_event";
    turn_end += t == "qox_turn";
  }
  // The system line is kept for the window although it is not among the five logged lines, so the
  // two sets are not the same.
  EXPECT_EQ(system, 1u);
  EXPECT_EQ(stream, 0u) << "partial messages are shown, not kept";
  EXPECT_EQ(turn_end, 0u) << "the orchestra's end closes the turn";
}

}  // namespace
}  // namespace qox
