// Every command of the page and every tool of the tool server, run on a full
// data folder: once on a folder that takes writes, once on a read-only one,
// once on a full one. After each run the program is started again on the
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
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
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
#include "app/setup.h"
#include "app/shell.h"
#include "app/starts.h"
#include "json/record.h"
#include "knowledge/skills.h"
#include "mcp/request_folder.h"
#include "mcp/tools.h"
#include "platform/credential_store.h"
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
    HistoryItem h;
    h.id = "h1";
    h.name = "app";
    h.category = "dev";
    h.command = "npm run dev";
    h.root = 1234;
    h.started = 100;
    h.last_seen = 200;
    h.ended = 200;
    h.how = "ended";
    store.data.history.push_back(h);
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

enum class Disk { takes, read_only, full };
const char* disk_name(Disk d) { return d == Disk::takes ? "gravável" : d == Disk::read_only ? "só leitura" : "cheia"; }

// Lays out one case from the template and makes its disk as asked; the
// request folder is always a small folder of its own that takes writes (a
// tool reaches the program through it, whatever the data folder does).
bool lay_out(const Folders& tpl, const Folders& f, Disk disk) {
  fs::create_directories(f.root);
  if (disk == Disk::full && !test::mount_tmpfs(f.root, 1 << 20)) return false;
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
              Disk disk) {
  Folders f{where};
  if (!lay_out(tpl, f, disk)) {
    tear_down(f);
    return Json{{"skip", true}};
  }
  const auto before = disk_of(f.root);
  const std::string first = in_child([&]() -> std::string {
    Program p(f, tool);
    if (!p.s) return Json{{"setup", p.error}}.dump();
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
    const auto post = disk_of(f.root);
    for (const auto& [file, bytes] : pre)
      if (const auto it = post.find(file); it == post.end() || it->second != bytes) touched.push_back(file);
    for (const auto& [file, bytes] : post)
      if (!pre.contains(file)) touched.push_back(file);
    return Json{{"answer", answer}, {"touched", touched}, {"view", p.view()}, {"tokens", p.tokens()}}.dump();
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
    const Json msg = {{"provider", "claude"}, {"cwd", project.string()}, {"mode", "manual"}, {"text", "diga oi"}};
    if (auto r = p.dispatcher->run("chat_send", Json{{"key", key}, {"msg", msg}}); !r) return "chat_send: " + r.error();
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
  // not kept.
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
  }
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
      for (const Disk disk : {Disk::takes, Disk::read_only, Disk::full}) {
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
  if (!out || *out == "no-tmpfs") GTEST_SKIP() << "no private mount namespace here";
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
