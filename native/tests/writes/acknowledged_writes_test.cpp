// Every command of the page and every tool of the tool server, run on a full
// data folder: once on a folder that takes writes, once on a read-only one,
// once on a full one, and a command that changed more than one file once on
// each of a range of disks with a few pages of room, so that its first saves
// fit and a later one does not. After each run the program is started again on the
// same folder (a separate process), and what it loads must be what the run
// held in memory; a command that wrote in the first run must answer an error
// in the read-only one, and one that answers success on the full disk must
// have changed the disk, and one that refuses must leave every file as it
// was. What is compared covers every store: the JSON files, voce.md, the
// skills and the chat's log. The walk goes over the declared command table
// and the tool catalogue: a command or tool without a row here fails the
// test. The limits' probes and a chat's turn meet a stand-in agent; the turn
// is killed the moment the window shows it finished.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../accounts/stand_in.h"
#include "accounts/fetch.h"
#include "agents/agents_store.h"
#include "app/app_state.h"
#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/events.h"
#include "app/hosts_impl.h"
#include "app/setup.h"
#include "app/shell.h"
#include "app/starts.h"
#include "app/whatsapp_host.h"
#include "json/record.h"
#include "knowledge/skills.h"
#include "mcp/request_folder.h"
#include "mcp/tools.h"
#include "platform/files.h"
#include "platform/credential_store.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "session/chat_list.h"
#include "session/chat_log.h"
#include "session/stream.h"
#include "store/chat_index_file.h"
#include "store/memory_file.h"
#include "store/remote_files.h"
#include "support/test_support.h"

namespace qox {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kDataName = "zud.iruvoro.rozazov";
const std::string kToken = "vcp_0123456789abcdefXYZ";
const std::string kDevice = "0123456789abcdef";
const std::string kProject = "/projetos/app";
const std::string kChat = "dir:/projetos/app";
const std::string kAgentBlock =
    "```agente\n{\"nome\":\"Resumo\",\"sobre\":\"Diz o que mudou.\",\"passos\":[{\"tipo\":\"aviso\",\"nome\":"
    "\"Avisar\",\"texto\":\"feito\"}]}\n```";
const std::string kOtherBlock =
    "```agente\n{\"nome\":\"Bom dia\",\"sobre\":\"Cumprimenta.\",\"passos\":[{\"tipo\":\"aviso\",\"nome\":"
    "\"Avisar\",\"texto\":\"bom dia\"}]}\n```";

// ---- running a body in a process of its own --------------------------------

// Runs `body` in a forked child and returns what it printed; a child that
// does not finish within the limit is killed and answers "travou".
std::string in_child(const std::function<std::string()>& body, std::chrono::seconds limit = std::chrono::seconds(90)) {
  // The body runs ordinary code in the fork: no other thread may hold a
  // lock then (see test::start_hidden_test).
  if (const auto others = test::other_threads(); !others.empty())
    return "o processo do teste tem outras threads: " + others.front();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "sem pipe";
  const pid_t pid = ::fork();
  if (pid < 0) return "sem fork";
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    try {
      out = body();
    } catch (const std::exception& e) {
      out = std::string("exceção: ") + e.what();
    }
    const char* p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
      const ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    // Like a kill right after the answer: nothing left running may finish
    // a write the answer did not wait for.
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000))) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return timed_out ? std::string("travou") : out;
}

// ---- the folders of one case ------------------------------------------------

struct Folders {
  fs::path root;  ///< everything of one case: home, data and config below it
  fs::path home() const { return root / "home"; }
  fs::path data() const { return root / "data" / kDataName; }
  void enter() const {
    ::setenv("HOME", home().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  }
};

// Copies a folder tree keeping each file's and folder's mode.
void copy_tree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  fs::permissions(to, fs::status(from).permissions());
  for (const auto& e : fs::directory_iterator(from)) {
    const fs::path target = to / e.path().filename();
    if (e.is_symlink()) continue;
    if (e.is_directory()) {
      copy_tree(e.path(), target);
    } else if (e.is_regular_file()) {
      fs::copy_file(e.path(), target, fs::copy_options::overwrite_existing);
      fs::permissions(target, fs::status(e.path()).permissions());
    }
  }
}

// What a case's disk holds: every regular file's bytes by its path, the
// program's own log, step logs, lock files, the request folder and the
// filler of a full disk left out.
std::map<std::string, std::string> disk_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string rel = fs::relative(it->path(), root).string();
    const std::string name = it->path().filename().string();
    // Folders are where things are kept, not what is kept.
    if (it->is_directory()) {
      if (name == "pedidos" || name == "logs") it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || name.starts_with("qox-util.log") || name.find("lock") != std::string::npos ||
        name == "enchimento")
      continue;
    std::ifstream in(it->path(), std::ios::binary);
    out[rel] = std::string((std::istreambuf_iterator<char>(in)), {});
  }
  return out;
}

// ---- the program in a child -------------------------------------------------

// One run of the program on a case's folders (inside a child process).
struct Program {
  HeadlessShell shell;
  std::shared_ptr<App> app;
  std::shared_ptr<AppState> s;
  std::shared_ptr<MemoryCredentialStore> keyring = std::make_shared<MemoryCredentialStore>();
  std::unique_ptr<test::ProviderStandIn> vercel;
  std::unique_ptr<Dispatcher> dispatcher;
  std::string error;

  explicit Program(const Folders& f, bool with_requests) {
    f.enter();
    // No WhatsApp service can start: connecting fails where it looks for it.
    set_whatsapp_service_dir_override(f.root / "sem-servico");
    BackgroundStarts starts;
    if (with_requests) {
      BackgroundStarts all;
      register_all_starts(all);
      starts.request_folder = all.request_folder;
    }
    auto made = app_setup(shell, {"qox-util", "--tray"}, starts);
    if (!made) {
      error = made.error();
      return;
    }
    app = *made;
    s = app->state();
    // The tokens of the accounts the folder holds, in a keyring of this run;
    // the provider is a stand-in on loopback.
    for (const auto& a : s->accounts->accounts) (void)keyring->write_token(a.id, kToken);
    s->accounts->credentials = keyring;
    s->whatsapp_bridge->credentials = std::make_shared<MemoryCredentialStore>();
    vercel = std::make_unique<test::ProviderStandIn>(kToken);
    test::vercel_basics(*vercel, "ana");
    s->accounts->fetcher = accounts::make_curl_accounts_fetcher({vercel->base(), vercel->base()});
    CommandTable table;
    register_all_commands(table);
    dispatcher = std::make_unique<Dispatcher>(s, std::move(table), 2);
  }

  // What memory holds of every stored file, in the files' own forms. A run
  // is reduced to what it is (id, agent, cause, start): how far it got is
  // closed by the next start and is no answer of a command.
  Json view() {
    Json v = Json::object();
    {
      std::lock_guard lock(s->store.mutex);
      v["store.json"] = Json::parse(json::write(s->store.value.data));
    }
    {
      std::lock_guard lock(s->remote_access->settings_mutex);
      v["remote.json"] = Json::parse(json::write(s->remote_access->settings));
    }
    {
      std::lock_guard lock(s->push_state->mutex);
      v["push.json"] = Json::parse(serialize_push_store(s->push_state->file));
    }
    {
      std::lock_guard lock(s->accounts->mutex);
      v["accounts.json"] = Json::parse(json::write(AccountsFile{s->accounts->accounts}));
    }
    {
      std::lock_guard lock(s->server_panel->mutex);
      v["server.json"] = Json::parse(json::write(s->server_panel->config));
    }
    {
      std::lock_guard lock(s->chat_index.mutex);
      v["chats/index.json"] = Json::parse(serialize_chats_index(s->chat_index.index));
    }
    {
      std::lock_guard lock(s->memory_store.mutex);
      v["memory.json"] = Json::parse(serialize_project_memory(s->memory_store.projects));
    }
    {
      std::lock_guard lock(s->whatsapp_bridge->mutex);
      WhatsappConfig c;
      c.enabled = s->whatsapp_bridge->enabled;
      c.qox = s->whatsapp_bridge->assistant;
      v["whatsapp/config.json"] = Json::parse(json::write(c));
    }
    {
      std::lock_guard lock(s->agents_store->mutex);
      AgentsFile f;
      f.agents = s->agents_store->agents;
      for (const auto& r : s->agents_store->runs) {
        Run kept;
        kept.id = r.id;
        kept.agent = r.agent;
        kept.cause = r.cause;
        kept.began = r.began;
        f.runs.push_back(std::move(kept));
      }
      v["agents.json"] = Json::parse(json::write(f));
    }
    // The stores kept only on disk, as the program reads them.
    auto person = dispatcher->run("knowledge_get", Json::object());
    v["voce.md"] = person ? *person : Json(person.error());
    Json skills = Json::array();
    for (const auto& sk : knowledge::list_skills(s->data_dir)) {
      const auto found = knowledge::find_skill(s->data_dir, sk.name);
      skills.push_back(Json{{"name", sk.name}, {"about", sk.about}, {"text", found ? found->text : "<ilegível>"}});
    }
    v["habilidades"] = skills;
    v["chats/" + chat_log_name(kChat)] = chat_log_lines(s->chats_dir, kChat);
    return v;
  }

  // The accounts whose token this run's keyring still holds.
  Json tokens() {
    Json out = Json::array();
    for (const auto& [target, secret] : keyring->entries()) out.push_back(target);
    return out;
  }
  Json account_ids() {
    Json out = Json::array();
    std::lock_guard lock(s->accounts->mutex);
    for (const auto& a : s->accounts->accounts) out.push_back(a.id);
    return out;
  }
};

Json answer_json(const Result<Json>& r) {
  return r ? Json{{"ok", true}, {"value", *r}} : Json{{"ok", false}, {"error", r.error()}};
}

// ---- the full data folder ---------------------------------------------------

// Builds the template: the program itself fills a data folder through its
// commands, and what no command makes (a paired phone, its push
// subscription, a chat's log, a history entry, a skill) is added beside.
std::string build_template(const Folders& f) {
  Program p(f, false);
  if (!p.s) return "setup: " + p.error;
  const std::vector<std::pair<std::string, Json>> script = {
      {"fav_save", Json{{"fav", {{"name", "Loja"}, {"steps", {{{"command", "true"}, {"cwd", "/tmp"}}}}}}}},
      {"theme_set", Json{{"light", false}}},
      {"agents_save", Json{{"block", kAgentBlock}}},
      {"agents_save", Json{{"block", kOtherBlock}}},
      {"memory_set", Json{{"cwd", kProject}, {"notes", "usar pnpm"}}},
      {"chats_note",
       Json{{"notes", Json::array({Json{{"cwd", kProject}, {"title", "App"}, {"context", ""}, {"at", 5}}})},
            {"sweep", false}}},
      {"whatsapp_qox", Json{{"on", true}, {"who", "claude"}, {"mode", "write"}}},
      {"accounts_add", Json{{"kind", "vercel"}, {"label", "Loja"}, {"token", kToken}}},
      {"knowledge_set_user", Json{{"text", "Gosto de respostas curtas."}}},
      {"remote_set", Json{{"enabled", false}, {"relay", "wss://relay.exemplo"}}},
  };
  for (const auto& [name, args] : script) {
    auto r = p.dispatcher->run(name, args);
    if (!r) return name + ": " + r.error();
  }
  // Stores of several pages each and of different sizes, so that a command
  // that saves several of them meets a disk that takes some and not others.
  for (int i = 0; i < 40; ++i) {
    const std::string folder = "/projetos/outro" + std::to_string(i);
    const Json note = {{"cwd", folder}, {"title", "Outro projeto " + std::to_string(i)},
                       {"context", std::string(120, 'c')}, {"at", 10 + i}};
    if (auto r = p.dispatcher->run("chats_note", Json{{"notes", Json::array({note})}, {"sweep", false}}); !r)
      return "chats_note: " + r.error();
  }
  for (int i = 0; i < 8; ++i) {
    const Json args = {{"cwd", "/projetos/outro" + std::to_string(i)}, {"notes", std::string(3500, 'm')}};
    if (auto r = p.dispatcher->run("memory_set", args); !r) return "memory_set: " + r.error();
  }
  {
    std::lock_guard lock(p.s->remote_access->settings_mutex);
    p.s->remote_access->settings.devices.push_back(Device{kDevice, "Celular", "AAAA", 10, 20});
    if (auto st = save_remote_settings(f.data() / "remote.json", p.s->remote_access->settings); !st)
      return "remote.json: " + st.error();
  }
  PushFile push;
  push.key = std::string(62, '0') + "01";
  push.devices.push_back(Sub{"https://fcm.googleapis.com/fcm/send/x", "BKEY", "AUTH", "Celular", kDevice});
  if (auto st = save_push_store(f.data() / "push.json", push); !st) return "push.json: " + st.error();
  append_chat_line(p.s->chats_dir, p.s->chat_index, kChat, qox_user_line(7, std::nullopt, false, "oi"));
  {
    std::lock_guard lock(p.s->store.mutex);
    auto& store = p.s->store.value;
    store.data.chats[kChat] = "sessao-1";
    for (int i = 0; i < 60; ++i) {
      HistoryItem h;
      h.id = "h" + std::to_string(i + 1);
      h.name = "app";
      h.category = "dev";
      h.command = "npm run dev -- --porta " + std::to_string(3000 + i);
      h.root = 1234 + i;
      h.started = 100;
      h.last_seen = 200;
      h.ended = 200;
      h.how = "ended";
      store.data.history.push_back(h);
    }
    if (auto st = save_store(store); !st) return "store.json: " + st.error();
  }
  if (auto skill = knowledge::save_skill(f.data(), "banco local", "Quando mexer no banco.", "Use pnpm db."); !skill)
    return "habilidade: " + skill.error();
  std::error_code ec;
  fs::create_directories(f.data() / "pedidos", ec);
  fs::permissions(f.data() / "pedidos", fs::perms::owner_all, ec);
  return "ok";
}

// ---- the rows ---------------------------------------------------------------

enum class Kind {
  answers,     ///< a write it makes is what it answers for
  incidental,  ///< writes a side record (a seen mark, the history) but answers for something else
  not_run,     ///< reaches outside this machine or starts an agent program: covered by its own suite
  turn,        ///< starts a turn of the stand-in agent: see turn_case
};

struct Row {
  Kind kind;
  Json args;  ///< for not_run: the reason
};

std::map<std::string, Row> command_rows() {
  const Json fav_loja = {{"name", "Loja"}, {"steps", {{{"command", "true"}, {"cwd", "/tmp"}}}}};
  const Json none = Json::object();
  auto run = [](Json a) { return Row{Kind::answers, std::move(a)}; };
  auto side = [](Json a) { return Row{Kind::incidental, std::move(a)}; };
  auto skip = [](const char* why) { return Row{Kind::not_run, why}; };
  return {
      {"reveal_path", run({{"path", "/nao/existe"}})},
      {"browser_info", run(none)},
      {"open_url", skip("opens the browser")},
      {"autostart_get", run(none)},
      {"autostart_set", run({{"enabled", true}})},
      {"theme_set", run({{"light", true}})},
      {"reads_get", run(none)},
      {"reads_set", run({{"free", true}})},
      {"update_status", run(none)},
      {"update_check", skip("asks the release server")},
      {"update_install", skip("replaces the executable")},
      {"tray_info", run(none)},
      {"app_quit", run(none)},
      {"chat_open", side({{"key", kChat}, {"provider", "claude"}, {"replay", true}})},
      {"chat_send", Row{Kind::turn, none}},
      {"chat_respond", run({{"key", kChat}, {"requestId", "x"}, {"allow", true}, {"always", false}})},
      {"chat_interrupt", run({{"key", kChat}})},
      {"chat_leave", run({{"key", kChat}})},
      {"chat_stop", run({{"key", kChat}})},
      {"chat_clear", run({{"key", kChat}})},
      {"chat_unqueue", run({{"key", kChat}})},
      {"chat_hurry", run({{"key", kChat}})},
      {"chats_list", run(none)},
      {"chats_note",
       run({{"notes", Json::array({Json{{"cwd", "/projetos/novo"}, {"title", "Novo"}, {"context", ""}, {"at", 9}}})},
            {"sweep", false}})},
      {"chats_rename", run({{"cwd", kProject}, {"title", "Outro"}})},
      {"chats_delete", run({{"cwd", kProject}})},
      {"chats_seen", run({{"key", kChat}})},
      {"new_free_chat", run(none)},
      {"new_project", run({{"name", "Loja Nova"}})},
      {"projects_dir", run(none)},
      {"paste_image", run({{"data", "iVBORw0KGgo="}})},
      {"file_info", run({{"paths", Json::array({"/nao/existe"})}})},
      {"claude_info", run(none)},
      {"codex_info", run(none)},
      {"antigravity_info", run(none)},
      {"kilo_info", run(none)},
      {"claude_login", skip("opens a login console")},
      {"codex_login", skip("opens a login console")},
      {"antigravity_login", skip("opens a login console")},
      {"kilo_login", skip("opens a login console")},
      {"codex_models", skip("asks the agent program")},
      {"antigravity_models", skip("asks the agent program")},
      {"kilo_models", skip("asks the agent program")},
      {"limits_get", side(none)},
      {"limits_ask_claude", run(none)},
      {"limits_ask_antigravity", run(none)},
      {"scan", side(none)},
      {"processes_view", run({{"view", {{"live", true}}}})},
      {"kill_roots", run({{"roots", Json::array()}})},
      {"kill_category", run({{"category", "nenhuma"}})},
      {"play", run({{"steps", {{{"command", "true"}, {"cwd", "/tmp"}}}}, {"name", "Loja"}, {"favId", "@fav"}})},
      {"fav_list", run(none)},
      {"fav_save", run({{"fav", fav_loja}})},
      {"fav_delete", run({{"id", "@fav"}})},
      {"history_list", run(none)},
      {"history_clear", run(none)},
      {"self_stats", run(none)},
      {"watch_get", run(none)},
      {"watch_check", run(none)},
      {"agents_list", run(none)},
      {"agents_preview", run({{"block", kAgentBlock}})},
      {"agents_save", run({{"block", "```agente\n{\"nome\":\"Novo\",\"passos\":[{\"tipo\":\"aviso\",\"nome\":\"A\","
                                     "\"texto\":\"x\"}]}\n```"}})},
      {"agents_set", run({{"id", "@agent"}, {"enabled", false}})},
      {"agents_delete", run({{"id", "@agent"}})},
      {"agents_run", run({{"id", "@agent"}})},
      {"agents_stop", run({{"id", "@agent"}})},
      {"agents_noticed", run(none)},
      {"agents_answer", run({{"run", "r0"}, {"allow", true}})},
      {"orq_run", skip("starts agent programs")},
      {"orq_stop", run({{"key", kChat}})},
      {"memory_get", run({{"cwd", kProject}})},
      {"memory_set", run({{"cwd", kProject}, {"notes", "usar pnpm sempre"}})},
      {"knowledge_get", run(none)},
      {"knowledge_set_user", run({{"text", "Prefiro respostas longas."}})},
      {"skill_read", run({{"name", "banco"}})},
      {"skill_delete", run({{"name", "banco"}})},
      {"wa_scan", run(none)},
      {"wa_clean", run(none)},
      {"remote_status", run(none)},
      {"remote_set", run({{"enabled", false}, {"relay", "wss://outro.exemplo"}})},
      {"remote_pair", run(none)},
      {"remote_pair_cancel", run(none)},
      {"remote_forget", run({{"id", kDevice}})},
      {"push_devices", run(none)},
      {"push_test", skip("sends to the push service")},
      {"whatsapp_get", run({{"fresh", false}})},
      {"whatsapp_connect", run(none)},
      {"whatsapp_disconnect", run(none)},
      {"whatsapp_answer", run({{"id", "x"}, {"allow", true}})},
      {"whatsapp_speech", skip("downloads the transcriber")},
      {"whatsapp_qox", run({{"on", false}, {"who", "codex"}, {"mode", "read"}})},
      {"accounts_list", run(none)},
      {"accounts_add", run({{"kind", "vercel"}, {"label", "Empresa"}, {"token", kToken}})},
      {"accounts_remove", run({{"id", "@account"}})},
      {"accounts_refresh", run({{"id", "@account"}})},
      {"accounts_for", run({{"cwd", kProject}})},
      {"server_get", run(none)},
      {"server_set", run({{"config", {{"ssh", "eu@servidor.exemplo"}}}})},
      {"server_status", run(none)},
      {"server_restart", run({{"service", "app"}})},
      {"server_log", run({{"service", "app"}})},
      {"server_reboot", run(none)},
      {"server_deploy", run(none)},
      {"server_deploy_stop", run(none)},
  };
}

std::map<std::string, Row> tool_rows() {
  auto run = [](Json a) { return Row{Kind::answers, std::move(a)}; };
  return {
      {"conversas_buscar", run({{"texto", "oi"}})},
      {"conversa_ler", run({{"projeto", "app"}})},
      {"memoria", run({{"acao", "guardar"}, {"texto", "Mora em Recife."}})},
      {"habilidades", run(Json::object())},
      {"habilidade_ler", run({{"nome", "banco"}})},
      {"habilidade_salvar", run({{"nome", "deploy"}, {"descricao", "Quando publicar."}, {"conteudo", "Rode make."}})},
      {"habilidade_apagar", run({{"nome", "banco"}})},
      {"agentes", run(Json::object())},
      {"lembrete_criar", run({{"texto", "Remédio"}, {"as", "23:59"}, {"repetir", Json::array({"seg"})}})},
      {"agente_criar",
       run({{"nome", "Revisor"}, {"passos", Json::array({Json{{"tipo", "aviso"}, {"nome", "A"}, {"texto", "x"}}})}})},
      {"agente_apagar", run({{"nome", "Bom dia"}})},
  };
}

// Ids the template made, put where a row names them ("@fav", "@agent",
// "@account").
Json with_ids(Json args, const Json& ids) {
  for (auto& [key, value] : args.items())
    if (value.is_string() && value.get<std::string>().starts_with("@") && ids.contains(value.get<std::string>()))
      value = ids[value.get<std::string>()];
  return args;
}

enum class Disk {
  takes,
  read_only,
  full,
  room,   ///< a few pages of room, left just before the command runs
  fills,  ///< room until the chat's agent thinks, then full
};
const char* disk_name(Disk d) {
  switch (d) {
    case Disk::takes: return "gravável";
    case Disk::read_only: return "só leitura";
    case Disk::full: return "cheia";
    case Disk::room: return "com pouco espaço";
    case Disk::fills: return "que enche durante a resposta";
  }
  return "?";
}

// Fills the disk of `root` until `pages` pages of it are free.
void leave_room(const fs::path& root, std::uint64_t pages) {
  struct statvfs v {};
  if (::statvfs(root.c_str(), &v) != 0) return;
  const std::uint64_t page = v.f_bsize;
  if (v.f_bavail <= pages) return;
  std::uint64_t left = (v.f_bavail - pages) * page;
  const int fd = ::open((root / "enchimento").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string block(page, 'x');
  while (left > 0 && ::write(fd, block.data(), block.size()) > 0) left -= page;
  ::close(fd);
}

// Lays out one case from the template and makes its disk as asked; the
// request folder is always a small folder of its own that takes writes (a
// tool reaches the program through it, whatever the data folder does).
bool lay_out(const Folders& tpl, const Folders& f, Disk disk) {
  fs::create_directories(f.root);
  if (disk != Disk::takes && disk != Disk::read_only && !test::mount_tmpfs(f.root, 1 << 20)) return false;
  copy_tree(tpl.root, f.root);
  if (disk == Disk::read_only) {
    if (::mount(f.root.c_str(), f.root.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return false;
    if (::mount(nullptr, f.root.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) return false;
  }
  if (!test::mount_tmpfs(f.data() / "pedidos", 256 << 10)) return false;
  if (disk == Disk::full) {
    // Every page of the folder's disk taken.
    const int fd = ::open((f.root / "enchimento").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  return true;
}

void tear_down(const Folders& f) {
  ::umount2((f.data() / "pedidos").c_str(), MNT_DETACH);
  ::umount2(f.root.c_str(), MNT_DETACH);
  std::error_code ec;
  fs::remove_all(f.root, ec);
}

// One command or tool on one disk: its answer, memory after it, and what a
// new start on the same folder loads.
Json one_case(const Folders& tpl, const fs::path& where, const std::string& name, const Json& args, bool tool,
              Disk disk, std::uint64_t room = 0) {
  Folders f{where};
  if (!lay_out(tpl, f, disk)) {
    tear_down(f);
    return Json{{"skip", true}};
  }
  const auto before = disk_of(f.root);
  const std::string first = in_child([&]() -> std::string {
    Program p(f, tool);
    if (!p.s) return Json{{"setup", p.error}}.dump();
    if (disk == Disk::room) leave_room(f.root, room);
    Json answer;
    // The files just before the command and just after its answer: a
    // command that refuses leaves them as they were.
    const auto pre = disk_of(f.root);
    if (tool) {
      mcp::HandOffTiming timing;
      timing.wait = std::chrono::seconds(10);
      auto out = mcp::call_tool(name, args, f.data(), timing);
      answer = out ? Json{{"ok", !out->is_error}, {"value", out->text}} : Json{{"ok", false}, {"error", "?"}};
    } else {
      answer = answer_json(p.dispatcher->run(name, args));
    }
    Json touched = Json::array();
    // The pages the changed files take, before or after: how much room the
    // change needs at most.
    std::uint64_t pages = 0;
    auto pages_of = [](const std::string& bytes) { return (bytes.size() + 4095) / 4096; };
    const auto post = disk_of(f.root);
    for (const auto& [file, bytes] : pre)
      if (const auto it = post.find(file); it == post.end() || it->second != bytes) {
        touched.push_back(file);
        pages += std::max(pages_of(bytes), it == post.end() ? 0 : pages_of(it->second));
      }
    for (const auto& [file, bytes] : post)
      if (!pre.contains(file)) {
        touched.push_back(file);
        pages += pages_of(bytes);
      }
    return Json{{"answer", answer}, {"touched", touched}, {"pages", pages}, {"view", p.view()}, {"tokens", p.tokens()}}
        .dump();
  });
  const auto after = disk_of(f.root);
  const std::string second = in_child([&]() -> std::string {
    Program p(f, false);
    if (!p.s) return Json{{"setup", p.error}}.dump();
    return Json{{"view", p.view()}, {"accounts", p.account_ids()}}.dump();
  });
  tear_down(f);
  Json out;
  try {
    out["first"] = Json::parse(first);
    out["second"] = Json::parse(second);
  } catch (const std::exception&) {
    out["broken"] = first + " | " + second;
  }
  out["changed"] = before != after;
  return out;
}

// "chat_send" on one disk: the stand-in agent writes its answer and the
// turn's end in one write, and the program is killed on the spot where the
// window is shown the turn's end (on the thread that shows it). The next
// start's log must hold every answer the window was shown, unless the
// window was also shown that the log refused it.
std::vector<std::string> turn_case(const Folders& tpl, const fs::path& where, const fs::path& project,
                                   const fs::path& shown_file, Disk disk) {
  const std::string label = std::string("comando chat_send (") + disk_name(disk) + ")";
  Folders f{where};
  if (!lay_out(tpl, f, disk)) {
    tear_down(f);
    return {label + ": não consegui montar o disco"};
  }
  std::error_code ec;
  fs::remove(shown_file, ec);
  const fs::path go = fs::path(std::getenv("QOX_FAKE_DIR")) / "vai";
  fs::remove(go, ec);
  const std::string key = "dir:" + project.string();
  const std::string first = in_child([&]() -> std::string {
    ::setenv("QOX_FAKE_MODE", "together", 1);
    Program p(f, false);
    if (!p.s) return "setup: " + p.error;
    // The cases' disks are small: the log keeps no floor of free space here,
    // so that only a disk that refuses stops it.
    set_chat_log_limits(ChatLogLimits{256ull << 20, 0});
    auto shown = std::make_shared<std::vector<Json>>();
    auto mu = std::make_shared<std::mutex>();
    add_event_sink([=](const std::string& name, const EventPayload& payload) {
      if (name != "chat" || payload.value("key", std::string()) != key) return;
      Json line = Json::parse(payload["line"].dump());
      if (line.is_string()) line = Json::parse(line.get<std::string>(), nullptr, false);
      std::lock_guard lock(*mu);
      shown->push_back(line);
      if (!line.is_object() || line.value("type", std::string()) != "result") return;
      // The turn shows finished: what was shown is kept outside the data
      // folder, and the program dies before it can do anything more.
      const std::string text = Json(*shown).dump();
      const int fd = ::open(shown_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) {
        (void)!::write(fd, text.data(), text.size());
        ::close(fd);
      }
      ::kill(::getpid(), SIGKILL);
    });
    // The agent answers once told to: the disk fills while it thinks. Its
    // answer repeats the message: longer than the room left in the log's
    // last page.
    const Json msg = {{"provider", "claude"},
                      {"cwd", project.string()},
                      {"mode", "manual"},
                      {"text", "ESPERE:vai diga " + std::string(6000, 'o')}};
    if (auto r = p.dispatcher->run("chat_send", Json{{"key", key}, {"msg", msg}}); !r) return "chat_send: " + r.error();
    if (disk == Disk::fills) leave_room(f.root, 0);
    test::write_text(go, "");
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return "a volta não terminou em 60 s";
  });
  std::vector<std::string> findings;
  if (!first.empty()) findings.push_back(label + ": " + first);
  const std::string second = in_child([&]() -> std::string {
    Program p(f, false);
    if (!p.s) return Json{{"setup", p.error}}.dump();
    return Json(chat_log_lines(p.s->chats_dir, key)).dump();
  });
  tear_down(f);
  std::ifstream in(shown_file, std::ios::binary);
  const Json shown = Json::parse(std::string((std::istreambuf_iterator<char>(in)), {}), nullptr, false);
  Json logged = Json::parse(second, nullptr, false);
  if (!shown.is_array() || !logged.is_array()) {
    findings.push_back(label + ": sem o que comparar: " + shown.dump() + " | " + second);
    return findings;
  }
  std::set<std::string> kept;
  for (const auto& l : logged) kept.insert(Json::parse(l.get<std::string>(), nullptr, false).dump());
  // The window was told that the log refused a line: it knows the rest is
  // not kept, and what it was shown before the note is.
  bool told = false;
  bool answered = false;
  for (const auto& l : shown) {
    const std::string type = l.is_object() ? l.value("type", std::string()) : std::string();
    if (type == "qox_note") told = true;
    // The answer and the turn's end are kept; the agent's start is not.
    if (type != "assistant" && type != "result") continue;
    answered = answered || type == "assistant";
    if (!told && !kept.contains(l.dump()))
      findings.push_back(label + ": a janela mostrou " + l.dump() + " e o registro depois de reabrir não tem");
    if (told && kept.contains(l.dump()))
      findings.push_back(label + ": a nota disse que " + l.dump() + " não fica guardada, e o registro tem");
  }
  if (disk == Disk::fills && !told) findings.push_back(label + ": ninguém avisou que o disco encheu");
  if (!answered) findings.push_back(label + ": a janela não mostrou resposta: " + shown.dump());
  return findings;
}

// Runs every row on the three disks; the findings, one text each.
std::string walk(const fs::path& base) {
  Folders tpl{base / "modelo"};
  fs::create_directories(tpl.root);
  const std::string made = in_child([&] { return build_template(tpl); });
  if (made != "ok") return Json{{"template", made}}.dump();
  // The ids the rows name, from the template's own files.
  Json ids = Json::object();
  {
    const std::string text = in_child([&]() -> std::string {
      Program p(tpl, false);
      if (!p.s) return "{}";
      Json out = Json::object();
      out["@fav"] = p.s->store.value.data.favorites.at(0).id;
      out["@agent"] = p.s->agents_store->agents.at(0).id;
      out["@account"] = p.s->accounts->accounts.at(0).id;
      return out.dump();
    });
    ids = Json::parse(text);
  }

  Json findings = Json::array();
  int cases = 0;
  // The stand-in agent, found as "claude".
  // Every case that starts it (the limits' probe) meets this one.
  const fs::path bin = base / "bin";
  fs::create_directories(bin);
  fs::create_directories(base / "falso");
  fs::create_symlink(QOX_FAKE_AGENT, bin / "claude");
  ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  ::setenv("QOX_FAKE_DIR", (base / "falso").c_str(), 1);
  // The folder a chat turn runs in, outside every case's disk.
  const fs::path project = base / "projeto";
  fs::create_directories(project);
  auto check = [&](const std::string& what, const Row& row, bool tool) {
    const Json args = with_ids(row.args, ids);
    bool writer = false;
    for (const Disk disk : {Disk::takes, Disk::read_only, Disk::full}) {
      const std::string label = what + " (" + disk_name(disk) + ")";
      const Json c = one_case(tpl, base / "caso", what.substr(what.find(' ') + 1), args, tool, disk);
      if (c.contains("skip")) {
        findings.push_back(label + ": não consegui montar o disco");
        continue;
      }
      ++cases;
      if (c.contains("broken")) {
        findings.push_back(label + ": " + c["broken"].get<std::string>());
        continue;
      }
      const Json& first = c["first"];
      const Json& second = c["second"];
      if (first.contains("setup") || second.contains("setup")) {
        findings.push_back(label + ": não começou: " + first.dump() + " " + second.dump());
        continue;
      }
      const bool ok = first["answer"]["ok"].get<bool>();
      const bool changed = c["changed"].get<bool>();
      // What the person sees after the answer is what the next start shows.
      for (const auto& [file, held] : first["view"].items()) {
        if (second["view"][file] != held)
          findings.push_back(label + ": a memória e o disco diferem em " + file + ": memória " + held.dump() +
                             ", depois de reabrir " + second["view"][file].dump());
      }
      // An account that comes back comes back with its token.
      for (const auto& id : second["accounts"])
        if (std::find(first["tokens"].begin(), first["tokens"].end(), "QoxUtil/conta/" + id.get<std::string>()) ==
                first["tokens"].end() &&
            std::find(first["tokens"].begin(), first["tokens"].end(), id) == first["tokens"].end())
          findings.push_back(label + ": a conta " + id.dump() + " volta sem o token");
      // A refused command leaves every file as it found it: the person is
      // told it did not happen, and the next start must agree.
      if (!ok && !first["touched"].empty())
        findings.push_back(label + ": recusou (" + first["answer"].dump() + ") e mudou " + first["touched"].dump());
      if (disk == Disk::takes) {
        writer = changed;
        // A change of several files: on disks with room for only part of it.
        if (first["touched"].size() >= 2) {
          const auto pages = first["pages"].get<std::uint64_t>();
          for (std::uint64_t room = 0; room <= pages + 1; ++room) {
            const std::string at = what + " (" + disk_name(Disk::room) + ": " + std::to_string(room) + " páginas)";
            const Json r = one_case(tpl, base / "caso", what.substr(what.find(' ') + 1), args, tool, Disk::room, room);
            ++cases;
            if (r.contains("skip") || r.contains("broken") || r["first"].contains("setup") ||
                r["second"].contains("setup")) {
              findings.push_back(at + ": não rodou: " + r.dump().substr(0, 400));
              continue;
            }
            for (const auto& [file, held] : r["first"]["view"].items())
              if (r["second"]["view"][file] != held)
                findings.push_back(at + ": a memória e o disco diferem em " + file + ": memória " + held.dump() +
                                   ", depois de reabrir " + r["second"]["view"][file].dump());
            if (!r["first"]["answer"]["ok"].get<bool>() && !r["first"]["touched"].empty())
              findings.push_back(at + ": recusou (" + r["first"]["answer"].dump() + ") e mudou " +
                                 r["first"]["touched"].dump());
          }
        }
        continue;
      }
      if (row.kind == Kind::incidental) continue;
      if (disk == Disk::read_only && writer && ok)
        findings.push_back(label + ": gravou no disco que grava e respondeu sucesso no que não grava: " +
                           first["answer"].dump());
      if (disk == Disk::full && writer && ok && !changed)
        findings.push_back(label + ": respondeu sucesso sem nada mudar no disco: " + first["answer"].dump());
    }
  };

  const auto commands = command_rows();
  for (const auto& decl : declared_commands()) {
    const auto it = commands.find(std::string(decl.name));
    if (it == commands.end()) {
      findings.push_back("comando sem linha nesta tabela: " + std::string(decl.name));
      continue;
    }
    if (it->second.kind == Kind::not_run) continue;
    if (it->second.kind == Kind::turn) {
      for (const Disk disk : {Disk::takes, Disk::read_only, Disk::full, Disk::fills}) {
        ++cases;
        for (auto& f : turn_case(tpl, base / "caso", project, base / "mostrado.json", disk))
          findings.push_back(std::move(f));
      }
      continue;
    }
    check("comando " + std::string(decl.name), it->second, false);
  }
  const auto tools = tool_rows();
  for (const auto& t : mcp::tool_catalogue()) {
    const std::string name = t["name"].get<std::string>();
    const auto it = tools.find(name);
    if (it == tools.end()) {
      findings.push_back("ferramenta sem linha nesta tabela: " + name);
      continue;
    }
    check("ferramenta " + name, it->second, true);
  }
  return Json{{"findings", findings}, {"cases", cases}}.dump();
}

// ---- every producer of chat lines --------------------------------------------

// Every way a chat line reaches the window: a page turn's agent lines, a
// queued message's line and its queue line, the note of queued messages
// that could not be sent (made inside the agent's reader), a conversation
// started afresh when the stored one is gone, a request from WhatsApp (its
// person's line and its turn), and an orchestra's lines logged and forwarded
// from inside a batch, one of them on a disk under the log's floor. Each line
// the log ends up holding must already be in the log file when the window is
// shown it; a line it never holds is shown only after the note that says so.
std::vector<std::string> producers_walk(const fs::path& base, const fs::path& project) {
  Folders f{base / "produtores"};
  fs::create_directories(f.root);
  const std::string key = "dir:" + project.string();
  const std::string out = in_child(
      [&]() -> std::string {
        ::setenv("QOX_FAKE_MODE", "echo", 1);
        Program p(f, false);
        if (!p.s) return Json{{"setup", p.error}}.dump();
        const fs::path log = chat_log_path(p.s->chats_dir, key);
        struct Shown {
          std::string line;
          std::uintmax_t size_then;
        };
        auto shown = std::make_shared<std::vector<Shown>>();
        auto mu = std::make_shared<std::mutex>();
        add_event_sink([=](const std::string& name, const EventPayload& payload) {
          if (name != "chat" || payload.value("key", std::string()) != key) return;
          Json line = Json::parse(payload["line"].dump());
          if (line.is_string()) line = Json::parse(line.get<std::string>(), nullptr, false);
          // The file as it is, without writing anything gathered.
          std::error_code ec;
          const auto size = fs::file_size(log, ec);
          std::lock_guard lock(*mu);
          shown->push_back({line.dump(), ec ? 0 : size});
        });
        set_chat_log_limits(ChatLogLimits{256ull << 20, 0});
        auto send = [&](const std::string& text, const std::string& model = "", const fs::path& cwd = {}) {
          Json msg = {{"provider", "claude"},
                      {"cwd", (cwd.empty() ? project : cwd).string()},
                      {"mode", "manual"},
                      {"text", text}};
          if (!model.empty()) msg["model"] = model;
          return p.dispatcher->run("chat_send", Json{{"key", key}, {"msg", msg}});
        };
        auto turns_ended = [&](std::size_t n) {
          for (int i = 0; i < 600; ++i) {
            {
              std::lock_guard lock(*mu);
              std::size_t ended = 0;
              for (const auto& s : *shown) ended += s.line.find("\"qox_turn\"") != std::string::npos;
              if (ended >= n) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
          return false;
        };
        const fs::path go_dir = std::getenv("QOX_FAKE_DIR");
        // A page turn, and two messages queued behind it for another model
        // in a folder that is gone by the time they are sent: the agent
        // process they need cannot start, and the note that they were not
        // sent is made by the reader of the turn that ends.
        const fs::path gone = project / "some";
        fs::create_directories(gone);
        if (!send("ESPERE:um primeira")) return "chat_send 1";
        if (!send("segunda", "outro-modelo", gone) || !send("terceira", "outro-modelo", gone))
          return "chat_send na fila";
        fs::remove_all(gone);
        test::write_text(go_dir / "um", "");
        if (!turns_ended(1)) return "a primeira volta não terminou";
        for (int i = 0; i < 100; ++i) {
          std::lock_guard lock(*mu);
          if (std::any_of(shown->begin(), shown->end(), [](const Shown& s) { return s.line.find("\"dropped\"") != std::string::npos; }))
            break;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // A turn that keeps its conversation, then one whose stored
        // conversation is gone: started afresh.
        if (!send("quarta")) return "chat_send 4";
        if (!turns_ended(2)) return "a quarta não terminou";
        if (!p.dispatcher->run("chat_stop", Json{{"key", key}})) return "chat_stop";
        ::setenv("QOX_FAKE_MODE", "early-on-resume", 1);
        if (!send("quinta")) return "chat_send 5";
        if (!turns_ended(3)) return "a quinta não terminou";
        // A request written to oneself on WhatsApp, naming the project: its
        // turn runs in the same chat and shows the person's line.
        ::setenv("QOX_FAKE_MODE", "echo", 1);
        if (!note_folder(p.s->chats_dir, p.s->chat_index, normalize_path(project.string()), "Projeto", "", now_secs()))
          return "note_folder";
        handle_self_message(p.app, "Qox claude: diga oi no Projeto", "");
        if (!turns_ended(4)) return "o pedido do WhatsApp não terminou";
        // An orchestra's line, logged and forwarded from inside a batch; then
        // one the log refuses, the disk being under its floor.
        auto host = make_assistants_host(p.app);
        for (const auto& [line, floor] : {std::pair{qox_note_line("linha da orquestra"), std::uint64_t{0}},
                                          std::pair{Json{{"type", "qox_orq"}, {"kind", "note"}, {"text", "sem lugar"}}.dump(),
                                                    ~std::uint64_t{0}}}) {
          set_chat_log_limits(ChatLogLimits{256ull << 20, floor});
          ChatLogBatch batch;
          host->log_outside_message(key, line);
          host->forward_chat_line(key, line);
        }
        set_chat_log_limits(ChatLogLimits{256ull << 20, 0});
        const auto text = read_file(log).value_or("");
        std::lock_guard lock(*mu);
        Json rows = Json::array();
        for (const auto& s : *shown) rows.push_back(Json{{"line", s.line}, {"size", s.size_then}});
        return Json{{"shown", rows}, {"log", text}}.dump();
      },
      std::chrono::seconds(180));
  std::vector<std::string> findings;
  const Json r = Json::parse(out, nullptr, false);
  if (!r.is_object() || !r.contains("log")) return {"produtores: " + out};
  // Where each line ends in the final log (its first whole copy).
  std::map<std::string, std::uintmax_t> ends;
  const std::string text = r["log"].get<std::string>();
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t nl = std::min(text.find('\n', at), text.size());
    const Json l = Json::parse(text.substr(at, nl - at), nullptr, false);
    if (!l.is_discarded()) ends.try_emplace(l.dump(), nl + 1);
    at = nl + 1;
  }
  // The kinds of line the log keeps: anything else shown (a queue line, a
  // typing delta, an orchestra's live lines) is the window's alone.
  const auto kept_kind = [](const Json& l) {
    const std::string type = l.value("type", std::string());
    if (type == "qox_orq") return l.value("kind", std::string()) == "note" || l.value("kind", std::string()) == "step";
    return type == "assistant" || type == "user" || type == "result" || type == "qox_user";
  };
  std::set<std::string> types;
  bool told = false;  // a note the log does not hold: it says the log refused
  for (const auto& row : r["shown"]) {
    const std::string line = row["line"].get<std::string>();
    const Json parsed = Json::parse(line, nullptr, false);
    const auto it = ends.find(line);
    if (parsed.is_object()) {
      const std::string type = parsed.value("type", std::string());
      types.insert(type + (type == "qox_note" && parsed.contains("dropped") ? ":dropped" : ""));
      if (it == ends.end() && type == "qox_note") told = true;
      if (it == ends.end() && kept_kind(parsed) && !told)
        findings.push_back("produtores: a janela mostrou " + line.substr(0, 120) +
                           ", que o registro não tem, sem aviso");
    }
    if (it != ends.end() && it->second > row["size"].get<std::uintmax_t>())
      findings.push_back("produtores: a janela mostrou " + line.substr(0, 120) + " antes de o registro o ter");
  }
  // The walk reached every producer it names.
  for (const char* want :
       {"assistant", "result", "qox_queue", "qox_note:dropped", "qox_note", "qox_turn", "qox_user", "qox_orq"})
    if (!types.contains(want))
      findings.push_back(std::string("produtores: a janela não mostrou nenhuma linha ") + want + ": " +
                         r["shown"].dump().substr(0, 1500));
  if (text.find("Não deu para retomar") == std::string::npos)
    findings.push_back("produtores: a conversa não recomeçou: " + text.substr(0, 400));
  return findings;
}

TEST(AcknowledgedWrites, EveryChatLineShownIsInTheLogFirst) {
  const fs::path dir = test::make_temp_dir();
  const auto out = test::run_in_private_mounts([&]() -> std::string {
    if (!test::mount_tmpfs(dir, 64 << 20)) return "no-tmpfs";
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    fs::create_directories(dir / "falso");
    fs::create_symlink(QOX_FAKE_AGENT, bin / "claude");
    ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("QOX_FAKE_DIR", (dir / "falso").c_str(), 1);
    const fs::path project = dir / "projeto";
    fs::create_directories(project);
    return Json(producers_walk(dir, project)).dump();
  });
  std::error_code ec;
  fs::remove_all(dir, ec);
  ASSERT_TRUE(out) << "sem espaço de montagem privado: " << test::private_mounts_refusal();
  ASSERT_NE(*out, "no-tmpfs") << "o tmpfs do teste foi recusado";
  const Json r = Json::parse(*out, nullptr, false);
  ASSERT_TRUE(r.is_array()) << *out;
  for (const auto& f : r) ADD_FAILURE() << f.get<std::string>();
}

// ---- killed and filled at random points ------------------------------------

// Runs `body` in a forked child and kills it (SIGKILL) after `after`, or
// once it ends.
void in_child_killed(const std::function<void()>& body, std::chrono::milliseconds after) {
  if (const auto others = test::other_threads(); !others.empty()) {
    ADD_FAILURE() << "o processo do teste tem outras threads: " << others.front();
    return;
  }
  const pid_t pid = ::fork();
  if (pid < 0) return;
  if (pid == 0) {
    try {
      body();
    } catch (...) {
    }
    ::_exit(0);
  }
  const auto until = std::chrono::steady_clock::now() + after;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

struct ProbeFigures {
  int rounds = 0;
  int shown = 0;    ///< answer lines the window was shown
  int on_disk = 0;  ///< of those, the ones the next start's log holds
  int notes = 0;    ///< notes that the log refused lines
  std::vector<std::string> findings;
};

// One round: a long answer on a small disk that fills at a random point
// (some pages taken at random before it starts), and the program killed at a
// random moment. Every answer line shown before a note must be in the log
// the next start reads, and none shown after it.
void kill_and_fill_round(const fs::path& base, const fs::path& project, std::mt19937& rng, ProbeFigures& out) {
  Folders f{base / "caso"};
  fs::create_directories(f.root);
  if (!test::mount_tmpfs(f.root, 1 << 20)) {
    out.findings.push_back("não consegui montar o disco");
    return;
  }
  const fs::path shown_file = base / "mostrado.jsonl";
  std::error_code ec;
  fs::remove(shown_file, ec);
  const std::string key = "dir:" + project.string();
  const auto taken = std::uniform_int_distribution<int>(0, 200)(rng);
  const auto kill_after = std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 5000)(rng));
  in_child_killed(
      [&] {
        ::setenv("QOX_FAKE_MODE", "long", 1);
        ::setenv("QOX_FAKE_LINES", "3000", 1);
        Program p(f, false);
        if (!p.s) return;
        set_chat_log_limits(ChatLogLimits{256ull << 20, 0});
        leave_room(f.root, 240 - taken);
        const int fd = ::open(shown_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        add_event_sink([fd, key](const std::string& name, const EventPayload& payload) {
          if (name != "chat" || payload.value("key", std::string()) != key) return;
          const std::string line = payload["line"].dump() + "\n";
          (void)!::write(fd, line.data(), line.size());
        });
        const Json msg = {{"provider", "claude"}, {"cwd", project.string()}, {"mode", "manual"}, {"text", "conte"}};
        (void)p.dispatcher->run("chat_send", Json{{"key", key}, {"msg", msg}});
        std::this_thread::sleep_for(std::chrono::seconds(60));
      },
      kill_after);
  const std::string second = in_child([&]() -> std::string {
    Program p(f, false);
    if (!p.s) return Json{{"setup", p.error}}.dump();
    return Json(chat_log_lines(p.s->chats_dir, key)).dump();
  });
  tear_down(f);
  ++out.rounds;
  const Json logged = Json::parse(second, nullptr, false);
  if (!logged.is_array()) {
    out.findings.push_back("rodada " + std::to_string(out.rounds) + ": o registro não se leu: " + second);
    return;
  }
  std::set<std::string> kept;
  for (const auto& l : logged) kept.insert(Json::parse(l.get<std::string>(), nullptr, false).dump());
  std::ifstream in(shown_file, std::ios::binary);
  bool told = false;
  for (std::string text; std::getline(in, text);) {
    Json l = Json::parse(text, nullptr, false);
    if (l.is_string()) l = Json::parse(l.get<std::string>(), nullptr, false);
    const std::string type = l.is_object() ? l.value("type", std::string()) : std::string();
    if (type == "qox_note") {
      told = true;
      ++out.notes;
    }
    if (type != "assistant" && type != "result") continue;
    ++out.shown;
    const bool on_disk = kept.contains(l.dump());
    out.on_disk += on_disk;
    if (!told && !on_disk)
      out.findings.push_back("rodada " + std::to_string(out.rounds) + ": mostrada sem aviso e fora do registro: " +
                             l.dump().substr(0, 80));
    if (told && on_disk)
      out.findings.push_back("rodada " + std::to_string(out.rounds) + ": mostrada depois do aviso e no registro: " +
                             l.dump().substr(0, 80));
  }
}

// Rounds of a long answer killed and filled at random points: what the
// window was shown is what the next start shows, unless the window was told.
TEST(AcknowledgedWrites, KilledAndFilledAtRandomPointsShowsOnlyWhatIsKeptOrTold) {
  const fs::path dir = test::make_temp_dir();
  const auto out = test::run_in_private_mounts([&]() -> std::string {
    if (!test::mount_tmpfs(dir, 64 << 20)) return "no-tmpfs";
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    fs::create_directories(dir / "falso");
    fs::create_symlink(QOX_FAKE_AGENT, bin / "claude");
    ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("QOX_FAKE_DIR", (dir / "falso").c_str(), 1);
    const fs::path project = dir / "projeto";
    fs::create_directories(project);
    std::random_device seed;
    const unsigned s = seed();
    std::mt19937 rng(s);
    ProbeFigures figures;
    for (int i = 0; i < 16; ++i) kill_and_fill_round(dir, project, rng, figures);
    return Json{{"seed", s},
                {"rounds", figures.rounds},
                {"shown", figures.shown},
                {"on_disk", figures.on_disk},
                {"notes", figures.notes},
                {"findings", figures.findings}}
        .dump();
  });
  std::error_code ec;
  fs::remove_all(dir, ec);
  ASSERT_TRUE(out) << "sem espaço de montagem privado: " << test::private_mounts_refusal();
  ASSERT_NE(*out, "no-tmpfs") << "o tmpfs do teste foi recusado";
  Json r = Json::parse(*out, nullptr, false);
  ASSERT_TRUE(r.is_object()) << *out;
  // The figures of the run, for whoever reads the test's output.
  std::cout << "kill-and-fill: semente " << r["seed"] << ", rodadas " << r["rounds"] << ", linhas mostradas "
            << r["shown"] << ", no disco " << r["on_disk"] << ", avisos " << r["notes"] << "\n";
  EXPECT_EQ(r["rounds"].get<int>(), 16);
  for (const auto& f : r["findings"]) ADD_FAILURE() << f.get<std::string>();
}

TEST(AcknowledgedWrites, EveryCommandAndToolOnFullAndReadOnlyFolders) {
  const fs::path dir = test::make_temp_dir();
  const auto out = test::run_in_private_mounts([&]() -> std::string {
    // The base is a tmpfs of its own, so that nothing a case mounts or
    // leaves reaches the shared temporary folder.
    if (!test::mount_tmpfs(dir, 64 << 20)) return "no-tmpfs";
    return walk(dir);
  });
  std::error_code ec;
  fs::remove_all(dir, ec);
  ASSERT_TRUE(out) << "sem espaço de montagem privado: " << test::private_mounts_refusal();
  ASSERT_NE(*out, "no-tmpfs") << "o tmpfs do teste foi recusado";
  Json r;
  try {
    r = Json::parse(*out);
  } catch (const std::exception&) {
    FAIL() << *out;
  }
  ASSERT_FALSE(r.contains("template")) << r["template"];
  // Every runnable row ran on the three disks.
  EXPECT_GT(r["cases"].get<int>(), 200);
  for (const auto& f : r["findings"]) ADD_FAILURE() << f.get<std::string>();
}

}  // namespace
}  // namespace qox
