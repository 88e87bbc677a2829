// Codex's commands: "codex_info", "codex_models", "codex_login".
#include "app/app_state.h"
#include "app/commands.h"
#include "codex/codex.h"
#include "json/record.h"

namespace qox {

void register_codex_commands(CommandTable& t) {
  // {"found", "logged_in", "path"} in that order.
  t.set("codex_info", [](AppState&, const nlohmann::json&) -> Result<Answer> {
    return json::to_ordered_value(codex_status());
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
