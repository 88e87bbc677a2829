// The relay's reading of a workbench's frames: the written form read without
// a JSON tree must give what a JSON reader gives, and anything it cannot
// read exactly falls to the JSON reader.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "relay/host_frame.h"

namespace qox::relay {
namespace {

TEST(HostFrame, ReadsAsJsonWould) {
  struct Row {
    std::string text;
    std::optional<std::uint64_t> to;  // none: not a frame
    std::string d;
    bool drop = false;
    bool accept = false;
  };
  const std::string sealed = R"({\"c\":\"AbC-_09\",\"t\":\"m\"})";
  const Row rows[] = {
      {R"({"d":")" + sealed + R"(","to":3})", 3, R"({"c":"AbC-_09","t":"m"})"},
      {R"({"d":"","to":0})", 0, ""},
      {R"({"d":"a\\b\/c\n\t\r\b\f","to":18446744073709551615})", 18446744073709551615ull, "a\\b/c\n\t\r\b\f"},
      // Escapes at the start and the end of the text.
      {R"({"d":"\"x\"","to":1})", 1, "\"x\""},
      // \u…, white space and other member orders go to the JSON reader.
      {R"({"d":"\u00e9","to":2})", 2, "\xc3\xa9"},
      {R"({ "d":"x","to":2})", 2, "x"},
      {R"({"to":2,"d":"x"})", 2, "x"},
      {R"({"drop":true,"to":5})", 5, "", true},
      {R"({"accept":true,"to":6})", 6, "", false, true},
      // Not frames.
      {std::string(R"({"d":"a)") + '\n' + R"(b","to":1})", std::nullopt, ""},
      {R"({"d":"x","to":01})", std::nullopt, ""},
      {R"({"d":"x","to":18446744073709551616})", std::nullopt, ""},
      {R"({"d":"x","to":-1})", std::nullopt, ""},
      {R"({"d":"x)", std::nullopt, ""},
      {R"({"d":"x\q","to":1})", std::nullopt, ""},
      {R"({"drop":false,"to":5})", std::nullopt, ""},
      {R"({"accept":1,"to":5})", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    const auto f = read_host_frame(r.text);
    ASSERT_EQ(f.has_value(), r.to.has_value());
    if (!f) continue;
    EXPECT_EQ(f->to, *r.to);
    EXPECT_EQ(f->drop, r.drop);
    EXPECT_EQ(f->accept, r.accept);
    if (r.drop || r.accept) {
      EXPECT_FALSE(f->d);
    } else {
      ASSERT_TRUE(f->d);
      EXPECT_EQ(*f->d, r.d);
    }
  }
}

TEST(HostFrame, OneMessageHoldsOneFrameALine) {
  const auto frames = read_host_frames(
      "{\"d\":\"um\",\"to\":1}\n{\"d\":\"dois\\n\",\"to\":2}\nnada\n{\"accept\":true,\"to\":3}");
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].to, 1u);
  EXPECT_EQ(*frames[0].d, "um");
  EXPECT_EQ(frames[1].to, 2u);
  EXPECT_EQ(*frames[1].d, "dois\n");
  EXPECT_EQ(frames[2].to, 3u);
  EXPECT_TRUE(frames[2].accept);
  EXPECT_EQ(read_host_frames(R"({"d":"só","to":9})").size(), 1u);
  EXPECT_TRUE(read_host_frames("").empty());
}

}  // namespace
}  // namespace qox::relay
