/*
 * Tests the search through saved conversations and the readers under it. ChatData writes chat logs
 * and their index into a temporary folder; the searches then read them back, fold case and
 * accents, and return hits from newest to oldest. Other tests pin the excerpt window, the limits,
 * the project filter and the reading of a conversation's end. Two of them compare a fast path with
 * a slower general one, the line filter with a full scan and the Latin-1 fold with fold_text,
 * because a difference there would lose matches without any error.
 */
#include <gtest/gtest.h>

#include <random>

#include "chat_fixture.h"
#include "mcp/search.h"
#include "text/text.h"

namespace qox {
using Json = nlohmann::json;
using mcp::Hit;

namespace {

class SearchTest : public test::TempDirTest {
 protected:
  // Initialised with the fixture, after the base class and before SetUp() runs.
  test::ChatData chats{dir()};
  std::vector<Hit> search(const std::string& q, const std::string& project = {}, std::uint64_t limit = 60) {
    return mcp::search_conversations(dir(), q, project, limit);
  }
};

std::vector<std::string> texts(const std::vector<Hit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.text);
  return out;
}

}  // namespace

TEST_F(SearchTest, EveryWordFoldedInAnyOrderAndInsideLongerWords) {
  // The first message matches because "redeploy" holds "deploy", and the last through
  // "Servidores". The tool result holds all three words but is not searched; the third message
  // stops at "serv", so one word is missing.
  chats.chat(AgentKind::claude, "/p/loja", "Loja", 100,
             {test::person(100, "como faço o redeploy do servidor com a configuracao nova?"),
              test::tool_result("configuração deploy servidor (num resultado de ferramenta)"),
              test::assistant("o deploy precisa de configuracao, mas nada do serv..."),
              test::assistant("Servidores: a CONFIGURAÇÃO do DEPLOY fica em infra/")});
  const auto hits = search("configuração DEPLOY servidor");
  EXPECT_EQ(texts(hits), (std::vector<std::string>{"como faço o redeploy do servidor com a configuracao nova?",
                                                  "Servidores: a CONFIGURAÇÃO do DEPLOY fica em infra/"}));
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_TRUE(hits[0].by_person);
  EXPECT_FALSE(hits[1].by_person);
  EXPECT_EQ(hits[1].at, 100u) << "an assistant's message takes the time of the person's before it";
  EXPECT_EQ(hits[0].title, "Loja");
  // A query without words finds nothing, rather than everything.
  EXPECT_TRUE(search("   ").empty());
  EXPECT_TRUE(search("inexistente").empty());
}

TEST_F(SearchTest, ExcerptWindows) {
  const std::vector<std::string> words{"palavra"};
  std::string middle(500, 'x');
  middle += "palavra";
  middle += std::string(1000 - middle.size(), 'y');
  // The window is 320 characters and starts 106 before the match: 500 - 106 = 394. Text is left
  // out on both sides, hence two ellipses.
  EXPECT_EQ(mcp::conversation_excerpt(middle, words), "\u2026" + middle.substr(394, 320) + "\u2026");

  std::string early(50, 'x');
  early += "palavra";
  early += std::string(1000 - early.size(), 'y');
  // The word stands at 50, less than 106 from the start, so the window begins at 0 and has no
  // leading ellipsis.
  EXPECT_EQ(mcp::conversation_excerpt(early, words), early.substr(0, 320) + "\u2026");

  std::string late(990, 'x');
  late += "palavra!!!";
  // 990 - 106 = 884 leaves 116 characters up to the end. The window is not moved back to fill 320,
  // and there is no trailing ellipsis.
  EXPECT_EQ(mcp::conversation_excerpt(late, words), "\u2026" + late.substr(884 - 0, 1000 - 884));

  // Short texts come whole, white space collapsed.
  EXPECT_EQ(mcp::conversation_excerpt("  uma\n\n palavra\tsó ", words), "uma palavra só");

  // Positions count characters, not bytes: 500 accented letters before the word.
  std::string accented;
  for (int i = 0; i < 500; ++i) accented += "é";
  accented += "Palavra";
  for (int i = 0; i < 493; ++i) accented += "ã";
  std::string expected = "\u2026";
  for (int i = 394; i < 500; ++i) expected += "é";
  expected += "Palavra";
  // 106 letters before the word and 7 in it leave 207 of the 320. Counted in bytes, the window
  // would start elsewhere, since "é" and "ã" take two bytes each.
  for (int i = 0; i < 320 - 106 - 7; ++i) expected += "ã";
  expected += "\u2026";
  EXPECT_EQ(mcp::conversation_excerpt(accented, words), expected);

  // The earliest of the words decides.
  std::string two(600, 'x');
  two.replace(200, 3, "dos");
  two.replace(450, 3, "uma");
  // "dos" stands at 200 and "uma" at 450. The place in the text counts, not the order in the
  // query, so the window starts at 200 - 106 = 94.
  EXPECT_EQ(mcp::conversation_excerpt(two, {"uma", "dos"}), "\u2026" + two.substr(94, 320) + "\u2026");
}

TEST_F(SearchTest, NewestFirstEqualTimesInListAndLogOrder) {
  // Chat-list order: "b" (at 300) before "a" (at 200).
  chats.chat(AgentKind::claude, "/p/a", "A", 200,
             {test::person(50, "alvo um"), test::assistant("alvo dois"), test::person(200, "alvo tres")});
  chats.chat(AgentKind::codex, "/p/b", "B", 300,
             {test::person(50, "alvo quatro"), test::assistant("alvo cinco"), test::person(300, "alvo seis")});
  const auto hits = search("alvo");
  // The times are 300 and 200, then four messages at 50. Those keep the chat list's order, "b"
  // before "a", and within a chat the order of the log.
  EXPECT_EQ(texts(hits), (std::vector<std::string>{"alvo seis", "alvo tres", "alvo quatro", "alvo cinco", "alvo um",
                                                  "alvo dois"}));
  EXPECT_EQ(hits[0].kind, AgentKind::codex);
  EXPECT_EQ(hits[0].title, "B");
  // The same order on one thread and on several.
  EXPECT_EQ(mcp::search_conversations(dir(), "alvo", "", 60, 1), hits);
  EXPECT_EQ(mcp::search_conversations(dir(), "alvo", "", 60, 4), hits);
}

TEST_F(SearchTest, Limits) {
  for (int c = 0; c < 4; ++c) {
    std::vector<std::string> lines;
    // Four folders of 25 messages give "achado 0" to "achado 99" at the times 1000 to 1099, so a
    // higher number is newer.
    for (int i = 0; i < 25; ++i) lines.push_back(test::person(1000 + c * 25 + i, "achado " + std::to_string(c * 25 + i)));
    chats.chat(AgentKind::claude, "/p/c" + std::to_string(c), "", 1000 + c * 25 + 24, lines);
  }
  // A limit of 0 is raised to 1 and one of 500 is lowered to 60.
  auto hits = search("achado", "", 0);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].text, "achado 99");
  EXPECT_EQ(search("achado", "", 500).size(), 60u);
  hits = search("achado", "", 7);
  ASSERT_EQ(hits.size(), 7u);
  // Counting down from 99, the seventh hit is 99 - 6 = 93, which lies in the fourth folder.
  EXPECT_EQ(hits[6].text, "achado 93");
  EXPECT_EQ(hits[6].title, "c3") << "a folder without a title shows its last component";
}

TEST_F(SearchTest, ProjectFilterByTitleOrFolder) {
  // "Projetos" appears in the folder but not in the title, which lets the test tell the two apart.
  chats.chat(AgentKind::claude, "/home/ana/Projetos/Loja-Virtual", "Loja Virtual", 10, {test::person(10, "pix")});
  chats.chat(AgentKind::claude, "/home/ana/site", "Site", 20, {test::person(20, "pix")});
  EXPECT_EQ(search("pix", "loja").size(), 1u);
  EXPECT_EQ(search("pix", "projetos").size(), 1u) << "the folder counts too";
  EXPECT_EQ(search("pix", "SITE")[0].title, "Site");
  EXPECT_EQ(search("pix", "").size(), 2u);
  EXPECT_TRUE(search("pix", "outro").empty());
}

// Lines the transcript reader passes over give nothing to the search either.
TEST_F(SearchTest, OnlyThePersonAndTheMainAssistantAreSearched) {
  // Each line here holds the word searched for, so any kind of line read by mistake would show up
  // as an extra hit.
  Json sub = Json::parse(test::assistant("segredo do subagente"));
  sub["parent_tool_use_id"] = "toolu_1";
  Json tool_use{{"type", "assistant"},
                {"message",
                 {{"content", Json::array({{{"type", "tool_use"}, {"name", "Bash"}, {"input", {{"command", "segredo"}}}}})}}}};
  Json plain{{"type", "assistant"}, {"message", {{"content", "segredo em texto puro"}}}};
  chats.chat(AgentKind::claude, "/p/x", "X", 5,
             {sub.dump(), tool_use.dump(), plain.dump(), test::tool_result("segredo"),
              R"({"type":"stream_event","event":{"delta":{"text":"segredo"}}})", "{\"type\":\"assistant\" quebrada segredo",
              R"({"type":"result","result":"segredo"})", "   ",
              // Invalid UTF-8 is repaired, as the log reader does.
              std::string("{\"type\":\"qox_user\",\"at\":5,\"text\":\"segredo \xff aqui\"}")});
  const auto hits = search("segredo");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].text, "segredo \uFFFD aqui");
}

// The cheap test that rules lines out before they are parsed never drops a
// message the folded comparison finds.
TEST_F(SearchTest, LineFilterNeverDropsAMatch) {
  // Characters whose stored form differs from the folded one: composed and combining accents, the
  // Kelvin sign, ligatures, special case pairs, and characters that JSON writes with a backslash.
  // A filter on raw bytes has to allow for all of them.
  const std::vector<std::string> pieces{
      "Ação", "ACAO", "açao", "A\u0303cao", "e\u0301", "É", "\u212Aelvin", "kelvin", "İstanbul", "istanbul",
      "Ü", "u",   "ñ",    "n",        "\"",      "\\", "/",  "\t",           "\n",      "x",        "Y",
      "ß",  "ss", "ǅ",    "\u00a0",   "😀",      "ﬁ",  "fi", "Ω",           "ω"};
  // The fixed seed gives the same bodies in each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<std::string> lines;
  std::vector<std::string> bodies;
  for (int i = 0; i < 400; ++i) {
    std::string body;
    const int n = 1 + static_cast<int>(rng() % 8);
    for (int k = 0; k < n; ++k) body += pieces[rng() % pieces.size()];
    bodies.push_back(body);
    Json line = Json::parse(i % 2 ? test::assistant(body) : test::person(i, body));
    std::string text = line.dump();
    if (i % 3 == 0) text = line.dump(-1, ' ', true);  // non-ASCII written as \u escapes
    lines.push_back(text);
  }
  chats.chat(AgentKind::claude, "/p/f", "F", 1, lines);
  const auto file = chat_log_path(dir() / "chats", chat_key_for(AgentKind::claude, "/p/f"));
  for (const std::string query : {"acao", "e", "kelvin", "istanbul", "u", "n", "\"x", "\\y", "/", "x/y", "ss", "fi",
                                  "y", "ac", "ao", "kel", "\"\\", "x\"", "a", "i"}) {
    const auto words = mcp::query_words(query);
    std::vector<std::string> all, filtered;
    // Without words there is no line filter: this scan compares every message and is the reference
    // for the next one.
    mcp::scan_log_messages(file, nullptr, [&](mcp::LogMessage&& m) {
      if (mcp::folded_contains_all(m.text, words)) all.push_back(m.text);
      return true;
    });
    mcp::scan_log_messages(file, &words, [&](mcp::LogMessage&& m) {
      // `may_match` is false for a message that the cheap test ruled out; such a message must
      // never be one that the full comparison accepts.
      if (m.may_match && mcp::folded_contains_all(m.text, words)) filtered.push_back(m.text);
      return true;
    });
    EXPECT_EQ(filtered, all) << query;
    // A third count, taken from the bodies before they became JSON, catches matches that both
    // scans would miss. The queries hold no white space, so words[0] is the whole query.
    std::size_t expected = 0;
    for (const auto& b : bodies)
      if (fold_text(b).find(words[0]) != std::string::npos) ++expected;
    EXPECT_EQ(all.size(), expected) << query;
  }
}

// The log reader gives the transcript reader's messages, in order.
TEST_F(SearchTest, LogMessagesAreTheTranscript) {
  // Includes the awkward cases: an assistant before any person, a negative time, and a person's
  // line without text. The expected value comes from the transcript reader itself, so the two must
  // agree on them.
  const std::vector<std::string> lines{
      test::assistant("antes de todos"), test::person(10, "primeira"), test::assistant("resposta"),
      R"({"type":"qox_user","at":-3,"text":"sem hora válida"})", R"({"type":"qox_user","at":20})",
      test::assistant("depois"), R"({"type":"qox_turn"})"};
  chats.chat(AgentKind::kilo, "/p/t", "T", 20, lines);
  std::vector<TranscriptEntry> got;
  mcp::scan_log_messages(chat_log_path(dir() / "chats", chat_key_for(AgentKind::kilo, "/p/t")), nullptr,
                         [&](mcp::LogMessage&& m) {
                           got.push_back({m.at, m.by_person, m.text});
                           return true;
                         });
  EXPECT_EQ(got, read_transcript_text(lines));
  EXPECT_EQ(mcp::read_chat_lines(dir(), chat_key_for(AgentKind::kilo, "/p/t")), lines);
  // A key without a log gives an empty list, not an error.
  EXPECT_TRUE(mcp::read_chat_lines(dir(), "dir:/nada").empty());
}

TEST_F(SearchTest, ChatRowsFollowTheChatList) {
  auto& idx = chats.index();
  chats.chat(AgentKind::claude, "/p/um", "Um", 10, {});
  chats.chat(AgentKind::codex, "/p/dois", "", 10, {});
  // Added straight to the index. The "orq:" chat and the one whose first number is 0 must not be
  // listed, although their time of 99 would put them on top.
  idx.chats["orq:dir:/p/um"] = Stat{3, "", "", 0, 99, 0, 0};
  idx.chats["dir:/p/vazio"] = Stat{0, "", "", 0, 99, 0, 0};
  idx.chats["kilo:dir:/p/sem-pasta"] = Stat{1, "", "", 0, 50, 0, 0};
  // The loader reads from the folder, so changes made to the index by hand have to be saved first.
  chats.save();
  const auto rows = mcp::load_chat_folders(dir());
  ASSERT_EQ(rows.size(), 3u);
  // This chat was not added through chats.chat, so its title and folder come from the key. At 50
  // it stands before the two at 10.
  EXPECT_EQ(rows[0], (mcp::ChatRow{"kilo:dir:/p/sem-pasta", "sem-pasta", AgentKind::kilo, "/p/sem-pasta"}));
  EXPECT_EQ(rows[1], (mcp::ChatRow{"codex:dir:/p/dois", "dois", AgentKind::codex, "/p/dois"}));
  EXPECT_EQ(rows[2], (mcp::ChatRow{"dir:/p/um", "Um", AgentKind::claude, "/p/um"}));
}

TEST_F(SearchTest, ReadingTheEndOfAConversation) {
  std::vector<std::string> many;
  for (int i = 0; i < 500; ++i) many.push_back(test::person(1000 + i, "mensagem " + std::to_string(i)));
  many.push_back(test::assistant(std::string(3000, 'z')));
  chats.chat(AgentKind::claude, "/p/app", "App", 2000, many);
  chats.chat(AgentKind::codex, "/p/app", "App", 1500, {test::person(1500, "no codex")});
  chats.chat(AgentKind::claude, "/p/app-admin", "App Admin", 100, {test::person(100, "admin")});
  chats.chat(AgentKind::claude, "/p/outro", "Painel", 100, {test::person(100, "painel")});

  // Spaces around the name are dropped. With no assistant named, the conversation at 2000 is read
  // and not the Codex one at 1500.
  auto end = mcp::read_conversation_end(dir(), " app ", std::nullopt, 500);
  ASSERT_TRUE(end) << end.error();
  EXPECT_EQ(end->title, "App") << "the exact title wins over a title that holds it";
  EXPECT_EQ(end->kind, AgentKind::claude);
  ASSERT_EQ(end->hits.size(), 80u);
  // 500 is lowered to 80. The last 80 of 501 messages are "mensagem 421" to "mensagem 499" and the
  // long one, oldest first, unlike search results.
  EXPECT_EQ(end->hits[0].text, "mensagem 421");
  // 3000 characters are cut to 2400. The time below is that of the last person's message, 1000 +
  // 499.
  EXPECT_EQ(end->hits[79].text, std::string(2400, 'z'));
  EXPECT_EQ(end->hits[79].at, 1499u);

  end = mcp::read_conversation_end(dir(), "APP", AgentKind::codex, 0);
  ASSERT_TRUE(end);
  ASSERT_EQ(end->hits.size(), 1u);
  EXPECT_EQ(end->hits[0].text, "no codex");

  auto bad = mcp::read_conversation_end(dir(), "app", AgentKind::kilo, 16);
  EXPECT_EQ(bad.error(), "não há conversa com esse assistente nesse projeto");
  bad = mcp::read_conversation_end(dir(), "ap", std::nullopt, 16);
  // No title is exactly "ap", so partial matches count. "App" has two conversations but is named
  // once.
  EXPECT_EQ(bad.error(), "mais de um projeto combina com “ap”: App, App Admin. Diga qual.");
  bad = mcp::read_conversation_end(dir(), "  nada ", std::nullopt, 16);
  EXPECT_EQ(bad.error(), "não achei conversa de um projeto chamado “nada”");
  bad = mcp::read_conversation_end(dir(), " ", std::nullopt, 16);
  EXPECT_EQ(bad.error(), "diga de qual projeto");
  // The folder counts as well as the title.
  end = mcp::read_conversation_end(dir(), "outro", std::nullopt, 16);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->title, "Painel");
}

}  // namespace qox

namespace qox {
// The quick fold of Latin-1 texts agrees with the general one.
TEST(SearchFold, Latin1AgreesWithTheGeneralFold) {
  std::string all;
  for (char32_t cp = 0x20; cp < 0x100; ++cp) {
    if (cp == 0x7F) continue;
    std::string one;
    if (cp < 0x80) {
      one = static_cast<char>(cp);
    } else {
      // The two-byte UTF-8 form, for U+0080 to U+00FF: "é" is 0xE9, so 0xC0 | 3 gives C3 and 0x80
      // | 0x29 gives A9.
      one += static_cast<char>(0xC0 | (cp >> 6));
      one += static_cast<char>(0x80 | (cp & 0x3F));
    }
    all += one;
    const std::string folded = fold_text("x" + one + "x");
    // The word comes from the general fold and the text goes through the quick one, so a character
    // that the two fold differently is not found.
    EXPECT_TRUE(mcp::folded_contains_all("x" + one + "x", {folded})) << static_cast<unsigned>(cp);
  }
  EXPECT_TRUE(mcp::folded_contains_all("ÀÉÎÕÜÇ àéîõüç ÑÅÆØÝß", {fold_text("ÀÉÎÕÜÇ àéîõüç ÑÅÆØÝß")}));
  EXPECT_TRUE(mcp::folded_contains_all("Ação com A\u0303o", {"acao", "ao"})) << "a combining mark takes the general path";
}
}  // namespace qox

namespace qox {
// Person's lines ruled out by the cheap test still give their time to the
// assistant's messages after them.
TEST_F(SearchTest, TimesCarryPastLinesThatDoNotMatch) {
  // "alvo dois" must take 250 from the line just before it and not 200, although neither person's
  // line holds the word. The last line is cut off inside its type and gives no hit.
  chats.chat(AgentKind::claude, "/p/t", "T", 300,
             {test::person(100, "primeira"), test::assistant("alvo um"), test::person(200, "segunda"),
              R"({"type":"qox_user","at":250,"text":"terceira, noutra forma"})", test::assistant("alvo dois"),
              R"({"at":999,"text":"cortada","type":"qox_us)"});
  const auto hits = search("alvo");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].text, "alvo dois");
  EXPECT_EQ(hits[0].at, 250u);
  EXPECT_EQ(hits[1].at, 100u);
}
}  // namespace qox
