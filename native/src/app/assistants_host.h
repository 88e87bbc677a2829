#pragma once
// The assistants host's own work, apart from the application handle so it
// can be checked alone: the status probes side by side, the percent left of
// an assistant's usage, and naming a model in free text.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/hosts.h"
#include "records/results.h"

namespace qox {

/// One status probe per kind, in kind order.
using AssistantProbes = std::array<std::function<AgentStatus()>, 4>;

/// The real probes: claude_status, codex_status, antigravity_status,
/// kilo_status.
AssistantProbes assistant_status_probes();

/// Runs the four probes on threads of their own at once and answers the
/// kinds that came back signed in, in kind order; a probe that throws
/// counts as not signed in.
std::vector<AgentKind> probe_assistants_with(const AssistantProbes& probes);

/// Percent left of the kind's first window in `report` at `now`: 100 once
/// the window renewed, else 100 − used. None without an item or windows.
std::optional<double> percent_left(const std::vector<LimitsReport>& report, AgentKind kind, std::uint64_t now);

/// The words of a text for matching model names: lower case (full Unicode),
/// cut into runs of ASCII letters and digits, ".", and alphabetic or numeric
/// characters from U+00AA on ("GPT-5.1 Codex" → gpt, 5.1, codex).
std::vector<std::string> split_words_lower(std::string_view text);

/// The option of `models` that `text` names, with the effort: the trimmed
/// `effort_word` first, else one named in the text, kept only when the
/// option offers it, else the option's own default. Stop words ("modelo",
/// "força", "muito", …) are dropped. None when no word is kept or no option
/// has every kept word.
std::optional<ModelMention> resolve_model_mention_in(const std::vector<ModelOption>& models, std::string_view text,
                                                     std::string_view effort_word);

/// The models matched for a kind: Claude Code's four fixed options, the
/// others' model lists.
std::vector<ModelOption> mention_models(AgentKind kind);

}  // namespace qox
