// Antigravity's commands: "antigravity_info", "antigravity_models",
// "antigravity_login"; and, at start-up, the registration of our tool server
// with agy and the program lookups that chat turns use.
#include "antigravity/antigravity.h"
#include "antigravity/program_run.h"
#include "claude/claude.h"
#include "app/app_state.h"
#include "app/commands.h"
#include "app/starts.h"
#include "json/record.h"
#include "kilo/kilo.h"
#include "launch/launch.h"
#include "platform/program_search.h"
#include "platform/threads.h"
#include "records/mcp_server_entry.h"

namespace qox {

void register_antigravity_commands(CommandTable& t) {
  t.set("antigravity_info", [](AppState&, const nlohmann::json&) -> Result<Answer> {
    return json::to_ordered_value(antigravity_status());
  });
  t.set("antigravity_models", [](AppState&, const nlohmann::json&) -> Result<Answer> {
    return json::to_ordered_value(antigravity_model_list());
  });
  t.set("antigravity_login", [](AppState&, const nlohmann::json&) -> Result<Answer> {
    const auto argv = antigravity_login_argv();
    if (!argv) return fail(kAgyNotFound);
    Status st = run_login_console(kAntigravityLoginTitle, argv->front(), {});
    if (!st) return fail(st.error());
    return Answer(nullptr);
  });
}

void register_antigravity_starts(BackgroundStarts& starts) {
  // Chat turns find agy and kilo where their backends look, and read agy's
  // model list to run an effort's own model.
  AgentLookups lookups;
  lookups.find_program = [](AgentKind kind) -> std::optional<std::string> {
    std::optional<std::filesystem::path> p;
    if (kind == AgentKind::antigravity)
      p = find_agy();
    else if (kind == AgentKind::kilo)
      p = find_kilo();
    else
      p = find_agent_program(kind == AgentKind::codex ? "codex" : "claude");
    return p ? std::optional<std::string>(p->string()) : std::nullopt;
  };
  lookups.antigravity_models = [] { return antigravity_model_list(); };
  set_agent_lookups(std::move(lookups));

  // Another area may use the same slot: both run.
  auto before = std::move(starts.mcp_registration);
  starts.mcp_registration = [before](const McpServerEntry& entry) {
    if (before) before(entry);
    spawn_thread_or_log(
        [entry] {
          if (auto agy = find_agy()) register_mcp_with_antigravity(*agy, entry);
        },
        "registro no agy");
  };
}

}  // namespace qox
