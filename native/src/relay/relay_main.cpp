// qox-relay [--listen ENDEREÇO] [--port PORTA] [--cert ARQUIVO --key ARQUIVO]
// Prints one line once it listens ("qox-relay: ouvindo em ws://…"), then
// serves until SIGINT or SIGTERM.
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>

#include "relay/relay_server.h"

namespace {

constexpr const char* kUsage =
    "uso: qox-relay [--listen ENDEREÇO] [--port PORTA] [--cert ARQUIVO --key ARQUIVO]\n"
    "  --listen  endereço onde escutar (padrão 127.0.0.1)\n"
    "  --port    porta (padrão 8787; 0 escolhe uma livre)\n"
    "  --cert, --key  certificado (cadeia PEM) e chave: atende wss:// e https://\n";

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  qox::relay::ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (i + 1 >= argc) {
      std::cerr << kUsage;
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--listen") {
      options.address = value;
    } else if (arg == "--port") {
      unsigned port = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc() || end != value.data() + value.size() || port > 65535) {
        std::cerr << "qox-relay: porta inválida: " << value << "\n";
        return 2;
      }
      options.port = static_cast<unsigned short>(port);
    } else if (arg == "--cert") {
      options.cert_file = value;
    } else if (arg == "--key") {
      options.key_file = value;
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }
  try {
    boost::asio::io_context ioc{1};
    qox::relay::RelayServer server(ioc, options);
    boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) { ioc.stop(); });
    const std::string host = options.address.find(':') != std::string::npos ? "[" + options.address + "]" : options.address;
    std::cout << "qox-relay: ouvindo em " << (server.tls() ? "wss://" : "ws://") << host << ":" << server.port()
              << std::endl;
    ioc.run();
  } catch (const std::exception& e) {
    std::cerr << "qox-relay: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
