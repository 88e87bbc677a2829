/*
 * Describes how command arguments in JSON become chat messages, orchestration requests and the
 * smaller records inside them. Keys follow the page's camelCase while members use snake_case, so
 * each pair is spelled out by hand. Members that are absent from a descriptor exist in memory only
 * and keep their initial values after reading.
 */
#include "records/args.h"

namespace qox {

using namespace json;

// Only four flags are listed. Adding a line for a member such as no_shell or unattended would let
// the arguments set what the chat session is meant to fill.
const RecordDesc<Policy>& json_record(Tag<Policy>) {
  static const auto desc = record<Policy>("Policy",
      defaulted<&Policy::allow_all>("allowAll"),
      defaulted<&Policy::allow_edits>("allowEdits"),
      defaulted<&Policy::deny_all>("denyAll"),
      defaulted<&Policy::hold>("hold"));
  return desc;
}

const RecordDesc<Pref>& json_record(Tag<Pref>) {
  static const auto desc = record<Pref>("Pref",
      defaulted<&Pref::mode>("mode"),
      defaulted<&Pref::model>("model"),
      defaulted<&Pref::effort>("effort"));
  return desc;
}

// Both keys are required, so the member defaults 0 and 1 never stand in for a missing one.
const RecordDesc<MemStep>& json_record(Tag<MemStep>) {
  static const auto desc = record<MemStep>("MemStep",
      required<&MemStep::from>("from"),
      required<&MemStep::step>("step"));
  return desc;
}

// An object with just "live" is enough; the lists are then empty, and an empty mem means exact
// figures. The key "protected" is a C++ keyword, hence the different member name.
const RecordDesc<ProcessView>& json_record(Tag<ProcessView>) {
  static const auto desc = record<ProcessView>("ProcessView",
      required<&ProcessView::live>("live"),
      defaulted<&ProcessView::categories>("categories"),
      defaulted<&ProcessView::protected_rows>("protected"),
      defaulted<&ProcessView::portless>("portless"),
      defaulted<&ProcessView::rows>("rows"),
      defaulted<&ProcessView::mem>("mem"),
      defaulted<&ProcessView::history>("history"));
  return desc;
}

// Provider is required, so a message without one is refused instead of going to claude, the
// member's default.
const RecordDesc<Message>& json_record(Tag<Message>) {
  static const auto desc = record<Message>("Message",
      required<&Message::provider>("provider"),
      required<&Message::cwd>("cwd"),
      defaulted<&Message::add_dirs>("addDirs"),
      defaulted<&Message::context>("context"),
      required<&Message::mode>("mode"),
      defaulted<&Message::model>("model"),
      defaulted<&Message::effort>("effort"),
      defaulted<&Message::policy>("policy"),
      required<&Message::text>("text"),
      defaulted<&Message::files>("files"),
      defaulted<&Message::team>("team"));
  return desc;
}

// Unlike Message, no key is required: an empty object reads as a request to claude with empty text
// and cwd.
const RecordDesc<Request>& json_record(Tag<Request>) {
  static const auto desc = record<Request>("Request",
      defaulted<&Request::provider>("provider"),
      defaulted<&Request::cwd>("cwd"),
      defaulted<&Request::add_dirs>("addDirs"),
      defaulted<&Request::folder>("folder"),
      defaulted<&Request::context>("context"),
      defaulted<&Request::turn_hint>("turnHint"),
      defaulted<&Request::no_ask_hint>("noAskHint"),
      defaulted<&Request::text>("text"),
      defaulted<&Request::files>("files"),
      defaulted<&Request::choice>("choice"),
      defaulted<&Request::no_ask>("noAsk"),
      defaulted<&Request::prefs>("prefs"));
  return desc;
}

const RecordDesc<ChatNote>& json_record(Tag<ChatNote>) {
  static const auto desc = record<ChatNote>("ChatNote",
      required<&ChatNote::cwd>("cwd"),
      defaulted<&ChatNote::title>("title"),
      defaulted<&ChatNote::context>("context"),
      defaulted<&ChatNote::at>("at"));
  return desc;
}

}  // namespace qox
