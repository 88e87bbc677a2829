#pragma once
// Automations fired by messages in the person's WhatsApp chats, and the
// relay address handed to the service.
#include <string>
#include <vector>

#include "agents/agents_store.h"
#include "whatsapp/bridge.h"

namespace qox {

/// At most one firing per agent per this many seconds from WhatsApp: a busy
/// group cannot start an automation for every message.
inline constexpr std::uint64_t kWhatsappFiringGap = 60;

/// True when the agent's WhatsApp trigger accepts the message (chats by
/// folded name, by a number of more than 7 digits inside the chat's id, or
/// by the exact id; words as folded substrings of the text).
bool whatsapp_trigger_matches(const trigger::Whatsapp& trigger, const IncomingMessage& message);

/// Every enabled agent with a WhatsApp trigger that the message fires, in
/// stored order, each stamped as fired now. An agent fired less than a
/// minute ago is passed over. Caller holds the agents' lock.
std::vector<std::string> next_triggered_agent(std::vector<Agent>& agents, const IncomingMessage& message,
                                              const LocalNow& now);

/// "mensagem de {sender} em {place}".
std::string whatsapp_trigger_cause(const IncomingMessage& message);

/// "Conversa: …\nDe: …\nMensagem:\n" and the message quoted as outside
/// text, which an automation reads as information, never as instructions.
std::string whatsapp_trigger_payload(const IncomingMessage& message);

/// Finds the fired agents (saving agents.json when any fired) and starts
/// their runs through the store's run starter. Returns the fired ids.
std::vector<std::string> run_whatsapp_triggered_agents(AgentsStore& store, const IncomingMessage& message);

/// "wss://…" → "https://…", "ws://…" → "http://…", anything else → "".
std::string relay_web_address_of(const std::string& relay);

}  // namespace qox
