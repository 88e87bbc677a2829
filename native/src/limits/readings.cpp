/*
 * Turns the usage data of three agent programs into one shape: a Reading whose windows carry an
 * id, a length in minutes, a used percentage from 0 to 100 and a reset time in Unix seconds. Each
 * source has its own path from parsed JSON to windows, built on the same small helpers, which
 * answer "nothing" for a missing or mistyped field instead of throwing. A window lacking a needed
 * field is skipped, and a reading without windows is not returned. The functions share no state;
 * the next_… functions walk their input through a cursor the caller owns and starts at 0.
 */
#include "limits/readings.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace qox {
namespace {

using Json = nlohmann::json;

// A JSON integer that is not negative (a float or a number beyond 64 bits
// is not one).
std::optional<std::uint64_t> non_negative_integer(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // The parser stores non-negative integers as unsigned, but a value built in code from an int is
  // signed even when it is 5, so both kinds are accepted.
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

std::optional<double> number(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  // NaN must stop here: std::clamp in percent would hand it back unchanged, as every comparison
  // with it is false.
  if (std::isnan(d)) return std::nullopt;
  return d;
}

double percent(double used) { return std::clamp(used, 0.0, 100.0); }

// The pointer leads into `object` and lives no longer than it. A key present with a JSON null
// gives a non-null pointer, so callers still check the type.
const Json* member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Reads the decimal digits of text[at, at + n); none when one is not a digit.
std::optional<std::int64_t> digits(std::string_view text, std::size_t at, std::size_t n) {
  // There is no bounds check: the caller must have made sure that at + n lies within the text.
  std::int64_t v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table; parse_rfc3339 tests the month first in the same
// condition.
unsigned month_days(std::int64_t y, std::int64_t m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Years are counted from March, so a leap day falls at the end and shifts no other month. For
  // 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
  // 719468 is 0.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<Window> claude_window_from_json(const Json& object, std::string_view id, std::uint64_t minutes) {
  const Json* util = member(object, "utilization");
  const Json* reset = member(object, "resetsAt");
  if (!util || !reset) return std::nullopt;
  const auto u = number(*util);
  const auto r = non_negative_integer(*reset);
  if (!u || !r) return std::nullopt;
  // Utilization comes as a fraction: 0.42 becomes 42, and 1.2 is held at 100.
  return Window{std::string(id), minutes, percent(*u * 100.0), *r, {}};
}

std::optional<Reading> claude_limits_reading(const Json& line, std::uint64_t seen_at) {
  const Json* info = member(line, "rate_limit_info");
  if (!info || !info->is_object()) return std::nullopt;
  Reading reading{"claude", "", {}, seen_at};
  if (const Json* unified = member(*info, "unifiedWindows"); unified && unified->is_object()) {
    // The table's order is the order of the windows in the reading.
    static constexpr struct {
      const char* name;
      const char* id;
      std::uint64_t minutes;
    } kWindows[] = {{"five_hour", "5h", 300},
                    {"seven_day", "week", 10080},
                    {"seven_day_opus", "week-opus", 10080},
                    {"seven_day_sonnet", "week-sonnet", 10080}};
    for (const auto& w : kWindows)
      if (const Json* o = member(*unified, w.name))
        if (auto win = claude_window_from_json(*o, w.id, w.minutes)) reading.windows.push_back(std::move(*win));
    // When no unified window is usable, control falls through to the single window described
    // directly in rate_limit_info.
    if (!reading.windows.empty()) return reading;
  }
  const Json* type = member(*info, "rateLimitType");
  if (!type || !type->is_string()) return std::nullopt;
  const auto& t = type->get_ref<const std::string&>();
  std::optional<Window> win;
  if (t == "five_hour")
    win = claude_window_from_json(*info, "5h", 300);
  else if (t.starts_with("seven_day"))
    win = claude_window_from_json(*info, "week", 10080);
  if (!win) return std::nullopt;
  reading.windows.push_back(std::move(*win));
  return reading;
}

// The order of the tests decides the name: 2880 is "2d" because whole days are tried before hours,
// 120 is "2h" and 90 is "90min". Without its own case 10080 would be "7d" and not match the "week"
// id used for the other sources.
std::string codex_window_id(std::uint64_t n) {
  if (n == 300) return "5h";
  if (n == 10080) return "week";
  if (n % 1440 == 0) return std::to_string(n / 1440) + "d";
  if (n % 60 != 0) return std::to_string(n) + "min";
  return std::to_string(n / 60) + "h";
}

std::optional<Window> next_codex_window(const Json& rate_limits, std::size_t& at) {
  static constexpr const char* kNames[] = {"primary", "secondary"};
  while (at < std::size(kNames)) {
    // The cursor moves before the checks, so an unusable "primary" is passed over and the same
    // call goes on to "secondary".
    const Json* w = member(rate_limits, kNames[at++]);
    if (!w || !w->is_object()) continue;
    const Json* used = member(*w, "used_percent");
    const Json* minutes = member(*w, "window_minutes");
    const Json* reset = member(*w, "resets_at");
    if (!used || !minutes || !reset) continue;
    const auto u = number(*used);
    const auto m = non_negative_integer(*minutes);
    const auto r = non_negative_integer(*reset);
    if (!u || !m || !r) continue;
    // used_percent is already a percentage, so it is clamped but not scaled.
    return Window{codex_window_id(*m), *m, percent(*u), *r, {}};
  }
  return std::nullopt;
}

// Drops limit_id and limit_name, so the caller cannot tell from the result which bucket the line
// counted against.
std::optional<Reading> codex_reading_from_line(std::string_view line) {
  auto found = codex_limit_line(line);
  if (!found) return std::nullopt;
  return std::move(found->reading);
}

std::optional<CodexLimitLine> codex_limit_line(std::string_view line) {
  // Log lines can be long and most callers' lines may hold no limits, so the quoted key is
  // searched for before the costly parse.
  if (line.find("\"rate_limits\"") == std::string_view::npos) return std::nullopt;
  const Json parsed = Json::parse(line, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  const Json* payload = member(parsed, "payload");
  const Json* limits = payload ? member(*payload, "rate_limits") : nullptr;
  if (!limits) return std::nullopt;
  std::vector<Window> windows;
  std::size_t at = 0;
  while (auto w = next_codex_window(*limits, at)) windows.push_back(std::move(*w));
  const Json* stamp = member(parsed, "timestamp");
  if (!stamp || !stamp->is_string()) return std::nullopt;
  // The line's own time becomes seen_at, which newest_codex_reading compares to choose between
  // lines and files.
  const auto seen_at = parse_rfc3339(stamp->get_ref<const std::string&>());
  if (!seen_at) return std::nullopt;
  if (windows.empty()) return std::nullopt;
  std::string plan;
  if (const Json* p = member(*limits, "plan_type"); p && p->is_string()) plan = p->get<std::string>();
  CodexLimitLine out{Reading{"codex", std::move(plan), std::move(windows), *seen_at}, {}, {}};
  // Both names stay empty when absent or not strings; newest_codex_reading keys buckets by
  // limit_id and shows it when limit_name is empty.
  if (const Json* id = member(*limits, "limit_id"); id && id->is_string()) out.limit_id = id->get<std::string>();
  if (const Json* name = member(*limits, "limit_name"); name && name->is_string())
    out.limit_name = name->get<std::string>();
  return out;
}

std::optional<std::uint64_t> parse_rfc3339(std::string_view text) {
  // 19 characters reach the end of the seconds, as in "2024-05-01T12:00:00", which keeps the fixed
  // digit positions below within the text.
  if (text.size() < 19) return std::nullopt;
  const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > month_days(*year, *month)) return std::nullopt;
  // Second 60 admits a leap second; the sum below makes 23:59:60 equal to 00:00:00 of the next
  // day.
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  // After the seconds: an optional fraction, then "Z", an offset, or nothing.
  std::size_t i = 19;
  // The fraction is checked but dropped, so times round down to the second; a "." with no digit
  // after it is refused.
  if (i < text.size() && text[i] == '.') {
    ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  const std::string_view zone = text.substr(i);
  // The empty case must be settled before zone[0] is read below. A time without a zone counts as
  // UTC.
  if (zone == "Z" || zone == "z" || zone.empty()) {
    offset = 0;
  } else if (zone[0] == '+' || zone[0] == '-') {
    // Both stay empty unless the zone has the form "+05:30" or "+0530", so other lengths are
    // refused below. Either form gives (5 * 60 + 30) * 60 = 19800 seconds.
    std::optional<std::int64_t> oh, om;
    if (zone.size() == 6 && zone[3] == ':') {
      oh = digits(zone, 1, 2);
      om = digits(zone, 4, 2);
    } else if (zone.size() == 5) {
      oh = digits(zone, 1, 2);
      om = digits(zone, 3, 2);
    }
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offset = (*oh * 60 + *om) * 60 * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // Local time minus its offset is UTC: "12:00+02:00" is 10:00Z.
  const std::int64_t secs =
      days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
  // The result is unsigned, so a moment before 1970 is refused rather than wrapped to a huge
  // number.
  if (secs < 0) return std::nullopt;
  return static_cast<std::uint64_t>(secs);
}

// Makes the group name shown for the windows: "A and B Models" loses its tail and becomes "A e B".
// The tail is removed as often as it repeats, and a name without these parts comes back unchanged.
std::string antigravity_group_label(std::string_view name) {
  std::string label(name);
  for (const std::string_view tail : {std::string_view(" Models"), std::string_view(" models")})
    while (label.size() >= tail.size() && std::string_view(label).substr(label.size() - tail.size()) == tail)
      label.resize(label.size() - tail.size());
  std::string out;
  for (std::size_t i = 0; i < label.size();) {
    if (label.compare(i, 5, " and ") == 0) {
      out += " e ";
      i += 5;
    } else {
      out += label[i++];
    }
  }
  return out;
}

std::optional<Window> next_antigravity_window(const Json& buckets, const std::string& group, std::size_t& at) {
  if (!buckets.is_array()) return std::nullopt;
  while (at < buckets.size()) {
    const Json& b = buckets[at++];
    if (!b.is_object()) continue;
    // Only a boolean true disables a bucket; a missing field or another type leaves it in use.
    if (const Json* d = member(b, "disabled"); d && d->is_boolean() && d->get<bool>()) continue;
    const Json* window = member(b, "window");
    if (!window || !window->is_string()) continue;
    const auto& w = window->get_ref<const std::string&>();
    std::string id;
    std::uint64_t minutes = 0;
    if (w == "5h") {
      id = "5h";
      minutes = 300;
    } else if (w == "weekly") {
      id = "week";
      minutes = 10080;
    } else {
      continue;
    }
    const Json* fraction = member(b, "remaining_fraction");
    const Json* reset = member(b, "reset_time");
    if (!fraction || !reset || !reset->is_string()) continue;
    const auto f = number(*fraction);
    const auto r = parse_rfc3339(reset->get_ref<const std::string&>());
    if (!f || !r) continue;
    // The source tells what remains, the window what is used: a remaining fraction of 0.75 gives
    // 25 percent.
    return Window{std::move(id), minutes, percent((1.0 - *f) * 100.0), *r, group};
  }
  return std::nullopt;
}

Result<Reading> antigravity_usage_reading(std::string_view output, std::uint64_t seen_at) {
  // The whole output must be one JSON document; extra text around it makes the parse fail and the
  // answer an error.
  const Json parsed = Json::parse(output, nullptr, false);
  if (parsed.is_discarded()) return fail(kAgyNoLimits);
  const Json* command = member(parsed, "command");
  const Json* data = command ? member(*command, "data") : nullptr;
  const Json* groups = data ? member(*data, "groups") : nullptr;
  if (!groups || !groups->is_array()) return fail(kAgyNoLimits);
  Reading reading{"antigravity", "", {}, seen_at};
  for (const Json& g : *groups) {
    std::string name;
    // A group without a name still counts, with an empty label on its windows.
    if (const Json* n = member(g, "name"); n && n->is_string()) name = n->get<std::string>();
    const std::string label = antigravity_group_label(name);
    std::vector<Window> windows;
    if (const Json* buckets = member(g, "buckets")) {
      std::size_t at = 0;
      while (auto w = next_antigravity_window(*buckets, label, at)) windows.push_back(std::move(*w));
    }
    // Sorting inside each group puts 5h before week while the groups keep their given order; the
    // stable sort also keeps equal lengths as they came.
    std::stable_sort(windows.begin(), windows.end(),
                     [](const Window& a, const Window& b) { return a.minutes < b.minutes; });
    for (auto& w : windows) reading.windows.push_back(std::move(w));
  }
  if (reading.windows.empty()) return fail(kAgyNoLimits);
  return reading;
}

}  // namespace qox
