// Kilo's commands: "kilo_info", "kilo_models", "kilo_login".
#include "claude/claude.h"
#include "app/app_state.h"
#include "app/commands.h"
#include "json/record.h"
#include "kilo/kilo.h"

namespace qox {

void register_kilo_commands(CommandTable& t) {
  t.set("kilo_info", [](AppState&, const nlohmann::json&) -> Result<Answer> {
    return json::to_ordered_value(kilo_status());
  });
  t.set("kilo_models", [](AppState&, const nlohmann::json&) -> Result<Answer> {
    return json::to_ordered_value(kilo_model_list());
  });
  t.set("kilo_login", [](AppState&, const nlohmann::json&) -> Result<Answer> {
    const auto kilo = find_kilo();
    // Returns before the model cache is cleared, so a missing program does not cost the cached
    // list.
    if (!kilo) return fail(kKiloNotFound);
    // The models on offer change with the account.
    clear_kilo_model_cache();
    // Runs the very path found above with the arguments "auth login". The null answer only means
    // that run_login_console reported no error; it carries no sign-in state.
    Status st = run_login_console(kKiloLoginTitle, kilo->string(), {"auth", "login"});
    if (!st) return fail(st.error());
    return Answer(nullptr);
  });
}

}  // namespace qox
