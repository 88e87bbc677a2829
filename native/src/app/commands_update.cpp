// Self-update: the update thread, "update_status", "update_check" and
// "update_install".
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/app_state.h"
#include "app/commands.h"
#include "app/events.h"
#include "app/load_files.h"
#include "app/starts.h"
#include "app/update_config.h"
#include "json/record.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/threads.h"
#include "platform/version.h"
#include "session/chat_commands.h"
#include "update/updater.h"

namespace qox {

namespace {
using Json = nlohmann::json;

constexpr const char* kCheckFailed =
    "o servidor de atualizações não respondeu como esperado. Tento de novo mais tarde.";
// A build without an update key: no check can ever succeed, and the card says
// so rather than blaming the server.
constexpr const char* kNotConfigured = "as atualizações não estão configuradas nesta compilação";

std::mutex g_config_mu;
std::function<Result<update::UpdaterConfig>()> g_config_source;

// The updater's settings: compiled in, unless a test has put its own source
// in place (a loopback server and a key made at test time).
Result<update::UpdaterConfig> build_updater() {
  {
    std::lock_guard lock(g_config_mu);
    if (g_config_source) return g_config_source();
  }
  return update::compiled_config();
}

UpdateStatus update_status_snapshot(AppState& s) {
  UpdateStatus copy;
  {
    std::lock_guard lock(s.update_state.mutex);
    copy = s.update_state.value;
  }
  copy.current = kVersion;
  // Known from the start, not only once the first check has run.
  if (!copy.available && copy.error.empty() && !build_updater()) copy.error = kNotConfigured;
  return copy;
}

UpdateStatus check_for_update(AppState& s) {
  Result<std::optional<update::Release>> outcome = fail("");
  bool configured = true;
  if (auto cfg = build_updater()) {
    outcome = update::check(*cfg);
  } else {
    configured = false;
    outcome = fail(cfg.error());
  }
  {
    std::lock_guard lock(s.update_state.mutex);
    auto& st = s.update_state.value;
    st.checked_at = now_secs();
    if (outcome) {
      st.error.clear();
      if (*outcome) {
        st.available = UpdateOffer{(*outcome)->version, (*outcome)->notes};
      } else {
        st.available.reset();
      }
    } else {
      write_log("não consegui procurar atualização: " + outcome.error());
      st.error = configured ? kCheckFailed : kNotConfigured;
    }
  }
  UpdateStatus snap = update_status_snapshot(s);
  emit_event("update", json::to_ordered_value(snap));
  return snap;
}

// A chat answering. Orchestrations play through chat turns, so their
// participants count here too.
bool assistant_at_work(AppState& s) { return s.sessions && count_chat_activity(*s.sessions).answering > 0; }

// The arguments this process was started with, for starting it again.
std::vector<std::string> own_arguments() {
  std::vector<std::string> args;
  const std::string raw = read_file("/proc/self/cmdline").value_or("");
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace

void set_updater_config_source(std::function<Result<update::UpdaterConfig>()> source) {
  std::lock_guard lock(g_config_mu);
  g_config_source = std::move(source);
}

void register_update_commands(CommandTable& t) {
  t.set("update_status", [](AppState& s, const Json&) -> Result<Answer> {
    return json::to_ordered_value(update_status_snapshot(s));
  });
  t.set("update_check", [](AppState& s, const Json&) -> Result<Answer> { return json::to_ordered_value(check_for_update(s)); });
  t.set("update_install", [](AppState& s, const Json&) -> Result<Json> {
    if (assistant_at_work(s))
      return fail("há um assistente respondendo; espere a resposta terminar, ou pare, e atualize em seguida");
    auto cfg = build_updater();
    if (!cfg) return fail(cfg.error());
    auto found = update::check(*cfg);
    if (!found) return fail("não consegui falar com o servidor de atualizações: " + found.error());
    if (!*found) return fail("esta já é a versão mais nova");
    const update::Release release = **found;
    write_log("baixando a versão " + release.version);
    auto bytes = update::download_and_verify(*cfg, release);
    if (!bytes) {
      write_log("não consegui baixar ou conferir a atualização: " + bytes.error());
      return fail("não consegui baixar ou conferir a atualização: " + bytes.error());
    }
    write_log("instalando a versão " + release.version);
    // Only verified bytes reach the executable's place.
    const auto exe = executable_path();
    if (auto st = update::replace_executable(exe, *bytes); !st)
      return fail("não consegui abrir o instalador: " + st.error());
    // The new program starts with no agent of this one left running.
    close_chats_at_exit(s);
    const Error e = update::reexec(exe, own_arguments());
    return fail("não consegui abrir o instalador: " + e.text);
  });
}

void register_update_starts(BackgroundStarts& starts) {
  starts.update_check = [](const std::shared_ptr<App>& app) {
    spawn_thread_or_log(
        [app] {
          std::this_thread::sleep_for(std::chrono::seconds(20));
          for (;;) {
            if (auto state = app->state()) check_for_update(*state);
            std::this_thread::sleep_for(std::chrono::seconds(21600));
          }
        },
        "busca de atualizações");
  };
}

}  // namespace qox
