#pragma once
// The records of limits.json (usage-limit readings and their history) and
// of memory.json (the project memory per folder).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "json/record.h"
#include "records/enums.h"

namespace qox {

/// One usage window of a reading.
struct Window {
  std::string id;  ///< "5h", "week", "week-opus", "week-sonnet", "<n>d", "<n>h", "<n>min"
  std::uint64_t minutes = 0;
  double used = 0;  ///< percent, 0 to 100
  std::uint64_t resets_at = 0;
  std::string group;  ///< left out of the JSON when empty

  bool operator==(const Window&) const = default;
};
const json::RecordDesc<Window>& json_record(json::Tag<Window>);

/// One provider's limits at one moment.
struct Reading {
  std::string provider;  ///< "claude", "codex" or "antigravity"
  std::string plan;
  std::vector<Window> windows;  ///< the first one is sampled
  std::uint64_t seen_at = 0;

  bool operator==(const Reading&) const = default;
};
const json::RecordDesc<Reading>& json_record(json::Tag<Reading>);

/// One point of the history of a provider's first window.
struct Sample {
  std::uint64_t at = 0;
  double used = 0;
  std::uint64_t resets_at = 0;

  bool operator==(const Sample&) const = default;
};
const json::RecordDesc<Sample>& json_record(json::Tag<Sample>);

/// The root of limits.json.
struct LimitsFile {
  std::map<std::string, Reading> readings;
  std::map<std::string, std::vector<Sample>> samples;  ///< oldest first

  bool operator==(const LimitsFile&) const = default;
};
const json::RecordDesc<LimitsFile>& json_record(json::Tag<LimitsFile>);

/// One finished turn in a project's journal.
struct Entry {
  std::uint64_t at = 0;
  AgentKind who = AgentKind::claude;
  std::string asked;
  std::string did;
  std::vector<std::string> files;

  bool operator==(const Entry&) const = default;
};
const json::RecordDesc<Entry>& json_record(json::Tag<Entry>);

/// The memory of one project folder.
struct ProjectMemory {
  std::vector<Entry> entries;  ///< oldest first, at most 80
  std::string notes;
  std::map<std::string, std::uint64_t> told;        ///< agent kind name -> when last told
  std::map<std::string, std::string> notes_told;    ///< agent kind name -> notes last given
  bool off = false;

  bool operator==(const ProjectMemory&) const = default;
};
const json::RecordDesc<ProjectMemory>& json_record(json::Tag<ProjectMemory>);

/// The root of memory.json: project key -> ProjectMemory.
using MemoryMap = std::map<std::string, ProjectMemory>;

}  // namespace qox
