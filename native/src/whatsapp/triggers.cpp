/*
 * Decides which agents an incoming WhatsApp message fires and starts their runs. The cause and
 * payload are built from the message first; then, under the store's lock, the matching agents are
 * chosen, stamped with the time and saved. The runs start from the copied ids after that lock is
 * released. The stamp kept in each agent is what spaces its firings.
 */
#include "whatsapp/triggers.h"

#include "agents/agents_host.h"
#include "platform/log.h"
#include "text/text.h"

namespace qox {

namespace {

std::string digits_of(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

bool chat_accepts(const std::string& entry, const IncomingMessage& m) {
  if (fold_text(entry) == fold_text(m.chat)) return true;
  const std::string digits = digits_of(entry);
  // An entry written "+55 11 98765-4321" becomes 5511987654321 and matches a chat id holding those
  // digits. Seven digits or fewer are not tried, so a chat named "Turma 2024" does not match ids
  // that merely contain 2024.
  if (digits.size() > 7 && digits_of(m.jid).find(digits) != std::string::npos) return true;
  return trim_text(entry) == m.jid;
}

// A name from outside on one line of bounded length: it goes into a cause
// that is shown and handed to assistants.
std::string one_line(const std::string& text) { return cut_chars(collapse_white(valid_text(text)), 80); }

}  // namespace

bool whatsapp_trigger_matches(const trigger::Whatsapp& t, const IncomingMessage& m) {
  bool chat_ok = t.chats.empty();
  for (const auto& entry : t.chats) {
    if (chat_accepts(entry, m)) {
      chat_ok = true;
      break;
    }
  }
  if (!chat_ok) return false;
  if (t.words.empty()) return true;
  const std::string text = fold_text(m.text);
  for (const auto& word : t.words) {
    if (text.find(fold_text(word)) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> next_triggered_agent(std::vector<Agent>& agents, const IncomingMessage& message,
                                              const LocalNow& now) {
  std::vector<std::string> out;
  for (auto& a : agents) {
    const auto* t = std::get_if<trigger::Whatsapp>(&a.trigger);
    if (!a.enabled || !t || !whatsapp_trigger_matches(*t, message)) continue;
    // Zero means never fired. An agent fired at 1000 is passed over until 1059 and fires again at
    // 1060; a passed-over message does not move the stamp. A stamp later than now, after the clock
    // went back, does not hold the agent.
    if (a.fired != 0 && now.secs >= a.fired && now.secs - a.fired < kWhatsappFiringGap) {
      write_log("agente “" + a.name + "”: mensagem do WhatsApp ignorada (disparou há menos de um minuto)");
      continue;
    }
    a.fired = now.secs;
    a.fired_day = now.day;
    out.push_back(a.id);
  }
  return out;
}

std::string whatsapp_trigger_cause(const IncomingMessage& m) {
  const std::string sender = m.from.empty() ? "alguém" : one_line(m.from);
  const std::string place = m.group ? "grupo " + one_line(m.chat) : one_line(m.chat);
  return "mensagem de " + sender + " em " + place;
}

std::string whatsapp_trigger_payload(const IncomingMessage& m) {
  return "Conversa: " + one_line(m.chat) + (m.group ? " (grupo)" : "") + "\nDe: " +
         (m.from.empty() ? "(sem nome)" : one_line(m.from)) + "\nMensagem:\n" + quote_block(valid_text(m.text));
}

std::vector<std::string> run_whatsapp_triggered_agents(AgentsStore& store, const IncomingMessage& message) {
  const std::string cause = whatsapp_trigger_cause(message);
  const std::string payload = whatsapp_trigger_payload(message);
  const LocalNow now = store.host ? store.host->local_now() : local_now();
  std::vector<std::string> ids;
  {
    std::lock_guard lock(store.mutex);
    // Choosing and stamping happen under one lock, so two messages arriving together cannot both
    // fire the same agent within the gap.
    ids = next_triggered_agent(store.agents, message, now);
    if (ids.empty()) return ids;
    // The fired marks stay in memory even when agents.json refuses them, so
    // the same message does not fire twice in this run (the writer logs it).
    if (auto st = save_agents(store); !st) {
    }
  }
  // The ids are returned even when no run could be started, and the stamp stays too.
  for (const auto& id : ids) {
    if (!store.start_run) {
      write_log("agente " + id + " disparou, mas as execuções ainda não estão disponíveis nesta versão");
      continue;
    }
    // Each run reports its own outcome; a refusal is not told to WhatsApp.
    (void)store.start_run(id, cause, payload, false, true);
  }
  return ids;
}

std::string relay_web_address_of(const std::string& relay) {
  if (relay.rfind("wss://", 0) == 0) return "https://" + relay.substr(6);
  if (relay.rfind("ws://", 0) == 0) return "http://" + relay.substr(5);
  return "";
}

}  // namespace qox
