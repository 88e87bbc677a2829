// The usage limits' commands: "limits_get", "limits_ask_claude",
// "limits_ask_antigravity". Each answers the whole report (a list of
// {"provider", "plan", "windows", "seen_at", "samples"} by provider name)
// after a look at Codex's logs; none emits "limits".
#include "app/app_state.h"
#include "app/commands.h"
#include "json/record.h"
#include "limits/codex_logs.h"
#include "limits/probes.h"

namespace qox {

void register_limits_commands(CommandTable& t) {
  t.set("limits_get", [](AppState& s, const nlohmann::json&) -> Result<Answer> {
    return json::to_ordered_value(refresh_codex_limits(s.limits_store));
  });
  t.set("limits_ask_claude", [](AppState& s, const nlohmann::json&) -> Result<Answer> {
    auto report = limits_ask_claude(s.limits_store);
    if (!report) return fail(report.error());
    return json::to_ordered_value(*report);
  });
  t.set("limits_ask_antigravity", [](AppState& s, const nlohmann::json&) -> Result<Answer> {
    auto report = limits_ask_antigravity(s.limits_store);
    if (!report) return fail(report.error());
    return json::to_ordered_value(*report);
  });
  // The probes wait on an agent program (and Claude's on its servers) for
  // up to two minutes: not on the shared workers.
  t.set_own_thread("limits_ask_claude");
  t.set_own_thread("limits_ask_antigravity");
}

}  // namespace qox
