// The Codex backend: finding the program, its sign-in state and model list
// from the real `codex` (installed by the test set-up) and from fakes, the
// model-list parse on the real output and on edge cases, and the commands.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "../launch/test_side.h"
#include "app/app_state.h"
#include "app/commands.h"
#include "app/dispatcher.h"
#include "codex/codex.h"
#include "support/responses_server.h"
#include "support/test_support.h"

namespace qox {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::ScopedEnv;

// A missing file reads as an empty string. For the fixture this means that the parse gives nothing
// and the ASSERT on its result stops the test.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The real "codex debug models" output of @openai/codex 0.172.0, with each
// model's long instruction texts ("model_messages", "base_instructions")
// abridged; everything the parse reads is as the program printed it.
std::string real_models_fixture() { return read_file(fs::path(QOX_SOURCE_DIR) / "native/tests/codex/debug_models_0.172.0.json"); }

// Results are compared with this exact path, so the search must return the entry as it stands on
// PATH.
std::string real_codex() { return test::agents_bin() + "/codex"; }

// Keeps the order of the list, so comparing the ids also checks the sorting.
std::vector<std::string> ids_of(const std::vector<ModelOption>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.id);
  return out;
}

// Keeps the order too, which matters because the levels of a model are sorted by the parse.
std::vector<std::string> effort_ids(const ModelOption& m) {
  std::vector<std::string> out;
  for (const auto& e : m.efforts) out.push_back(e.id);
  return out;
}

class CodexFind : public test::TempDirTest {};

TEST_F(CodexFind, PathFirstButACompleteInstallWins) {
  const fs::path home = dir() / "home", a = dir() / "a", b = dir() / "b";
  // The fields are the PATH text, the home and the per-user data folder, all inside the temporary
  // folder.
  CodexSearch where{a.string() + ":" + b.string(), home, home / ".local" / "share"};
  EXPECT_FALSE(find_codex(where));

  // Neither PATH copy has its companion: the first on PATH.
  test::write_text(b / "codex", "#!/bin/sh\n", true);
  test::write_text(a / "codex", "#!/bin/sh\n", true);
  EXPECT_EQ(find_codex(where), a / "codex");

  // The desktop app's copy with its companion wins over bare PATH copies.
  const fs::path app = home / ".codex" / "plugins" / ".plugin-appserver";
  // Without its companion the app's copy ranks below the PATH, so the answer stays the same until
  // the next file is written.
  test::write_text(app / "codex", "#!/bin/sh\n", true);
  EXPECT_EQ(find_codex(where), a / "codex");
  test::write_text(app / "codex-code-mode-host", "#!/bin/sh\n", true);
  EXPECT_EQ(find_codex(where), app / "codex");

  // A PATH copy with its companion comes first again.
  test::write_text(b / "codex-code-mode-host", "x", false);
  EXPECT_EQ(find_codex(where), b / "codex");
}

TEST_F(CodexFind, OnlyExecutableFilesCount) {
  const fs::path home = dir() / "home";
  // Two empty PATH parts come first, then one folder for each kind of false match. None of them
  // may yield a program.
  CodexSearch where{"::" + (dir() / "folder").string() + ":" + (dir() / "plain").string(), home, dir() / "data"};
  fs::create_directories(dir() / "folder" / "codex");            // a folder named codex
  test::write_text(dir() / "plain" / "codex", "x", false);        // not executable
  // A folder with the companion's name must not make the entry beside it count.
  fs::create_directories(dir() / "folder" / "codex-code-mode-host");
  EXPECT_FALSE(find_codex(where));

  // The per-user folders, in their order.
  test::write_text(dir() / "data" / "npm" / "bin" / "codex", "#!/bin/sh\n", true);
  EXPECT_EQ(find_codex(where), dir() / "data" / "npm" / "bin" / "codex");
  test::write_text(home / ".npm-global" / "bin" / "codex", "#!/bin/sh\n", true);
  EXPECT_EQ(find_codex(where), home / ".npm-global" / "bin" / "codex");
  test::write_text(home / ".local" / "bin" / "codex", "#!/bin/sh\n", true);
  EXPECT_EQ(find_codex(where), home / ".local" / "bin" / "codex");
  test::write_text(home / ".codex" / ".sandbox-bin" / "codex", "#!/bin/sh\n", true);
  EXPECT_EQ(find_codex(where), home / ".codex" / ".sandbox-bin" / "codex");

  // The candidates are places to look, listed whether or not anything is there: .volta was never
  // created and the first entry is a folder. The empty PATH parts add none. Entries 0 and 1 come
  // from PATH, 2 and 3 from .codex, and 4 to 7 from the per-user folders.
  const auto c = codex_candidates(where);
  ASSERT_EQ(c.size(), 8u);  // the PATH's two, the two of ~/.codex, four per-user folders
  EXPECT_EQ(c.back(), home / ".volta" / "bin" / "codex");
  EXPECT_EQ(c[0], fs::path(dir() / "folder" / "codex"));
  EXPECT_EQ(c[2], home / ".codex" / "plugins" / ".plugin-appserver" / "codex");
}

TEST(CodexModels, RealOutputParses) {
  const auto models = codex_models_from_output(real_models_fixture());
  ASSERT_TRUE(models);
  // The three hidden models of the catalogue are left out.
  EXPECT_EQ(ids_of(*models),
            (std::vector<std::string>{"gpt-6.2-sol", "gpt-6.2-astra", "gpt-6-astra", "gpt-6.1-sol", "gpt-6.1-terra",
                                      "gpt-6-sol", "gpt-6-luna", "gpt-5.6-sol", "gpt-5.6-terra", "gpt-5.6-luna",
                                      "gpt-5.5"}));
  const ModelOption& first = models->front();
  EXPECT_EQ(first.label, "GPT-6.2-Sol");
  // The group is the part of the label before its first hyphen, so "GPT-6.2-Sol" gives "GPT".
  EXPECT_EQ(first.group, "GPT");
  EXPECT_EQ(first.hint, "Fast, go-to model for coding and everyday work.");
  EXPECT_EQ(first.effort, "low");
  EXPECT_EQ(effort_ids(first), (std::vector<std::string>{"low", "medium", "high", "xhigh", "max", "ultra"}));
  // Index 3 is xhigh; labels come from a Portuguese table, while the hint below keeps the
  // program's own text.
  EXPECT_EQ(first.efforts[3].label, "Muito alta");
  EXPECT_EQ(first.efforts[0].hint, "Fast responses with lighter reasoning");
  EXPECT_EQ(first.efforts[0].model, "");
  EXPECT_EQ((*models)[4].label, "GPT-6.1 Terra");
  EXPECT_EQ((*models)[4].group, "GPT");
  // The last model has four levels, without max and ultra: the levels come from each model's own
  // entry, not from one shared list.
  EXPECT_EQ(effort_ids(models->back()), (std::vector<std::string>{"low", "medium", "high", "xhigh"}));
}

TEST(CodexModels, EdgeCases) {
  // The first entry mixes good and bad levels; most of the others break one rule each, so a
  // wrongly kept id points at its rule.
  const Json models = Json::parse(R"([
    {"slug":"m-1","display_name":"Alpha Beta","visibility":"list","default_reasoning_level":7,
     "supported_reasoning_levels":["high",{"effort":"low","description":"rápido"},"Max",{"effort":"x-y"},
                                   {"effort":"thinking"},"minimal",5,null,{"description":"sem id"}]},
    {"slug":"hidden","display_name":"H","visibility":"hide"},
    {"slug":"upper","display_name":"U","visibility":"List"},
    {"slug":"no-vis","display_name":"N"},
    {"slug":"has blank","display_name":"B","visibility":"list"},
    {"slug":"-dash","visibility":"list"},
    {"slug":"","visibility":"list"},
    {"display_name":"no slug","visibility":"list"},
    "not an object", 42, null,
    {"slug":"bare","visibility":"list","description":["x"],"supported_reasoning_levels":{"effort":"low"}},
    {"slug":"gpt-9-x","display_name":"GPT-9-X-Y","visibility":"list","description":"d"}
  ])");
  const auto out = parse_codex_models(models);
  // Kept are entries whose visibility is exactly "list" and whose slug is usable. "hide", "List"
  // and a missing visibility drop out, as do a slug with a blank, a leading dash, an empty or
  // missing slug, and entries that are not objects.
  ASSERT_EQ(ids_of(out), (std::vector<std::string>{"m-1", "bare", "gpt-9-x"}));
  EXPECT_EQ(out[0].label, "Alpha Beta");
  EXPECT_EQ(out[0].group, "Alpha Beta") << "no hyphen: the label is its own group";
  EXPECT_EQ(out[0].effort, "") << "a default that is no text is empty";
  // The input order is high, low, Max, x-y, thinking, minimal. "Max" falls out for its capital and
  // "x-y" for its hyphen; the number, the null and the entry without an id go too. The rest are
  // sorted from weakest to strongest, with the unknown "thinking" at the end.
  EXPECT_EQ(effort_ids(out[0]), (std::vector<std::string>{"minimal", "low", "high", "thinking"}));
  EXPECT_EQ(out[0].efforts[1].label, "Baixa");
  EXPECT_EQ(out[0].efforts[1].hint, "rápido");
  EXPECT_EQ(out[0].efforts[2].label, "Alta");
  EXPECT_EQ(out[0].efforts[3].label, "thinking") << "an effort outside the table keeps its id as label, last";
  // A missing display name leaves the label empty; the slug does not take its place. A description
  // that is a list gives an empty hint.
  EXPECT_EQ(out[1].label, "");
  EXPECT_EQ(out[1].group, "");
  EXPECT_EQ(out[1].hint, "");
  EXPECT_TRUE(out[1].efforts.empty()) << "levels that are no list give none";
  EXPECT_EQ(out[2].group, "GPT");

  // The Part's example of the levels: high, low (with its hint), Max, x-y.
  const auto efforts = codex_effort_options(Json::parse(R"(["high",{"effort":"low","description":"d"},"Max",{"effort":"x-y"}])"));
  // Called directly, the function filters but keeps the given order, high before low; the sorting
  // seen above belongs to the model parse.
  ASSERT_EQ(efforts.size(), 2u);
  EXPECT_EQ(efforts[0].id, "high");
  EXPECT_EQ(efforts[1].id, "low");
  EXPECT_TRUE(codex_effort_options(Json::object()).empty());
}

TEST(CodexModels, OutputThatIsNoModelList) {
  // Output that is cut off, is not JSON or has no array under "models" gives no value at all,
  // which callers can tell from the valid but empty list below.
  for (const char* out : {"", "not json", "{\"models\":", "[]", "{}", "{\"models\":{}}", "{\"models\":\"x\"}",
                          "Error: not logged in\n"})
    EXPECT_FALSE(codex_models_from_output(out)) << out;
  const auto empty = codex_models_from_output("{\"models\":[]}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Deep nesting is read without trouble.
  EXPECT_FALSE(codex_models_from_output(std::string(100000, '[') + std::string(100000, ']')));
  // A large catalogue reads in full.
  Json big = {{"models", Json::array()}};
  // Every slug is different and visible, so the count must come out exactly, with no entry dropped
  // and no limit applied.
  for (int i = 0; i < 20000; ++i)
    big["models"].push_back({{"slug", "m" + std::to_string(i)}, {"visibility", "list"}, {"display_name", "M-" + std::to_string(i)}});
  const auto many = codex_models_from_output(big.dump());
  ASSERT_TRUE(many);
  EXPECT_EQ(many->size(), 20000u);
}

class CodexProgram : public test::TempDirTest {
 protected:
  // CODEX_HOME is set along with HOME because codex prefers it for its profile; a value inherited
  // from the machine would otherwise lead the tests to a real account.
  void SetUp() override {
    TempDirTest::SetUp();
    fs::create_directories(dir() / "home" / ".codex");
    home_ = std::make_unique<ScopedEnv>("HOME", (dir() / "home").string());
    codex_home_ = std::make_unique<ScopedEnv>("CODEX_HOME", (dir() / "home" / ".codex").string());
    const char* old = std::getenv("PATH");
    // The test copy goes in front and the rest of PATH stays usable. The new text is built before
    // the guard changes the variable, so the pointer from getenv is still valid when it is read.
    path_ = std::make_unique<ScopedEnv>("PATH", test::agents_bin() + ":" + (old ? old : "/usr/bin:/bin"));
  }
  // A fake program in its own folder, alone on the search.
  CodexSearch fake(const std::string& script) {
    test::write_text(dir() / "fake" / "codex", script, true);
    // With no home and no data folder, the search has only this one folder and cannot reach the
    // real program.
    return CodexSearch{(dir() / "fake").string(), std::nullopt, std::nullopt};
  }
  std::unique_ptr<ScopedEnv> home_, codex_home_, path_;
};

TEST_F(CodexProgram, StatusOfTheRealProgram) {
  // Without arguments the search reads the environment that the fixture has just set.
  const auto path = find_codex();
  ASSERT_TRUE(path) << "the test set-up installs codex into " << test::agents_bin();
  EXPECT_EQ(*path, fs::path(real_codex()));

  AgentStatus st = codex_status();
  EXPECT_TRUE(st.found);
  EXPECT_FALSE(st.logged_in) << "a fresh profile has no account";
  EXPECT_EQ(st.path, real_codex());

  // An API key stored by the program itself counts as signed in.
  const auto login = test::run_process({real_codex(), "login", "--with-api-key"}, "sk-qox-test\n");
  ASSERT_EQ(login.status, 0) << login.err;
  st = codex_status();
  EXPECT_TRUE(st.found);
  EXPECT_TRUE(st.logged_in);

  EXPECT_EQ(codex_status_checked().unchecked, std::nullopt);

  // A check that could not finish tells nothing of the account, and says so.
  EXPECT_FALSE(codex_status_of(std::nullopt).found);
  // The path is taken as already found, so a program that cannot be started still reports found,
  // with the reason in unchecked.
  const auto missing = codex_status_checked_of(dir() / "nowhere" / "codex");
  EXPECT_TRUE(missing.status.found) << "found is what the search said";
  EXPECT_FALSE(missing.status.logged_in);
  EXPECT_EQ(missing.unchecked, "não consegui rodar o Codex para ver a conta");
  test::write_text(dir() / "slow" / "codex", "#!/bin/sh\nexec sleep 60\n", true);
  // Takes about 20 s, since the fake program would sleep for 60.
  const auto slow = codex_status_checked_of(dir() / "slow" / "codex");
  EXPECT_FALSE(slow.status.logged_in);
  EXPECT_EQ(slow.unchecked, "o Codex levou mais de 20 segundos para dizer se está conectado");
}

// With a key in CODEX_API_KEY and no sign-in, "codex login status" says
// "Not logged in", yet a turn ("codex exec") sends that key: the person is
// signed in. OPENAI_API_KEY alone a turn does not send.
TEST_F(CodexProgram, AKeyInTheEnvironmentSignsTurnsIn) {
  test::ResponsesServer server;
  std::map<std::string, std::string> env;
  for (const auto& [k, v] : server.codex_env(dir() / "home")) env[k] = v;
  // The provider written below takes the OpenAI sign-in instead of a key from this variable.
  env.erase("QOX_CODEX_TEST_KEY");
  env["PATH"] = test::agents_bin() + ":/usr/bin:/bin";
  // A provider that takes the person's OpenAI sign-in, as the built-in one.
  std::ofstream(dir() / "home" / ".codex" / "config.toml")
      << "model = \"gpt-5.5\"\nmodel_provider = \"qox\"\ncheck_for_update_on_startup = false\n"
         "[model_providers.qox]\nname = \"Qox\"\nbase_url = \""
      << server.base_url()
      << "\"\nwire_api = \"responses\"\nrequires_openai_auth = true\nrequest_max_retries = 0\nstream_max_retries = 0\n"
         "[analytics]\nenabled = false\n[feedback]\nenabled = false\n[features]\nplugins = false\n";
  // The configuration is already on disk: its stream is a temporary that closes at the end of its
  // statement, before codex first runs.
  fs::create_directories(dir() / "work");
  // Runs one real turn and returns the authorization header that reached the server. The
  // environment is copied on each call, so the key of one turn does not leak into the next. A turn
  // that sent no request gives the marker text, which cannot be mistaken for an empty header.
  const auto turn = [&](const std::string& name, const std::string& key) {
    auto with = env;
    with[name] = key;
    const auto run = test::run_process({real_codex(), "exec", "--skip-git-repo-check", "-C", (dir() / "work").string(), "oi"},
                                       "", with, std::chrono::seconds(120));
    EXPECT_EQ(run.status, 0) << run.err;
    const auto steps = server.responses();
    return steps.empty() ? std::string("(nenhum passo)") : steps.back().authorization;
  };
  EXPECT_EQ(turn("CODEX_API_KEY", "sk-qox-env"), "Bearer sk-qox-env");
  // Empty, not the marker: the turn did reach the server, but without a key.
  EXPECT_EQ(turn("OPENAI_API_KEY", "sk-qox-openai"), "");

  {
    ScopedEnv key("CODEX_API_KEY", "sk-qox-env");
    // The program itself answers "not signed in" with a failing exit code, so the true below can
    // come only from the key in the environment.
    EXPECT_NE(test::run_process({real_codex(), "login", "status"}).status, 0);
    EXPECT_TRUE(codex_status().logged_in);
  }
  ScopedEnv other("OPENAI_API_KEY", "sk-qox-openai");
  // An empty variable counts as no key. The guard of the inner block has already put the earlier
  // value back, so the two cases do not mix.
  ScopedEnv empty("CODEX_API_KEY", "");
  EXPECT_FALSE(codex_status().logged_in);
}

TEST_F(CodexProgram, ModelListOfTheRealProgramMatchesTheFixture) {
  // A fresh cache, so the list really comes from the program.
  CodexModelCache cache;
  const auto models = codex_model_list(cache, CodexSearch::from_environment());
  const auto expected = codex_models_from_output(real_models_fixture());
  ASSERT_TRUE(expected);
  // Compared as JSON, which covers every field sent to the interface and the order of the lists.
  // When the installed codex has another catalogue this fails, and the fixture has to be renewed
  // with it.
  EXPECT_EQ(Json(json::to_value(models)), Json(json::to_value(*expected)));
}

TEST_F(CodexProgram, ConcurrentCallsRunTheProgramOnce) {
  const fs::path count = dir() / "runs";
  // Each run adds a line to the count file. The 0.4 s pause keeps the first run busy while the
  // other threads arrive, so they must wait for it instead of starting their own.
  const auto where = fake("#!/bin/sh\necho run >> '" + count.string() + "'\nsleep 0.4\n" +
                          "echo '{\"models\":[{\"slug\":\"m\",\"display_name\":\"M\",\"visibility\":\"list\"}]}'\n");
  CodexModelCache cache;
  // Sized before the threads start: each one writes only its own slot, so no lock is needed.
  std::vector<std::vector<ModelOption>> answers(4);
  std::vector<std::thread> threads;
  // The index is captured by value, because the loop changes it while the threads are running.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { answers[i] = codex_model_list(cache, where); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(read_file(count), "run\n");
  for (const auto& a : answers) EXPECT_EQ(ids_of(a), std::vector<std::string>{"m"});
  // Kept for the rest of the run.
  EXPECT_EQ(ids_of(codex_model_list(cache, where)), std::vector<std::string>{"m"});
  // Still one line after the fifth call, so the kept list answered it.
  EXPECT_EQ(read_file(count), "run\n");
}

TEST_F(CodexProgram, FailedOrEmptyAnswersAreNotKept) {
  const fs::path count = dir() / "runs";
  const fs::path reply = dir() / "reply";
  // The fake program prints whatever the reply file holds at that moment, so the answer can change
  // between calls without touching the script.
  const auto where = fake("#!/bin/sh\necho run >> '" + count.string() + "'\ncat '" + reply.string() + "'\nexit 3\n");
  CodexModelCache cache;
  // Three ways to end with no models: text that does not parse, a valid empty list, and a list
  // whose only slug has a blank and is dropped by the parse.
  for (const std::string& out : {std::string("garbage"), std::string("{\"models\":[]}"),
                                 std::string("{\"models\":[{\"slug\":\"a b\",\"visibility\":\"list\"}]}")}) {
    test::write_text(reply, out);
    EXPECT_TRUE(codex_model_list(cache, where).empty()) << out;
  }
  // A huge output is dropped without holding it all.
  test::write_text(dir() / "fake" / "codex",
                   "#!/bin/sh\necho run >> '" + count.string() + "'\nhead -c 70000000 /dev/zero | tr '\\0' ' '\n", true);
  // About 70 MB of blanks; this is the fourth run, as none of the earlier answers was kept.
  EXPECT_TRUE(codex_model_list(cache, where).empty());
  // The exit code is not looked at.
  test::write_text(dir() / "fake" / "codex",
                   "#!/bin/sh\necho run >> '" + count.string() + "'\ncat '" + reply.string() + "'\nexit 3\n", true);
  test::write_text(reply, "{\"models\":[{\"slug\":\"ok\",\"visibility\":\"list\"}]}");
  // The script exits with 3 and the list is still accepted and kept.
  EXPECT_EQ(ids_of(codex_model_list(cache, where)), std::vector<std::string>{"ok"});
  // Five runs: three unusable replies, the huge output and the good one. A missing line would mean
  // that an empty answer had been cached.
  EXPECT_EQ(read_file(count), "run\nrun\nrun\nrun\nrun\n");
  EXPECT_TRUE(codex_model_list(cache, CodexSearch{}).size() == 1) << "the kept list needs no program";
}

TEST_F(CodexProgram, CommandsAnswerFromTheRealProgram) {
  auto state = std::make_shared<AppState>();
  CommandTable table;
  // Registration has to come first, since the table is moved into the dispatcher on the next line.
  register_codex_commands(table);
  Dispatcher d(state, std::move(table), 2);

  const auto info = d.answer("codex_info", Json::object());
  ASSERT_TRUE(info);
  // The texts are compared instead of the values, so the order of the fields is checked as well.
  EXPECT_EQ(info->dump(), nlohmann::ordered_json({{"found", true}, {"logged_in", false}, {"path", real_codex()}}).dump());

  const auto models = d.answer("codex_models", Json::object());
  ASSERT_TRUE(models);
  ASSERT_TRUE(models->is_array());
  // As many as the visible models of the fixture.
  ASSERT_EQ(models->size(), 11u);
  std::vector<std::string> keys;
  // Collects the field names in the order they are sent, first for a model and then for one of its
  // levels.
  for (const auto& item : models->at(0).items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "hint", "group", "efforts", "effort"}));
  keys.clear();
  for (const auto& item : models->at(0)["efforts"].at(0).items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "hint", "model"}));
  EXPECT_EQ((*models)[0]["id"], "gpt-6.2-sol");

  // Without the program: not found, no models, and the login says so.
  ScopedEnv path("PATH", (dir() / "empty").string());
  ScopedEnv home("HOME", (dir() / "nohome").string());
  const auto none = d.answer("codex_info", Json::object());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->dump(), R"({"found":false,"logged_in":false,"path":""})");
  const auto login = d.answer("codex_login", Json::object());
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error(), "não encontrei o Codex nesta máquina");
}

TEST_F(CodexProgram, LoginOpensAConsoleRunningTheProgramsLogin) {
  // A terminal program that records what it was asked to run.
  const fs::path rec = dir() / "terminal-args";
  // The list is written under another name and then moved into place. The move makes the file
  // appear complete, so the waiting loop below cannot read half of it.
  test::write_text(dir() / "term" / "x-terminal-emulator",
                   "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + rec.string() + ".tmp'\n" +
                       "mv '" + rec.string() + ".tmp' '" + rec.string() + "'\n",
                   true);
  // The fake terminal comes before any real one on PATH; the system folders stay because its
  // script needs mv.
  ScopedEnv path("PATH", (dir() / "term").string() + ":" + test::agents_bin() + ":/usr/bin:/bin");
  ASSERT_TRUE(codex_login());
  // Waits up to 10 s (500 rounds of 20 ms), as the login call does not wait for the terminal to
  // finish.
  for (int i = 0; i < 500 && !fs::exists(rec); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string args = read_file(rec);
  // Compares everything before the shell: the title option, the title and -e, one argument per
  // line. If no /bin/sh was passed, the whole text is compared and the check fails.
  EXPECT_EQ(args.substr(0, args.find("/bin/sh")), "-T\nQox Util: login do Codex\n-e\n");
  // The line breaks around "login" show that it is an argument of its own, directly after the
  // program's path.
  EXPECT_NE(args.find(real_codex() + "\nlogin\n"), std::string::npos) << args;
}

}  // namespace
}  // namespace qox
