// Chat keys: the shared table of folders and keys (the page's helper tests
// read the same file) and the parse rules.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "session/chat_key.h"

namespace qox {
namespace {

// Checks the text form of chat keys in both directions: a folder is normalized, joined with an
// agent kind into a key, and the key is parsed back into the same two parts. Two tests take their
// rows from one JSON table in the source tree, so a row added there is tested without touching
// this code; the parse rules keep their own list of cases.
nlohmann::json shared_table() {
  const auto text = read_file(std::filesystem::path(QOX_SOURCE_DIR) / "native/tests/session/chat_keys.json");
  EXPECT_TRUE(text);
  return nlohmann::json::parse(text.value_or("{}"));
}

TEST(ChatKeys, SharedTableOfFolders) {
  const auto table = shared_table();
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(table["normalize"].empty());
  for (const auto& row : table["normalize"])
    EXPECT_EQ(normalize_path(row[0].get<std::string>()), row[1].get<std::string>()) << row[0];
}

TEST(ChatKeys, SharedTableOfKeysReadsBack) {
  const auto table = shared_table();
  ASSERT_FALSE(table["keys"].empty());
  for (const auto& row : table["keys"]) {
    const auto kind = agent_kind_from_name(row[0].get<std::string>());
    ASSERT_TRUE(kind);
    // Normalized first, so that the folder parsed back out of the key can be compared with it as
    // it is.
    const std::string folder = normalize_path(row[1].get<std::string>());
    const std::string key = chat_key_for(*kind, folder);
    EXPECT_EQ(key, row[2].get<std::string>());
    const auto parts = parse_chat_key(key);
    ASSERT_TRUE(parts) << key;
    EXPECT_EQ(parts->kind, *kind) << key;
    EXPECT_EQ(parts->folder, folder) << key;
  }
}

TEST(ChatKeys, ParseRules) {
  struct Case {
    const char* key;
    std::optional<ChatKeyParts> want;
  };
  // A bare "dir:" means claude, and spelling claude out is refused. The first "dir:" ends the
  // prefix, so "codex:dir:a:dir:b" gives the folder "a:dir:b".
  const Case cases[] = {
      {"dir:", ChatKeyParts{AgentKind::claude, ""}},
      {"dir:/p", ChatKeyParts{AgentKind::claude, "/p"}},
      {"dir:codex:dir:/p", ChatKeyParts{AgentKind::claude, "codex:dir:/p"}},
      {"kilo:dir:", ChatKeyParts{AgentKind::kilo, ""}},
      {"codex:dir:a:dir:b", ChatKeyParts{AgentKind::codex, "a:dir:b"}},
      {"antigravity:dir:/p", ChatKeyParts{AgentKind::antigravity, "/p"}},
      {"claude:dir:/p", std::nullopt},
      {"Codex:dir:/p", std::nullopt},
      {"gpt:dir:/p", std::nullopt},
      {"orq:dir:/p", std::nullopt},
      {"orq-plan:codex:dir:/p", std::nullopt},
      {"codex:/p", std::nullopt},
      {"", std::nullopt},
      {"DIR:/p", std::nullopt},
      {":dir:/p", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_chat_key(c.key), c.want) << c.key;
}

TEST(ChatKeys, DisplayNames) {
  EXPECT_EQ(agent_long_name(AgentKind::claude), "Claude Code");
  EXPECT_EQ(agent_short_name(AgentKind::claude), "Claude");
  EXPECT_EQ(agent_long_name(AgentKind::kilo), "Kilo");
  EXPECT_EQ(agent_short_name(AgentKind::antigravity), "Antigravity");
}

}  // namespace
}  // namespace qox
