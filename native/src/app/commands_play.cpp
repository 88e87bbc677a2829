// Favourites and starting their steps: "fav_list", "fav_save", "fav_delete", "play".
#include "app/app_state.h"
#include "app/commands.h"
#include "json/record.h"
#include "platform/clock.h"
#include "play/favorites.h"
#include "play/steps.h"

namespace qox {

namespace {
using Json = nlohmann::json;
}

void register_play_commands(CommandTable& t) {
  t.set("fav_list", [](AppState& s, const Json&) -> Result<Json> {
    std::vector<Favorite> favorites;
    {
      std::lock_guard lock(s.store.mutex);
      favorites = favorites_snapshot(s.store.value);
    }
    return json::to_value(favorites);
  });
  t.set("fav_save", [](AppState& s, const Json& a) -> Result<Json> {
    auto fav = json::from_value<Favorite>(a["fav"]);
    if (!fav) return fail(fav.error());
    Favorite saved;
    {
      std::lock_guard lock(s.store.mutex);
      saved = play::save_favorite(s.store.value, std::move(*fav), now_secs());
    }
    return json::to_value(saved);
  });
  t.set("fav_delete", [](AppState& s, const Json& a) -> Result<Json> {
    std::lock_guard lock(s.store.mutex);
    play::delete_favorite(s.store.value, a["id"].get<std::string>());
    return Json();
  });
  t.set("play", [](AppState& s, const Json& a) -> Result<Json> {
    auto steps = json::from_value<std::vector<FavoriteStep>>(a["steps"]);
    if (!steps) return fail(steps.error());
    // Sleeps between steps, so the store is taken only once, at the end.
    const auto results = play::run_steps(s.logs_dir, *steps, a["name"].get<std::string>());
    if (const auto it = a.find("favId"); it != a.end() && it->is_string()) {
      std::lock_guard lock(s.store.mutex);
      play::mark_favorite_run(s.store.value, it->get<std::string>(), now_secs());
    }
    return play::step_results_to_json(results);
  });
}

}  // namespace qox
