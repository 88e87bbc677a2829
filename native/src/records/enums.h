#pragma once
// The two enumerations many records share: the agent programs and the deploy
// services. In JSON each is its exact lower-case name.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "json/record.h"

namespace qox {

/// The agent programs, in index order wherever an index or an order is used.
enum class AgentKind : std::uint8_t { claude, codex, antigravity, kilo };

inline constexpr std::array<AgentKind, 4> all_agent_kinds = {AgentKind::claude, AgentKind::codex,
                                                             AgentKind::antigravity, AgentKind::kilo};

const json::EnumDesc& json_enum(json::Tag<AgentKind>);

/// "claude", "codex", "antigravity" or "kilo".
std::string_view agent_kind_name(AgentKind kind);
/// "Claude Code", "Codex", "Antigravity", "Kilo": only for an agent that
/// exits during a turn.
std::string_view agent_long_name(AgentKind kind);
/// "Claude", "Codex", "Antigravity", "Kilo": every other message.
std::string_view agent_short_name(AgentKind kind);
/// The kind whose JSON name is exactly `name` (letter case included).
std::optional<AgentKind> agent_kind_from_name(std::string_view name);
/// For free text only: the JSON names plus the aliases gpt and chatgpt
/// (Codex), gemini (Antigravity) and kilocode (Kilo). The word is compared
/// as given; callers fold case and accents first where they need to.
std::optional<AgentKind> agent_kind_from_word(std::string_view word);

/// The deploy services of the accounts.
enum class Provider : std::uint8_t { supabase, vercel };

const json::EnumDesc& json_enum(json::Tag<Provider>);

/// "supabase" or "vercel".
std::string_view provider_name(Provider provider);
std::optional<Provider> provider_from_name(std::string_view name);

}  // namespace qox
