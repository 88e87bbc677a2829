// Favourites and starting their steps: "fav_list", "fav_save", "fav_delete", "play".
#include "app/app_state.h"
#include "app/arg_readers.h"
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
  // Favourites and step results keep their keys in declared order.
  t.set("fav_list", [](AppState& s, const Json&) -> Result<Answer> {
    std::vector<Favorite> favorites;
    {
      std::lock_guard lock(s.store.mutex);
      favorites = favorites_snapshot(s.store.value);
    }
    return json::to_ordered_value(favorites);
  });
  t.set("fav_save", [](AppState& s, const Json& a) -> Result<Answer> {
    Favorite saved;
    {
      std::lock_guard lock(s.store.mutex);
      auto r = play::save_favorite(s.store.value, arg<Favorite>(a, "fav"), now_secs());
      if (!r) return fail(r.error());
      saved = std::move(*r);
    }
    return json::to_ordered_value(saved);
  });
  t.set("fav_delete", [](AppState& s, const Json& a) -> Result<Json> {
    std::lock_guard lock(s.store.mutex);
    if (auto st = play::delete_favorite(s.store.value, arg<std::string>(a, "id")); !st) return fail(st.error());
    return Json();
  });
  t.set("play", [](AppState& s, const Json& a) -> Result<Answer> {
    // The favourite's last run is written before anything starts: when the
    // file cannot take it, nothing runs and the answer says why. The steps
    // sleep between them, so the store is not held while they run.
    if (const auto fav_id = opt_arg<std::string>(a, "favId")) {
      std::lock_guard lock(s.store.mutex);
      if (auto marked = play::mark_favorite_run(s.store.value, *fav_id, now_secs()); !marked)
        return fail(marked.error());
    }
    const auto results =
        play::run_steps(s.logs_dir, arg<std::vector<FavoriteStep>>(a, "steps"), arg<std::string>(a, "name"));
    return play::step_results_to_json(results);
  });
}

}  // namespace qox
