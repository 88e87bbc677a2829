#include "app/setup.h"

#include "app/agent_readers.h"

#include <mutex>
#include <system_error>

#include "agents/runs.h"
#include "app/app_state.h"
#include "app/autostart.h"
#include "app/hosts_impl.h"
#include "app/load_files.h"
#include "codex/reader.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/kept_aside.h"
#include "platform/log.h"
#include "platform/private_dirs.h"
#include "platform/paths.h"
#include "platform/trace.h"
#include "proc/started.h"
#include "update/updater.h"
#include "session/permissions.h"

#ifndef QOX_SOURCE_WHATSAPP_DIR
#define QOX_SOURCE_WHATSAPP_DIR ""
#endif

namespace qox {
namespace fs = std::filesystem;

std::optional<fs::path> free_chats_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "conversas";
}

namespace {
std::optional<fs::path>& service_dir_override() {
  static std::optional<fs::path> dir;
  return dir;
}
}  // namespace

void set_whatsapp_service_dir_override(fs::path dir) { service_dir_override() = std::move(dir); }

fs::path whatsapp_service_dir() {
  if (service_dir_override()) return *service_dir_override();
  const auto exe = executable_path();
  if (!exe.empty()) {
    const auto installed = exe.parent_path().parent_path() / "share" / "qox-util" / "whatsapp";
    std::error_code ec;
    if (fs::is_regular_file(installed / "service.mjs", ec)) return installed;
  }
  return fs::path(QOX_SOURCE_WHATSAPP_DIR);
}

std::optional<McpServerEntry> mcp_server_entry(const fs::path& exe, const fs::path& data_dir) {
  if (exe.empty()) return std::nullopt;
  McpServerEntry e;
  e.command = exe.string();
  e.args = {"--mcp", data_dir.string()};
  return e;
}

Result<std::shared_ptr<App>> app_setup(Shell& shell, std::vector<std::string> args) {
  BackgroundStarts starts;
  register_all_starts(starts);
  return app_setup(shell, std::move(args), starts);
}

namespace {

Result<std::shared_ptr<App>> setup_steps(Shell& shell, std::vector<std::string> args, const BackgroundStarts& starts) {
  auto app = std::make_shared<App>(shell, std::move(args));

  // The data folder, the only folder created here; a link to it (the folder
  // moved to another disk) is followed only to a private folder of the person.
  const auto named = data_dir();
  if (!named) return fail("não consegui achar a pasta de dados do Qox Util");
  const auto data = resolve_data_dir(*named);
  if (!data) return fail(data.error());

  // The log and the fatal-failure hook.
  rotate_log(*data);
  set_log_path(*data / "qox-util.log");
  static std::once_flag hook_once;
  std::call_once(hook_once, [] { install_fatal_hook(); });
  write_log(first_log_line());
  // Agents a run that died left running (their keepers died with it) are
  // ended before anything new starts; this run is recorded for the next
  // start once it starts one (a start that starts nothing writes nothing).
  {
    const fs::path started = *data / proc::kStartedRecordName;
    (void)proc::end_left_over(started);
    proc::record_runs_in(started);
  }
  // What writers killed mid-write left beside the stored files.
  for (const char* sub : {"", "chats", "whatsapp", "habilidades"}) sweep_stale_temps(*data / sub);
  update::sweep_stale_update(executable_path());
  trace_mark("setup: data folder and log");

  // The update check and the site watch wait before their first round
  // and find the state through the handle.
  if (starts.update_check) starts.update_check(app);
  if (starts.site_watch) starts.site_watch(app);

  auto state = std::make_shared<AppState>();
  state->shell = &shell;

  // store.json, first copied from the former identifier's folder.
  load_store_into(*state, *data);

  // Chat sessions and orchestrations, empty, around their hosts.
  state->logs_dir = *data / "logs";
  state->sessions = std::make_shared<SessionTable>(make_session_host(app));
  install_agent_readers(*state->sessions);
  install_codex_backend(*state->sessions);
  install_permission_rules(*state->sessions);
  state->orchestras = std::make_shared<OrchestraRegistry>(make_assistants_host(app));

  // Remote access, offline.
  state->remote_access = std::make_shared<RemoteAccess>();
  state->remote_access->settings_path = *data / "remote.json";
  state->remote_access->host = make_remote_host(app);
  load_remote_into(*state->remote_access);
  if (starts.relay) starts.relay(state->remote_access);

  // Update status starts empty (value-initialised).

  // Deploy accounts.
  state->accounts = std::make_shared<AccountsState>();
  state->accounts->path = *data / "accounts.json";
  state->accounts->credentials = make_credential_store();
  state->accounts->fetcher = make_accounts_fetcher();
  load_accounts_into(*state->accounts);

  // The home folder (path only).
  const auto home = home_dir();
  if (!home) return fail("não consegui achar a pasta do usuário");
  state->home_dir = *home;
  state->received_files.dir = *home / "recebidos";

  // The server panel; the watched sites start empty.
  state->server_panel = std::make_shared<ServerPanel>();
  state->server_panel->path = *data / "server.json";
  state->server_panel->host = make_server_host(app);
  load_server_into(*state->server_panel);

  // Chat index, usage limits, project memory.
  state->chats_dir = *data / "chats";
  load_chat_index_into(*state, state->chats_dir / "index.json");
  load_limits_into(*state, *data / "limits.json");
  load_memory_into(*state, *data / "memory.json");

  // WhatsApp.
  state->whatsapp_bridge = std::make_shared<WhatsappBridge>();
  state->whatsapp_bridge->data_dir = *data / "whatsapp";
  state->whatsapp_bridge->service_dir = whatsapp_service_dir();
  state->whatsapp_bridge->credentials = make_credential_store();
  state->whatsapp_bridge->host = make_whatsapp_host(app);
  load_whatsapp_into(*state->whatsapp_bridge, *data / "whatsapp" / "config.json");

  // Automations (runs cut off by an exit are closed) and web push.
  if (!profile_dir()) return fail("não consegui achar a pasta do usuário");
  state->agents_store = load_agents_runtime(*data / "agents.json", *home / "agentes", make_agents_host(app));
  // Runs start before anything that fires agents does.
  if (state->agents_store) install_agent_runs(*state->agents_store);
  load_push_into(*state, *data / "push.json");

  // Stores kept aside and never told (also by a run that ended before it
  // could tell them) are told by the window's first scan.
  {
    std::vector<fs::path> kept_in;
    for (const char* sub : {"", "chats", "whatsapp", "habilidades"}) kept_in.push_back(*data / sub);
    find_kept_aside(*data, kept_in);
  }

  // The data folder as shown, and the tool-server entry.
  state->data_dir = *data;
  state->mcp_server = mcp_server_entry(executable_path(), *data);

  // From here on everything finds the state through the handle.
  app->register_state(state);
  trace_mark("setup: stored files read, state registered");

  // The threads that work on the registered state.
  if (state->mcp_server && starts.mcp_registration) starts.mcp_registration(*state->mcp_server);
  if (starts.reminders) starts.reminders(state->agents_store);
  if (starts.request_folder) starts.request_folder(state->data_dir, state->agents_store);
  if (starts.whatsapp_autostart) starts.whatsapp_autostart(state->whatsapp_bridge);

  // Keep the autostart entry pointing at this executable.
  if (autostart_enabled()) (void)set_autostart(true);

  trace_mark("setup: background threads started, autostart entry checked");

  // Tray and its status thread.
  if (auto st = shell.build_tray(*app); !st) return fail(st.error());
  trace_mark("setup: tray built");
  shell.start_tray_status(*app);

  // The window, unless started for the tray.
  if (!has_tray_flag(app->args())) shell.show_main_window();
  return app;
}

}  // namespace

Result<std::shared_ptr<App>> app_setup(Shell& shell, std::vector<std::string> args, const BackgroundStarts& starts) {
  auto app = setup_steps(shell, std::move(args), starts);
  // Once the log is open the failure goes there too, as the fatal line of
  // the main thread; before that write_log does nothing.
  if (!app) log_fatal("Failed to setup app: " + app.error());
  return app;
}

bool has_tray_flag(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--tray") return true;
  }
  return false;
}

}  // namespace qox
