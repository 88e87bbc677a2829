// The delegation rounds: each round shows its plan, runs the tasks one after
// another on the named assistants, and hands their results back to the
// delegating chat's own assistant, whose answer may delegate again.
#include "orchestra/delegation.h"

#include <algorithm>
#include <mutex>

#include "platform/clock.h"
#include "session/chat_key.h"
#include "session/session.h"
#include "session/stream.h"
#include "session/text.h"
#include "text/text.h"

namespace qox {
namespace {

// These limits shorten only what is shown or handed back. The assistant doing the task gets its
// full text through delegated_task_prompt.
constexpr std::size_t kPlanTaskChars = 600;
constexpr std::size_t kBeginTaskChars = 4000;
// Counted per task, before quoting: four long answers can bring up to 96000 characters into one
// hand-back.
constexpr std::size_t kResultChars = 24000;
constexpr std::size_t kErrorChars = 300;

// Sent as a second turn in the same "orq:" conversation, so the assistant can still tell what it
// did.
const std::string kReask =
    "[Qox Util] Você terminou sem escrever a resposta final, e quem passou a tarefa só recebe ela. Sem usar mais "
    "nenhuma ferramenta, escreva agora o resultado completo: o que fez, o que descobriu e, se algo não foi possível, "
    "o quê e por quê.";

std::string name_of(AgentKind kind) { return std::string(agent_short_name(kind)); }

// Texts from the agents may hold invalid UTF-8; the line carries U+FFFD.
std::string line_text(const nlohmann::ordered_json& line) {
  // The default error handler would throw on a broken byte sequence; `replace` keeps the line
  // going. The indent of -1 keeps the JSON on a single line.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool stopped(const Orchestra& orq) { return orq.stopped.load(); }

// The separator is added only once there is text, so empty parts at the front leave no gap: {"",
// "a"} gives "a". An empty part further on still adds its separator.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

Request delegation_request(const std::string& key, const Message& msg, std::vector<DelegatedTask> tasks) {
  Request req;
  req.provider = msg.provider;
  req.cwd = msg.cwd;
  req.add_dirs = msg.add_dirs;
  // The 4 is the length of "dir:". A key ending in "dir:/home/x" gives the folder "/home/x";
  // without "dir:" the folder stays as constructed.
  if (const auto at = key.find("dir:"); at != std::string::npos) req.folder = key.substr(at + 4);
  req.context = strip_chat_rules(msg.context);
  req.choice = "delegate";
  req.no_ask = false;
  req.prefs = msg.team;
  req.tasks = std::move(tasks);
  // Must be set: conduct_orchestra takes the delegation path only with a message, and
  // play_delegation copies it for each hand-back.
  req.message = msg;
  req.unattended = false;
  req.from_device = msg.policy.from_device;
  req.no_shell = msg.policy.no_shell;
  return req;
}

std::string delegated_task_prompt(AgentKind from, const std::string& task) {
  return "[Qox Util · tarefa delegada pelo " + name_of(from) +
         "]\nOutro assistente está trabalhando com a pessoa nesta mesma pasta e passou esta tarefa a você. Ele não vê "
         "o que você faz, só a sua resposta final: entregue nela o resultado completo e não faça perguntas.\n\n"
         "Tarefa:\n" +
         quote_block(task);
}

std::string delegation_result_entry(AgentKind who, const std::string& with, const std::string& text,
                                    const std::optional<std::string>& error) {
  std::string entry = "— " + name_of(who) + (with.empty() ? "" : " (" + with + ")") + " —\n";
  // An empty answer is spelled out, so the delegating assistant doesn't take silence for a
  // finished task. The error is added separately, since a turn can leave text and still fail.
  entry += text.empty() ? "(trabalhou na tarefa, mas terminou sem escrever uma resposta, mesmo pedida de novo: não dá "
                          "para saber daqui o que ele fez)"
                        : quote_block(first_chars(text, kResultChars));
  if (error) entry += "\n(parou com erro: " + first_chars(*error, kErrorChars) + ")";
  return entry;
}

std::string delegation_handback_text(const std::vector<std::string>& entries) {
  return "[Qox Util · resultado do que você delegou]\n\n" + join(entries, "\n\n") +
         "\n\nContinue o trabalho a partir daqui e responda à pessoa. Se ainda precisar delegar, termine com outro "
         "bloco delegar.";
}

// Each round turns `tasks` into result entries, sends them to the delegating chat and reads the
// next `tasks` from its answer. The loop ends when that answer delegates nothing, on a stop, on a
// failed hand-back or at the round limit.
void play_delegation(Orchestra& orq, AssistantsHost& host, const Request& req) {
  if (!req.message) return;
  const AgentKind from = req.provider;
  // Probed once for all rounds: an assistant that becomes usable midway is still reported as not
  // connected until the next delegation.
  const std::vector<AgentKind> available = host.probe_assistants();
  std::vector<DelegatedTask> tasks = req.tasks;

  for (int round = 1; !tasks.empty() && !stopped(orq); ++round) {
    OrchestraPlan plan;
    plan.mode = PlanMode::delegate;
    plan.decided_by = from;
    for (const auto& t : tasks) {
      PlanStep step = new_plan_step(t.who, "delegado");
      step.task = first_chars(t.task, kPlanTaskChars);
      plan.steps.push_back(std::move(step));
    }
    push_orchestra_line(orq, host, orchestra_line("plan", {{"plan", serialize_orchestra_plan(plan)}}));

    std::vector<std::string> entries;
    for (const auto& t : tasks) {
      if (stopped(orq)) break;
      if (std::find(available.begin(), available.end(), t.who) == available.end()) {
        orchestra_note(orq, host,
                       "O " + name_of(t.who) +
                           " não está instalado ou conectado nesta máquina, então a tarefa dele não foi feita.");
        // The missing assistant gets an entry as well as the note, so the delegating assistant
        // learns that this task wasn't done and can plan around it.
        entries.push_back("— " + name_of(t.who) +
                          " —\n(não está instalado ou conectado nesta máquina: a tarefa não foi feita)");
        continue;
      }
      // A fresh copy for each task, so a model named for one doesn't carry over to the next task
      // given to the same assistant.
      Request copy = req;
      std::string with;
      if (!t.model.empty()) {
        // When the named model can't be resolved, the task still runs with the chat's own
        // preferences, and `with` stays empty so no label claims otherwise.
        if (const auto m = host.resolve_model_mention(t.who, t.model, t.effort)) {
          Pref& pref = copy.prefs[t.who];
          pref.model = m->model;
          pref.effort = m->effort;
          with = m->label;
        }
      }
      std::uint64_t step = 0;
      {
        // The counter belongs to the orchestra, not the round, so step numbers go on rising from
        // one round to the next.
        std::lock_guard lock(orq.mutex);
        step = ++orq.steps_begun;
      }
      const auto begin = orchestra_line(
          "begin", {{"step", step},
                    {"provider", std::string(agent_kind_name(t.who))},
                    {"role", "delegado"},
                    {"key", prefixed_chat_key("orq:", req, t.who)},
                    {"from", std::string(agent_kind_name(from))},
                    {"task", first_chars(t.task, kBeginTaskChars)},
                    {"with", with}});
      relay_orchestra_line(orq, host, line_text(begin), true);

      auto result = run_participant_turn(orq, host, copy, t.who, "orq:", false, delegated_task_prompt(from, t.task), step);
      // Asked again once, and only after a clean but silent end; an error is reported as it is.
      // Both turns share the step number, so they count as one step.
      if (!result.error && result.text.empty() && !stopped(orq))
        result = run_participant_turn(orq, host, copy, t.who, "orq:", false, kReask, step);
      const bool ok = !result.error && !result.text.empty() && !stopped(orq);
      end_orchestra_step(orq, host, step, t.who, "delegado", result.text, ok);
      entries.push_back(delegation_result_entry(t.who, with, result.text, result.error));
    }
    // After a stop the entries gathered so far are dropped, and the delegating chat gets no turn.
    if (stopped(orq)) break;

    // The results go back to the delegating assistant as a turn of its own
    // chat, which a stop interrupts like any participant's.
    {
      std::lock_guard lock(orq.mutex);
      orq.live_keys.push_back(orq.key);
    }
    Message back = *req.message;
    back.text = delegation_handback_text(entries);
    // The copy still holds the person's attachments, which went with the original message and
    // aren't sent again.
    back.files.clear();
    back.from_queue = true;
    std::vector<std::string> texts;
    std::optional<std::string> error;
    // The flag is read after the key is listed, so a stop that came before the listing is still
    // noticed here. A skipped turn leaves `texts` empty, which yields no tasks and ends the loop.
    if (!stopped(orq)) error = host.send_message(orq.key, back, orchestra_line_handler(orq, host, texts));
    {
      // Taken off the list before the error is looked at, so both outcomes leave the chat's key
      // out of live_keys.
      std::lock_guard lock(orq.mutex);
      std::erase(orq.live_keys, orq.key);
    }
    if (error) {
      relay_orchestra_line(orq, host, line_text(orchestra_line(orq_kind::error, {{"text", *error}})), true);
      break;
    }
    tasks = parse_delegation_blocks(trim_text(join(texts, "\n\n")), from);
    // With a limit of 5, the fifth round's results are still handed back and answered; only a
    // delegation in that answer is refused.
    if (round == kMaxDelegationRounds && !tasks.empty()) {
      orchestra_note(orq, host,
                     "O " + name_of(from) + " quis delegar de novo, mas parei em " +
                         std::to_string(kMaxDelegationRounds) + " rodadas seguidas. Mande uma mensagem para continuar.");
      break;
    }
  }
  if (stopped(orq)) orchestra_note(orq, host, "Delegação parada.");
}

}  // namespace qox
