#pragma once
// The favourites kept in store.json. Every function here is called with the
// store's mutex held and writes store.json before returning.
#include <cstdint>
#include <string>

#include "platform/result.h"
#include "records/store_records.h"
#include "store/store.h"

namespace qox::play {

/// The favourite as it is stored: name and url trimmed, ports ascending
/// without repeats; step texts untouched.
Favorite clean_favorite(Favorite fav);

/// Replaces the favourite with the same id in place, or, when the id is empty
/// or unknown, appends it with a fresh id and `created` = `now`. Returns the
/// stored record, or the save's error (memory is then as before the call).
Result<Favorite> save_favorite(Store& store, Favorite fav, uint64_t now);

/// Removes every favourite with this id (none is no error) and writes the
/// store; the error is the save's.
Status delete_favorite(Store& store, const std::string& id);

/// Stamps `last_run` of the first favourite with this id and writes the
/// store; writes nothing when none has it. Returns whether one had it, or
/// the save's error (the stamp is then taken back).
Result<bool> mark_favorite_run(Store& store, const std::string& id, uint64_t now);

}  // namespace qox::play
