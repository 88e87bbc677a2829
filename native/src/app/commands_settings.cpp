// The settings dialog's and the link helper's commands: start with the
// system, theme, free reads, showing a path, opening a web address.
#include "app/app_state.h"
#include "app/autostart.h"
#include "app/commands.h"
#include "app/desktop.h"

namespace qox {

namespace {
using Json = nlohmann::json;
}

void register_settings_commands(CommandTable& t) {
  t.set("autostart_get", [](AppState&, const Json&) -> Result<Answer> { return Answer(autostart_enabled()); });
  t.set("autostart_set", [](AppState&, const Json& a) -> Result<Answer> {
    if (auto st = set_autostart(a["enabled"].get<bool>()); !st) return fail(st.error());
    return Answer(autostart_enabled());
  });
  t.set("theme_set", [](AppState& s, const Json& a) -> Result<Answer> {
    const bool light = a["light"].get<bool>();
    Status saved;
    {
      std::lock_guard lock(s.store.mutex);
      // "light" is the only light value: an empty or odd one counts as dark.
      const bool stored_light = s.store.value.data.theme == "light";
      if (light != stored_light || s.store.value.unsaved) {
        Data before = s.store.value.data;
        s.store.value.data.theme = light ? "light" : "dark";
        saved = save_store_or_restore(s.store.value, std::move(before));
      }
    }
    // A choice the file did not take is not shown either: the next start
    // would bring the stored theme back.
    if (!saved) return fail(saved.error());
    if (s.shell) s.shell->apply_theme(light);
    return Answer();
  });
  t.set("reads_get", [](AppState& s, const Json&) -> Result<Answer> {
    std::lock_guard lock(s.store.mutex);
    return Answer(s.store.value.data.free_reads);
  });
  t.set("reads_set", [](AppState& s, const Json& a) -> Result<Answer> {
    const bool free = a["free"].get<bool>();
    std::lock_guard lock(s.store.mutex);
    if (s.store.value.data.free_reads != free || s.store.value.unsaved) {
      Data before = s.store.value.data;
      s.store.value.data.free_reads = free;
      if (auto st = save_store_or_restore(s.store.value, std::move(before)); !st) return fail(st.error());
    }
    return Answer(s.store.value.data.free_reads);
  });
  t.set("reveal_path", [](AppState&, const Json& a) -> Result<Answer> {
    if (auto st = reveal_path(a["path"].get<std::string>()); !st) return fail(st.error());
    return Answer();
  });
  t.set("browser_info", [](AppState&, const Json&) -> Result<Answer> {
    // An Answer keeps the keys in the order written here.
    if (find_brave()) return Answer{{"name", "Brave"}, {"found", true}};
    return Answer{{"name", "navegador"}, {"found", false}};
  });
  // Without a tray host closing the window only minimizes it: the window then
  // offers "Sair" itself.
  t.set("tray_info", [](AppState& s, const Json&) -> Result<Answer> {
    return Answer{{"tray", s.shell ? s.shell->tray_present() : false}};
  });
  t.set("app_quit", [](AppState& s, const Json&) -> Result<Answer> {
    if (!s.shell) return fail("não consegui sair");
    s.shell->quit();
    return Answer();
  });
  t.set("open_url", [](AppState&, const Json& a) -> Result<Answer> {
    auto used = open_url(a["url"].get<std::string>());
    if (!used) return fail(used.error());
    return Answer(*used);
  });
}

}  // namespace qox
