/*
 * Maps the chat list's index to JSON: the root record holds two maps, whose values are read and
 * written through the Folder and Stat descriptors.
 */
#include "records/chat_index_records.h"

namespace qox {

using namespace json;

const RecordDesc<Folder>& json_record(Tag<Folder>) {
  static const auto desc = record<Folder>("Folder",
      required<&Folder::cwd>("cwd"),
      required<&Folder::title>("title"),
      defaulted<&Folder::context>("context"),
      defaulted<&Folder::at>("at"));
  return desc;
}

// An entry without "answered" or "seen" still loads, with 0 meaning no turn ended or never looked
// at. The other five keys have no such fallback.
const RecordDesc<Stat>& json_record(Tag<Stat>) {
  static const auto desc = record<Stat>("Stat",
      required<&Stat::messages>("messages"),
      required<&Stat::first>("first"),
      required<&Stat::last>("last"),
      required<&Stat::began>("began"),
      required<&Stat::at>("at"),
      defaulted<&Stat::answered>("answered"),
      defaulted<&Stat::seen>("seen"));
  return desc;
}

const RecordDesc<ChatIndexFile>& json_record(Tag<ChatIndexFile>) {
  // Its errors say "struct Data", like store.json's root.
  static const auto desc = record<ChatIndexFile>("Data",
      defaulted<&ChatIndexFile::folders>("folders"),
      defaulted<&ChatIndexFile::chats>("chats"));
  return desc;
}

}  // namespace qox
