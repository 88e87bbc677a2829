/*
 * Each change is made in memory first and then saved, with a copy of the earlier data handed to
 * save_store_or_restore so that a refused save can be undone. The copy must be taken before the
 * list is touched.
 */
#include "play/favorites.h"

#include <algorithm>
#include <utility>

#include "play/text.h"

namespace qox::play {

Favorite clean_favorite(Favorite fav) {
  fav.name = trim_unicode(valid_utf8(fav.name));
  fav.url = trim_unicode(valid_utf8(fav.url));
  // std::unique drops only neighbouring repeats, so the sort has to come first: 80, 30, 80 becomes
  // 30, 80.
  std::sort(fav.ports.begin(), fav.ports.end());
  fav.ports.erase(std::unique(fav.ports.begin(), fav.ports.end()), fav.ports.end());
  return fav;
}

Result<Favorite> save_favorite(Store& store, Favorite fav, uint64_t now) {
  fav = clean_favorite(std::move(fav));
  Data before = store.data;
  auto& list = store.data.favorites;
  auto same = list.end();
  if (!fav.id.empty()) same = std::find_if(list.begin(), list.end(), [&](const Favorite& f) { return f.id == fav.id; });
  // The whole record is replaced, `created` and `last_run` included, so the caller must pass those
  // along.
  if (same != list.end()) {
    *same = fav;
  } else {
    fav.id = next_id(store, now);
    fav.created = now;
    list.push_back(fav);
  }
  // A refused save takes the favourite back out: the page keeps no id for
  // it, so trying again adds it once, not twice.
  if (auto st = save_store_or_restore(store, std::move(before)); !st) return fail(st.error());
  return fav;
}

Status delete_favorite(Store& store, const std::string& id) {
  Data before = store.data;
  std::erase_if(store.data.favorites, [&](const Favorite& f) { return f.id == id; });
  return save_store_or_restore(store, std::move(before));
}

Result<bool> mark_favorite_run(Store& store, const std::string& id, uint64_t now) {
  for (auto& f : store.data.favorites) {
    if (f.id == id) {
      // Copied only once a match is found.
      Data before = store.data;
      f.last_run = now;
      if (auto st = save_store_or_restore(store, std::move(before)); !st) return fail(st.error());
      return true;
    }
  }
  return false;
}

}  // namespace qox::play
