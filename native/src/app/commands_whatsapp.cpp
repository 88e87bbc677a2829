// The WhatsApp bridge: "whatsapp_get", "whatsapp_connect",
// "whatsapp_disconnect", "whatsapp_answer", "whatsapp_speech",
// "whatsapp_qox", and the service's start with the program.
#include "app/app_state.h"
#include "app/arg_readers.h"
#include "app/commands.h"
#include "app/starts.h"
#include "json/record.h"
#include "whatsapp/bridge.h"
#include "whatsapp/service.h"

namespace qox {

namespace {
using Json = nlohmann::json;

const std::shared_ptr<WhatsappBridge>& bridge_of(AppState& s) {
  if (!s.whatsapp_bridge) throw std::logic_error("a ponte do WhatsApp não foi montada");
  return s.whatsapp_bridge;
}

}  // namespace

void register_whatsapp_commands(CommandTable& t) {
  t.set("whatsapp_get", [](AppState& s, const Json& a) -> Result<Answer> {
    // The view asks afresh when it opens: Node.js may have been installed
    // since the last look.
    if (opt_arg<bool>(a, "fresh").value_or(false)) forget_node(*bridge_of(s));
    return json::to_ordered_value(whatsapp_view(*bridge_of(s)));
  });
  t.set("whatsapp_connect", [](AppState& s, const Json&) -> Result<Answer> {
    auto view = whatsapp_connect(bridge_of(s));
    if (!view) return fail(view.error());
    return json::to_ordered_value(*view);
  });
  t.set("whatsapp_disconnect", [](AppState& s, const Json&) -> Result<Answer> {
    auto view = whatsapp_disconnect(bridge_of(s));
    if (!view) return fail(view.error());
    return json::to_ordered_value(*view);
  });
  t.set("whatsapp_answer", [](AppState& s, const Json& a) -> Result<Json> {
    if (auto st = whatsapp_answer(*bridge_of(s), arg<std::string>(a, "id"), arg<bool>(a, "allow")); !st) {
      return fail(st.error());
    }
    return Json();
  });
  t.set("whatsapp_speech", [](AppState& s, const Json&) -> Result<Json> {
    if (auto st = request_speech_model(*bridge_of(s)); !st) return fail(st.error());
    return Json();
  });
  t.set("whatsapp_qox", [](AppState& s, const Json& a) -> Result<Answer> {
    auto view =
        set_qox_assistant(*bridge_of(s), arg<bool>(a, "on"), arg<AgentKind>(a, "who"), arg<std::string>(a, "mode"));
    if (!view) return fail(view.error());
    return json::to_ordered_value(*view);
  });
  // Connecting may wait on the keyring and a Node.js probe; a disconnect
  // waits up to the service's grace to exit.
  for (const char* name : {"whatsapp_connect", "whatsapp_disconnect"}) t.set_own_thread(name);
}

void register_whatsapp_starts(BackgroundStarts& starts) {
  starts.whatsapp_autostart = [](const std::shared_ptr<WhatsappBridge>& bridge) { whatsapp_autostart_thread(bridge); };
}

}  // namespace qox
