/*
 * Describes the fixture structs to the JSON reader and writer: their keys, the member behind each
 * key, and which of them may be left out. Overloads are told apart by their Tag argument; each
 * builds its descriptor in a function-local static on first use and returns a reference to it. The
 * order of the fields is also the order of written keys and of array-form elements, so moving one
 * changes the texts the tests expect.
 */
#include "fixtures.h"

namespace fx {

using namespace qox::json;

const RecordDesc<Inner>& json_record(Tag<Inner>) {
  static const auto d = record<Inner>("Inner", required<&Inner::a>("a"), defaulted<&Inner::b>("b"));
  return d;
}

const RecordDesc<Sample>& json_record(Tag<Sample>) {
  static const auto d = record<Sample>("Sample",
      required<&Sample::name>("name"),
      defaulted<&Sample::port>("port"),
      defaulted<&Sample::used>("used"),
      optional<&Sample::cwd>("cwd"),
      defaulted<&Sample::items>("items"),
      defaulted<&Sample::counts>("counts"),
      defaulted<&Sample::group>("group").omit_if_empty());
  return d;
}

const RecordDesc<Schedule>& json_record(Tag<Schedule>) {
  static const auto d = struct_variant<Schedule>("Trigger::Schedule",
      defaulted<&Schedule::at>("at"),
      defaulted<&Schedule::days>("days"),
      defaulted<&Schedule::every>("every"));
  return d;
}

const RecordDesc<Panel>& json_record(Tag<Panel>) {
  static const auto d = struct_variant<Panel>("Trigger::Panel",
      required<&Panel::what>("what"),
      defaulted<&Panel::target>("target"));
  return d;
}

const TaggedDesc<Trigger>& json_tagged(Tag<Trigger>) {
  // The names follow the order of the alternatives in the Trigger variant: "panel" is third, as
  // Panel is. Manual has no members and so no record descriptor.
  static const auto d = tagged<Trigger>("Trigger", "kind", {"manual", "schedule", "panel"});
  return d;
}

const RecordDesc<Job>& json_record(Tag<Job>) {
  static const auto d = record<Job>("Job",
      required<&Job::name>("name"),
      defaulted<&Job::trigger>("trigger"),
      required<&Job::steps>("steps"));
  return d;
}

const RecordDesc<Numbers>& json_record(Tag<Numbers>) {
  static const auto d = record<Numbers>("Numbers",
      defaulted<&Numbers::u8>("u8"),
      defaulted<&Numbers::u32>("u32"),
      defaulted<&Numbers::u64>("u64"),
      defaulted<&Numbers::i64>("i64"),
      defaulted<&Numbers::f64>("f64"),
      defaulted<&Numbers::any>("any"));
  return d;
}

}  // namespace fx
