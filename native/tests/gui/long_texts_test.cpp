#include "gui/long_texts.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace qox::gui {
namespace {

using nlohmann::json;

// What the page does with the three parts: the rest read, each long text
// joined from its pieces and put where it belongs.
json put_back(const LongTexts& t) {
  json value = json::parse(t.rest);
  std::size_t k = 0;
  for (const auto& entry : json::parse(t.where)) {
    std::string text;
    for (std::size_t i = 0; i < entry[1].get<std::size_t>(); ++i) text += t.pieces.at(k++);
    json::json_pointer at;
    for (const auto& step : entry[0]) at /= step.is_string() ? step.get<std::string>() : std::to_string(step.get<std::size_t>());
    value[at] = text;
  }
  EXPECT_EQ(k, t.pieces.size());
  return value;
}

TEST(LongTexts, EveryLongTextComesBackWhereItWas) {
  const std::string long_a(100, 'a');
  // Four-byte characters across every piece boundary.
  std::string emoji;
  for (int i = 0; i < 40; ++i) emoji += "x🙂";
  const std::string cases[] = {
      json{{"key", "claude:dir:/p"},
           {"line", {{"type", "assistant"}, {"message", {{"content", json::array({{{"type", "text"}, {"text", long_a + "\n\"fim\""}}})}}}}}}
          .dump(),
      json{{"a b\"ç", long_a}, {"__proto__", emoji}, {"n", {1, -2, 3.5, 1e300, nullptr, true, "curto"}}}.dump(),
      json(json::array({long_a, json::array({json::object(), emoji}), long_a})).dump(),
      json(emoji).dump(),
      R"({"big":18446744073709551615,"neg":-9223372036854775808,"f":0.1,"t":")" + long_a + "\"}",
  };
  for (const auto& text : cases) {
    const auto taken = take_long_texts(text, 64, 16);
    ASSERT_TRUE(taken) << text;
    for (const auto& piece : taken->pieces) {
      EXPECT_LE(piece.size(), 16u);
      EXPECT_FALSE(piece.empty());
      // No piece starts inside a character.
      EXPECT_NE(static_cast<unsigned char>(piece[0]) & 0xC0, 0x80) << piece;
    }
    EXPECT_EQ(taken->rest.find(long_a), std::string::npos);
    EXPECT_EQ(put_back(*taken), json::parse(text)) << text;
  }
}

TEST(LongTexts, NothingIsTakenFromWhatCannotGoAsPlainText) {
  const std::string long_a(100, 'a');
  const std::string cases[] = {
      json{{"short", "abc"}, {"n", 1}}.dump(),              // no long text
      json{{"t", long_a + std::string(1, '\0')}}.dump(),    // a NUL
      "{\"t\":\"" + long_a + "\"",                           // not whole
      "{\"t\":\"" + long_a + "\"} {}",                       // more than one value
      "{\"t\":\"" + long_a + "\\ud800\"}",                  // half a character
  };
  for (const auto& text : cases) EXPECT_FALSE(take_long_texts(text, 64, 16)) << text;
}

}  // namespace
}  // namespace qox::gui
