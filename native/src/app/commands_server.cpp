// The server panel: "server_get", "server_set", the machine operations over
// ssh ("server_status", "server_restart", "server_log", "server_reboot") and
// the deploy ("server_deploy", "server_deploy_stop").
#include "app/app_state.h"
#include "app/arg_readers.h"
#include "app/commands.h"
#include "json/record.h"
#include "server/deploy.h"
#include "server/settings.h"
#include "server/ssh.h"

namespace qox {

namespace {
using Json = nlohmann::json;

// Lends the panel, which the state still owns, and throws when it was not mounted, so the commands
// that come through here need no null check of their own.
ServerPanel& panel_of(AppState& s) {
  if (!s.server_panel) throw std::logic_error("o painel do servidor não foi montado");
  return *s.server_panel;
}

}  // namespace

void register_server_commands(CommandTable& t) {
  t.set("server_get", [](AppState& s, const Json&) -> Result<Answer> {
    // One snapshot feeds both halves of the answer, so the settings and the deploy state come from
    // the same call.
    const auto snap = server::server_snapshot(panel_of(s));
    Answer out = Answer::object();
    out["config"] = json::to_ordered_value(snap.config);
    out["deploy"] = json::to_ordered_value(snap.deploy);
    return out;
  });
  t.set("server_set", [](AppState& s, const Json& a) -> Result<Answer> {
    // What goes back to the page is the settings server_set returns, not the argument as it came
    // in.
    auto stored = server::server_set(panel_of(s), arg<Config>(a, "config"));
    if (!stored) return fail(stored.error());
    return json::to_ordered_value(*stored);
  });

  // The settings are copied under their lock; none is held while ssh runs.
  t.set("server_status", [](AppState& s, const Json&) -> Result<Answer> {
    auto status = server::server_status(server::server_config_snapshot(panel_of(s)));
    if (!status) return fail(status.error());
    return json::to_ordered_value(*status);
  });
  t.set("server_restart", [](AppState& s, const Json& a) -> Result<Json> {
    auto done = server::server_restart(server::server_config_snapshot(panel_of(s)), arg<std::string>(a, "service"));
    if (!done) return fail(done.error());
    // Null is the whole answer on success; a failure has already left with its error text.
    return Json();
  });
  t.set("server_log", [](AppState& s, const Json& a) -> Result<Json> {
    auto text = server::server_log(server::server_config_snapshot(panel_of(s)), arg<std::string>(a, "service"));
    if (!text) return fail(text.error());
    return Json(*text);
  });
  t.set("server_reboot", [](AppState& s, const Json&) -> Result<Json> {
    auto done = server::server_reboot(server::server_config_snapshot(panel_of(s)));
    if (!done) return fail(done.error());
    return Json();
  });
  // These four wait on ssh, so they are kept off the shared workers. The loop has to come after
  // their set calls: set_own_thread throws for a name that has no function yet.
  for (const char* name : {"server_status", "server_restart", "server_log", "server_reboot"}) t.set_own_thread(name);

  t.set("server_deploy", [](AppState& s, const Json&) -> Result<Json> {
    // The deploy takes the shared pointer itself, so it is tested here instead of through
    // panel_of; an unmounted panel is then an ordinary error answer, not an exception.
    if (!s.server_panel) return fail("o painel do servidor não foi montado");
    auto started = server::server_deploy(s.server_panel);
    if (!started) return fail(started.error());
    return Json();
  });
  t.set("server_deploy_stop", [](AppState& s, const Json&) -> Result<Json> {
    // No result is looked at: the answer is null whether or not a deploy was running.
    server::server_deploy_stop(panel_of(s));
    return Json();
  });
}

}  // namespace qox
