// Codex's commands: "codex_info", "codex_models", "codex_login".
#include "app/app_state.h"
#include "app/commands.h"
#include "codex/codex.h"
#include "json/record.h"

namespace qox {

void register_codex_commands(CommandTable& t) {
  // {"found", "logged_in", "path"} in that order, and "unchecked" when known.
  t.set("codex_info", [](AppState&, const nlohmann::json&) -> Result<Answer> {
    const CheckedStatus checked = codex_status_checked();
    auto value = json::to_ordered_value(checked.status);
    // Why the sign-in is unknown, when the check could not finish.
    if (checked.unchecked) value["unchecked"] = *checked.unchecked;
    return value;
  });
  // [{"id", "label", "hint", "group", "efforts", "effort"}] in list order.
  t.set("codex_models", [](AppState&, const nlohmann::json&) -> Result<Answer> {
    return json::to_ordered_value(codex_model_list());
  });
  t.set("codex_login", [](AppState&, const nlohmann::json&) -> Result<Answer> {
    Status st = codex_login();
    if (!st) return fail(st.error());
    return Answer(nullptr);
  });
}

}  // namespace qox
