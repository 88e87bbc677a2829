#pragma once
// The records of agents.json: automation agents with their trigger and
// steps, and their runs; plus the "agents_list" result.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/record.h"
#include "records/enums.h"

namespace qox {

namespace trigger {

/// Nothing fires the agent by itself.
struct Manual {
  bool operator==(const Manual&) const = default;
};

/// A daily, interval or one-time schedule.
struct Schedule {
  std::string at;                  ///< "HH:MM", local time
  std::vector<std::uint8_t> days;  ///< 0 = Sunday … 6; empty = every day
  std::uint32_t every = 0;         ///< minutes between firings, counted from `fired`; 0 = not an interval
  std::uint32_t on = 0;            ///< one-time date yyyymmdd; 0 = not one-time

  bool operator==(const Schedule&) const = default;
};
const json::RecordDesc<Schedule>& json_record(json::Tag<Schedule>);

/// Words in the person's WhatsApp messages.
struct Whatsapp {
  std::vector<std::string> chats;  ///< names or numbers; empty = any conversation
  std::vector<std::string> words;  ///< empty = any message

  bool operator==(const Whatsapp&) const = default;
};
const json::RecordDesc<Whatsapp>& json_record(json::Tag<Whatsapp>);

/// A site-watch event.
struct Panel {
  std::string what;    ///< "site_down" or "site_up"
  std::string target;  ///< text the address must contain; empty = any

  bool operator==(const Panel&) const = default;
};
const json::RecordDesc<Panel>& json_record(json::Tag<Panel>);

}  // namespace trigger

/// What sets an agent off; JSON tagged by "kind": "manual", "schedule",
/// "whatsapp", "panel".
using Trigger = std::variant<trigger::Manual, trigger::Schedule, trigger::Whatsapp, trigger::Panel>;

namespace trigger {
const json::TaggedDesc<Trigger>& json_tagged(json::Tag<Trigger>);
}

/// One step of an agent. `kind` and `mode` are kept as free texts.
struct Step {
  std::string kind;  ///< "assistant", "gate" or "notice"
  std::string name;
  AgentKind who = AgentKind::claude;
  std::string mode;  ///< "read", "write" or "full"
  std::string model;
  std::string effort;
  std::string task;

  bool operator==(const Step&) const = default;
};
const json::RecordDesc<Step>& json_record(json::Tag<Step>);

/// An automation agent.
struct Agent {
  std::string id;
  std::string name;
  std::string about;
  std::string cwd;
  bool enabled = false;
  bool trusted = false;
  Trigger trigger;  ///< absent: manual; null is refused
  std::vector<Step> steps;
  std::uint64_t created = 0;
  std::uint64_t updated = 0;
  std::uint64_t fired = 0;
  std::uint32_t fired_day = 0;  ///< yyyymmdd of the last firing
  bool ephemeral = false;
  bool pending = false;

  bool operator==(const Agent&) const = default;
};
const json::RecordDesc<Agent>& json_record(json::Tag<Agent>);

/// The question a waiting run puts to the person.
struct Ask {
  std::uint64_t step = 0;  ///< position of the step it stopped at
  std::string why;

  bool operator==(const Ask&) const = default;
};
const json::RecordDesc<Ask>& json_record(json::Tag<Ask>);

/// How one step went in one run. `state` is kept as a free text.
struct StepRun {
  std::string state;  ///< waiting, running, asking, done, failed, refused, skipped
  std::string text;
  std::uint64_t began = 0;
  std::uint64_t ended = 0;

  bool operator==(const StepRun&) const = default;
};
const json::RecordDesc<StepRun>& json_record(json::Tag<StepRun>);

/// One run of an agent.
struct Run {
  std::string id;
  std::string agent;
  std::uint64_t began = 0;
  std::uint64_t ended = 0;
  std::string cause;
  std::string payload;
  std::string state;  ///< running, asking, done, nothing, failed, refused, stopped
  std::string note;
  std::vector<StepRun> steps;
  std::optional<Ask> asking;

  bool operator==(const Run&) const = default;
};
const json::RecordDesc<Run>& json_record(json::Tag<Run>);

/// The root of agents.json.
struct AgentsFile {
  std::vector<Agent> agents;
  std::vector<Run> runs;  ///< oldest first

  bool operator==(const AgentsFile&) const = default;
};
const json::RecordDesc<AgentsFile>& json_record(json::Tag<AgentsFile>);

/// Something an agent had to tell the person ("agents_list", written only).
struct AgentNotice {
  std::string agent;
  std::string text;
  std::uint64_t at = 0;
};
const json::RecordDesc<AgentNotice>& json_record(json::Tag<AgentNotice>);

/// The result of "agents_list" (written only).
struct AgentsView {
  std::vector<Agent> agents;
  std::vector<Run> runs;  ///< newest first
  std::vector<std::string> live;
  std::vector<AgentNotice> notices;
  std::string home;
  std::string hint;
};
const json::RecordDesc<AgentsView>& json_record(json::Tag<AgentsView>);

}  // namespace qox
