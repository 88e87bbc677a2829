// Usage readings from their sources' own shapes: Claude Code's
// "rate_limit_event" lines (the real program's output kept as a fixture),
// Codex's session-log lines, agy's "/usage" answer, and the dates they carry.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "limits/probes.h"
#include "limits/readings.h"
#include "platform/files.h"

namespace qox {
namespace {

using nlohmann::json;

// Reads a stored sample from the source tree. The check is a non-fatal EXPECT, so a missing file
// is reported by name and the caller goes on with an empty string, which then fails in its own
// checks as well.
std::string fixture(const std::string& name) {
  auto text = read_file(std::string(QOX_SOURCE_DIR) + "/native/tests/limits/fixtures/" + name);
  EXPECT_TRUE(text) << name;
  return text.value_or("");
}

// Builds an expected window in one line. The group defaults to empty because the Claude and Codex
// cases expect windows without one; only the Antigravity cases pass a label.
Window w(std::string id, std::uint64_t minutes, double used, std::uint64_t resets_at, std::string group = {}) {
  return Window{std::move(id), minutes, used, resets_at, std::move(group)};
}

// The real probe output of claude 2.1.346 signed in with a subscription
// token, against a model server that sent the rate-limit headers.
TEST(ClaudeReadings, TheRealProbeOutputGivesTheFiveHourAndWeekWindows) {
  // 77 is an arbitrary moment: finding it again in seen_at shows that the reading is stamped with
  // the caller's time, not with one taken from the output.
  auto r = claude_reading_from_output(fixture("claude_probe_2.1.346.jsonl"), 77);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->provider, "claude");
  EXPECT_EQ(r->plan, "");
  EXPECT_EQ(r->seen_at, 77u);
  // The size check is an ASSERT because the next lines index the vector; going on with fewer
  // windows would read past its end.
  ASSERT_EQ(r->windows.size(), 2u);
  EXPECT_EQ(r->windows[0], w("5h", 300, 42, 1797258172));
  EXPECT_EQ(r->windows[1], w("week", 10080, 17, 1797513772));
}

// The text "rate_limit_event" somewhere in a line is not enough. The assistant line carries a
// complete rate_limit_info, so only its type can rule it out. Broken JSON and bytes that are not
// UTF-8 must end in the same ordinary error, not in an exception.
TEST(ClaudeReadings, OutputWithoutAUsableEventIsAnError) {
  const std::vector<std::string> outputs = {
      "",
      "{\"type\":\"result\",\"is_error\":true,\"result\":\"Invalid API key · Please run /login\"}\n",
      // Only a quoted name inside an answer.
      "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"rate_limit_event\"}]},"
      "\"rate_limit_info\":{\"rateLimitType\":\"five_hour\",\"utilization\":0.5,\"resetsAt\":9}}\n",
      "{\"type\":\"rate_limit_event\",\"rate_limit_info\":{\"status\":\"allowed\"}}\n",
      "rate_limit_event {not json\n",
      "\xff\xfe rate_limit_event \xc3\n"};
  for (const auto& out : outputs) {
    auto r = claude_reading_from_output(out, 1);
    ASSERT_FALSE(r.ok()) << out;
    EXPECT_EQ(r.error(), "o Claude respondeu sem informar os limites (ele está conectado?)");
  }
}

// Events replace each other and are not merged: the five_hour window of the first line is absent
// from the result. The last line has an empty rate_limit_info, so it does not count and the
// seven_day event before it stands. The input also mixes a CRLF ending, an LF ending and a last
// line with no ending.
TEST(ClaudeReadings, TheLastUsableEventWins) {
  const std::string out =
      "{\"type\":\"rate_limit_event\",\"rate_limit_info\":{\"rateLimitType\":\"five_hour\",\"utilization\":0.1,"
      "\"resetsAt\":100}}\r\n"
      "{\"type\":\"rate_limit_event\",\"rate_limit_info\":{\"rateLimitType\":\"seven_day\",\"utilization\":0.2,"
      "\"resetsAt\":200}}\n"
      "{\"type\":\"rate_limit_event\",\"rate_limit_info\":{}}";
  auto r = claude_reading_from_output(out, 5);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->windows.size(), 1u);
  EXPECT_EQ(r->windows[0], w("week", 10080, 20, 200));
}

// Covers how one rate_limit_info object becomes windows. Utilization is a fraction and used is a
// percentage, so 0.25 gives 25. The model-specific weeks keep their own ids only under
// unifiedWindows; named by rateLimitType, seven_day_opus and seven_day_sonnet both give the plain
// "week". For 1e308 the percentage would exceed what a double can hold, and the result is still
// 100.
TEST(ClaudeReadings, WindowTable) {
  struct Case {
    const char* info;
    std::vector<Window> windows;  // empty: no reading
  };
  const Case cases[] = {
      // Every unified window, in the fixed order whatever the member order.
      {R"({"unifiedWindows":{"seven_day_sonnet":{"utilization":0.5,"resetsAt":4},
           "seven_day_opus":{"utilization":0.25,"resetsAt":3},"seven_day":{"utilization":0,"resetsAt":2},
           "five_hour":{"utilization":1,"resetsAt":1}}})",
       {w("5h", 300, 100, 1), w("week", 10080, 0, 2), w("week-opus", 10080, 25, 3), w("week-sonnet", 10080, 50, 4)}},
      {R"({"unifiedWindows":{"seven_day_opus":{"utilization":0.3,"resetsAt":9}}})", {w("week-opus", 10080, 30, 9)}},
      // Clamped to 0..100.
      {R"({"unifiedWindows":{"five_hour":{"utilization":1.2,"resetsAt":1},"seven_day":{"utilization":-0.5,"resetsAt":2}}})",
       {w("5h", 300, 100, 1), w("week", 10080, 0, 2)}},
      {R"({"unifiedWindows":{"five_hour":{"utilization":1e308,"resetsAt":1}}})", {w("5h", 300, 100, 1)}},
      // Unusable unified windows fall back to rateLimitType on the object itself.
      {R"({"unifiedWindows":{"five_hour":{"utilization":"0.5","resetsAt":1}},
           "rateLimitType":"seven_day_opus","utilization":0.4,"resetsAt":7})",
       {w("week", 10080, 40, 7)}},
      {R"({"rateLimitType":"five_hour","utilization":0.4,"resetsAt":7})", {w("5h", 300, 40, 7)}},
      {R"({"rateLimitType":"seven_day_sonnet","utilization":0.4,"resetsAt":7})", {w("week", 10080, 40, 7)}},
      {R"({"rateLimitType":"overage","utilization":0.4,"resetsAt":7})", {}},
      {R"({"rateLimitType":"five_hour","utilization":0.4})", {}},
      // resetsAt must be a non-negative integer.
      {R"({"rateLimitType":"five_hour","utilization":0.4,"resetsAt":-7})", {}},
      {R"({"rateLimitType":"five_hour","utilization":0.4,"resetsAt":7.5})", {}},
      {R"({"rateLimitType":"five_hour","utilization":0.4,"resetsAt":99999999999999999999999})", {}},
      {R"({"rateLimitType":"five_hour","utilization":null,"resetsAt":7})", {}},
      {R"({"unifiedWindows":[],"rateLimitType":5})", {}},
      {R"([])", {}},
  };
  for (const auto& c : cases) {
    // The rows hold only the inner object, so it is wrapped here in the event line that
    // claude_limits_reading takes already parsed.
    const json line = {{"type", "rate_limit_event"}, {"rate_limit_info", json::parse(c.info)}};
    auto r = claude_limits_reading(line, 42);
    // A row without windows expects no reading at all; a reading with an empty window list would
    // fail here.
    if (c.windows.empty()) {
      EXPECT_FALSE(r) << c.info;
      continue;
    }
    ASSERT_TRUE(r) << c.info;
    EXPECT_EQ(r->windows, c.windows) << c.info;
    EXPECT_EQ(r->seen_at, 42u);
  }
  // An event with no rate_limit_info member, which the table cannot express because each row
  // supplies one.
  EXPECT_FALSE(claude_limits_reading(json{{"type", "rate_limit_event"}}, 1));
}

// An id uses the largest unit that divides the minutes exactly: 2880 is "2d", 1500 is not whole
// days and gives "25h", 90 is not whole hours and gives "90min". 10080 is the exception, "week"
// and not "7d". Zero divides evenly by a day, hence "0d", and the largest 64-bit value must come
// through without overflow.
TEST(CodexReadings, WindowIds) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {300, "5h"},    {10080, "week"}, {2880, "2d"},   {1440, "1d"},  {90, "90min"},
      {60, "1h"},     {45, "45min"},   {120, "2h"},    {0, "0d"},     {43200, "30d"},
      {1, "1min"},    {1500, "25h"},   {18446744073709551615ull, "18446744073709551615min"}};
  for (const auto& [minutes, id] : cases) EXPECT_EQ(codex_window_id(minutes), id) << minutes;
}

TEST(CodexReadings, LineTable) {
  // Valid limits shared by several rows, so that a rejected row fails for its timestamp or for
  // where the limits sit, not for the limits themselves. The 150 percent is deliberate: it must
  // come out as 100.
  const std::string ok_limits =
      R"("rate_limits":{"primary":{"used_percent":12.5,"window_minutes":300,"resets_at":1000},)"
      R"("secondary":{"used_percent":150,"window_minutes":10080,"resets_at":2000},"plan_type":"plus"})";
  struct Case {
    std::string line;
    bool reading;
  };
  const Case cases[] = {
      {R"({"timestamp":"2025-06-01T12:00:00.000Z","type":"event_msg","payload":{"type":"token_count",)" + ok_limits +
           "}}",
       true},
      // No windows, unreadable or short timestamps, no payload, not JSON.
      {R"({"timestamp":"2025-06-01T12:00:00Z","payload":{"rate_limits":{"primary":null,"plan_type":"plus"}}})", false},
      {R"({"timestamp":"2025-06-01","payload":{)" + ok_limits + "}}", false},
      {R"({"payload":{)" + ok_limits + "}}", false},
      {R"({"timestamp":"2025-06-01T12:00:00Z",)" + ok_limits + "}", false},
      {R"({"timestamp":"2025-06-01T12:00:00Z","payload":{"rate_limits":1}})", false},
      {"rate_limits", false},
      {R"({"timestamp":"2025-06-01T12:00:00Z","payload":{"text":"rate_limits"}})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(codex_reading_from_line(c.line).has_value(), c.reading) << c.line;

  // The table only tells whether a reading exists; the accepted row is parsed again here to check
  // its contents.
  auto r = codex_reading_from_line(cases[0].line);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->provider, "codex");
  EXPECT_EQ(r->plan, "plus");
  // The time comes from the line's own timestamp, with the fraction of a second dropped, since
  // this function is given no clock value.
  EXPECT_EQ(r->seen_at, 1748779200u);
  EXPECT_EQ(r->windows, (std::vector<Window>{w("5h", 300, 12.5, 1000), w("week", 10080, 100, 2000)}));

  // A window with a bad member is left out; the other stays; no plan is empty.
  auto one = codex_reading_from_line(
      R"({"timestamp":"2025-06-01T12:00:00Z","payload":{"rate_limits":{"primary":{"used_percent":1,"window_minutes":-300,"resets_at":1},)"
      R"("secondary":{"used_percent":-3,"window_minutes":90,"resets_at":5},"plan_type":7}}})");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->plan, "");
  // The primary window is dropped for its negative length, while the negative percentage of the
  // secondary one is only raised to 0. A wrong length loses the window, a wrong percentage is
  // clamped.
  EXPECT_EQ(one->windows, (std::vector<Window>{w("90min", 90, 0, 5)}));
}

TEST(Rfc3339, Table) {
  // The expected value is an optional because 0 is a valid answer, the epoch itself, and must stay
  // distinct from a text that cannot be read. Second 60 is accepted and counts on into the next
  // minute, 1748779200 + 60. Results are unsigned, so a moment before the epoch has no value and
  // is refused, even when only the offset moves it there.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2025-06-01T12:00:00Z", 1748779200},
      {"2025-06-01T12:00:00.123456Z", 1748779200},
      {"2025-06-01t12:00:00z", 1748779200},
      {"2025-06-01 12:00:00", 1748779200},  // no zone: UTC
      // The offset is applied: local time minus the offset is UTC.
      {"2025-06-01T14:00:00+02:00", 1748779200},
      {"2025-06-01T09:00:00.5-03:00", 1748779200},
      {"2025-06-01T09:00:00-0300", 1748779200},
      {"2025-06-01T12:00:00+00:00", 1748779200},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2000-03-01T00:00:00Z", 951868800},
      {"2025-06-01T12:00:60Z", 1748779260},
      // Not readable.
      {"2025-06-01T12:00:0", std::nullopt},
      {"", std::nullopt},
      {"2025-06-01T12:00:00+2:00", std::nullopt},
      {"2025-06-01T12:00:00+25:00", std::nullopt},
      {"2025-06-01T12:00:00+02:60", std::nullopt},
      {"2025-06-01T12:00:00 UTC", std::nullopt},
      {"2025-06-01T12:00:00.Z", std::nullopt},
      {"2025-06-01T12:00:00Zjunk", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2025-04-31T00:00:00Z", std::nullopt},
      {"2025-13-01T00:00:00Z", std::nullopt},
      {"2025-00-01T00:00:00Z", std::nullopt},
      {"2025-06-01T24:00:00Z", std::nullopt},
      {"+025-06-01T12:00:00Z", std::nullopt},
      {"2025-06-0xT12:00:00Z", std::nullopt},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"1970-01-01T00:30:00+01:00", std::nullopt},  // before 1970 in UTC
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_rfc3339(text), want) << text;
}

// A reading stamped with a zone must not be taken for a later one: "+02:00"
// is two hours earlier than the same clock time in "Z".
TEST(Rfc3339, AnOffsetStampIsNotInTheFuture) {
  const auto z = parse_rfc3339("2025-06-01T12:00:00Z");
  const auto plus2 = parse_rfc3339("2025-06-01T12:00:00+02:00");
  ASSERT_TRUE(z && plus2);
  // 12:00 at +02:00 is 10:00 UTC, so the difference is 7200 seconds. The values are unsigned:
  // subtracting the other way round would wrap to a huge number.
  EXPECT_EQ(*z - *plus2, 7200u);
}

// The words are removed only at the end of the name. " Models" is taken off as often as it occurs
// there, then " models", with no return to the first: "Gemini models Models" loses both, while
// "Gemini Models models" keeps its "Models". Each " and " becomes " e ".
TEST(AntigravityReadings, GroupLabels) {
  const std::pair<const char*, const char*> cases[] = {
      {"Gemini Models", "Gemini"},
      {"Claude and GPT models", "Claude e GPT"},
      {"Gemini Models Models", "Gemini"},
      {"Gemini models Models", "Gemini"},
      {"Gemini Models models", "Gemini Models"},  // " Models" goes first, then " models"
      {"Flash", "Flash"},
      {"", ""},
      {" Models", ""},
      {"A and B and C", "A e B e C"},
  };
  for (const auto& [name, label] : cases) EXPECT_EQ(antigravity_group_label(name), label) << name;
}

TEST(AntigravityReadings, UsageAnswer) {
  // Seven buckets, of which three are usable. The daily one, the disabled one, the one whose
  // fraction is a string and the one with the time "soon" are left out singly, without losing
  // their groups. Groups whose buckets are not an array, or are absent, add nothing.
  const std::string out = R"({"command":{"data":{"groups":[
    {"name":"Gemini Models","buckets":[
      {"window":"weekly","remaining_fraction":0.75,"reset_time":"2025-06-08T00:00:00Z"},
      {"window":"5h","remaining_fraction":0.1,"reset_time":"2025-06-01T17:00:00+02:00"},
      {"window":"daily","remaining_fraction":0.5,"reset_time":"2025-06-02T00:00:00Z"},
      {"window":"5h","remaining_fraction":0.5,"reset_time":"2025-06-01T17:00:00Z","disabled":true}]},
    {"name":"Claude and GPT models","buckets":[
      {"window":"5h","remaining_fraction":1.5,"reset_time":"2025-06-01T18:00:00Z"},
      {"window":"weekly","remaining_fraction":"0.5","reset_time":"2025-06-08T00:00:00Z"},
      {"window":"weekly","remaining_fraction":0.5,"reset_time":"soon"}]},
    {"buckets":{"window":"5h"}},
    {"name":"Sem janelas"}]}}})";
  auto r = antigravity_usage_reading(out, 9);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->provider, "antigravity");
  EXPECT_EQ(r->seen_at, 9u);
  // Groups keep the order of the answer, but inside a group "5h" comes before "week" although the
  // answer lists weekly first.
  ASSERT_EQ(r->windows.size(), 3u);
  EXPECT_EQ(r->windows[0].id, "5h");
  EXPECT_EQ(r->windows[0].group, "Gemini");
  // The answer tells what remains, so used is (1 - 0.1) * 100. 0.1 has no exact binary form, hence
  // the tolerance; the fractions behind the other two windows give exact results and are compared
  // whole.
  EXPECT_NEAR(r->windows[0].used, 90, 1e-9);
  EXPECT_EQ(r->windows[0].resets_at, 1748790000u);  // 15:00Z
  EXPECT_EQ(r->windows[1], w("week", 10080, 25, 1749340800, "Gemini"));
  // A remaining fraction of 1.5 would mean -50 percent used, which is clamped to 0.
  EXPECT_EQ(r->windows[2], w("5h", 300, 0, 1748800800, "Claude e GPT"));
}

// Empty text, text that is not JSON, JSON of another shape and a well-formed answer with no usable
// window all end in one message. In the "monthly" row the fraction and the time are valid, so the
// window name alone makes it unusable.
TEST(AntigravityReadings, UnusableAnswers) {
  const char* outputs[] = {
      "",
      "not json",
      "Error: not signed in",
      R"({"command":{"data":{}}})",
      R"({"command":{"data":{"groups":{}}}})",
      R"({"command":{"data":{"groups":[]}}})",
      R"({"command":{"data":{"groups":[{"name":"X","buckets":[{"window":"monthly","remaining_fraction":1,"reset_time":"2025-06-01T00:00:00Z"}]}]}}})",
      R"([1,2,3])",
      "{\"command\":{\"data\":{\"groups\":[]}}} trailing",
  };
  for (const char* out : outputs) {
    auto r = antigravity_usage_reading(out, 1);
    ASSERT_FALSE(r.ok()) << out;
    EXPECT_EQ(r.error(), "o Antigravity respondeu sem informar os limites (ele está conectado?)");
  }
}

}  // namespace
}  // namespace qox
