// The site watch's commands: "watch_get", "watch_check".
#include "agents/schedule.h"
#include "app/app.h"
#include "app/app_state.h"
#include "app/commands.h"
#include "app/events.h"
#include "app/starts.h"
#include "json/record.h"
#include "platform/threads.h"
#include "watch/site_watch.h"

namespace qox {

namespace {
using Json = nlohmann::json;

watch::SiteList watched_site_list(AppState& state) { return {state.watched_sites.mutex, state.watched_sites.value}; }

// What a pass reaches in the application: the server settings' watch list,
// the log, the "watch" event, the window's attention request and the
// automations' panel triggers. Notices to paired devices stay empty until
// that part exists.
watch::WatchHooks site_watch_hooks(AppState& state) {
  watch::WatchHooks h;
  h.addresses = [panel = state.server_panel]() -> std::vector<std::string> {
    if (!panel) return {};
    std::lock_guard lock(panel->mutex);
    return panel->config.watch;
  };
  h.emit = [](const std::string& name, const EventPayload& payload) { emit_event(name, payload); };
  if (Shell* shell = state.shell) h.request_attention = [shell] { shell->request_window_attention(); };
  if (auto agents = state.agents_store)
    h.site_changed = [agents](const std::string& what, const std::string& url, const std::string& error) {
      fire_panel_agents(*agents, what, url, error);
    };
  return h;
}

}  // namespace

void register_watch_commands(CommandTable& t) {
  // The sites keep their keys in declared order.
  t.set("watch_get", [](AppState& s, const Json&) -> Result<Answer> {
    return json::to_ordered_value(watch::watch_snapshot(watched_site_list(s)));
  });
  t.set("watch_check", [](AppState& s, const Json&) -> Result<Answer> {
    std::vector<WatchedSite> sites;
    // A pass that ends abnormally is logged and answers an empty list.
    run_guarded([&] { sites = watch::check_watched_sites(watched_site_list(s), site_watch_hooks(s)); });
    return json::to_ordered_value(sites);
  });
}

// The watch thread starts before the state is registered: each pass finds it
// through the handle, and a pass due before that is skipped.
void register_watch_starts(BackgroundStarts& starts) {
  starts.site_watch = [](const std::shared_ptr<App>& app) {
    watch::start_site_watch_thread([app] {
      if (auto state = app->state()) watch::check_watched_sites(watched_site_list(*state), site_watch_hooks(*state));
    });
  };
}

}  // namespace qox
