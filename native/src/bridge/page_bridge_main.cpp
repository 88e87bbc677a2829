// qox-page-bridge: the real application core without a window, reached over
// HTTP on 127.0.0.1 by the browser tests and the black-box tests. Never
// installed.
//
//   qox-page-bridge [--port N] [--page-dir DIR] [--provider-api vercel|supabase=URL]…
//   qox-page-bridge --mcp DATA_DIR
//
// With --mcp it is the tool server, exactly as "qox-util --mcp": every chat
// turn names the running executable as its tool server, so agent programs
// driven through this core reach the same tools as in the window.
//
// Runs the setup step headless on the folders of its environment (HOME,
// XDG_DATA_HOME, XDG_CONFIG_HOME), prints "QOX_BRIDGE http://127.0.0.1:PORT
// TOKEN" as its first line, and serves until SIGTERM or until its standard
// input closes. The page comes from DIR (or $QOX_PAGE_DIR) when given, else
// from the page files built into the program. --provider-api points the
// deploy accounts at a test's stand-in of that provider's API.
#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "accounts/fetch.h"
#include "app/app.h"
#include "app/app_state.h"
#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/load_files.h"
#include "app/setup.h"
#include "app/shell.h"
#include "bridge/bridge_server.h"
#include "main/entry.h"
#include "mcp/protocol.h"
#include "whatsapp/service.h"

namespace {

int usage() {
  std::fputs("uso: qox-page-bridge [--port N] [--page-dir PASTA] [--provider-api vercel|supabase=URL]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  unsigned long port = 0;
  std::string page_dir;
  if (const char* env = std::getenv("QOX_PAGE_DIR")) page_dir = env;
  std::vector<std::string> args(argv, argv + argc);
  switch (qox::choose_mode(args)) {
    case qox::Mode::Mcp:
      return qox::mcp::run_mcp_loop(STDIN_FILENO, stdout, qox::mcp_data_dir(args));
    case qox::Mode::McpWithoutFolder:
      return 0;
    default:
      break;
  }
  qox::accounts::ProviderBases bases;
  bool own_bases = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--port" && i + 1 < args.size()) {
      char* end = nullptr;
      port = std::strtoul(args[++i].c_str(), &end, 10);
      if (!end || *end || port > 65535) return usage();
    } else if (args[i] == "--page-dir" && i + 1 < args.size()) {
      page_dir = args[++i];
    } else if (args[i] == "--provider-api" && i + 1 < args.size()) {
      const std::string& v = args[++i];
      if (v.starts_with("vercel=")) bases.vercel = v.substr(7);
      else if (v.starts_with("supabase=")) bases.supabase = v.substr(9);
      else return usage();
      own_bases = true;
    } else if (args[i] == "--tray") {
      // accepted like the program's own flag; there is no window anyway
    } else {
      return usage();
    }
  }

  // Tests of the WhatsApp view run a stand-in service.
  if (const char* dir = std::getenv("QOX_BRIDGE_WA_SERVICE")) qox::set_whatsapp_service_dir_override(dir);

  qox::HeadlessShell shell;
  // Tests of a desktop without a tray host.
  if (std::getenv("QOX_BRIDGE_NO_TRAY")) shell.tray = false;
  auto app = qox::app_setup(shell, args);
  if (!app) {
    std::fprintf(stderr, "erro ao iniciar o Qox Util: %s\n", app.error().c_str());
    return 101;
  }
  if (own_bases) {
    // Before any command can run, so no fetch sees the change.
    if (auto state = (*app)->state(); state && state->accounts)
      state->accounts->fetcher = qox::accounts::make_curl_accounts_fetcher(bases);
  }
  qox::CommandTable table;
  qox::register_all_commands(table);
  qox::Dispatcher dispatcher((*app)->state(), std::move(table));

  boost::asio::io_context io;
  qox::bridge::BridgeOptions options;
  options.port = static_cast<unsigned short>(port);
  options.page_dir = page_dir;
  options.token = qox::bridge::random_token();
  // Tests of the idle limit shorten it.
  if (const char* idle = std::getenv("QOX_BRIDGE_IDLE_MS")) {
    const long ms = std::strtol(idle, nullptr, 10);
    if (ms > 0) options.idle_limit = std::chrono::milliseconds(ms);
  }
  std::weak_ptr<qox::App> weak_app = *app;
  options.theme_light = [weak_app] {
    auto a = weak_app.lock();
    return a && qox::stored_theme_light(*a);
  };
  qox::bridge::BridgeServer server(io, dispatcher, options);
  unsigned short bound = 0;
  try {
    bound = server.start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "não consegui abrir a porta %lu: %s\n", port, e.what());
    return 1;
  }

  boost::asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });

  std::printf("QOX_BRIDGE http://127.0.0.1:%u %s\n", bound, options.token.c_str());
  std::fflush(stdout);

  // The test that started us owns our standard input: when it closes, we go.
  std::thread([&io] {
    char buf[256];
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    boost::asio::post(io, [&io] { io.stop(); });
  }).detach();

  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&io] { io.run(); });
  for (auto& w : workers) w.join();
  // Like the program's own exit: no agent program outlives the core.
  if (auto state = (*app)->state()) qox::close_chats_at_exit(*state);
  // The WhatsApp service is told to stop, as the program's own exit does.
  if (auto state = (*app)->state(); state && state->whatsapp_bridge) {
    qox::stop_whatsapp_service(*state->whatsapp_bridge, "stop");
  }
  if (auto state = (*app)->state()) qox::finish_stored_writes(*state);
  std::fflush(stdout);
  std::fflush(stderr);
  // Background threads of the application never end on their own; leave
  // without running destructors under them.
  std::_Exit(0);
}
