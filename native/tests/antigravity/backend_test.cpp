// agy outside a turn: model-list fixtures, the settings-file grants compared
// as exact text (and every way that file can be wrong), finding agy, and the
// registrations and model listing through a fake agy that records its calls.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "antigravity/antigravity.h"
#include "launch/test_side.h"
#include "platform/files.h"
#include "support/test_support.h"

namespace qox {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

// Returns a marker text instead of an empty optional, so a comparison against a missing file fails
// with readable output.
std::string read_all(const fs::path& p) { return read_file(p).value_or("<missing>"); }

// ---- Model lists ----

struct ModelCase {
  const char* name;
  // Raw listing as agy prints it: one model per line, id and display name separated by a tab.
  const char* output;
  std::vector<ModelOption> want;
};

// The hint is left empty. `model` is the full listed id this effort stands for, so choosing "low"
// of gemini-3-pro leads back to "gemini-3-pro-low".
EffortOption eff(const char* id, const char* label, const char* model) { return EffortOption{id, label, "", model}; }

// Expected options are written as id, label, hint, group, efforts, default effort. Lines whose
// names differ only in a known effort word fold into one option: "X (High)" and "X (Medium)"
// become X with two efforts. Its id comes from the first effort after sorting, so "b-medium" loses
// its suffix and gives "b", while "a" survives only as the model of "high".
const std::vector<ModelCase> kModelCases = {
    {"two efforts of one label",
     "gemini-3-pro-low\tGemini 3 Pro (Low)\ngemini-3-pro-high\tGemini 3 Pro (High)\n",
     {{"gemini-3-pro", "Gemini 3 Pro", "", "Gemini",
       {eff("low", "Baixa", "gemini-3-pro-low"), eff("high", "Alta", "gemini-3-pro-high")}, "high"}}},
    {"sorted by the effort table, medium by default, suffix only of the first",
     "a\tX (High)\nb-medium\tX (Medium)\n",
     {{"b", "X", "", "X", {eff("medium", "Média", "b-medium"), eff("high", "Alta", "a")}, "medium"}}},
    {"an unknown effort word stays in the label",
     "t1\tGemini Flash (Thinking)\n",
     {{"t1", "Gemini Flash (Thinking)", "", "Gemini", {}, ""}}},
    {"one effort goes into the label",
     "m1\tModel (Low)\r\n",
     {{"m1", "Model (Baixa)", "", "Model", {}, ""}}},
    {"skipped lines, trimming, first-seen order, an unknown effort among known ones",
     "no tab here\n"
     "\tEmpty id\n"
     "x1\t   \n"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\tToo long\n"
     "has space\tSpace\n"
     "a/b\tSlash\n"
     "\n"
     "  z-max \t Zeta (MAX) \n"
     "c9\tClaude 4\n"
     "z-plain\tZeta\n"
     "z-x\tZeta (Extreme)\n"
     "z-none\tZeta (none)\n",
     {{"z", "Zeta", "", "Zeta",
       {eff("none", "Nenhuma", "z-none"), eff("max", "Máxima", "z-max"), eff("", "", "z-plain")}, "none"},
      {"c9", "Claude 4", "", "Claude", {}, ""},
      {"z-x", "Zeta (Extreme)", "", "Zeta", {}, ""}}},
    {"nothing usable", "garbage\n\n{\"json\": true}\n", {}},
    {"empty", "", {}},
};

// Compares every field, and the efforts by position, so a right set of efforts in the wrong order
// still counts as different.
bool same(const ModelOption& a, const ModelOption& b) {
  auto eq = [](const EffortOption& x, const EffortOption& y) {
    return x.id == y.id && x.label == y.label && x.hint == y.hint && x.model == y.model;
  };
  // The size check belongs here because the loop below indexes both lists with one counter.
  if (a.id != b.id || a.label != b.label || a.hint != b.hint || a.group != b.group || a.effort != b.effort ||
      a.efforts.size() != b.efforts.size())
    return false;
  for (size_t i = 0; i < a.efforts.size(); ++i)
    if (!eq(a.efforts[i], b.efforts[i])) return false;
  return true;
}

TEST(AntigravityModels, Fixtures) {
  for (const auto& c : kModelCases) {
    SCOPED_TRACE(c.name);
    const auto got = parse_antigravity_models(c.output);
    // Must be an ASSERT: the loop below indexes c.want by the position in `got`. A failure here
    // also ends the test, so later fixtures are not run.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(same(got[i], c.want[i])) << i << ": " << got[i].id << " / " << got[i].label;
  }
}

// ---- Settings file ----

class AgySettings : public test::TempDirTest {
 protected:
  void SetUp() override {
    // The base runs first because the paths below are built from dir().
    TempDirTest::SetUp();
    folder = dir() / ".gemini" / "antigravity-cli";
    // Only the folder is made. Whether settings.json exists, and what it is, is left to each test.
    fs::create_directories(folder);
    file = folder / "settings.json";
  }
  // Always uses the tools a and b, so with the default server the grants at stake are "mcp(qox/a)"
  // and "mcp(qox/b)".
  GrantOutcome grant(bool add, const std::string& server = "qox") {
    return allow_mcp_tools_in_settings(file, server, {"a", "b"}, add);
  }
  fs::path folder, file;
};

TEST_F(AgySettings, TableOfFiles) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file
    bool add;
    GrantOutcome outcome;
    std::optional<std::string> after;  // none: no file
  };
  // Serves both as the text expected after adding and as the input of a removal row. The match is
  // exact: two-space indentation and no newline at the end.
  const std::string only_grants = "{\n  \"permissions\": {\n    \"allow\": [\n      \"mcp(qox/a)\",\n      \"mcp(qox/b)\"\n    ]\n  }\n}";
  // Rows ending in Unchanged or Refused repeat their input as the expected text, so even a
  // harmless reformatting fails them. Written rows expect the whole file printed again with sorted
  // keys: allow [mcp(qox/b), 7, "x"] becomes [7, "x", mcp(qox/a), mcp(qox/b)], where our old grant
  // is taken out and both are appended in tool order.
  const Case cases[] = {
      {"missing file, folder present: created with the grants", std::nullopt, true, GrantOutcome::Written, only_grants},
      {"missing file, removing: nothing", std::nullopt, false, GrantOutcome::Skipped, std::nullopt},
      {"grants already at the end: untouched", "{\"permissions\":{\"allow\":[\"x\",\"mcp(qox/a)\",\"mcp(qox/b)\"]}}", true,
       GrantOutcome::Unchanged, "{\"permissions\":{\"allow\":[\"x\",\"mcp(qox/a)\",\"mcp(qox/b)\"]}}"},
      {"a grant in the middle moves to the end; other members stay, keys sorted",
       "{\"z\":1,\"permissions\":{\"deny\":[\"y\"],\"allow\":[\"mcp(qox/b)\",7,\"x\"]},\"a\":{\"k\":true}}", true,
       GrantOutcome::Written,
       "{\n  \"a\": {\n    \"k\": true\n  },\n  \"permissions\": {\n    \"allow\": [\n      7,\n      \"x\",\n"
       "      \"mcp(qox/a)\",\n      \"mcp(qox/b)\"\n    ],\n    \"deny\": [\n      \"y\"\n    ]\n  },\n  \"z\": 1\n}"},
      {"permissions of the wrong type is replaced when adding", "{\"permissions\":[1]}", true, GrantOutcome::Written,
       only_grants},
      {"removing the last grants of a file that held only them deletes it", only_grants, false, GrantOutcome::Deleted,
       std::nullopt},
      {"removing keeps what is not ours; allow and permissions go only when empty",
       "{\"model\":\"m\",\"permissions\":{\"allow\":[\"mcp(qox/a)\",\"x\"],\"deny\":[]}}", false, GrantOutcome::Written,
       "{\n  \"model\": \"m\",\n  \"permissions\": {\n    \"allow\": [\n      \"x\"\n    ],\n    \"deny\": []\n  }\n}"},
      {"removing the only grants leaves the other members",
       "{\"model\":\"m\",\"permissions\":{\"allow\":[\"mcp(qox/a)\"]}}", false, GrantOutcome::Written,
       "{\n  \"model\": \"m\"\n}"},
      {"another server's grants are not ours", "{\"permissions\":{\"allow\":[\"mcp(qox-whatsapp/a)\"]}}", false,
       GrantOutcome::Unchanged, "{\"permissions\":{\"allow\":[\"mcp(qox-whatsapp/a)\"]}}"},
      {"trailing comma: untouched", "{\"a\":1,}", true, GrantOutcome::Refused, "{\"a\":1,}"},
      {"comment: untouched", "// agy\n{\"a\":1}", true, GrantOutcome::Refused, "// agy\n{\"a\":1}"},
      {"empty file: untouched", "", true, GrantOutcome::Refused, ""},
      {"not an object: untouched", "[\"mcp(qox/a)\"]", true, GrantOutcome::Refused, "[\"mcp(qox/a)\"]"},
      {"not UTF-8: untouched", "{\"a\":\"\xff\"}", true, GrantOutcome::Refused, "{\"a\":\"\xff\"}"},
      {"removing from a broken file: untouched", "{oops", false, GrantOutcome::Refused, "{oops"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row left. Removing a file that is not there is no error, so this
    // also works for the first row and after a Deleted one.
    fs::remove(file);
    if (c.before) test::write_text(file, *c.before);
    EXPECT_EQ(grant(c.add), c.outcome);
    if (c.after)
      EXPECT_EQ(read_all(file), *c.after);
    else
      EXPECT_FALSE(fs::exists(file));
  }
  // No temporary file was left behind.
  for (const auto& e : fs::directory_iterator(folder)) EXPECT_EQ(e.path().filename(), "settings.json");
}

// Counterpart of the table's first row: a missing file is created only inside an existing folder,
// and the folder itself is never made for it.
TEST_F(AgySettings, NoFolderNoFile) {
  fs::remove_all(folder);
  EXPECT_EQ(grant(true), GrantOutcome::Skipped);
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(AgySettings, FolderSymlinkAndHugeFiles) {
  // A directory stands where the file should be. The fs::remove below also shows that nothing was
  // put inside it, since it throws on a directory that is not empty.
  fs::create_directory(file);
  EXPECT_EQ(grant(true), GrantOutcome::Refused);
  EXPECT_TRUE(fs::is_directory(file));
  fs::remove(file);

  // A link is followed and kept; a removal that empties it leaves "{}" there.
  const fs::path real = dir() / "dotfiles" / "agy.json";
  test::write_text(real, "{\"theme\":\"dark\"}");
  fs::create_symlink(real, file);
  EXPECT_EQ(grant(true), GrantOutcome::Written);
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_NE(read_all(real).find("mcp(qox/b)"), std::string::npos);
  // The input had no space after the colon, so this match shows the linked file was parsed and
  // printed again, with its old member kept.
  EXPECT_NE(read_all(real).find("\"theme\": \"dark\""), std::string::npos);
  // Removes the link itself and not its target, which is then rewritten for the removal case.
  fs::remove(file);
  test::write_text(real, "{\"permissions\":{\"allow\":[\"mcp(qox/a)\"]}}");
  fs::create_symlink(real, file);
  // Written here, although a plain file holding only our grants gives Deleted in the table:
  // deleting would take away the link or leave it dangling.
  EXPECT_EQ(grant(false), GrantOutcome::Written);
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(read_all(real), "{}");
  fs::remove(file);

  // The link points at nothing. The grant must not create the target through it.
  fs::create_symlink(dir() / "nowhere.json", file);
  EXPECT_EQ(grant(true), GrantOutcome::Refused);
  EXPECT_FALSE(fs::exists(dir() / "nowhere.json"));
  fs::remove(file);

  test::write_text(file, "{}");
  // Growing a file this way fills it with null bytes up to 50 MiB. The size is compared afterwards
  // to show that the refusal neither truncated nor rewrote it.
  fs::resize_file(file, 50u * 1024 * 1024);
  EXPECT_EQ(grant(true), GrantOutcome::Refused);
  EXPECT_EQ(fs::file_size(file), 50u * 1024 * 1024);
}

// A rewrite has to carry over the mode of the file it replaces, here 0644, while a file created
// from nothing gets 0600, readable by its owner alone. The explicit chmod keeps the starting mode
// independent of the umask.
TEST_F(AgySettings, KeepsTheFileModeAndNewFilesArePrivate) {
  test::write_text(file, "{}");
  ::chmod(file.c_str(), 0644);
  EXPECT_EQ(grant(true), GrantOutcome::Written);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  fs::remove(file);
  EXPECT_EQ(grant(true), GrantOutcome::Written);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Adding a grant means reading, changing and writing the whole file, so two overlapping calls
// could each write back a copy without the other's grants. Eight threads, each with its own server
// name, provoke that on one file.
TEST_F(AgySettings, OverlappingRegistrationsLoseNoGrant) {
  test::write_text(file, "{\"keep\":true}");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([this, i] {
      // Repeating the call makes overlaps likelier and shows that granting again adds no
      // duplicates.
      for (int round = 0; round < 5; ++round)
        allow_mcp_tools_in_settings(file, "s" + std::to_string(i), {"t1", "t2"}, true);
    });
  for (auto& t : threads) t.join();
  // Read only after all the joins. Parsing throws if a half-written file was left.
  const auto j = nlohmann::json::parse(read_all(file));
  EXPECT_EQ(j["keep"], true);
  // 8 servers with 2 tools each, however many rounds ran. More would mean duplicates, fewer a lost
  // write.
  EXPECT_EQ(j["permissions"]["allow"].size(), 16u);
  for (int i = 0; i < 8; ++i)
    for (const char* t : {"t1", "t2"}) {
      const std::string g = "mcp(s" + std::to_string(i) + "/" + t + ")";
      EXPECT_NE(std::find(j["permissions"]["allow"].begin(), j["permissions"]["allow"].end(), g),
                j["permissions"]["allow"].end())
          << g;
    }
}

// ---- Finding agy, and agy itself (a fake that records its calls) ----

class AgyProgram : public test::TempDirTest {
 protected:
  // Points home, data folder and PATH into the temporary directory, so that the lookups and the
  // settings written use the test's own files.
  void SetUp() override {
    TempDirTest::SetUp();
    home = dir() / "home";
    bin = dir() / "bin";
    fs::create_directories(home / ".gemini" / "antigravity-cli");
    fs::create_directories(bin);
    log = dir() / "agy.log";
    // The variables are held as members because they must stay set after SetUp returns, for the
    // whole test.
    env_home = std::make_unique<ScopedEnv>("HOME", home.string());
    env_data = std::make_unique<ScopedEnv>("XDG_DATA_HOME", (home / ".local" / "share").string());
    // The search goes through a folder that is not created here, then `bin`, then the system
    // folders.
    env_path = std::make_unique<ScopedEnv>("PATH", (dir() / "empty").string() + ":" + bin.string() + ":/usr/bin:/bin");
    env_log = std::make_unique<ScopedEnv>("FAKE_AGY_LOG", log.string());
  }
  // Puts the fake at any path, creating its parent folders and replacing an earlier copy. The
  // owner's execute permission is set because it has to be run as a program.
  void install_fake(const fs::path& where) {
    fs::create_directories(where.parent_path());
    fs::copy_file(std::string(QOX_SOURCE_DIR) + "/native/tests/antigravity/fake_agy.sh", where,
                  fs::copy_options::overwrite_existing);
    fs::permissions(where, fs::perms::owner_all);
  }
  fs::path home, bin, log;
  std::unique_ptr<ScopedEnv> env_home, env_data, env_path, env_log;
};

TEST_F(AgyProgram, FoundOnPathThenInItsDataFolder) {
  EXPECT_FALSE(find_agy());
  EXPECT_FALSE(antigravity_status().found);
  EXPECT_EQ(antigravity_status().path, "");

  // `bin` comes before the data folder in the search, so a lookup that checked only for existence
  // would return this directory.
  fs::create_directories(bin / "agy");  // a folder is not the program
  const fs::path installed = home / ".local" / "share" / "agy" / "bin" / "agy";
  install_fake(installed);
  ASSERT_TRUE(find_agy());
  EXPECT_EQ(*find_agy(), installed);

  // The directory has to go first, as a file cannot be copied over it.
  fs::remove(bin / "agy");
  install_fake(bin / "agy");
  // Both copies exist now, and the one on PATH wins over the data folder.
  EXPECT_EQ(*find_agy(), bin / "agy");
  const auto st = antigravity_status();
  EXPECT_TRUE(st.found);
  // The test puts no credentials in place; finding the program is enough for this to be true.
  EXPECT_TRUE(st.logged_in);
  EXPECT_EQ(st.path, (bin / "agy").string());
}

TEST_F(AgyProgram, ModelListIsCachedOnlyWhenNotEmpty) {
  // Runs once per test program: the cache lives as long as the process.
  EXPECT_TRUE(antigravity_model_list().empty());  // no agy: not cached
  install_fake(bin / "agy");
  ScopedEnv empty("FAKE_AGY_MODELS", "");
  EXPECT_TRUE(antigravity_model_list().empty());  // empty listing: not cached
  // Sets the same variable again over `empty`. Locals are destroyed in reverse order, so this one
  // goes first.
  ScopedEnv models("FAKE_AGY_MODELS", "gemini-3-pro-low\tGemini 3 Pro (Low)\ngemini-3-pro-high\tGemini 3 Pro (High)");
  const auto first = antigravity_model_list();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].id, "gemini-3-pro");
  // With the program gone, a full answer to the next call can only come from the cache.
  fs::remove(bin / "agy");
  const auto cached = antigravity_model_list();
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0].efforts.size(), 2u);
}

TEST_F(AgyProgram, RegistrationsCallAgyAndGrantTools) {
  install_fake(bin / "agy");
  McpServerEntry entry;
  // The spaces here and in the arguments below show that each value reaches agy as one argument,
  // without being split by a shell.
  entry.command = "/opt/qox util/qox-util";
  entry.args = {"--mcp", "/data folder"};
  register_mcp_with_antigravity(bin / "agy", entry);

  WhatsappMcpCommand wa{"/usr/bin/node", dir() / "wa scripts", dir() / "wa data"};
  // The flag chooses between adding and removing the registration; the log below shows one agy
  // call for each.
  sync_whatsapp_mcp_with_antigravity(bin / "agy", wa, true);
  const fs::path wa_folder = home / ".gemini" / "antigravity-cli" / "mcp" / "qox-whatsapp";
  // A subfolder makes the folder non-empty, so the removal has to be recursive.
  fs::create_directories(wa_folder / "sub");
  sync_whatsapp_mcp_with_antigravity(bin / "agy", wa, false);
  EXPECT_FALSE(fs::exists(wa_folder));

  // The fake writes one line per call with each argument in brackets. Comparing the whole log also
  // proves the order of the three calls and that there were no others.
  EXPECT_EQ(read_all(log),
            "[mcp][add][--env][QOX_ASSISTANT=antigravity][qox][--][/opt/qox util/qox-util][--mcp][/data folder]\n"
            "[mcp][add][--env][QOX_ASSISTANT=antigravity][qox-whatsapp][--][/usr/bin/node][" +
                (dir() / "wa scripts" / "mcp.mjs").string() + "][" + (dir() / "wa data").string() +
                "]\n"
                "[mcp][remove][qox-whatsapp]\n");

  // SetUp made the folder but no settings.json, so this file was created by the registrations.
  const auto settings = nlohmann::json::parse(read_all(home / ".gemini" / "antigravity-cli" / "settings.json"));
  std::vector<std::string> allow = settings["permissions"]["allow"];
  // An ASSERT, because front() and back() below are undefined on an empty vector.
  ASSERT_EQ(allow.size(), 11u);
  EXPECT_EQ(allow.front(), "mcp(qox/conversas_buscar)");
  EXPECT_EQ(allow.back(), "mcp(qox/agente_apagar)");
}

}  // namespace
}  // namespace qox
