#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "text/text.h"

namespace qox {
using Json = nlohmann::json;

TEST(FoldText, Table) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"  Ação São JOÃO \t\n", "acao sao joao"},
      {"Ñandú", "ñandu"},
      {"Relatório", "relatorio"},
      {"ÀÁÂÃÄ ÇÈÉÊË ÌÍÎÏ ÒÓÔÕÖ ÙÚÛÜ", "aaaaa ceeee iiii ooooo uuuu"},
      {"åæøýÿ ÅÆØÝ", "åæøýÿ åæøý"},
      // Decomposed accents (as some phones send) fold like composed ones.
      {"Joa\u0303o Sa\u0303o Jose\u0301", "joao sao jose"},
      {"A\u0301GUA", "agua"},
      {"n\u0303", "ñ"},
      // Turkish: dotless ı stays; İ lower-cases to i plus a combining dot.
      {"ı", "ı"},
      {"İ", "i\u0307"},
      // Unicode white space at the ends, kept inside.
      {"\u00a0\u2003Ola\u3000mundo\u2029", "ola\u3000mundo"},
      {"ẞ", "ß"},
      {"ΣΑΣ", "σας"},
      {"", ""},
      {" \t ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fold_text(c.in), c.out) << c.in;
}

TEST(FoldText, InvalidUtf8BecomesReplacement) { EXPECT_EQ(fold_text("A\xff"), "a\uFFFD"); }

TEST(CutChars, Table) {
  const std::string a6000(6000, 'a');
  EXPECT_EQ(cut_chars(a6000 + "b", 6000), a6000 + "…");
  EXPECT_EQ(cut_chars(a6000, 6000), a6000);
  // Multi-byte characters count as one each.
  EXPECT_EQ(cut_chars("ção", 3), "ção");
  EXPECT_EQ(cut_chars("çãoé", 3), "ção…");
  EXPECT_EQ(cut_chars("😀😀😀", 2), "😀😀…");
  EXPECT_EQ(cut_chars("", 0), "");
  EXPECT_EQ(cut_chars("x", 0), "…");
}

TEST(QuoteBlock, RunsOfQuotesNeverCloseTheBlock) {
  const struct {
    std::string in, body;
  } cases[] = {
      {"sem aspas", "sem aspas"},
      {"a\"b\"\"c", "a\"b\"\"c"},
      {"x\"\"\"y", "x\"\"y"},
      {"x\"\"\"\"y", "x\"\"y"},
      {"x\"\"\"\"\"\"y", "x\"\"y"},
      {"\"\"\"\"\"\"\"", "\"\""},
      {"\"\"\" e \"\"\"\"", "\"\" e \"\""},
  };
  for (const auto& c : cases) {
    const std::string out = quote_block(c.in);
    EXPECT_EQ(out, "\"\"\"\n" + c.body + "\n\"\"\"") << c.in;
    EXPECT_EQ(out.substr(4, out.size() - 8).find("\"\"\""), std::string::npos) << c.in;
  }
}

TEST(FirstTextField, FirstStringWinsAndIsTrimmed) {
  const auto obj = Json::parse(R"({"nome": 3, "name": "  palavra \n", "title": "outro"})");
  EXPECT_EQ(first_text_field(obj, {"nome", "name", "title"}), "palavra");
  EXPECT_EQ(first_text_field(obj, {"nada"}), "");
  EXPECT_EQ(first_text_field(Json::array(), {"nome"}), "");
  EXPECT_EQ(first_text_field(Json::parse(R"({"nome": null, "name": ["x"]})"), {"nome", "name"}), "");
}

TEST(ReadWordList, FirstArrayWinsEvenWhenEmpty) {
  EXPECT_EQ(read_word_list(Json::parse(R"({"conversas": [], "chats": ["a"]})"), "conversas", "chats"),
            std::vector<std::string>{});
  EXPECT_EQ(read_word_list(Json::parse(R"({"conversas": "a", "chats": [" a ", 3, "", "  ", null, "b"]})"),
                           "conversas", "chats"),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read_word_list(Json::parse(R"({"conversas": "so um"})"), "conversas", "chats"),
            std::vector<std::string>{});
}

TEST(TextHelpers, TrimCollapseAndEnds) {
  EXPECT_EQ(trim_text("\u00a0 a b \u2028"), "a b");
  EXPECT_EQ(collapse_white("  um\t\tdois \n três  "), "um dois três");
  EXPECT_EQ(first_chars("ãbc", 2), "ãb");
  EXPECT_EQ(last_chars("abçd", 2), "çd");
  EXPECT_EQ(last_chars("ab", 5), "ab");
  EXPECT_EQ(char_count("ação"), 4u);
  EXPECT_EQ(valid_text("a\xc3"), "a\uFFFD");
}

}  // namespace qox
