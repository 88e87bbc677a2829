#pragma once
// Small records that exercise every field kind, array forms and a tagged
// variant, declared the way the program's own records are.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/record.h"
#include "json/value.h"

namespace fx {

struct Inner {
  std::string a;
  std::uint32_t b = 0;
};
const qox::json::RecordDesc<Inner>& json_record(qox::json::Tag<Inner>);

struct Sample {
  std::string name;                             // required
  std::uint16_t port = 0;                       // defaulted
  double used = 0;                              // defaulted
  std::optional<std::string> cwd;               // optional: needed in the array form
  std::vector<Inner> items;                     // defaulted
  std::map<std::string, std::uint64_t> counts;  // defaulted
  std::string group;                            // defaulted, left out when empty
};
const qox::json::RecordDesc<Sample>& json_record(qox::json::Tag<Sample>);

struct Manual {};
struct Schedule {
  std::string at;
  std::vector<std::uint8_t> days;
  std::uint32_t every = 0;
};
const qox::json::RecordDesc<Schedule>& json_record(qox::json::Tag<Schedule>);
struct Panel {
  std::string what;
  std::string target;
};
const qox::json::RecordDesc<Panel>& json_record(qox::json::Tag<Panel>);
using Trigger = std::variant<Manual, Schedule, Panel>;
const qox::json::TaggedDesc<Trigger>& json_tagged(qox::json::Tag<Trigger>);

struct Job {
  std::string name;
  Trigger trigger;
  std::vector<std::string> steps;
};
const qox::json::RecordDesc<Job>& json_record(qox::json::Tag<Job>);

struct Numbers {
  std::uint8_t u8 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  double f64 = 0;
  nlohmann::json any;
};
const qox::json::RecordDesc<Numbers>& json_record(qox::json::Tag<Numbers>);

/// The record written compact when it reads, else the error text.
template <class T>
std::string outcome(std::string_view text) {
  auto r = qox::json::read<T>(text);
  return r ? qox::json::write(*r) : r.error();
}

template <class T>
std::string outcome_value(const nlohmann::json& v) {
  auto r = qox::json::from_value<T>(v);
  return r ? qox::json::write(*r) : r.error();
}

}  // namespace fx
