/*
 * Runs the real start-up step, app_setup, inside a temporary home and checks what it leaves
 * behind: the loaded AppState, the order of the background starts, the tray and window calls, and
 * the modes of the files made. The base fixture points the environment into the temporary folder,
 * and stored files must be in place before app_setup, which reads them once. The derived fixture
 * runs setup itself and sends commands through a Dispatcher sharing the state that setup built, so
 * a test can compare an answer with the state and with the file on disk.
 */
#include "app/setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>

#include "app/app_state.h"
#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/env_guard.h"
#include "json/record.h"
#include "platform/files.h"
#include "platform/log.h"
#include "session/chat_log.h"
#include "records/agents_records.h"
#include "records/chat_index_records.h"
#include "records/limits_records.h"
#include "records/remote_records.h"
#include "records/settings_records.h"
#include "records/store_records.h"
#include "support/test_support.h"

namespace qox {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;

// Reads the raw bytes. A file that cannot be opened gives an empty string instead of an error, so
// a comparison with non-empty text simply fails.
std::string test_slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}
bool slurp_equal(const fs::path& p, const std::string& text) { return test_slurp(p) == text; }

// Every path the program derives from HOME or the XDG folders lands under dir(), so a test can
// look for exactly what setup made and nothing of the real user is read.
class SetupTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    // The base step goes first because the paths below are built from dir().
    TempDirTest::SetUp();
    env_.set("HOME", (dir() / "home").string());
    env_.set("XDG_DATA_HOME", (dir() / "data").string());
    env_.set("XDG_CONFIG_HOME", (dir() / "config").string());
    // Only the home folder is made. The data folder stays absent, so a test that stores nothing
    // starts up as on a first run.
    fs::create_directories(dir() / "home");
  }
  // Must match the folder setup chooses under XDG_DATA_HOME: the tests place their files here and
  // compare the paths in the state with it.
  fs::path data() const { return dir() / "data" / "zud.iruvoro.rozazov"; }
  // Writes through the records' own JSON writer, so the file has the shape the loader expects. The
  // relative path may name a subfolder, as in "whatsapp/config.json".
  template <class T>
  void put(const fs::path& rel, const T& value) {
    test::write_text(data() / rel, json::write(value, json::Style::pretty));
  }
  test::EnvGuard env_;
  // The app goes on calling the shell after setup (theme_set reaches it), so it must outlive the
  // app. Being a base member, it is destroyed after the derived fixture's app_ and dispatcher_.
  HeadlessShell shell_;
};

// Gives each file values that differ from the defaults, so a store that was skipped or loaded from
// the wrong path shows up as a mismatch and not as an accidental pass.
TEST_F(SetupTest, LoadsEveryStoredFile) {
  Data d;
  d.theme = "light";
  d.free_reads = true;
  d.chats["dir:/p"] = "sessao-1";
  put("store.json", d);
  RemoteSettings r;
  r.relay = "wss://relay.exemplo";
  put("remote.json", r);
  Config c;
  c.ssh = "eu@servidor";
  c.watch = {"https://exemplo.com"};
  put("server.json", c);
  WhatsappConfig w;
  w.enabled = true;
  w.qox.on = true;
  w.qox.who = AgentKind::codex;
  w.qox.mode = "read";
  put("whatsapp/config.json", w);
  AgentsFile af;
  Agent a;
  a.id = "a1";
  a.name = "Relatório";
  af.agents.push_back(a);
  qox::Run run;
  run.id = "r1";
  run.agent = "a1";
  // A run still marked running on disk belongs to a process that ended. Loading turns it into
  // "stopped" with a note; its running step becomes "skipped", while the step already done keeps
  // its state.
  run.state = "running";
  run.steps = {StepRun{"running", "", 1, 0}, StepRun{"done", "ok", 1, 2}};
  af.runs.push_back(run);
  put("agents.json", af);
  test::write_text(data() / "push.json", R"({"key":"ab","devices":[]})");
  // Written as literal JSON, so this also pins the key names on disk and not just a round trip
  // through the writer.
  test::write_text(data() / "accounts.json",
                   R"({"accounts":[{"id":"18c","kind":"vercel","label":"Loja","added":1700000000}]})");
  ChatIndexFile index;
  index.folders["/p"] = Folder{"/p", "Projeto", "", 5};
  put("chats/index.json", index);
  LimitsFile limits;
  limits.readings["claude"] = Reading{"claude", "", {Window{"5h", 300, 42.5, 9, ""}}, 7};
  put("limits.json", limits);
  MemoryMap memory;
  memory["/p"].notes = "usar pnpm";
  put("memory.json", memory);

  auto app = app_setup(shell_, {"qox-util"}, BackgroundStarts{});
  ASSERT_TRUE(app.ok()) << app.error();
  auto s = (*app)->state();
  ASSERT_TRUE(s);
  {
    // The store is read under its own mutex, and the block releases it before the other members
    // are checked.
    std::lock_guard l(s->store.mutex);
    EXPECT_EQ(s->store.value.data, d);
    // Loading counts as revision 1; the settings tests below rely on this starting point when they
    // count changes.
    EXPECT_EQ(s->store.value.rev, 1u);
    EXPECT_EQ(s->store.value.path, data() / "store.json");
  }
  EXPECT_EQ(s->remote_access->settings.relay, "wss://relay.exemplo");
  EXPECT_FALSE(s->remote_access->online);
  EXPECT_EQ(s->server_panel->config, c);
  EXPECT_FALSE(s->server_panel->deploy.running);
  EXPECT_TRUE(s->whatsapp_bridge->enabled);
  EXPECT_EQ(s->whatsapp_bridge->assistant, w.qox);
  // Enabled in the file but still "off": loading the settings alone does not connect the bridge.
  EXPECT_EQ(s->whatsapp_bridge->status.state, "off");
  EXPECT_EQ(s->whatsapp_bridge->data_dir, data() / "whatsapp");
  ASSERT_EQ(s->agents_store->runs.size(), 1u);
  EXPECT_EQ(s->agents_store->runs[0].state, "stopped");
  EXPECT_EQ(s->agents_store->runs[0].note, "o Qox Util foi fechado no meio desta execução");
  EXPECT_EQ(s->agents_store->runs[0].steps[0].state, "skipped");
  EXPECT_EQ(s->agents_store->runs[0].steps[1].state, "done");
  // The agents' working folder and the received files live under the home folder, not beside the
  // stored JSON.
  EXPECT_EQ(s->agents_store->home, dir() / "home" / ".qox-util" / "agentes");
  EXPECT_EQ(s->push_state->file.key, "ab");
  ASSERT_EQ(s->accounts->accounts.size(), 1u);
  EXPECT_EQ(s->accounts->accounts[0].label, "Loja");
  EXPECT_EQ(s->accounts->path, data() / "accounts.json");
  EXPECT_EQ(s->chat_index.index, index);
  EXPECT_EQ(s->limits_store.data, limits);
  EXPECT_EQ(s->limits_store.path, data() / "limits.json");
  EXPECT_EQ(s->memory_store.projects, memory);
  EXPECT_EQ(s->memory_store.path, data() / "memory.json");
  EXPECT_EQ(s->logs_dir, data() / "logs");
  EXPECT_EQ(s->chats_dir, data() / "chats");
  EXPECT_EQ(s->chat_index.path, data() / "chats" / "index.json");
  EXPECT_EQ(s->received_files.dir, dir() / "home" / ".qox-util" / "recebidos");
  EXPECT_EQ(s->data_dir, data());
  ASSERT_TRUE(s->mcp_server.has_value());
  EXPECT_EQ(s->mcp_server->name, "qox");
  // The entry names the running executable itself, here the test program, found through the same
  // link the kernel keeps. Its arguments hand over the data folder, so the started process works
  // on the same files.
  EXPECT_EQ(s->mcp_server->command, fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(s->mcp_server->args, (std::vector<std::string>{"--mcp", data().string()}));
  // Nothing was written back by loading.
  EXPECT_FALSE(fs::exists(data() / "store.json.tmp"));
}

TEST_F(SetupTest, MissingFilesGiveDefaults) {
  auto app = app_setup(shell_, {"qox-util"}, BackgroundStarts{});
  ASSERT_TRUE(app.ok()) << app.error();
  auto s = (*app)->state();
  EXPECT_EQ(s->store.value.data, Data{});
  EXPECT_FALSE(s->whatsapp_bridge->enabled);
  EXPECT_EQ(s->whatsapp_bridge->assistant.mode, "write");
  EXPECT_EQ(s->whatsapp_bridge->assistant.who, AgentKind::claude);
  EXPECT_FALSE(s->whatsapp_bridge->assistant.on);
  EXPECT_TRUE(s->agents_store->agents.empty());
  EXPECT_TRUE(s->server_panel->config.ssh.empty());
  // Setup alone must not make the folder in the home; it appears only once commands need it, as
  // the permissions test further down shows.
  EXPECT_FALSE(fs::exists(dir() / "home" / ".qox-util"));
}

// A number where the record wants text makes the whole file unreadable as a Config. Setup still
// succeeds with defaults, and the original bytes must survive under another name so nothing the
// person wrote is lost.
TEST_F(SetupTest, BadFileIsKeptAsideAndDefaulted) {
  test::write_text(data() / "server.json", R"({"ssh": 5})");
  auto app = app_setup(shell_, {"qox-util"}, BackgroundStarts{});
  ASSERT_TRUE(app.ok());
  EXPECT_TRUE((*app)->state()->server_panel->config.ssh.empty());
  bool kept = false;
  for (auto& e : fs::directory_iterator(data())) {
    // Only the prefix of the kept file's name is fixed here, so the folder is searched for it and
    // the content compared byte for byte.
    if (e.path().filename().string().rfind("server.json.bad-", 0) == 0) kept = slurp_equal(e.path(), R"({"ssh": 5})");
  }
  EXPECT_TRUE(kept);
}

// A data folder moved to another disk and left behind as a link opens when
// the link leads to a private folder of the person's; any other link is
// refused before anything is written; links below it stay refused.
TEST_F(SetupTest, ADataFolderMovedBehindALinkOpensOnlyWhenItLeadsToAPrivateFolder) {
  struct Row {
    std::string what;
    // Called with a path that does not exist yet; it may leave it missing, which gives a link that
    // leads nowhere.
    std::function<void(const fs::path& target)> make;  // the folder the link leads to
    bool opens;
  };
  const Row rows[] = {
      {"private folder of the person", [](const fs::path& t) { fs::create_directories(t); fs::permissions(t, fs::perms::owner_all); }, true},
      {"folder others may read", [](const fs::path& t) {
         fs::create_directories(t);
         // Sets the mode explicitly, 0755, because the mode given at creation depends on the
         // umask.
         fs::permissions(t, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec);
       }, false},
      {"folder of another user", [](const fs::path& t) {
         fs::create_directories(t);
         // Same 0700 mode as the row that opens, so the owner is the only difference. Changing the
         // owner needs privileges, and a failed assertion here leaves just this lambda, not the
         // loop over the rows.
         fs::permissions(t, fs::perms::owner_all);
         ASSERT_EQ(::chown(t.c_str(), 65534, 65534), 0) << "o teste precisa poder dar a pasta a outro usuário";
       }, false},
      {"nothing there", [](const fs::path&) {}, false},
      {"a file", [](const fs::path& t) { test::write_text(t, "x"); }, false},
  };
  int n = 0;
  for (const auto& row : rows) {
    // Each its own: the log of an earlier row stays open at its path.
    const fs::path target = dir() / "outro-disco" / ("dados" + std::to_string(++n));
    fs::remove_all(dir() / "outro-disco");
    // Removes the link of the previous row, not what it leads to: remove_all does not follow
    // links.
    fs::remove_all(dir() / "data");
    fs::create_directories(dir() / "outro-disco");
    row.make(target);
    // Only the row that opens gets a store. The refused targets stay empty, so any entry found
    // there afterwards was written by setup.
    if (fs::is_directory(target) && row.opens)
      test::write_text(target / "store.json", R"({"favorites":[],"history":[],"theme":"light"})");
    fs::create_directories(dir() / "data");
    // Only the parent folder was made above, because the link itself has to take the data folder's
    // name.
    fs::create_directory_symlink(target, data());
    auto app = app_setup(shell_, {"qox-util"}, BackgroundStarts{});
    ASSERT_EQ(app.ok(), row.opens) << row.what << ": " << (app.ok() ? "" : app.error());
    if (!row.opens) {
      EXPECT_NE(app.error().find("a pasta de dados do Qox Util é um link"), std::string::npos) << row.what;
      if (fs::is_directory(target)) EXPECT_TRUE(fs::is_empty(target)) << row.what << ": nada é escrito lá";
      continue;
    }
    auto s = (*app)->state();
    // The state holds the folder the link leads to, not the link, so later paths no longer pass
    // through it.
    EXPECT_EQ(s->data_dir, target) << row.what;
    EXPECT_EQ(s->store.value.data.theme, "light") << row.what;
    // A link below the data folder is still never written through.
    fs::create_directories(dir() / "fora");
    // Needs "chats" to be still absent after setup, otherwise the link could not be made. The
    // index write must then fail and leave the folder outside empty.
    fs::create_directory_symlink(dir() / "fora", target / "chats");
    EXPECT_FALSE(write_chats_index(s->chat_index).ok()) << row.what;
    EXPECT_TRUE(fs::is_empty(dir() / "fora")) << row.what;
  }
}

// Each start adds a label that also tells whether its argument was usable, so one comparison
// covers order, arguments and that none ran twice. The list is compared without waiting: the
// starts must have been called by the time app_setup returns.
TEST_F(SetupTest, BackgroundJobsStartInOrder) {
  std::vector<std::string> seen;
  std::shared_ptr<App> handle;
  BackgroundStarts st;
  st.update_check = [&](const std::shared_ptr<App>& a) {
    seen.push_back(a->state() ? "update:registered" : "update");
    // Kept for the last start, which reports "registered" only if this one ran earlier and the app
    // already had its state.
    handle = a;
  };
  st.site_watch = [&](const std::shared_ptr<App>&) { seen.push_back("watch"); };
  st.relay = [&](const std::shared_ptr<RemoteAccess>& r) { seen.push_back(r ? "relay" : "relay:none"); };
  st.mcp_registration = [&](const McpServerEntry& e) { seen.push_back("mcp:" + e.name); };
  st.reminders = [&](const std::shared_ptr<AgentsStore>& a) { seen.push_back(a ? "reminders" : "reminders:none"); };
  st.request_folder = [&](const fs::path& d, const std::shared_ptr<AgentsStore>&) {
    seen.push_back(d == data() ? "requests" : "requests:" + d.string());
  };
  st.whatsapp_autostart = [&](const std::shared_ptr<WhatsappBridge>& w) {
    seen.push_back(handle && handle->state() && w ? "whatsapp:registered" : "whatsapp");
  };
  auto app = app_setup(shell_, {"qox-util"}, st);
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"update", "watch", "relay", "mcp:qox", "reminders", "requests",
                                            "whatsapp:registered"}));
}

TEST_F(SetupTest, TrayFlagSkipsTheWindow) {
  ASSERT_TRUE(app_setup(shell_, {"qox-util", "--tray"}, BackgroundStarts{}).ok());
  EXPECT_EQ(shell_.windows_shown.load(), 0);
  EXPECT_EQ(shell_.trays_built.load(), 1);
  EXPECT_EQ(shell_.tray_threads.load(), 1);
  // A fresh shell starts its counters anew, so the single window below comes from this start
  // alone.
  HeadlessShell other;
  ASSERT_TRUE(app_setup(other, {"qox-util"}, BackgroundStarts{}).ok());
  EXPECT_EQ(other.windows_shown.load(), 1);
  // Only the whole argument counts.
  HeadlessShell third;
  ASSERT_TRUE(app_setup(third, {"qox-util", "--tray=1", "--TRAY"}, BackgroundStarts{}).ok());
  EXPECT_EQ(third.windows_shown.load(), 1);
}

// The tray's error comes back unchanged and no window was shown, so the tray must be built before
// the window.
TEST_F(SetupTest, TrayFailureStopsStartUp) {
  class NoTray : public HeadlessShell {
   public:
    Status build_tray(App&) override { return fail("sem bandeja"); }
  } shell;
  auto app = app_setup(shell, {"qox-util"}, BackgroundStarts{});
  ASSERT_FALSE(app.ok());
  EXPECT_EQ(app.error(), "sem bandeja");
  EXPECT_EQ(shell.windows_shown.load(), 0);

  // The log is open by then: the failure is its fatal line. (The log's path
  // is set once per process, maybe by an earlier test whose folder is gone.)
  const fs::path log = log_path();
  ASSERT_FALSE(log.empty());
  fs::create_directories(log.parent_path());
  // Setup fails a second time now that the log's folder surely exists, which gives the line
  // somewhere to be written.
  ASSERT_FALSE(app_setup(shell, {"qox-util"}, BackgroundStarts{}).ok());
  // The trailing newline ties the match to the end of a line. A log that cannot be read counts as
  // empty and fails the check.
  EXPECT_NE(read_file(log).value_or("").find("\": Failed to setup app: sem bandeja\n"), std::string::npos);
}

// Settings commands on a state from the real setup step.
class SettingsCommandsTest : public SetupTest {
 protected:
  void SetUp() override {
    SetupTest::SetUp();
    // Runs after the base step, which sets the environment that setup reads. With --tray no window
    // is shown.
    auto app = app_setup(shell_, {"qox-util", "--tray"}, BackgroundStarts{});
    ASSERT_TRUE(app.ok());
    app_ = *app;
    CommandTable t;
    register_all_commands(t);
    dispatcher_ = std::make_unique<Dispatcher>(app_->state(), std::move(t));
  }
  Result<Json> call(const std::string& name, Json args = Json::object()) { return dispatcher_->run(name, args); }
  // The revision goes up by one for each stored change and starts at 1, so it tells a saved change
  // from a command that had nothing to do.
  std::uint64_t rev() {
    auto s = app_->state();
    std::lock_guard l(s->store.mutex);
    return s->store.value.rev;
  }
  std::shared_ptr<App> app_;
  // Declared after app_, so it is destroyed first, while the app is still there.
  std::unique_ptr<Dispatcher> dispatcher_;
};

// The revision goes 1, 1, 2, 2, 3 over the load and the four calls' effects: repeating the present
// theme neither counts as a change nor creates the file.
TEST_F(SettingsCommandsTest, ThemeSetSavesOnlyAChange) {
  // Empty stored theme counts as dark: false changes nothing.
  ASSERT_TRUE(call("theme_set", {{"light", false}}).ok());
  EXPECT_EQ(rev(), 1u);
  EXPECT_FALSE(fs::exists(data() / "store.json"));
  EXPECT_EQ(shell_.last_theme_light.load(), 0);
  ASSERT_TRUE(call("theme_set", {{"light", true}}).ok());
  EXPECT_EQ(rev(), 2u);
  EXPECT_EQ(shell_.last_theme_light.load(), 1);
  EXPECT_TRUE(stored_theme_light(*app_));
  ASSERT_TRUE(call("theme_set", {{"light", true}}).ok());
  EXPECT_EQ(rev(), 2u);
  ASSERT_TRUE(call("theme_set", {{"light", false}}).ok());
  EXPECT_EQ(rev(), 3u);
  auto stored = json::read<Data>(test_slurp(data() / "store.json"));
  ASSERT_TRUE(stored.ok());
  // Going back from light stores the word "dark", not the empty text the store began with.
  EXPECT_EQ(stored->theme, "dark");
}

// Asking for the value already held still answers it but leaves the revision at 1; only the switch
// to true moves it to 2.
TEST_F(SettingsCommandsTest, ReadsSetAnswersTheStoredValue) {
  EXPECT_EQ(*call("reads_get"), Json(false));
  EXPECT_EQ(*call("reads_set", {{"free", false}}), Json(false));
  EXPECT_EQ(rev(), 1u);
  EXPECT_EQ(*call("reads_set", {{"free", true}}), Json(true));
  EXPECT_EQ(*call("reads_get"), Json(true));
  EXPECT_EQ(rev(), 2u);
}

TEST_F(SettingsCommandsTest, BrowserInfoWithoutBrave) {
  // PATH now names a folder that does not exist. It is changed after setup, so the command has to
  // look the browser up when called.
  env_.set("PATH", (dir() / "vazio").string());
  // This fixed place is found without PATH, so a machine that has it cannot show the "not found"
  // answer.
  if (fs::exists("/opt/brave.com/brave/brave")) GTEST_SKIP() << "Brave instalado nesta máquina";
  EXPECT_EQ(*call("browser_info"), (Json{{"name", "navegador"}, {"found", false}}));
}

// Follows notes from the page's command to the text built for a turn: both must arrive at the same
// project from the same cwd. A folder without notes gives no block at all, not an empty one.
TEST_F(SettingsCommandsTest, TurnsGetTheProjectNotesSetFromThePage) {
  const std::string folder = (dir() / "projeto").string();
  ASSERT_TRUE(call("memory_set", {{"cwd", folder}, {"notes", "usar pnpm, nunca npm"}}).ok());
  Message msg;
  msg.cwd = folder;
  msg.text = "oi";
  auto host = app_->state()->sessions->host;
  const auto block = host->build_project_memory(msg, true, false, {{AgentKind::codex, "revisar o login"}});
  ASSERT_TRUE(block.has_value());
  EXPECT_NE(block->text.find("usar pnpm, nunca npm"), std::string::npos);
  EXPECT_NE(block->text.find("revisar o login"), std::string::npos);
  Message elsewhere = msg;
  elsewhere.cwd = (dir() / "outro").string();
  EXPECT_FALSE(host->build_project_memory(elsewhere, true, false, {}).has_value());
}

// At umask 000 everything the program makes for a set of commands is
// private all the same: folders 0700, files 0600.
TEST_F(SetupTest, EverythingMadeIsPrivateWhateverTheUmask) {
  // With a zero mask the system takes no bits away, so a file or folder made with ordinary default
  // modes would be open to others. The mask belongs to the whole process and is put back after the
  // app and dispatcher are gone.
  const mode_t old = ::umask(0);
  {
    auto app = app_setup(shell_, {"qox-util", "--tray"}, BackgroundStarts{});
    ASSERT_TRUE(app.ok()) << app.error();
    CommandTable t;
    register_all_commands(t);
    Dispatcher d((*app)->state(), std::move(t));
    const Json note = Json::array({Json{{"cwd", (dir() / "proj").string()}, {"title", "P"}, {"context", ""}, {"at", 5}}});
    const std::string block =
        "```agente\n{\"nome\":\"Resumo\",\"sobre\":\"x\",\"passos\":[{\"tipo\":\"aviso\",\"nome\":\"Avisar\","
        "\"texto\":\"feito\"}]}\n```";
    // Together these make entries under both the data folder and the one in the home; the walk
    // below requires both to exist.
    for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
             {"theme_set", {{"light", true}}},
             {"agents_list", Json::object()},
             {"agents_save", {{"block", block}}},
             {"new_free_chat", Json::object()},
             {"memory_set", {{"cwd", (dir() / "proj").string()}, {"notes", "pnpm"}}},
             {"chats_note", {{"notes", note}, {"sweep", false}}},
             {"whatsapp_qox", {{"on", true}, {"who", "claude"}, {"mode", "read"}}},
             {"remote_set", {{"enabled", false}, {"relay", "wss://relay.exemplo"}}}}) {
      auto r = d.run(name, args);
      EXPECT_TRUE(r) << name << ": " << r.error();
    }
  }
  ::umask(old);
  int seen = 0;
  for (const fs::path& top : {data(), dir() / "home" / ".qox-util"}) {
    ASSERT_TRUE(fs::is_directory(top)) << top;
    // The top folder is added by hand because the iterator yields only what lies beneath it.
    std::vector<fs::path> all{top};
    for (const auto& e : fs::recursive_directory_iterator(top)) all.push_back(e.path());
    for (const auto& p : all) {
      struct stat st {};
      // lstat looks at the entry itself, so a link would be judged as a link and not by its
      // target.
      ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
      ++seen;
      EXPECT_EQ(st.st_mode & 0777, S_ISDIR(st.st_mode) ? 0700u : 0600u) << p;
    }
  }
  // Without a minimum, an almost empty tree would pass with hardly anything checked.
  EXPECT_GE(seen, 10);
}

}  // namespace
}  // namespace qox
