// Orchestra plans: the connected assistants, the default plans, the
// maestro's question and the reading of its answer.
#include <algorithm>
#include <cmath>

#include "orchestra/orchestra.h"
#include "text/text.h"

namespace qox {
namespace {

using OJson = nlohmann::ordered_json;

// Counts accepted steps, not entries read: entries that read_maestro_plan skips use up none of the
// six.
constexpr std::size_t kMaxMaestroSteps = 6;

// The roles accepted from a maestro's answer. "delegado" is not among them, so an answer that uses
// it gets the mode's default role instead.
bool known_role(const std::string& role) {
  return role == "planejar" || role == "implementar" || role == "revisar" || role == "responder";
}

// A missing member and one of another type both give an empty string, so callers treat a number or
// null like an absent field.
std::string text_member(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string_view plan_mode_name(PlanMode mode) {
  switch (mode) {
    case PlanMode::relay: return "relay";
    case PlanMode::compare: return "compare";
    case PlanMode::delegate: return "delegate";
    // Leaves the switch so that the return below serves both this mode and a value outside the
    // enum.
    case PlanMode::fallback: break;
  }
  return "fallback";
}

PlanStep new_plan_step(AgentKind who, std::string role) { return PlanStep{who, std::move(role), {}}; }

// Members come out in the order they are added, because the JSON type is ordered. An empty task or
// reason and an unset decider are left out rather than written as empty or null.
OJson serialize_orchestra_plan(const OrchestraPlan& plan) {
  OJson out = OJson::object();
  out["mode"] = plan_mode_name(plan.mode);
  OJson steps = OJson::array();
  for (const auto& s : plan.steps) {
    OJson step = OJson::object();
    step["who"] = agent_kind_name(s.who);
    step["role"] = s.role;
    if (!s.task.empty()) step["task"] = s.task;
    steps.push_back(std::move(step));
  }
  out["steps"] = std::move(steps);
  if (!plan.why.empty()) out["why"] = plan.why;
  if (plan.decided_by) out["decidedBy"] = agent_kind_name(*plan.decided_by);
  return out;
}

std::string role_label(std::string_view role) {
  if (role == "planejar") return "planeja";
  if (role == "implementar") return "implementa";
  if (role == "revisar") return "revisa";
  if (role == "responder") return "responde";
  return std::string(role);
}

// Walks all_agent_kinds instead of the probe's own list, so the result has a fixed order and no
// kind twice if the probe repeats one.
std::vector<AgentKind> connected_assistants(AssistantsHost& host, AgentKind provider) {
  const auto signed_in = host.probe_assistants();
  std::vector<AgentKind> out;
  for (AgentKind k : all_agent_kinds)
    if (std::find(signed_in.begin(), signed_in.end(), k) != signed_in.end()) out.push_back(k);
  // The stable partition keeps the others in kind order: A, B, C with provider C becomes C, A, B.
  // If the provider is not signed in nothing moves, and the first entry is then another assistant.
  std::stable_partition(out.begin(), out.end(), [provider](AgentKind k) { return k == provider; });
  return out;
}

// Relies on the order connected_assistants gives, with the chat's own assistant at index 0 when it
// is signed in. With nobody connected the plan keeps its mode but has no steps.
OrchestraPlan default_plan_steps(PlanMode mode, const std::vector<AgentKind>& connected, AssistantsHost& host) {
  OrchestraPlan plan;
  plan.mode = mode;
  if (connected.empty()) return plan;
  const std::size_t n = connected.size();
  switch (mode) {
    // There are always three steps, whatever the number connected. One assistant takes all three;
    // with two, A plans, B implements and A reviews; with three, A, B and C take one each, and a
    // fourth gets none.
    case PlanMode::relay:
      plan.steps.push_back(new_plan_step(connected[0], "planejar"));
      plan.steps.push_back(new_plan_step(n >= 2 ? connected[1] : connected[0], "implementar"));
      plan.steps.push_back(new_plan_step(n >= 3 ? connected[2] : connected[0], "revisar"));
      break;
    case PlanMode::compare:
      for (AgentKind k : connected) plan.steps.push_back(new_plan_step(k, "responder"));
      break;
    // Serves fallback, and delegate too if it is passed.
    default: {
      // The chat's own assistant first; the others by what is left of their
      // usage window, an unknown window counting as half.
      std::vector<std::pair<AgentKind, double>> rest;
      for (std::size_t i = 1; i < n; ++i) rest.emplace_back(connected[i], host.limits_report(connected[i]).value_or(50.0));
      // Largest share first: shares of 30, unknown and 80 give the order 80, 50, 30. Equal shares
      // keep their order in `connected`.
      std::stable_sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
      plan.steps.push_back(new_plan_step(connected[0], "responder"));
      for (const auto& [k, share] : rest) plan.steps.push_back(new_plan_step(k, "responder"));
      break;
    }
  }
  return plan;
}

// Asks for the JSON keys and mode words that read_maestro_plan looks for ("modo", "motivo",
// "passos", "quem", "papel", "instrucao"); a change to either function needs the same change in
// the other.
std::string maestro_prompt(const std::vector<AgentKind>& connected, AssistantsHost& host, const std::string& prompt) {
  std::vector<std::string> lines = {
      "Você é o maestro de uma orquestra de assistentes de programação dentro do Qox Util. NÃO execute a tarefa e "
      "NÃO use ferramentas: só decida como ela deve ser distribuída.",
      "",
      "Assistentes disponíveis agora:",
  };
  for (AgentKind k : connected) {
    const auto share = host.limits_report(k);
    // Rounded to a whole percent, so 41.6 reads as 42%. An unknown limit is said to be unknown
    // here, not given the 50 that default_plan_steps assumes.
    const std::string limit = share ? std::to_string(std::llround(*share)) + "% livre na janela de 5 horas"
                                    : std::string("limite desconhecido");
    lines.push_back("- " + std::string(agent_kind_name(k)) + " (" + std::string(agent_short_name(k)) + "): " + limit);
  }
  for (const char* l : {
           "",
           "Formas de orquestrar:",
           "- \"reserva\": um assistente faz tudo; se parar por limite ou erro, o próximo da ordem continua de onde "
           "ele parou. Boa para tarefas comuns e para economizar.",
           "- \"revezamento\": passos em sequência, cada um com um papel (planejar, implementar, revisar). Boa para "
           "tarefas grandes ou arriscadas.",
           "- \"comparar\": todos respondem à mesma pergunta ao mesmo tempo, sem alterar arquivos. Boa para dúvidas, "
           "decisões e ideias.",
           "",
           "Se a pessoa explicou como quer a orquestra, siga a explicação dela. Senão, escolha a melhor forma para o "
           "pedido, levando em conta quanto resta do limite de cada um.",
           "",
           "Responda SOMENTE com um JSON, sem nenhum texto em volta, neste formato:",
           "{\"modo\":\"reserva|revezamento|comparar\",\"motivo\":\"uma frase curta\",\"passos\":[{\"quem\":\"id do "
           "assistente\",\"papel\":\"planejar|implementar|revisar|responder\",\"instrucao\":\"o que este passo deve "
           "fazer\"}]}",
           "Em \"reserva\", \"passos\" é a ordem de quem tenta. Em \"comparar\", um passo por participante. Use só os "
           "ids da lista acima.",
           "",
           "Pedido da pessoa:",
       })
    lines.emplace_back(l);
  // The person's words are quoted so that they read as the request, never
  // as the maestro's own instructions.
  lines.push_back(quote_block(prompt));
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// Structural problems (no JSON object, an unknown mode, no usable step) reject the whole answer,
// while a bad single entry is only skipped or repaired.
std::optional<OrchestraPlan> read_maestro_plan(const std::string& answer, const std::vector<AgentKind>& connected,
                                               AgentKind provider) {
  // Taking the first opening brace to the last closing one tolerates prose or a code fence around
  // the JSON. A stray brace in that prose widens the slice, and the parse then normally fails.
  const auto open = answer.find('{');
  const auto close = answer.rfind('}');
  // With the closing brace before the opening one, the unsigned length computed below would wrap
  // around.
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  // The false turns exceptions off, so malformed text comes back as a discarded value.
  const auto parsed = nlohmann::json::parse(answer.substr(open, close - open + 1), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;

  OrchestraPlan plan;
  const std::string mode = text_member(parsed, "modo");
  // Only the three words offered in the question are accepted; a maestro cannot choose delegate.
  if (mode == "reserva") plan.mode = PlanMode::fallback;
  else if (mode == "revezamento") plan.mode = PlanMode::relay;
  else if (mode == "comparar") plan.mode = PlanMode::compare;
  else return std::nullopt;

  const auto steps = parsed.find("passos");
  if (steps == parsed.end() || !steps->is_array() || steps->empty()) return std::nullopt;
  for (const auto& el : *steps) {
    if (plan.steps.size() >= kMaxMaestroSteps) break;
    if (!el.is_object()) continue;
    const auto who = agent_kind_from_name(text_member(el, "quem"));
    // Drops names that are no known kind, and known assistants that are not connected now.
    if (!who || std::find(connected.begin(), connected.end(), *who) == connected.end()) continue;
    // Only a relay may use an assistant twice, for instance to plan and later review. In the other
    // modes the first entry wins: A, B, A becomes A, B.
    if (plan.mode != PlanMode::relay &&
        std::any_of(plan.steps.begin(), plan.steps.end(), [&](const PlanStep& s) { return s.who == *who; }))
      continue;
    std::string role = text_member(el, "papel");
    // An unknown or missing role does not cost the step; it gets the role that suits the mode.
    if (!known_role(role)) role = plan.mode == PlanMode::relay ? "implementar" : "responder";
    PlanStep step = new_plan_step(*who, std::move(role));
    step.task = first_chars(text_member(el, "instrucao"), 2000);
    plan.steps.push_back(std::move(step));
  }
  // Reached when every entry was skipped, for instance when all name assistants that are not
  // connected.
  if (plan.steps.empty()) return std::nullopt;
  plan.why = first_chars(text_member(parsed, "motivo"), 300);
  plan.decided_by = provider;
  return plan;
}

// Without attachments the text goes through unchanged; otherwise the files follow it in request
// order, one "- " line each.
std::string orchestra_prompt(const Request& req) {
  if (req.files.empty()) return req.text;
  std::string list;
  for (const auto& f : req.files) list += (list.empty() ? "" : "\n") + ("- " + f);
  return req.text + "\n\nArquivos anexados pela pessoa (abra os que forem necessários):\n" + list;
}

}  // namespace qox
