// Claude Code's commands: "claude_info", "claude_login".
#include "app/app_state.h"
#include "app/commands.h"
#include "claude/claude.h"
#include "json/record.h"

namespace qox {

void register_claude_commands(CommandTable& t) {
  // {"found", "logged_in", "path"} in that order, and "unchecked" when known.
  t.set("claude_info", [](AppState&, const nlohmann::json&) -> Result<Answer> {
    const CheckedStatus checked = claude_status_checked();
    auto value = json::to_ordered_value(checked.status);
    // Why the sign-in is unknown, when the check could not finish.
    if (checked.unchecked) value["unchecked"] = *checked.unchecked;
    return value;
  });
  t.set("claude_login", [](AppState&, const nlohmann::json&) -> Result<Answer> {
    Status st = claude_login();
    if (!st) return fail(st.error());
    return Answer(nullptr);
  });
}

}  // namespace qox
