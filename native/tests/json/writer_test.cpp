// Writing: compact and pretty layout, the float layout, escapes and
// invalid UTF-8, and the conversions to parsed values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "fixtures.h"
#include "json/writer.h"
#include "platform/utf8.h"

namespace {

using qox::json::Style;

TEST(JsonWrite, FloatLayout) {
  const std::pair<double, const char*> cases[] = {
      {42.0, "42.0"},
      {50, "50.0"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e16"},
      {1.25e17, "1.25e17"},
      {123.456, "123.456"},
      {0.0001, "0.0001"},
      {0.00001234, "0.00001234"},
      {1e-6, "1e-6"},
      {-2.5e-7, "-2.5e-7"},
      {1.5e300, "1.5e300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [v, text] : cases) {
    std::string out;
    qox::json::append_f64(out, v);
    EXPECT_EQ(out, text) << v;
    if (std::isfinite(v)) {
      // What is written reads back to the same value.
      auto back = qox::json::parse(out);
      ASSERT_TRUE(back.ok()) << out;
      EXPECT_EQ(back->get<double>(), v) << out;
    }
  }
}

TEST(JsonWrite, TextEscapesAndInvalidUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"a\nb\tc\"d\\e/", R"("a\nb\tc\"d\\e/")"},
      {"ç ação ☃ 😀", "\"ç ação ☃ 😀\""},
      {std::string("\x01\x1f\b\f\r\x7f", 6), "\"\\u0001\\u001f\\b\\f\\r\x7f\""},
      {std::string("\0", 1), R"("\u0000")"},
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\""},                          // cut short: one replacement
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate's bytes
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong
      {"ok\xF0\x9F\x98", "\"ok\xEF\xBF\xBD\""},
  };
  for (const auto& [in, out] : cases) {
    std::string s;
    qox::json::append_string(s, in);
    EXPECT_EQ(s, out);
    // The same at every place around the writer's sixteen-byte blocks, and
    // for a valid text through the unchecked form too.
    for (std::size_t pad = 0; pad <= 33; ++pad) {
      const std::string head(pad, 'a'), tail(17, 'b');
      const std::string want = "\"" + head + out.substr(1, out.size() - 2) + tail + "\"";
      std::string padded;
      qox::json::append_string(padded, head + in + tail);
      EXPECT_EQ(padded, want) << pad;
      if (!qox::valid_utf8(in)) continue;
      std::string unchecked;
      qox::json::append_valid_string(unchecked, head + in + tail);
      EXPECT_EQ(unchecked, want) << pad;
    }
  }
  // A free-form value holding invalid UTF-8 is written, never thrown on.
  nlohmann::json v = {{"k", "x\xFFy"}};
  EXPECT_EQ(qox::json::write_value(v), "{\"k\":\"x\xEF\xBF\xBDy\"}");
}

TEST(JsonWrite, ValidTextWrittenAsTheCheckedFormWritesIt) {
  // Texts dense in quotation marks and reverse solidi (a JSON line quoted
  // as a string), with control characters and multi-byte characters
  // between, at every length around the sixteen-byte blocks and past the
  // pieces a long text is written in; what the string held before stays.
  const std::string alphabet[] = {"a", "\"", "\\", "/", "\n", "\x01", "\x1f", "\x7f", "é", "😀", "{", "z"};
  std::mt19937 rng(11);
  auto text_of = [&](std::size_t units, bool controls) {
    std::string t;
    while (t.size() < units) {
      const auto& piece = alphabet[rng() % std::size(alphabet)];
      if (!controls && static_cast<unsigned char>(piece[0]) < 0x20) continue;
      t += piece;
    }
    return t;
  };
  std::vector<std::string> texts;
  for (std::size_t n = 0; n <= 70; ++n)
    for (int k = 0; k < 6; ++k) texts.push_back(text_of(n, k % 2 == 0));
  texts.push_back(text_of(200000, false));
  std::string far = text_of(140000, false);
  far[130000] = '\x02';  // a control character in the third piece
  texts.push_back(far);
  for (const auto& t : texts) {
    std::string want = "[", got = "[";
    qox::json::append_string(want, t);
    qox::json::append_valid_string(got, t);
    ASSERT_EQ(got, want) << t.size();
  }
}

TEST(JsonWrite, DeeplyNestedParsedValue) {
  // Values parsed elsewhere have no depth limit; writing them must not
  // exhaust the stack.
  const int levels = 300000;
  nlohmann::json v = nlohmann::json::array();
  for (int i = 1; i < levels; ++i) {
    nlohmann::json outer = nlohmann::json::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  const std::string out = qox::json::write_value(v);
  EXPECT_EQ(out, std::string(levels, '[') + std::string(levels, ']'));
}

TEST(JsonWrite, CompactAndPretty) {
  fx::Sample s;
  s.name = "n";
  s.used = 50;
  s.items = {{"a", 1}};
  s.counts = {{"k", 2}};
  s.group = "g";
  EXPECT_EQ(qox::json::write(s),
            R"({"name":"n","port":0,"used":50.0,"cwd":null,"items":[{"a":"a","b":1}],"counts":{"k":2},"group":"g"})");
  EXPECT_EQ(qox::json::write(s, Style::pretty),
            "{\n"
            "  \"name\": \"n\",\n"
            "  \"port\": 0,\n"
            "  \"used\": 50.0,\n"
            "  \"cwd\": null,\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"a\": \"a\",\n"
            "      \"b\": 1\n"
            "    }\n"
            "  ],\n"
            "  \"counts\": {\n"
            "    \"k\": 2\n"
            "  },\n"
            "  \"group\": \"g\"\n"
            "}");
  fx::Sample empty;
  EXPECT_EQ(qox::json::write(empty, Style::pretty),
            "{\n  \"name\": \"\",\n  \"port\": 0,\n  \"used\": 0.0,\n  \"cwd\": null,\n  \"items\": [],\n"
            "  \"counts\": {}\n}");
  EXPECT_EQ(qox::json::write(std::vector<int>{}, Style::pretty), "[]");
  EXPECT_EQ(qox::json::write_value(nlohmann::json::parse(R"({"a":[1,[]],"b":{}})"), Style::pretty),
            "{\n  \"a\": [\n    1,\n    []\n  ],\n  \"b\": {}\n}");
}

TEST(JsonWrite, ReadWriteRoundTrip) {
  const char* text =
      R"({"name":"ação\n","port":65535,"used":0.1,"cwd":"/tmp/x","items":[{"a":"","b":4294967295}],"counts":{"a":18446744073709551615},"group":"g"})";
  auto r = qox::json::read<fx::Sample>(text);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(qox::json::write(*r), text);
  auto again = qox::json::read<fx::Sample>(qox::json::write(*r, Style::pretty));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(qox::json::write(*again), text);
}

TEST(JsonWrite, ParsedValueConversions) {
  // A float field read from 50 stays a float through the parsed value.
  auto r = qox::json::from_value<fx::Sample>(nlohmann::json{{"name", "x"}, {"used", 50}});
  ASSERT_TRUE(r.ok());
  const nlohmann::json v = qox::json::to_value(*r);
  EXPECT_TRUE(v["used"].is_number_float());
  EXPECT_EQ(qox::json::write_value(v["used"]), "50.0");
  EXPECT_FALSE(v.contains("group"));  // left out when empty

  // Keys in declaration order, the tag first.
  fx::Job job{"j", fx::Panel{"site_up", ""}, {}};
  EXPECT_EQ(qox::json::write_value(qox::json::to_ordered_value(job)),
            R"({"name":"j","trigger":{"kind":"panel","what":"site_up","target":""},"steps":[]})");
  EXPECT_EQ(qox::json::write(job), qox::json::write_value(qox::json::to_ordered_value(job)));
  auto back = qox::json::from_value<fx::Job>(qox::json::to_value(job));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(qox::json::write(*back), qox::json::write(job));

  // Non-finite floats become null.
  fx::Numbers n;
  n.f64 = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(qox::json::to_value(n)["f64"].is_null());
  EXPECT_EQ(qox::json::write(n), R"({"u8":0,"u32":0,"u64":0,"i64":0,"f64":null,"any":null})");
}

}  // namespace
