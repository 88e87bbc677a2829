// The orchestra commands: "orq_run", "orq_stop".
#include "app/app_state.h"
#include "app/arg_readers.h"
#include "app/commands.h"
#include "orchestra/orchestra.h"
#include "session/chat_key.h"

namespace qox {

void register_orq_commands(CommandTable& t) {
  t.set("orq_run", [](AppState& s, const nlohmann::json& a) -> Result<nlohmann::json> {
    Request req = arg<Request>(a, "req");
    if (auto err = request_folder_error(req)) return fail(*err);
    if (!s.orchestras) return fail(kNotYetAvailable);
    // The participants' chats follow the working folder, whatever folder
    // the client named.
    req.folder = normalize_path(std::string_view(req.cwd));
    if (auto err = start_orchestra(s.orchestras, arg<std::string>(a, "key"), std::move(req))) return fail(*err);
    return nlohmann::json(nullptr);
  });
  t.set("orq_stop", [](AppState& s, const nlohmann::json& a) -> Result<nlohmann::json> {
    if (s.orchestras) stop_orchestra(*s.orchestras, arg<std::string>(a, "key"));
    return nlohmann::json(nullptr);
  });
}

}  // namespace qox
