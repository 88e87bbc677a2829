// The desktop shell over the application module: the setup step with the GTK
// window and tray as its Shell, the page's commands through the dispatcher,
// events to the window, and the tray's process feed and kill.
#include <memory>
#include <mutex>

#include "app/app.h"
#include "app/app_state.h"
#include "whatsapp/service.h"
#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/events.h"
#include "app/load_files.h"
#include "app/setup.h"
#include "app/shell.h"
#include "gui/host.h"
#include "gui/shell.h"
#include "gui/shell_internal.h"
#include "gui/status.h"
#include "gui/tray.h"
#include "json/record.h"
#include "platform/threads.h"
#include "proc/started.h"
#include "records/results.h"
#include "scan/history.h"
#include "session/chat_commands.h"
#include "services/ending.h"

namespace qox::gui {
namespace {

using nlohmann::json;

ChatActivity count_chat_activity(AppState& s) {
  if (!s.sessions) return {};
  const auto n = qox::count_chat_activity(*s.sessions);
  return {n.answering, n.waiting};
}

// The window side as the setup step and the commands see it.
class GtkShell : public Shell {
 public:
  /// The application handle, known from the setup step's first call on.
  App* app() const { return app_; }

  Status build_tray(App& app) override {
    app_ = &app;
    TrayActions actions;
    actions.open = [] { gui::show_main_window(); };
    actions.kill_dev = [&app] {
      spawn_thread_or_log(
          [&app] {
            auto state = app.state();
            if (!state) return;
            services::tray_kill_dev_thread([state](const std::vector<services::RootPair>& ended) {
              std::lock_guard lock(state->store.mutex);
              services::add_roots(state->store.value.killed_roots, ended);
            });
          },
          "encerrar servidores da bandeja");
    };
    actions.quit = [] { request_exit(0); };
    // Started for the tray on a desktop without one: the window is the only
    // way in.
    actions.host_missing = [] {
      if (!main_window_widget()) gui::show_main_window();
    };
    return gui::build_tray(std::move(actions));
  }

  void start_tray_status(App& app) override {
    StatusHooks hooks;
    hooks.on_screen = [] { return main_window_on_screen(); };
    hooks.scan = [&app]() -> std::optional<nlohmann::ordered_json> {
      auto state = app.state();
      if (!state) return std::nullopt;
      // The scan of every second reads the processes nothing shown includes
      // in turns; the scans that act read them all.
      return qox::json::to_ordered_value(
          scan::scan_and_record(state->store.mutex, state->store.value, scan::Reading::in_turns));
    };
    hooks.chats = [&app] {
      auto state = app.state();
      return state ? count_chat_activity(*state) : ChatActivity{};
    };
    hooks.set_tooltip = [](const std::string& text) { run_on_main([text] { set_tray_tooltip(text); }); };
    hooks.emit_processes = [](const nlohmann::ordered_json& snapshot) { emit_event("processes", snapshot); };
    hooks.page_view = [&app]() -> std::optional<ProcessView> {
      auto state = app.state();
      if (!state) return std::nullopt;
      std::lock_guard lock(state->process_view.mutex);
      return state->process_view.value;
    };
    spawn_thread_or_log([hooks = std::move(hooks)]() mutable { StatusLoop(std::move(hooks)).run(); }, "bandeja",
                        ThreadLife::Program);
  }

  // Queued also on the main thread: the setup step asks for the window before
  // it returns, and the window wants the finished state (theme, commands).
  void show_main_window() override {
    run_on_main([] { gui::show_main_window(); });
  }

  void show_main_window_for_attention(bool critical) override { show_main_window_task(critical); }

  bool main_window_focused() override { return gui::main_window_focused(); }
  bool main_window_exists() override { return gui::main_window_exists(); }

  void request_window_attention() override { gui::request_window_attention(); }

  void apply_theme(bool light) override {
    run_on_main([light] { gui::apply_theme(light); });
  }

  bool tray_present() override { return tray_host_present(); }

  void quit() override {
    run_on_main([] { request_exit(0); });
  }

 private:
  App* app_ = nullptr;
};

class AppHost : public ShellHost {
 public:
  AppHost(int argc, char** argv) : args_(argv, argv + argc) {}

  Status setup() override {
    auto app = app_setup(shell_, args_);
    if (!app) return fail(app.error());
    app_ = *app;
    CommandTable table;
    register_all_commands(table);
    dispatcher_ = std::make_unique<Dispatcher>(app_->state(), std::move(table));
    add_event_text_sink([](const std::string& name, const std::string& text) { emit_text_to_page(name, text); },
                        [](const TypedText& typed) { emit_typed_to_page(typed.key, typed.index, typed.text); });
    return {};
  }

  void invoke(const std::string& name, const json& args, CommandReply reply) override {
    if (!dispatcher_) return reply(fail(kNotYetAvailable));
    if (!dispatcher_->invoke(name, args, AnswerReply([reply](const Result<Answer>& r) { reply(r); })))
      reply(fail(unknown_command_text(name)));
  }

  bool stored_theme_light() override { return shell_.app() && qox::stored_theme_light(*shell_.app()); }

  // No chat is on screen any more; idle chats' agents end.
  void window_destroyed() override {
    if (auto state = app_ ? app_->state() : nullptr; state && state->sessions) chats_off_screen(*state->sessions);
  }
  // Every agent process ends with the program; agents.json may hold a
  // change still waiting for its coalesced write; the WhatsApp service is
  // told to stop.
  void before_exit() override {
    auto state = app_ ? app_->state() : nullptr;
    if (!state) return;
    close_chats_at_exit(*state);
    if (state->whatsapp_bridge) stop_whatsapp_service(*state->whatsapp_bridge, "stop");
    finish_stored_writes(*state);
    // The keepers end what this run started but what it leaves on purpose:
    // nothing is left for the next start to end.
    proc::forget_this_run();
  }

 private:
  std::vector<std::string> args_;
  GtkShell shell_;
  std::shared_ptr<App> app_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

}  // namespace

std::unique_ptr<ShellHost> make_shell_host(int argc, char** argv) { return std::make_unique<AppHost>(argc, argv); }

}  // namespace qox::gui
