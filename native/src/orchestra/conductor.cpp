// The conductor: plays one orchestra from its opening to its ending on the
// orchestra's own thread.
#include <exception>
#include <thread>

#include "orchestra/orchestra.h"
#include "platform/clock.h"
#include "text/text.h"

namespace qox {
namespace {

using OJson = nlohmann::ordered_json;

std::string name_of(AgentKind k) { return std::string(agent_short_name(k)); }

// Reads the flag without taking orq.mutex, so it can be asked between any two steps, also while
// another thread holds the lock.
bool stopped(const Orchestra& orq) { return orq.stopped.load(); }

// The person's message opens the story in the chat log; the window drew it
// already.
void log_opening(Orchestra& orq, AssistantsHost& host, const Request& req) {
  OJson line = OJson::object();
  line["type"] = "qox_user";
  line["text"] = req.text;
  line["files"] = req.files;
  line["at"] = now_secs();
  // Dumped once, so the kept line, its byte count and the logged text all come from the same
  // string.
  const std::string text = line.dump();
  {
    // The list, the two counters and the chat's log change under one lock, so whoever takes
    // orq.mutex finds them in step and no other holder's line falls between keeping this one and
    // logging it.
    std::lock_guard lock(orq.mutex);
    orq.lines.push_back({text, true});
    orq.lines_bytes += text.size();
    ++orq.logged_lines;
    host.log_outside_message(orq.key, text);
  }
}

// Puts one question to the request's own assistant and turns the answer into a plan. A plan comes
// back in every case: a turn that fails and an answer that can't be read both end in the default
// fallback plan, with `why` telling the person so. The caller therefore needs no error path.
OrchestraPlan ask_maestro(Orchestra& orq, AssistantsHost& host, const Request& req,
                          const std::vector<AgentKind>& connected, const std::string& prompt) {
  relay_orchestra_line(
      orq, host, orchestra_line(orq_kind::deciding, OJson{{"on", true}, {"provider", agent_kind_name(req.provider)}}).dump(),
      true);
  // Every question starts a fresh conversation.
  host.forget_chat(prefixed_chat_key("orq-plan:", req, req.provider));
  const auto question = maestro_prompt(connected, host, prompt);
  const auto answer = run_participant_turn(orq, host, req, req.provider, "orq-plan:", true, question);
  // Sent before the answer is looked at, so the "deciding" state opened above is closed after a
  // failed turn too.
  relay_orchestra_line(orq, host, orchestra_line(orq_kind::deciding, OJson{{"on", false}}).dump(), true);
  std::optional<OrchestraPlan> plan;
  if (!answer.error) plan = read_maestro_plan(answer.text, connected, req.provider);
  if (plan) return *plan;
  OrchestraPlan fallback = default_plan_steps(PlanMode::fallback, connected, host);
  fallback.why = "Não deu para ler a decisão do maestro, então fui de reserva.";
  return fallback;
}

// Tries the plan's assistants in order until one ends its turn without an error and with some
// text. Each one that stops early leaves its name and words in `attempts`, from which the next
// prompt is built, so work already begun is continued and not started over.
void play_fallback(Orchestra& orq, AssistantsHost& host, const Request& req, const OrchestraPlan& plan,
                   const std::string& prompt) {
  struct Attempt {
    std::string name;
    std::string text;
  };
  std::vector<Attempt> attempts;
  const std::size_t n = plan.steps.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (stopped(orq)) return;
    const AgentKind who = plan.steps[i].who;
    const bool last = i + 1 == n;
    // The last assistant is never passed over for its limit, so the request reaches someone even
    // when all are used up. With 0.5 percent left for the first and 0 for the second and last, the
    // first is skipped and the second still runs. An assistant without a reading is tried as
    // usual.
    if (!last) {
      const auto share = host.limits_report(who);
      if (share && *share <= 1.0) {
        orchestra_note(orq, host, "O " + name_of(who) + " está no limite; passei para o próximo.");
        continue;
      }
    }
    const auto step =
        begin_orchestra_step(orq, host, req, who, attempts.empty() ? "" : "continua de onde o anterior parou");
    std::string step_prompt = prompt;
    // Goes by the attempts and not by `i`: after assistants skipped at their limit nobody has
    // begun the work, so the next one gets the plain prompt.
    if (!attempts.empty()) {
      std::string before;
      for (const auto& a : attempts)
        before += (before.empty() ? "" : "\n") + ("O que o " + a.name + " disse antes de parar:\n" +
                                                  quote_block(a.text.empty() ? "(nada)" : a.text));
      step_prompt = prompt +
                    "\n\n[Orquestra do Qox Util] Outro assistente começou este pedido e parou antes de terminar. "
                    "Confira o estado atual dos arquivos e continue a partir daí.\n" +
                    before;
    }
    const auto result = run_participant_turn(orq, host, req, who, "orq:", false, step_prompt, step);
    // An empty answer counts as a stop even without an error, and the next assistant takes over.
    if (!result.error && !result.text.empty()) {
      end_orchestra_step(orq, host, step, who, "", result.text, !stopped(orq));
      return;
    }
    end_orchestra_step(orq, host, step, who, "", result.text, false);
    // Checked before the notes, so a turn cut by the person isn't told as the assistant stopping
    // by itself, and nobody is announced as next.
    if (stopped(orq)) return;
    attempts.push_back({name_of(who), result.text});
    const std::string reason = result.error ? " (" + first_chars(*result.error, 120) + ")" : std::string();
    if (!last)
      orchestra_note(orq, host,
                     "O " + name_of(who) + " parou" + reason + ". O " + name_of(plan.steps[i + 1].who) + " continua.");
    else
      orchestra_note(orq, host, "O " + name_of(who) + " parou e não há mais ninguém para continuar.");
  }
}

// Plays the roles one after another, each prompt carrying what the earlier steps produced. A step
// that fails or says nothing ends the relay, since the later roles would build on a missing
// result.
void play_relay(Orchestra& orq, AssistantsHost& host, const Request& req, const OrchestraPlan& plan,
                const std::string& prompt) {
  struct Output {
    std::string name, role, text;
  };
  std::vector<Output> outputs;
  const std::size_t n = plan.steps.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (stopped(orq)) return;
    const PlanStep& s = plan.steps[i];
    // These roles get a read-only turn and the matching sentence in the prompt; any other role,
    // "implementar" among them, runs with read_only false.
    const bool read_only = s.role == "planejar" || s.role == "revisar" || s.role == "responder";
    const std::string label = role_label(s.role);
    const auto step = begin_orchestra_step(orq, host, req, s.who, label);
    // Told before the turn starts, so the person knows ahead that this step will describe changes
    // and not make them.
    if (s.role == "implementar" && s.who != AgentKind::claude &&
        map_orchestra_permissions(req, s.who, false, {}).mode == "read")
      orchestra_note_now(orq, host,
                         "O " + name_of(s.who) +
                             " está em “Só ler”: ele vai descrever as mudanças em vez de fazê-las.");

    std::vector<std::string> parts;
    parts.push_back("[Orquestra do Qox Util · passo " + std::to_string(i + 1) + " de " + std::to_string(n) +
                    " · seu papel: " + s.role + "]");
    parts.push_back("Pedido da pessoa:\n" + quote_block(prompt));
    // All earlier outputs go in, not just the last: the third step reads both the first and the
    // second, each under its name and role.
    if (!outputs.empty()) {
      std::string made;
      for (const auto& o : outputs)
        made += (made.empty() ? "" : "\n") + (o.name + " (" + o.role + "):\n" + quote_block(o.text));
      parts.push_back("O que os passos anteriores produziram:\n" + made);
    }
    // A task written in the plan wins over the role's standard one. "responder" has no standard
    // task, so without one in the plan it works from the person's request alone.
    if (!s.task.empty()) parts.push_back("Sua tarefa neste passo: " + s.task);
    else if (s.role == "planejar") parts.emplace_back("Sua tarefa: monte um plano curto e concreto, sem alterar nada.");
    else if (s.role == "implementar")
      parts.emplace_back("Sua tarefa: faça o que foi pedido, seguindo o plano acima se houver.");
    else if (s.role == "revisar")
      parts.emplace_back(
          "Sua tarefa: revise o que foi feito, aponte problemas reais e diga se está pronto. Não altere nada.");
    if (read_only)
      parts.emplace_back("Neste passo você só lê e responde: não altere arquivos nem rode comandos que mudem algo.");
    parts.emplace_back(
        "Entregue agora o resultado completo do seu papel, mesmo que já tenha tratado disso antes nesta conversa. "
        "Não faça perguntas nem peça confirmação: o próximo passo começa assim que você terminar.");
    std::string step_prompt;
    for (const auto& p : parts)
      if (!p.empty()) step_prompt += (step_prompt.empty() ? "" : "\n\n") + p;

    const auto result = run_participant_turn(orq, host, req, s.who, "orq:", read_only, step_prompt, step);
    // A stop makes the step not ok even when text arrived, and the check after the step is closed
    // then leaves without the note about the relay ending.
    const bool ok = !result.error && !result.text.empty() && !stopped(orq);
    end_orchestra_step(orq, host, step, s.who, label, result.text, ok);
    if (stopped(orq)) return;
    if (!ok) {
      orchestra_note(orq, host,
                     "O " + name_of(s.who) + " parou no passo “" + s.role + "”, então o revezamento terminou aqui.");
      return;
    }
    outputs.push_back({name_of(s.who), s.role, result.text});
  }
}

// One assistant's whole share of a comparison: the read-only turn and the closing of its step. It
// touches no other participant's result, so one failing leaves the others to finish.
void compare_participant_thread(Orchestra& orq, AssistantsHost& host, const Request& req, AgentKind who,
                                std::uint64_t step, const std::string& prompt) {
  const auto result = run_participant_turn(orq, host, req, who, "orq:", true, prompt, step);
  end_orchestra_step(orq, host, step, who, "", result.text, !result.error && !result.text.empty() && !stopped(orq));
}

void play_compare(Orchestra& orq, AssistantsHost& host, const Request& req, const OrchestraPlan& plan,
                  const std::string& prompt) {
  const std::size_t n = plan.steps.size();
  // All steps are begun here, before any thread starts, so the numbers and columns follow the
  // plan's order and not the order in which threads get to run.
  std::vector<std::uint64_t> numbers;
  for (std::size_t i = 0; i < n; ++i)
    numbers.push_back(begin_orchestra_step(orq, host, req, plan.steps[i].who, "", StepColumn{i, n}));
  const std::string shared = prompt +
                             "\n\n[Orquestra do Qox Util] Outros assistentes estão respondendo a este mesmo pedido "
                             "para a pessoa comparar. Responda de forma direta. Você só lê e responde: não altere "
                             "arquivos.";
  std::vector<std::thread> threads;
  std::vector<std::size_t> inline_steps;
  for (std::size_t i = 0; i < n; ++i) {
    const AgentKind who = plan.steps[i].who;
    const std::uint64_t number = numbers[i];
    try {
      // `who` and `number` are copied because they end with this pass of the loop. The references
      // stay valid because every thread is joined before the function returns.
      threads.emplace_back([&orq, &host, &req, &shared, who, number] {
        compare_participant_thread(orq, host, req, who, number, shared);
      });
    } catch (const std::exception&) {
      inline_steps.push_back(i);  // no thread to be had: this one answers here, after the others started
    }
  }
  // Run after the loop, since a turn blocks until it ends and would otherwise hold back the
  // threads still to be started.
  for (std::size_t i : inline_steps) compare_participant_thread(orq, host, req, plan.steps[i].who, numbers[i], shared);
  // Needed on the way out: destroying a std::thread that is still joinable ends the program.
  for (auto& t : threads) t.join();
}

}  // namespace

void halt_participants(Orchestra& orq, AssistantsHost& host) {
  std::vector<std::string> used;
  {
    std::lock_guard lock(orq.mutex);
    used.swap(orq.used_keys);
  }
  for (const auto& k : used) host.halt_chat(k);
}

// Chooses who plays and in which mode, then hands over to one of the play functions. Each return
// path first calls halt_participants, so the agent processes used along the way don't outlive the
// orchestra; a new early return must do the same.
void conduct_orchestra(Orchestra& orq, AssistantsHost& host, const Request& req) {
  // A delegation leaves before log_opening: it continues a turn of the chat, so there is no new
  // message from the person to log.
  if (req.choice == "delegate" && req.message) {
    play_delegation(orq, host, req);
    halt_participants(orq, host);
    return;
  }

  const std::string prompt = orchestra_prompt(req);
  log_opening(orq, host, req);
  const auto connected = connected_assistants(host, req.provider);
  if (connected.empty()) {
    relay_orchestra_line(
        orq, host, orchestra_line(orq_kind::error, OJson{{"text", "Nenhum assistente está conectado agora."}}).dump(),
        true);
    halt_participants(orq, host);
    return;
  }

  const bool automatic = req.choice == "auto";
  // Any choice other than "relay" or "compare" becomes fallback. For "auto" this value goes
  // unused, as the plan brings its own mode.
  const PlanMode mode = req.choice == "relay" ? PlanMode::relay
                        : req.choice == "compare" ? PlanMode::compare
                                                  : PlanMode::fallback;
  OrchestraPlan plan;
  // With a single assistant there is nothing to decide, so the maestro's turn is saved.
  if (automatic && connected.size() == 1) {
    plan = default_plan_steps(PlanMode::fallback, connected, host);
    plan.why = "Só o " + name_of(connected[0]) + " está conectado agora.";
  } else if (automatic) {
    plan = ask_maestro(orq, host, req, connected, prompt);
  } else {
    plan = default_plan_steps(mode, connected, host);
  }

  // A stop during the maestro's question lands here: no plan is shown and no step begins, but the
  // closing note and the halt below still happen.
  if (!stopped(orq)) {
    if (!automatic && connected.size() == 1)
      orchestra_note_now(orq, host, "Só o " + name_of(connected[0]) + " está conectado, então ele faz todos os papéis.");
    push_orchestra_line(orq, host, orchestra_line(orq_kind::plan, OJson{{"plan", serialize_orchestra_plan(plan)}}));
    // Goes by the plan's mode, not by `mode`, because the maestro may have picked another; what is
    // neither relay nor compare plays as fallback.
    switch (plan.mode) {
      case PlanMode::relay: play_relay(orq, host, req, plan, prompt); break;
      case PlanMode::compare: play_compare(orq, host, req, plan, prompt); break;
      default: play_fallback(orq, host, req, plan, prompt); break;
    }
  }

  // After the steps, which keep what they said.
  if (stopped(orq)) orchestra_note(orq, host, std::string(orq.closing.load() ? kOrchestraClosedNote : "Orquestra parada."));
  halt_participants(orq, host);
}

}  // namespace qox
