/*
 * Pins down the text helpers with literal inputs and expected outputs: folding for comparison,
 * cutting by characters or by visible graphemes, quoting, trimming, picking fields out of JSON,
 * and stripping bidirectional controls. The tests are independent and share no state. The larger
 * ones walk a table and attach the input to each expectation, so a failing row names itself and
 * the remaining rows still run.
 */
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
  // The ellipsis comes on top of the limit: 6001 characters become 6000 plus "…", while a text of
  // exactly 6000 comes back unchanged.
  EXPECT_EQ(cut_chars(a6000 + "b", 6000), a6000 + "…");
  EXPECT_EQ(cut_chars(a6000, 6000), a6000);
  // Multi-byte characters count as one each.
  EXPECT_EQ(cut_chars("ção", 3), "ção");
  EXPECT_EQ(cut_chars("çãoé", 3), "ção…");
  EXPECT_EQ(cut_chars("😀😀😀", 2), "😀😀…");
  // With a limit of zero an empty text stays empty, as nothing was cut, but any longer text
  // shrinks to the ellipsis alone.
  EXPECT_EQ(cut_chars("", 0), "");
  EXPECT_EQ(cut_chars("x", 0), "…");
}

TEST(QuoteBlock, RunsOfQuotesNeverCloseTheBlock) {
  // A run of three or more quotes shrinks to two, whatever its length; runs of one or two are kept
  // as they are.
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
    // The opening fence with its newline and the closing one take 4 bytes each, so dropping 4 in
    // front and 8 in total leaves just the body to search.
    EXPECT_EQ(out.substr(4, out.size() - 8).find("\"\"\""), std::string::npos) << c.in;
  }
}

TEST(FirstTextField, FirstStringWinsAndIsTrimmed) {
  // "nome" holds a number and is passed over, so "name" wins and "title" is not reached although
  // it is a string too.
  const auto obj = Json::parse(R"({"nome": 3, "name": "  palavra \n", "title": "outro"})");
  EXPECT_EQ(first_text_field(obj, {"nome", "name", "title"}), "palavra");
  EXPECT_EQ(first_text_field(obj, {"nada"}), "");
  EXPECT_EQ(first_text_field(Json::array(), {"nome"}), "");
  EXPECT_EQ(first_text_field(Json::parse(R"({"nome": null, "name": ["x"]})"), {"nome", "name"}), "");
}

TEST(ReadWordList, FirstArrayWinsEvenWhenEmpty) {
  EXPECT_EQ(read_word_list(Json::parse(R"({"conversas": [], "chats": ["a"]})"), "conversas", "chats"),
            std::vector<std::string>{});
  // A string under the first key is not an array, so the second key is read; its numbers, nulls
  // and blank strings are dropped and the others trimmed.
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
  // 0xC3 opens a two-byte character that never comes, so it turns into one replacement character.
  EXPECT_EQ(valid_text("a\xc3"), "a\uFFFD");
}

}  // namespace qox

namespace qox {
namespace {

TEST(FirstGraphemes, CutsOnlyBetweenWholeCharactersAsPeopleSeeThem) {
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // 5 code points, one emoji
  struct Case {
    std::string text;
    std::size_t n;
    std::string want;
  };
  // The limit counts code points but a cut may not split a grapheme: "ab" plus the family is 2 + 5
  // = 7, so a limit of 6 falls back to "ab" and 7 keeps everything. Two flags are 4 code points,
  // so a limit of 3 leaves one flag.
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abcdef", 3, "abc"},
      {"ab" + family, 4, "ab"},  // the cut would fall inside the sequence: before it
      {"ab" + family, 6, "ab"},
      {"ab" + family, 7, "ab" + family},
      {"ab" + family + "c", 7, "ab" + family},
      {"e\u0301e\u0301", 3, "e\u0301"},  // a letter keeps its mark
      {"\U0001F1E7\U0001F1F7\U0001F1E7\U0001F1F7", 3, "\U0001F1E7\U0001F1F7"},  // flags in pairs
      {"\U0001F44D\U0001F3FD!", 1, ""},  // skin tone stays with its hand
      {std::string(59, 'a') + "\U0001F468\u200D\U0001F4BB", 60, std::string(59, 'a')},
      {"", 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.n));
    EXPECT_EQ(first_graphemes(c.text, c.n), c.want);
  }
}

TEST(BidiControls, AreRemovedAndNothingElse) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"foto\u202Egnp.exe", "fotognp.exe"},
      {"\u202A\u202B\u202C\u202D\u202E\u2066\u2067\u2068\u2069x", "x"},
      {"a\u200Fb\u2065c\u206Ad\u2029e", "a\u200Fb\u2065c\u206Ad\u2029e"},  // neighbours stay
      {"ação – “ok”", "ação – “ok”"},
  };
  for (const auto& c : cases) EXPECT_EQ(without_bidi_controls(c.text), c.want) << c.text;
  // These are the ends of the two ranges, U+202A to U+202E and U+2066 to U+2069; the next loop
  // tries code points just outside them, where an off-by-one in a bound would show.
  for (char32_t cp : {0x202A, 0x202E, 0x2066, 0x2069}) EXPECT_TRUE(is_bidi_control(cp));
  for (char32_t cp : {0x2029, 0x202F, 0x2065, 0x206A, 0x200F}) EXPECT_FALSE(is_bidi_control(cp));
}

}  // namespace
}  // namespace qox
