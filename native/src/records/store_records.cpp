/*
 * Describes the saved store for JSON, from the root Data down to its favourites, their steps and
 * the process history. Each table is built once, on the first call of its overload, and shared by
 * reference. Required fields must be in the file, so a new field should be defaulted or optional
 * if existing stores are to keep loading.
 */
#include "records/store_records.h"

namespace qox {

using namespace json;

const RecordDesc<FavoriteStep>& json_record(Tag<FavoriteStep>) {
  // Its errors say "struct Step", like the automation step's.
  static const auto desc = record<FavoriteStep>("Step",
      required<&FavoriteStep::command>("command"),
      required<&FavoriteStep::cwd>("cwd"));
  return desc;
}

// Keep the field order and add new ones last, as the array form goes by position: seven values
// fill id to created and leave last_run empty.
const RecordDesc<Favorite>& json_record(Tag<Favorite>) {
  static const auto desc = record<Favorite>("Favorite",
      defaulted<&Favorite::id>("id"),
      required<&Favorite::name>("name"),
      required<&Favorite::steps>("steps"),
      defaulted<&Favorite::ports>("ports"),
      defaulted<&Favorite::url>("url"),
      defaulted<&Favorite::auto_open>("auto_open"),
      defaulted<&Favorite::created>("created"),
      // Null or absent, and not needed by an array form that ends early.
      defaulted<&Favorite::last_run>("last_run"));
  return desc;
}

// While the group runs, both ended and how are without a value.
const RecordDesc<HistoryItem>& json_record(Tag<HistoryItem>) {
  static const auto desc = record<HistoryItem>("HistoryItem",
      required<&HistoryItem::id>("id"),
      required<&HistoryItem::name>("name"),
      required<&HistoryItem::category>("category"),
      required<&HistoryItem::ports>("ports"),
      required<&HistoryItem::command>("command"),
      optional<&HistoryItem::cwd>("cwd"),
      required<&HistoryItem::root>("root"),
      required<&HistoryItem::started>("started"),
      required<&HistoryItem::last_seen>("last_seen"),
      optional<&HistoryItem::ended>("ended"),
      optional<&HistoryItem::how>("how"));
  return desc;
}

// A store with only favorites and history still loads, with no chats, an empty theme and
// free_reads false.
const RecordDesc<Data>& json_record(Tag<Data>) {
  static const auto desc = record<Data>("Data",
      required<&Data::favorites>("favorites"),
      required<&Data::history>("history"),
      defaulted<&Data::chats>("chats"),
      defaulted<&Data::theme>("theme"),
      defaulted<&Data::free_reads>("free_reads"),
      defaulted<&Data::chat_rules>("chat_rules"));
  return desc;
}

}  // namespace qox
