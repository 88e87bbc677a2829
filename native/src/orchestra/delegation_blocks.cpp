/*
 * Finds the first delegation block in an answer, parses its body as JSON and turns each usable
 * item into a task. Input that doesn't fit is passed over without an error, so the caller sees
 * either tasks or an empty list. The three accepted shapes all go through the same check of a
 * single item.
 */
#include "orchestra/delegation_blocks.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "session/text.h"
#include "text/text.h"

namespace qox {
namespace {

constexpr std::string_view kOpening = "```delegar";
constexpr std::string_view kFence = "```";

// One task object of the body; nothing when it cannot be done as written.
std::optional<DelegatedTask> delegation_task_field(const nlohmann::json& item, AgentKind sender) {
  if (!item.is_object()) return std::nullopt;
  const auto who = agent_kind_from_name(lower_text(first_text_field(item, {"para", "to"})));
  if (!who || *who == sender) return std::nullopt;
  DelegatedTask t;
  t.who = *who;
  t.task = first_text_field(item, {"tarefa", "task"});
  if (t.task.empty()) return std::nullopt;
  t.model = first_text_field(item, {"modelo", "model"});
  t.effort = first_text_field(item, {"forca", "força", "effort"});
  return t;
}

}  // namespace

std::vector<DelegatedTask> parse_delegation_blocks(std::string_view answer, AgentKind sender) {
  std::vector<DelegatedTask> tasks;
  const auto open = answer.find(kOpening);
  if (open == std::string_view::npos) return tasks;
  std::string_view body = answer.substr(open + kOpening.size());
  // An answer cut off before its closing fence is still read, with the rest of the text as the
  // body.
  if (const auto close = body.find(kFence); close != std::string_view::npos) body = body.substr(0, close);
  // With exceptions turned off, bad JSON gives a discarded value and doesn't throw.
  const auto value = nlohmann::json::parse(trim_text(body), nullptr, false);
  if (value.is_discarded()) return tasks;

  const nlohmann::json* list = nullptr;
  if (value.is_array()) {
    list = &value;
  } else if (value.is_object()) {
    for (const char* name : {"tarefas", "tasks"}) {
      const auto it = value.find(name);
      if (it != value.end() && it->is_array()) {
        list = &*it;
        break;
      }
    }
  } else {
    return tasks;
  }

  auto take = [&](const nlohmann::json& item) {
    // Counts tasks kept, not items seen: of six items whose first two are invalid, the other four
    // are all taken.
    if (tasks.size() >= kMaxDelegatedTasks) return;
    if (auto t = delegation_task_field(item, sender)) tasks.push_back(std::move(*t));
  };
  if (list) {
    for (const auto& item : *list) take(item);
  } else {
    take(value);  // an object without a task list is one task
  }
  return tasks;
}

}  // namespace qox
