/*
 * Ties the members of automation agents, their triggers, steps and runs to JSON keys. Each
 * function builds its descriptor in a local static on the first call, which C++ does exactly once
 * even with several threads, and returns that same object from then on. The overloads differ by
 * their Tag argument and sit in the namespaces of their types, where argument-dependent lookup can
 * find them. An absent defaulted key leaves the member's initial value, while a required key has
 * to be there.
 */
#include "records/agents_records.h"

namespace qox {

using namespace json;

namespace trigger {

// No field is required: a schedule with only "at" set to "08:00" keeps days empty, every 0 and on
// 0, which means each day at 08:00.
const RecordDesc<Schedule>& json_record(Tag<Schedule>) {
  static const auto desc = struct_variant<Schedule>("Trigger::Schedule",
      defaulted<&Schedule::at>("at"),
      defaulted<&Schedule::days>("days"),
      defaulted<&Schedule::every>("every"),
      defaulted<&Schedule::on>("on"));
  return desc;
}

const RecordDesc<Whatsapp>& json_record(Tag<Whatsapp>) {
  static const auto desc = struct_variant<Whatsapp>("Trigger::Whatsapp",
      defaulted<&Whatsapp::chats>("chats"),
      defaulted<&Whatsapp::words>("words"));
  return desc;
}

const RecordDesc<Panel>& json_record(Tag<Panel>) {
  static const auto desc = struct_variant<Panel>("Trigger::Panel",
      required<&Panel::what>("what"),
      defaulted<&Panel::target>("target"));
  return desc;
}

// Names pair with the variant's alternatives by position alone: "whatsapp" at index 2 stands for
// trigger::Whatsapp, so a new trigger needs the same place in both lists. Manual has no fields and
// no record here.
const TaggedDesc<Trigger>& json_tagged(Tag<Trigger>) {
  static const auto desc = tagged<Trigger>("Trigger", "kind", {"manual", "schedule", "whatsapp", "panel"});
  return desc;
}

}  // namespace trigger

const RecordDesc<Step>& json_record(Tag<Step>) {
  static const auto desc = record<Step>("Step",
      required<&Step::kind>("kind"),
      required<&Step::name>("name"),
      defaulted<&Step::who>("who"),
      defaulted<&Step::mode>("mode"),
      defaulted<&Step::model>("model"),
      defaulted<&Step::effort>("effort"),
      defaulted<&Step::task>("task"));
  return desc;
}

// Absent flags read as false, so an agent is neither enabled nor trusted unless its JSON says so.
// An absent trigger leaves the default-built variant, which holds its first alternative, Manual;
// putting another type first would change what such agents mean.
const RecordDesc<Agent>& json_record(Tag<Agent>) {
  static const auto desc = record<Agent>("Agent",
      defaulted<&Agent::id>("id"),
      required<&Agent::name>("name"),
      defaulted<&Agent::about>("about"),
      defaulted<&Agent::cwd>("cwd"),
      defaulted<&Agent::enabled>("enabled"),
      defaulted<&Agent::trusted>("trusted"),
      defaulted<&Agent::trigger>("trigger"),
      required<&Agent::steps>("steps"),
      defaulted<&Agent::created>("created"),
      defaulted<&Agent::updated>("updated"),
      defaulted<&Agent::fired>("fired"),
      defaulted<&Agent::fired_day>("fired_day"),
      defaulted<&Agent::ephemeral>("ephemeral"),
      defaulted<&Agent::pending>("pending"));
  return desc;
}

const RecordDesc<Ask>& json_record(Tag<Ask>) {
  static const auto desc = record<Ask>("Ask",
      required<&Ask::step>("step"),
      required<&Ask::why>("why"));
  return desc;
}

const RecordDesc<StepRun>& json_record(Tag<StepRun>) {
  static const auto desc = record<StepRun>("StepRun",
      required<&StepRun::state>("state"),
      defaulted<&StepRun::text>("text"),
      defaulted<&StepRun::began>("began"),
      defaulted<&StepRun::ended>("ended"));
  return desc;
}

// A std::optional keeps a run that asks nothing distinct from one asking at step 0.
const RecordDesc<Run>& json_record(Tag<Run>) {
  static const auto desc = record<Run>("Run",
      required<&Run::id>("id"),
      required<&Run::agent>("agent"),
      required<&Run::began>("began"),
      defaulted<&Run::ended>("ended"),
      required<&Run::cause>("cause"),
      defaulted<&Run::payload>("payload"),
      required<&Run::state>("state"),
      defaulted<&Run::note>("note"),
      required<&Run::steps>("steps"),
      optional<&Run::asking>("asking"));
  return desc;
}

// The 2 in the second text is the number of fields listed below and is written by hand, so it has
// to change with them.
const RecordDesc<AgentsFile>& json_record(Tag<AgentsFile>) {
  static const auto desc = record_named<AgentsFile>("struct Saved", "struct Saved with 2 elements",
      defaulted<&AgentsFile::agents>("agents"),
      defaulted<&AgentsFile::runs>("runs"));
  return desc;
}

const RecordDesc<AgentNotice>& json_record(Tag<AgentNotice>) {
  static const auto desc = record<AgentNotice>("AgentNotice",
      required<&AgentNotice::agent>("agent"),
      required<&AgentNotice::text>("text"),
      required<&AgentNotice::at>("at"));
  return desc;
}

// Nothing here sorts: AgentsFile keeps runs oldest first and this view newest first, so the code
// that fills the view has to reverse them.
const RecordDesc<AgentsView>& json_record(Tag<AgentsView>) {
  static const auto desc = record<AgentsView>("AgentsView",
      required<&AgentsView::agents>("agents"),
      required<&AgentsView::runs>("runs"),
      required<&AgentsView::live>("live"),
      required<&AgentsView::notices>("notices"),
      required<&AgentsView::home>("home"),
      required<&AgentsView::hint>("hint"));
  return desc;
}

}  // namespace qox
