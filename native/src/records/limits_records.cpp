/*
 * Maps usage-limit readings, their sampled history and the project memory to JSON. Two roots are
 * served: LimitsFile has its own record, while memory.json is a plain map whose values use the
 * ProjectMemory record.
 */
#include "records/limits_records.h"

namespace qox {

using namespace json;

// An empty group is not written, and because the key is defaulted its absence reads back as empty,
// so a window survives the round trip unchanged. Making it required would refuse such windows.
const RecordDesc<Window>& json_record(Tag<Window>) {
  static const auto desc = record<Window>("Window",
      required<&Window::id>("id"),
      required<&Window::minutes>("minutes"),
      required<&Window::used>("used"),
      required<&Window::resets_at>("resets_at"),
      defaulted<&Window::group>("group").omit_if_empty());
  return desc;
}

const RecordDesc<Reading>& json_record(Tag<Reading>) {
  static const auto desc = record<Reading>("Reading",
      required<&Reading::provider>("provider"),
      required<&Reading::plan>("plan"),
      required<&Reading::windows>("windows"),
      required<&Reading::seen_at>("seen_at"));
  return desc;
}

const RecordDesc<Sample>& json_record(Tag<Sample>) {
  static const auto desc = record<Sample>("Sample",
      required<&Sample::at>("at"),
      required<&Sample::used>("used"),
      required<&Sample::resets_at>("resets_at"));
  return desc;
}

// ChatIndexFile also goes by "Data", so that name alone does not tell which file an error is
// about.
const RecordDesc<LimitsFile>& json_record(Tag<LimitsFile>) {
  static const auto desc = record<LimitsFile>("Data",
      defaulted<&LimitsFile::readings>("readings"),
      defaulted<&LimitsFile::samples>("samples"));
  return desc;
}

const RecordDesc<Entry>& json_record(Tag<Entry>) {
  static const auto desc = record<Entry>("Entry",
      required<&Entry::at>("at"),
      required<&Entry::who>("who"),
      required<&Entry::asked>("asked"),
      required<&Entry::did>("did"),
      defaulted<&Entry::files>("files"));
  return desc;
}

// With no key required, an empty object is a valid project with no entries or notes and off false.
const RecordDesc<ProjectMemory>& json_record(Tag<ProjectMemory>) {
  // Its errors say "struct Project".
  static const auto desc = record<ProjectMemory>("Project",
      defaulted<&ProjectMemory::entries>("entries"),
      defaulted<&ProjectMemory::notes>("notes"),
      defaulted<&ProjectMemory::told>("told"),
      defaulted<&ProjectMemory::notes_told>("notes_told"),
      defaulted<&ProjectMemory::off>("off"));
  return desc;
}

}  // namespace qox
