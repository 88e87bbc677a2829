/*
 * Fills the shared application state from the stored files at start, and winds down chats and
 * pending writes at exit. The loaders read and parse before they take the mutex of their target,
 * so a slow disk never holds up other threads on that lock; only the hand-over happens under it.
 * At exit, close_chats_at_exit ends the work first, and finish_stored_writes then drains the saves
 * it caused.
 */
#include "app/load_files.h"

#include "agents/agents_store.h"
#include "agents/runs.h"
#include "app/app.h"
#include "platform/private_dirs.h"
#include "server/deploy.h"
#include "server/settings.h"
#include "orchestra/orchestra.h"
#include "session/chat_commands.h"
#include "session/chat_log.h"
#include "store/agents_file.h"
#include "store/remote_files.h"
#include "store/settings_files.h"

namespace qox {
namespace fs = std::filesystem;

void load_store_into(AppState& s, const fs::path& data_dir) {
  Store loaded = load_store(data_dir);
  std::lock_guard lock(s.store.mutex);
  s.store.value = std::move(loaded);
}

void load_remote_into(RemoteAccess& r) {
  auto settings = load_remote_settings(r.settings_path);
  std::lock_guard lock(r.settings_mutex);
  r.settings = std::move(settings);
  // Being online is not a stored setting: a load starts offline whatever the file holds.
  r.online = false;
}

void load_accounts_into(AccountsState& a) {
  auto accounts = load_accounts(a.path);
  std::lock_guard lock(a.mutex);
  a.accounts = std::move(accounts);
}

void load_server_into(ServerPanel& p) {
  // The address and the service names reach ssh and the remote scripts:
  // what the settings' checks refuse is dropped.
  auto config = server::checked_loaded_config(load_server_config(p.path));
  {
    std::lock_guard lock(p.mutex);
    p.config = std::move(config);
  }
  {
    std::lock_guard lock(p.deploy_mutex);
    p.deploy = DeployState{};
  }
  // Called with both mutexes released and after the reset above, so the blank DeployState cannot
  // overwrite what this call recalls.
  server::recall_stopped_deploy(p);
}

void load_chat_index_into(AppState& s, const fs::path& file) {
  auto index = load_chats_index(file);
  std::lock_guard lock(s.chat_index.mutex);
  // The path is kept even when the file does not exist yet, since later index writes are handed
  // only this store.
  s.chat_index.path = file;
  s.chat_index.index = std::move(index);
}

void load_limits_into(AppState& s, const fs::path& file) {
  auto data = load_limits(file);
  std::lock_guard lock(s.limits_store.mutex);
  s.limits_store.path = file;
  s.limits_store.data = std::move(data);
}

void load_memory_into(AppState& s, const fs::path& file) {
  auto projects = load_project_memory(file);
  std::lock_guard lock(s.memory_store.mutex);
  s.memory_store.path = file;
  s.memory_store.projects = std::move(projects);
}

void load_whatsapp_into(WhatsappBridge& w, const fs::path& file) {
  // A missing file gives the assistant's own default (on false, "claude",
  // "write").
  const WhatsappConfig config = load_whatsapp_config(file);
  std::lock_guard lock(w.mutex);
  // Resets before the two assignments and under the same lock, so the file's values are what
  // remains and no reader sees the state between.
  reset_whatsapp_state(w);
  w.assistant = config.qox;
  w.enabled = config.enabled;
}

void load_push_into(AppState& s, const fs::path& file) {
  auto loaded = load_push_store(file);
  // Needs s.push_state already set: it is dereferenced unchecked.
  std::lock_guard lock(s.push_state->mutex);
  s.push_state->path = file;
  s.push_state->file = std::move(loaded);
}

void close_chats_at_exit(AppState& s) {
  // Runs the exit cuts off are closed as such first: the agents' ends below
  // are not the runs' failures.
  if (s.agents_store) close_runs_at_exit(*s.agents_store);
  if (s.orchestras) close_orchestras_at_exit(*s.orchestras);
  if (s.sessions) stop_all_agents(*s.sessions);
  if (s.orchestras) wait_orchestras_idle(*s.orchestras, std::chrono::seconds(3));
  // Comes last so that what the steps above changed in the agents' store is included.
  if (s.agents_store) flush_agents(*s.agents_store);
}

void finish_stored_writes(AppState& s) {
  using std::chrono::milliseconds;
  wait_for_stored_writes(milliseconds(500), milliseconds(4000));
  if (s.agents_store) flush_agents(*s.agents_store);
  flush_chat_logs();
  // The flushes above can set off writes of their own, hence a second, shorter wait.
  wait_for_stored_writes(milliseconds(100), milliseconds(1000));
}

bool stored_theme_light(const App& app) {
  auto state = app.state();
  // With no state registered yet the answer is false, as for a stored theme other than exactly
  // "light".
  if (!state) return false;
  std::lock_guard lock(state->store.mutex);
  return state->store.value.data.theme == "light";
}

}  // namespace qox
