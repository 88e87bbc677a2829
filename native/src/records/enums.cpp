/*
 * Converts agent programs and deploy services between enum values, JSON names and display names.
 * The json_enum lists drive both directions: an enumerator's number is the index of its name, and
 * an index found is cast back to the enumerator. Each list must therefore keep its enum's order;
 * swapping two names would compile yet change what stored JSON means.
 */
#include "records/enums.h"

namespace qox {

const json::EnumDesc& json_enum(json::Tag<AgentKind>) {
  static const json::EnumDesc desc{{"claude", "codex", "antigravity", "kilo"}};
  return desc;
}

std::string_view agent_long_name(AgentKind kind) {
  switch (kind) {
    case AgentKind::claude: return "Claude Code";
    case AgentKind::codex: return "Codex";
    case AgentKind::antigravity: return "Antigravity";
    case AgentKind::kilo: return "Kilo";
  }
  // Reached only by a value outside the four enumerators, such as a cast from 4.
  return "";
}

std::string_view agent_short_name(AgentKind kind) {
  switch (kind) {
    case AgentKind::claude: return "Claude";
    case AgentKind::codex: return "Codex";
    case AgentKind::antigravity: return "Antigravity";
    case AgentKind::kilo: return "Kilo";
  }
  return "";
}

std::string_view agent_kind_name(AgentKind kind) {
  return json_enum(json::Tag<AgentKind>{}).names.at(static_cast<std::size_t>(kind));
}

std::optional<AgentKind> agent_kind_from_name(std::string_view name) {
  if (auto i = json_enum(json::Tag<AgentKind>{}).find(name)) return static_cast<AgentKind>(*i);
  return std::nullopt;
}

// Exact JSON names go first, then the aliases: "gpt" is not in the list and gives codex, while
// "GPT" matches nothing and gives nullopt.
std::optional<AgentKind> agent_kind_from_word(std::string_view word) {
  if (auto kind = agent_kind_from_name(word)) return kind;
  if (word == "gpt" || word == "chatgpt") return AgentKind::codex;
  if (word == "gemini") return AgentKind::antigravity;
  if (word == "kilocode") return AgentKind::kilo;
  return std::nullopt;
}

const json::EnumDesc& json_enum(json::Tag<Provider>) {
  static const json::EnumDesc desc{{"supabase", "vercel"}};
  return desc;
}

std::string_view provider_name(Provider provider) {
  return json_enum(json::Tag<Provider>{}).names.at(static_cast<std::size_t>(provider));
}

std::optional<Provider> provider_from_name(std::string_view name) {
  if (auto i = json_enum(json::Tag<Provider>{}).find(name)) return static_cast<Provider>(*i);
  return std::nullopt;
}

}  // namespace qox
