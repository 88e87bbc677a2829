#include "gui/app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/setup.h"
#include "gui/host.h"
#include "gui/shell.h"
#include "gui/single_instance.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/private_dirs.h"
#include "platform/trace.h"

namespace qox::gui {
namespace {

ShellHost* g_app = nullptr;

[[noreturn]] void fail_start(const std::string& why) {
  std::fprintf(stderr, "erro ao iniciar o Qox Util: %s\n", why.c_str());
  std::fflush(stderr);
  _exit(101);
}

// The setup step runs inside the loop once it starts; it builds the tray and
// shows the window through the shell.
gboolean start_up(gpointer) {
  trace_mark("setup step begins (main loop running)");
  if (auto s = g_app->setup(); !s) fail_start(s.error());
  trace_mark("setup step done");
  return G_SOURCE_REMOVE;
}

}  // namespace

int run_windowed(int argc, char** argv) {
  mark_process_start();
  trace_mark("windowed mode entered");

  // One instance per user: a later start hands over its folder and arguments.
  auto dir = instance_dir();
  if (!dir) fail_start(dir.error());
  auto guard = InstanceGuard::acquire(*dir);
  if (!guard) fail_start(guard.error());
  auto second_start = [&](const std::filesystem::path& socket) {
    Handoff h;
    if (char* cwd = getcwd(nullptr, 0)) {
      h.cwd = cwd;
      free(cwd);
    }
    h.args.assign(argv, argv + argc);
    if (auto s = hand_off_to(socket, h); !s) {
      std::fprintf(stderr, "Qox Util já está aberto, mas não respondeu: %s\n", s.error().c_str());
      return 1;
    }
    return 0;
  };
  if (!*guard) return second_start(instance_socket(*dir));

  // And one program per data folder: another one on it (started with another
  // runtime folder) is handed over to as well, never run beside it.
  const auto data = data_dir();
  if (!data) fail_start("não consegui achar a pasta de dados do Qox Util");
  auto folder = resolve_data_dir(*data);
  if (!folder) fail_start(folder.error());
  auto held = DataFolderLock::acquire(*folder, instance_socket(*dir));
  if (!held) fail_start(held.error());
  if (!*held) {
    auto socket = DataFolderLock::holder_socket(*folder);
    if (!socket) {
      std::fprintf(stderr, "Qox Util já está aberto, mas não respondeu: %s\n", socket.error().c_str());
      return 1;
    }
    return second_start(*socket);
  }
  static std::unique_ptr<DataFolderLock> data_lock = std::move(*held);  // held for the program's life

  trace_mark("single instance taken");
  g_set_prgname("qox-util");
  g_set_application_name("Qox Util");
  if (!gtk_init_check(&argc, &argv)) fail_start("não consegui abrir a tela (DISPLAY)");

  trace_mark("gtk_init done");
  mark_main_thread();
  init_shell();
  auto host = make_shell_host(argc, argv);
  trace_mark("page scheme and host ready");
  // The window comes at the end of the setup step; its web process starts now.
  if (!has_tray_flag(std::vector<std::string>(argv, argv + argc))) prepare_main_view();
  g_app = host.get();
  set_shell_host(g_app);

  (*guard)->listen([](Handoff) { run_on_main([] { show_main_window(); }); });

  // A session logout or Ctrl-C in a terminal goes through the ordinary exit.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        sig, +[](gpointer) -> gboolean {
          request_exit(0);
          return G_SOURCE_CONTINUE;
        },
        nullptr);
  }

  g_idle_add(start_up, nullptr);
  gtk_main();
  return 0;
}

}  // namespace qox::gui
