// Commands that change stored state never answer success when nothing
// reached the disk: a full disk, a read-only folder, a path that cannot be a
// folder. Run through the real dispatcher, as the page calls them.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <nlohmann/json.hpp>
#include <cstdlib>
#include <set>

#include "../accounts/stand_in.h"
#include "accounts/fetch.h"
#include "agents/agents_store.h"
#include "app/app_state.h"
#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/load_files.h"
#include "platform/credential_store.h"
#include "platform/files.h"
#include "store/remote_files.h"
#include "store/settings_files.h"
#include "support/test_support.h"

namespace qox {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kPrefix = "não consegui salvar: ";

bool is_save_failure(const std::string& text) { return text.rfind(kPrefix, 0) == 0 && text.size() > 21; }

const std::string kToken = "vcp_0123456789abcdefXYZ";
const std::string kAgentBlock =
    "```agente\n{\"nome\":\"Resumo\",\"sobre\":\"Diz o que mudou.\",\"passos\":[{\"tipo\":\"aviso\",\"nome\":"
    "\"Avisar\",\"texto\":\"feito\"}]}\n```";

// Every store of the data folder, as the setup step lays them out.
struct Commands {
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<MemoryCredentialStore> keyring = std::make_shared<MemoryCredentialStore>();
  std::unique_ptr<test::ProviderStandIn> vercel;
  std::unique_ptr<Dispatcher> dispatcher;

  explicit Commands(const fs::path& data) {
    state->store.value = load_store(data);
    state->logs_dir = data / "logs";
    state->data_dir = data;
    state->chats_dir = data / "chats";
    load_chat_index_into(*state, data / "chats" / "index.json");
    load_memory_into(*state, data / "memory.json");
    state->remote_access = std::make_shared<RemoteAccess>();
    state->remote_access->settings_path = data / "remote.json";
    load_remote_into(*state->remote_access);
    state->whatsapp_bridge = std::make_shared<WhatsappBridge>();
    state->whatsapp_bridge->data_dir = data / "whatsapp";
    load_whatsapp_into(*state->whatsapp_bridge, data / "whatsapp" / "config.json");
    state->agents_store = load_agents_runtime(data / "agents.json", data / "agentes", nullptr);
    vercel = std::make_unique<test::ProviderStandIn>(kToken);
    test::vercel_basics(*vercel, "ana");
    state->accounts = std::make_shared<AccountsState>();
    state->accounts->path = data / "accounts.json";
    state->accounts->credentials = keyring;
    state->accounts->fetcher = accounts::make_curl_accounts_fetcher({vercel->base(), vercel->base()});
    load_accounts_into(*state->accounts);
    CommandTable table;
    register_all_commands(table);
    dispatcher = std::make_unique<Dispatcher>(state, std::move(table), 2);
  }
  Result<Json> run(const std::string& name, const Json& args = Json::object()) { return dispatcher->run(name, args); }
};

Json fav(int n) {
  return Json{{"name", "Favorito " + std::to_string(n) + " " + std::string(120, 'x')},
              {"steps", {{{"command", "npm run dev"}, {"cwd", "/tmp"}}}}};
}

std::set<std::string> stored_ids(const fs::path& data) {
  std::set<std::string> ids;
  for (const auto& f : load_store(data).data.favorites) ids.insert(f.id);
  return ids;
}

// In a private mount namespace: a full disk (a small tmpfs) under the data
// folder; what the commands answered and what the disk holds.
std::string full_disk_run(const fs::path& dir) {
  const fs::path data = dir / "full";
  fs::create_directories(data);
  if (!test::mount_tmpfs(data, 64 * 1024)) return "no-tmpfs";
  Json report = Json::object();
  Json acked = Json::array();
  std::string first_error;
  int errors = 0;
  {
    Commands c(data);
    for (int i = 0; i < 400; ++i) {
      auto r = c.run("fav_save", Json{{"fav", fav(i)}});
      if (r) {
        acked.push_back(r->at("id"));
      } else {
        ++errors;
        if (first_error.empty()) first_error = r.error();
      }
    }
    auto theme = c.run("theme_set", Json{{"light", true}});
    report["theme"] = theme ? std::string("ok") : theme.error();
    auto del = c.run("fav_delete", Json{{"id", acked.empty() ? "" : acked[0].get<std::string>()}});
    report["delete"] = del ? std::string("ok") : del.error();
    report["acked"] = acked;
    report["errors"] = errors;
    report["first_error"] = first_error;
    Json ids = Json::array();
    for (const auto& id : stored_ids(data)) ids.push_back(id);
    report["stored"] = ids;

    // Room again (the tmpfs goes, its folder stays): the next save writes
    // what memory holds, which is what was acknowledged and nothing else.
    ::umount2(data.c_str(), MNT_DETACH);
    auto again = c.run("theme_set", Json{{"light", false}});
    report["after"] = again ? std::string("ok") : again.error();
  }
  const auto later = load_store(data);
  report["later_count"] = later.data.favorites.size();
  report["later_theme"] = later.data.theme;
  return report.dump();
}

// In a private mount namespace: a read-only data folder (a bind mount);
// what every change was answered and what the files hold.
std::string read_only_run(const fs::path& dir) {
  const fs::path data = dir / "ro";
  fs::create_directories(data);
  if (::mount(data.c_str(), data.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nullptr, data.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
    return "no-bind";
  Json answers = Json::object();
  std::size_t tokens_left = 0;
  {
    Commands c(data);
    const Json note = Json::array({Json{{"cwd", "/projetos/app"}, {"title", "App"}, {"context", ""}, {"at", 5}}});
    for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
             {"fav_save", Json{{"fav", fav(1)}}},
             {"fav_delete", Json{{"id", "x"}}},
             {"theme_set", Json{{"light", true}}},
             {"reads_set", Json{{"free", true}}},
             {"history_clear", Json::object()},
             {"agents_save", Json{{"block", kAgentBlock}}},
             {"memory_set", Json{{"cwd", "/projetos/app"}, {"notes", "usar pnpm"}}},
             {"chats_note", Json{{"notes", note}, {"sweep", false}}},
             {"chats_rename", Json{{"cwd", "/projetos/app"}, {"title", "Outro"}}},
             {"chats_delete", Json{{"cwd", "/projetos/app"}}},
             {"remote_set", Json{{"enabled", false}, {"relay", "wss://relay.exemplo"}}},
             {"whatsapp_qox", Json{{"on", true}, {"who", "claude"}, {"mode", "read"}}},
             {"accounts_add", Json{{"kind", "vercel"}, {"label", "Empresa"}, {"token", kToken}}}}) {
      auto r = c.run(name, args);
      answers[name] = r ? std::string("ok") : r.error();
    }
    tokens_left = c.keyring->entries().size();
    // What a restart would show: none of the refused changes.
    answers["@accounts"] = c.run("accounts_list")->size();
  }
  Json after = Json::object();
  after["tokens"] = tokens_left;
  after["agents"] = load_agents_runtime(data / "agents.json", data / "agentes", nullptr)->agents.size();
  after["accounts"] = load_accounts(data / "accounts.json").size();
  after["mode"] = load_whatsapp_config(data / "whatsapp" / "config.json").qox.mode;
  after["relay"] = load_remote_settings(data / "remote.json").relay;
  return Json{{"answers", answers}, {"after", after}}.dump();
}

// Which of the runs above the hidden test below does.
constexpr const char* kPrivateRun = "QOX_TESTE_MONTAGEM";

// What a run above answered, or why it had no private namespace (after
// "recusado: "). A private namespace takes a fork, and this test program may
// run GLib's threads (started by tests before): the fork is made by this
// test program started anew, which has none.
std::string in_private_mounts(const std::string& which) {
  const auto r = test::output_of_hidden_test("SaveFailuresRun.DISABLED_InPrivateMounts", {{kPrivateRun, which}});
  if (r.status != 0) return "recusado: a execução à parte terminou com " + std::to_string(r.status);
  return r.out;
}

TEST(SaveFailuresRun, DISABLED_InPrivateMounts) {
  const char* which = std::getenv(kPrivateRun);
  if (!which) GTEST_SKIP() << "started by the tests below only";
  const fs::path dir = test::make_temp_dir();
  const auto out = test::run_in_private_mounts(
      [&] { return std::string(which) == "cheio" ? full_disk_run(dir) : read_only_run(dir); });
  std::error_code ec;
  fs::remove_all(dir, ec);
  test::write_all(3, out ? *out : "recusado: " + test::private_mounts_refusal());
}

TEST(SaveFailures, FullDiskNeverAcknowledgesALostFavourite) {
  const std::string out = in_private_mounts("cheio");
  ASSERT_NE(out.rfind("recusado: ", 0), 0u) << "sem espaço de montagem privado: " << out;
  ASSERT_NE(out, "no-tmpfs") << "o tmpfs do teste foi recusado";
  const Json r = Json::parse(out);
  ASSERT_GT(r["errors"].get<int>(), 0);
  EXPECT_TRUE(is_save_failure(r["first_error"])) << r["first_error"];
  // A refused favourite is taken back, so a smaller change may fit again:
  // each later answer is either success or the save's failure, and the disk
  // holds exactly what was acknowledged.
  for (const char* key : {"theme", "delete"})
    EXPECT_TRUE(r[key] == "ok" || is_save_failure(r[key])) << key << ": " << r[key];
  std::set<std::string> expected;
  for (const auto& id : r["acked"]) expected.insert(id.get<std::string>());
  if (r["delete"] == "ok") expected.erase(r["acked"][0].get<std::string>());
  EXPECT_EQ(r["stored"].get<std::set<std::string>>(), expected) << "what the disk holds is not what was answered";
  EXPECT_EQ(r["after"], "ok");
  // The refused favourites are not written later either.
  EXPECT_EQ(r["later_count"], expected.size());
  EXPECT_EQ(r["later_theme"], "dark");
}

TEST(SaveFailures, ReadOnlyFolderAnswersEveryChangeWithTheReason) {
  const std::string out = in_private_mounts("somente-leitura");
  ASSERT_NE(out.rfind("recusado: ", 0), 0u) << "sem espaço de montagem privado: " << out;
  ASSERT_NE(out, "no-bind") << "a montagem só de leitura do teste foi recusada";
  const Json r = Json::parse(out);
  for (const auto& [name, answer] : r["answers"].items()) {
    if (name.front() == '@') continue;
    // The note of that folder was refused, so there is no folder to rename.
    if (name == "chats_rename") {
      EXPECT_EQ(answer, "dê um nome à conversa");
      continue;
    }
    EXPECT_TRUE(is_save_failure(answer)) << name << ": " << answer;
  }
  EXPECT_EQ(r["answers"]["@accounts"], 0) << "an account the file lacks is not listed";
  EXPECT_EQ(r["after"], (Json{{"tokens", 0}, {"agents", 0}, {"accounts", 0}, {"mode", "write"}, {"relay", ""}}));
}

TEST(SaveFailures, PathUnderARegularFileFailsAndAChangeIsNotLostLater) {
  const fs::path dir = test::make_temp_dir();
  test::write_text(dir / "arquivo", "x");
  {
    Commands c(dir / "arquivo");
    auto r = c.run("reads_set", Json{{"free", true}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_save_failure(r.error())) << r.error();
    auto saved = c.run("fav_save", Json{{"fav", fav(1)}});
    ASSERT_FALSE(saved);
    EXPECT_TRUE(is_save_failure(saved.error())) << saved.error();

    // Memory holds what the disk holds: neither refused change is there.
    EXPECT_EQ(*c.run("reads_get"), false);
    EXPECT_EQ(c.run("fav_list")->size(), 0u);

    // The folder can be written again: asking the same things once more
    // stores each of them once.
    c.state->store.value.path = dir / "data" / "store.json";
    r = c.run("reads_set", Json{{"free", true}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, true);
    saved = c.run("fav_save", Json{{"fav", fav(1)}});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(c.run("fav_list")->size(), 1u);
  }
  const auto later = load_store(dir / "data");
  EXPECT_TRUE(later.data.free_reads);
  EXPECT_EQ(later.data.favorites.size(), 1u) << "a retry after a refused save stored the favourite twice";
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace qox
