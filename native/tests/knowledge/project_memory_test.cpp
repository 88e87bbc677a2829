/*
 * Checks the memory that assistants working in one folder share: a journal of entries, the
 * person's notes, and a record of what each assistant was last told. Building a block picks what
 * the asking assistant has not seen, formats it between a fixed header and footer, then stores the
 * new told marks in the map and on disk. Those marks decide what the next build repeats, so
 * several tests make calls in sequence with rising times. Records are keyed by the normalized
 * folder, and the tests compare the map in memory with memory.json read back.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "knowledge/project_memory.h"
#include "platform/files.h"
#include "store/memory_file.h"
#include "support/test_support.h"

namespace qox::knowledge {
namespace fs = std::filesystem;

namespace {

// A fixed clock passed into the calls, so that the ages in the texts do not depend on when the
// test runs.
constexpr std::uint64_t kNow = 1'700'000'000;
const char* kHeader =
    "[Qox Util · memória do projeto, compartilhada entre os assistentes que trabalham nesta pasta. É contexto para "
    "você: não responda a isto.]";
const char* kFooter = "[Fim da memória. A mensagem da pessoa vem a seguir.]";

// The defaults give an entry with a short result and no files, so a test spells out just what it
// checks.
Entry entry(std::uint64_t at, AgentKind who, std::string asked, std::string did = "feito",
            std::vector<std::string> files = {}) {
  return Entry{at, who, std::move(asked), std::move(did), std::move(files)};
}

Message message(AgentKind who, std::string cwd = "/proj/app") {
  Message m;
  m.provider = who;
  m.cwd = std::move(cwd);
  return m;
}

class ProjectMemoryTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    store.path = dir() / "dados" / "memory.json";
  }
  // Reads the file afresh, which shows what was written and not what the store holds in memory.
  MemoryMap on_disk() const { return load_project_memory(store.path); }
  MemoryStore store;
};

}  // namespace

// Ages are rounded down: 3599 seconds are 59 whole minutes, and 172799 are 47 hours. Under 90
// seconds there is no number, and hours run on until two full days, so "há 1 dia" does not occur.
TEST(MemoryMoment, Table) {
  const struct {
    std::uint64_t elapsed;
    std::string text;
  } cases[] = {
      {0, "agora há pouco"},      {89, "agora há pouco"},  {90, "há 1 min"},     {100, "há 1 min"},
      {3599, "há 59 min"},        {3600, "há 1 h"},        {7199, "há 1 h"},     {172799, "há 47 h"},
      {172800, "há 2 dias"},      {259199, "há 2 dias"},   {864000, "há 10 dias"},
  };
  for (const auto& c : cases) EXPECT_EQ(memory_moment(kNow - c.elapsed, kNow), c.text) << c.elapsed;
  // The times are unsigned, so a plain subtraction would wrap round to an enormous age here.
  EXPECT_EQ(memory_moment(kNow + 500, kNow), "agora há pouco") << "a moment in the future";
}

TEST_F(ProjectMemoryTest, FreshChatGetsTheLastSixIncludingItsOwn) {
  auto& rec = store.projects["/proj/app"];
  for (int i = 0; i < 10; ++i)
    rec.entries.push_back(entry(kNow - 1000 + i, i % 2 ? AgentKind::codex : AgentKind::claude, "pedido " + std::to_string(i)));
  rec.entries[9].did = "";
  // One path with backslashes and one with slashes: both are shown by their last part alone,
  // whatever the platform.
  rec.entries[9].files = {"C:\\proj\\src\\main.rs", "web/index.html"};
  rec.notes = "  use pnpm  ";

  auto block = build_project_memory(store, message(AgentKind::claude), true, false, {}, kNow);
  ASSERT_TRUE(block);
  // Six entries, numbers 4 to 9, and the notes count as one more. Claude's own are included
  // because a fresh chat remembers nothing of them.
  EXPECT_EQ(block->news, 7u);
  std::string expected = std::string(kHeader) + "\n\nNotas da pessoa para todos os assistentes deste projeto:\nuse pnpm\n\n" +
                         "As últimas coisas feitas neste projeto:";
  for (int i = 4; i < 9; ++i)
    expected += "\n- " + std::string(i % 2 ? "Codex" : "Claude") + ", há 16 min. Pedido: “pedido " + std::to_string(i) +
                "”. Resultado: “feito”.";
  expected += "\n- Codex, há 16 min. Pedido: “pedido 9”. Resultado: “(sem resposta em texto)”. Arquivos: main.rs, index.html.";
  expected += "\n\n" + std::string(kFooter);
  EXPECT_EQ(block->text, expected);

  // What was told is recorded and written.
  const auto disk = on_disk();
  ASSERT_EQ(disk.count("/proj/app"), 1u);
  EXPECT_EQ(disk.at("/proj/app").told.at("claude"), kNow);
  // The trimmed notes are what gets recorded, so a later comparison is not upset by outer spaces.
  EXPECT_EQ(disk.at("/proj/app").notes_told.at("claude"), "use pnpm");
}

TEST_F(ProjectMemoryTest, ResumedChatGetsOnlyNewsOfOthers) {
  auto& rec = store.projects["/proj/app"];
  rec.notes = "notas";
  // The mark that splits old from new: the entry 600 seconds back was already told, while those
  // from 400 seconds back are news.
  rec.told["claude"] = kNow - 500;
  rec.notes_told["claude"] = "notas";
  rec.entries.push_back(entry(kNow - 600, AgentKind::codex, "velho"));
  for (int i = 0; i < 10; ++i) rec.entries.push_back(entry(kNow - 400 + i, AgentKind::kilo, "k" + std::to_string(i)));
  rec.entries.push_back(entry(kNow - 100, AgentKind::claude, "meu"));

  auto block = build_project_memory(store, message(AgentKind::claude), false, false, {}, kNow + 100);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->news, 8u) << "the last 8 of the 10 news, unchanged notes not repeated";
  EXPECT_NE(block->text.find("O que os outros assistentes fizeram aqui desde a sua última mensagem:\n- Kilo"),
            std::string::npos);
  EXPECT_EQ(block->text.find("Notas da pessoa"), std::string::npos);
  // With ten candidates and room for eight, the oldest two, k0 and k1, fall out. Claude's own
  // entry is also left out, since the resumed chat already contains it.
  EXPECT_EQ(block->text.find("“k1”"), std::string::npos);
  EXPECT_NE(block->text.find("“k2”"), std::string::npos);
  EXPECT_EQ(block->text.find("“meu”"), std::string::npos);

  // Nothing new: no block, and told stays where it was.
  EXPECT_FALSE(build_project_memory(store, message(AgentKind::claude), false, false, {}, kNow + 200));
  // Still the time of the block that was given, not that of the later call which had nothing to
  // tell.
  EXPECT_EQ(store.projects["/proj/app"].told["claude"], kNow + 100);

  // Notes changed by the person are told again, and only they.
  store.projects["/proj/app"].notes = "notas novas";
  block = build_project_memory(store, message(AgentKind::claude), false, false, {}, kNow + 300);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->news, 1u);
  EXPECT_EQ(block->text, std::string(kHeader) + "\n\nNotas da pessoa para todos os assistentes deste projeto:\nnotas novas\n\n" + kFooter);
  EXPECT_EQ(on_disk().at("/proj/app").notes_told.at("claude"), "notas novas");
}

TEST_F(ProjectMemoryTest, PeersMakeARecordAndALine) {
  // Requests are reduced to one line for the block: runs of spaces and line feeds become one
  // space. The 300 letters are cut to 220 and get an ellipsis.
  std::vector<MemoryPeer> peers = {{AgentKind::kilo, "k"}, {AgentKind::codex, "  corrigir\n\n o   login  "},
                                   {AgentKind::antigravity, std::string(300, 'x')}};
  sort_memory_peers(peers);
  ASSERT_EQ(peers[0].kind, AgentKind::antigravity);
  ASSERT_EQ(peers[1].kind, AgentKind::codex);
  auto block = build_project_memory(store, message(AgentKind::claude, "/proj/novo/"), true, false, peers, kNow);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->news, 3u);
  EXPECT_EQ(block->text, std::string(kHeader) + "\n\nAgora mesmo o Antigravity está trabalhando neste projeto. Pedido: “" +
                             std::string(220, 'x') + "…”.\n\nAgora mesmo o Codex está trabalhando neste projeto. Pedido: “corrigir o login”." +
                             "\n\nAgora mesmo o Kilo está trabalhando neste projeto. Pedido: “k”.\n\n" + kFooter);
  ASSERT_EQ(store.projects.count("/proj/novo"), 1u) << "the record is made under the normalized folder";
  // People at work are enough for a record, even with no entry or note in it, because the told
  // mark needs a place to be kept.
  EXPECT_EQ(on_disk().at("/proj/novo").told.at("claude"), kNow);
}

TEST_F(ProjectMemoryTest, NoBlockCases) {
  // No record and no peers: nothing, and nothing is made.
  EXPECT_FALSE(build_project_memory(store, message(AgentKind::claude), true, false, {}, kNow));
  EXPECT_TRUE(store.projects.empty());
  EXPECT_FALSE(fs::exists(store.path));
  // Empty folder.
  EXPECT_FALSE(build_project_memory(store, message(AgentKind::claude, ""), true, false, {{AgentKind::codex, "x"}}, kNow));
  // Sharing off, even with peers working.
  store.projects["/proj/app"].off = true;
  // Notes and an entry are present, so the switch alone explains why no block comes back. It also
  // holds for an outside turn, where the notes would otherwise be given.
  store.projects["/proj/app"].notes = "n";
  store.projects["/proj/app"].entries.push_back(entry(kNow, AgentKind::codex, "a"));
  EXPECT_FALSE(build_project_memory(store, message(AgentKind::claude), true, false, {{AgentKind::codex, "x"}}, kNow));
  EXPECT_FALSE(build_project_memory(store, message(AgentKind::claude), true, true, {}, kNow));
  EXPECT_TRUE(store.projects["/proj/app"].told.empty());
}

TEST_F(ProjectMemoryTest, OutsideTurnsGetOnlyTheNotes) {
  auto& rec = store.projects["/proj/app"];
  rec.entries.push_back(entry(kNow - 10, AgentKind::codex, "a"));
  // The fourth argument marks an outside turn. The entry and the working peer would both make a
  // block in an ordinary turn, but are ignored here.
  EXPECT_FALSE(build_project_memory(store, message(AgentKind::claude), true, true, {{AgentKind::codex, "x"}}, kNow))
      << "no notes: nothing";
  rec.notes = "\n notas \n";
  auto block = build_project_memory(store, message(AgentKind::claude), true, true, {}, kNow);
  ASSERT_TRUE(block);
  // The notes come under a heading of their own, without the usual header and footer, and are not
  // counted as news.
  EXPECT_EQ(block->text, "[Qox Util · notas da pessoa para todos os assistentes deste projeto]\nnotas");
  EXPECT_EQ(block->news, 0u);
  EXPECT_TRUE(store.projects["/proj/app"].told.empty()) << "an outside turn records nothing";

  // The merged queue of an outside turn only marks the assistant as told.
  Message queued = message(AgentKind::codex);
  queued.from_queue = true;
  // The notes exist and are still not given. Moving the mark to now means that entries up to this
  // moment will not be news to Codex later.
  EXPECT_FALSE(build_project_memory(store, queued, false, true, {}, kNow));
  EXPECT_EQ(store.projects["/proj/app"].told["codex"], kNow);
  EXPECT_EQ(on_disk().at("/proj/app").told.at("codex"), kNow);
}

TEST_F(ProjectMemoryTest, SetViewAndEvents) {
  std::vector<std::string> emitted;
  auto emit = [&](const std::string& key) { emitted.push_back(key); };
  // Never used: empty view, nothing made.
  auto view = project_memory_view(store, project_key("/nunca/usado"));
  EXPECT_TRUE(view.entries.empty());
  EXPECT_EQ(view.notes, "");
  EXPECT_FALSE(view.off);

  // The folder is checked first, so the notes sent along are dropped and no event goes out.
  auto r = set_project_memory(store, "", std::string("x"), std::nullopt, std::nullopt, emit);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "falta dizer qual projeto");
  EXPECT_TRUE(emitted.empty());

  // Only the folder: nothing written, still emitted.
  r = set_project_memory(store, "/proj/app/", std::nullopt, std::nullopt, std::nullopt, emit);
  ASSERT_TRUE(r);
  EXPECT_FALSE(fs::exists(store.path));
  // The event carries the normalized key, without the final slash that was passed in.
  EXPECT_EQ(emitted, std::vector<std::string>{"/proj/app"});

  // The spaces in front are trimmed before the cut; otherwise two of the 4000 characters kept
  // would be spaces.
  r = set_project_memory(store, "/proj/app", "  " + std::string(4999, 'n') + "ç", true, std::nullopt, emit);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->notes, std::string(4000, 'n'));
  EXPECT_TRUE(r->off);
  EXPECT_EQ(on_disk().at("/proj/app").notes, std::string(4000, 'n'));

  // Clear keeps notes and the switch; who was told is forgotten.
  store.projects["/proj/app"].entries.push_back(entry(kNow, AgentKind::codex, "a"));
  store.projects["/proj/app"].told["claude"] = kNow;
  store.projects["/proj/app"].notes_told["claude"] = "n";
  r = set_project_memory(store, "/proj/app", std::nullopt, std::nullopt, true, emit);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->entries.empty());
  EXPECT_TRUE(r->off);
  const auto disk = on_disk().at("/proj/app");
  EXPECT_TRUE(disk.told.empty());
  // What was told of the notes survives, as clearing does not change the notes and they need not
  // be repeated.
  EXPECT_EQ(disk.notes_told.at("claude"), "n");
  // Clearing a folder without a record writes the file all the same and makes no record.
  r = set_project_memory(store, "/outra", std::nullopt, std::nullopt, true, emit);
  EXPECT_EQ(on_disk().count("/outra"), 0u);
  EXPECT_EQ(emitted.back(), "/outra");
}

TEST_F(ProjectMemoryTest, JournalKeepsEightyAndRespectsTheSwitch) {
  for (int i = 0; i < 85; ++i)
    ASSERT_TRUE(record_memory_entry(store, "/proj/app/", entry(kNow + i, AgentKind::codex, std::to_string(i))));
  const auto& entries = store.projects["/proj/app"].entries;
  ASSERT_EQ(entries.size(), 80u);
  // 85 entries went in, so the oldest five, "0" to "4", were pushed out and the file holds the
  // same 80.
  EXPECT_EQ(entries.front().asked, "5");
  EXPECT_EQ(on_disk().at("/proj/app").entries.size(), 80u);
  store.projects["/proj/app"].off = true;
  // With sharing off, or with no folder, the entry is refused and the caller learns it from the
  // false result.
  EXPECT_FALSE(record_memory_entry(store, "/proj/app", entry(kNow, AgentKind::codex, "x")));
  EXPECT_FALSE(record_memory_entry(store, "", entry(kNow, AgentKind::codex, "x")));
  EXPECT_TRUE(forget_project_memory(store, "/proj/app/"));
  EXPECT_TRUE(store.projects.empty());
  EXPECT_TRUE(on_disk().empty());
}

// memory.json goes through a temporary sibling and a rename; an unreadable
// one is kept aside before the empty map is used.
TEST_F(ProjectMemoryTest, StoredFileIsWrittenSafely) {
  fs::create_directories(store.path.parent_path());
  // The text is well-formed JSON, so it is refused for what it holds and not for its syntax.
  test::write_text(store.path, "{\"/p\": {\"entries\": [{\"at\": 1, \"who\": \"gemini\", \"asked\": \"a\", \"did\": \"b\"}]}}");
  EXPECT_TRUE(load_project_memory(store.path).empty());
  // The file was moved away, not copied, so the next write starts from nothing and cannot
  // overwrite the kept one.
  EXPECT_FALSE(fs::exists(store.path));
  int kept = 0;
  for (const auto& e : fs::directory_iterator(store.path.parent_path()))
    if (e.path().filename().string().rfind("memory.json.bad-", 0) == 0) ++kept;
  EXPECT_EQ(kept, 1);
  ASSERT_TRUE(record_memory_entry(store, "/p", entry(1, AgentKind::claude, "a")));
  int files = 0;
  for (const auto& e : fs::directory_iterator(store.path.parent_path())) (void)e, ++files;
  EXPECT_EQ(files, 2) << "memory.json and the kept file, no temporary left";
  // The mode must be exactly read and write for the owner: a further bit for group or others fails
  // the comparison.
  EXPECT_EQ((fs::status(store.path).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace qox::knowledge
