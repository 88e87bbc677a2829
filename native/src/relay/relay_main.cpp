// qox-relay [--listen ENDEREÇO] [--port PORTA] [--cert ARQUIVO --key ARQUIVO]
//           [--host-idle MS] [--device-idle MS] [--catch-up-ms MS] [--max-conns N] [--max-per-address N] [--trust-proxy ENDEREÇO]…
//           [--forwarded-header NOME] [--max-unnamed N]
//           [--max-queued-kb N] [--max-host-queued-kb N] [--max-queued-total-mb N] [--device-rate N]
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

// Turns the command line into a ServerOptions, builds one RelayServer from it and runs its event
// loop until a signal stops it. Parsing checks only the form of numbers; addresses, the header
// name and the certificate pair are checked by the server's constructor, whose exceptions end up
// in main's catch. Exit status 2 means a bad command line, 1 a failure to start or run, 0 a normal
// stop or help.
constexpr const char* kUsage =
    "uso: qox-relay [--listen ENDEREÇO] [--port PORTA] [--cert ARQUIVO --key ARQUIVO]\n"
    "               [--host-idle MS] [--device-idle MS] [--catch-up-ms MS] [--max-conns N] [--max-per-address N] [--trust-proxy ENDEREÇO]…\n"
    "               [--forwarded-header NOME] [--max-unnamed N]\n"
    "               [--max-queued-kb N] [--max-host-queued-kb N] [--max-queued-total-mb N] [--device-rate N]\n"
    "  --listen  endereço onde escutar (padrão 127.0.0.1)\n"
    "  --port    porta (padrão 8787; 0 escolhe uma livre)\n"
    "  --cert, --key  certificado (cadeia PEM) e chave: atende wss:// e https://\n"
    "  --host-idle  milissegundos sem nada de um PC até ele ser dado como fora (padrão 75000)\n"
    "  --device-idle  milissegundos sem nada de um aparelho, nem a resposta ao ping, até ele ser\n"
    "                 desconectado (padrão 45000)\n"
    "  --catch-up-ms  milissegundos que um aparelho atrasado tem para tirar o atraso enquanto o\n"
    "                 relay espera por ele antes de ler mais do PC (padrão 15000)\n"
    "  --max-conns  conexões abertas ao mesmo tempo (padrão 4096, menos se faltarem descritores;\n"
    "               um dezesseis avos fica reservado para PCs)\n"
    "  --max-per-address  conexões abertas de um mesmo endereço (IPv6: de um mesmo /64; padrão 64)\n"
    "  --trust-proxy  endereço de um proxy reverso cujo cabeçalho de encaminhamento diz quem é o\n"
    "                 cliente (pode repetir); de outros endereços o cabeçalho é ignorado\n"
    "  --forwarded-header  o único cabeçalho lido do proxy: X-Forwarded-For (padrão) ou Forwarded\n"
    "  --max-unnamed  conexões abertas por proxies que não dizem um cliente legível\n"
    "                 (for=unknown, oculto, malformado ou sem cabeçalho; padrão 64)\n"
    "  --max-queued-kb  KiB esperando para sair numa conexão (padrão 8192)\n"
    "  --max-host-queued-kb  KiB esperando para sair de um PC e seus aparelhos juntos (padrão 32768)\n"
    "  --max-queued-total-mb  MiB esperando para sair em todo o servidor (padrão 512)\n"
    "  --device-rate  mensagens por segundo lidas de cada aparelho (padrão 50)\n";

// A whole positive number, or nothing.
bool read_count(const std::string& value, unsigned long long& out) {
  // from_chars takes no sign prefix or leading space for an unsigned type and reports overflow in
  // ec. Text left over, as in "12x", fails the end check, though out already holds 12 by then, so
  // use out only when this returns true.
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
  return ec == std::errc() && end == value.data() + value.size() && out > 0;
}

}  // namespace

int main(int argc, char** argv) {
  // By default SIGPIPE ends the process; ignored, writing to a pipe or socket the other side
  // closed just gives an error.
  signal(SIGPIPE, SIG_IGN);
  qox::relay::ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    // Every option but help takes a value, so one standing last is a usage error.
    if (i + 1 >= argc) {
      std::cerr << kUsage;
      return 2;
    }
    // The next word is taken whatever it looks like: "--cert --key" makes "--key" the
    // certificate's file name.
    const std::string value = argv[++i];
    if (arg == "--listen") {
      options.address = value;
    } else if (arg == "--port") {
      // Not read by read_count, since 0 is valid here. Parsed wider than a port so that 65536 is
      // refused instead of wrapping to 0 in the cast.
      unsigned port = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc() || end != value.data() + value.size() || port > 65535) {
        std::cerr << "qox-relay: porta inválida: " << value << "\n";
        return 2;
      }
      options.port = static_cast<unsigned short>(port);
    } else if (arg == "--host-idle" || arg == "--device-idle" || arg == "--catch-up-ms" || arg == "--max-conns" || arg == "--max-per-address" || arg == "--max-unnamed" ||
               arg == "--max-queued-kb" || arg == "--max-host-queued-kb" || arg == "--max-queued-total-mb" ||
               arg == "--device-rate") {
      unsigned long long n = 0;
      // The 2^40 bound keeps the shifts below from overflowing a 64-bit size: the largest, << 20,
      // gives 2^60.
      if (!read_count(value, n) || n > (1ull << 40)) {
        std::cerr << "qox-relay: número inválido em " << arg << ": " << value << "\n";
        return 2;
      }
      const auto count = static_cast<std::size_t>(n);
      if (arg == "--host-idle") options.host_idle = std::chrono::milliseconds(n);
      else if (arg == "--device-idle") options.device_idle = std::chrono::milliseconds(n);
      else if (arg == "--catch-up-ms") options.catch_up_limit = std::chrono::milliseconds(n);
      else if (arg == "--max-conns") options.max_connections = count;
      else if (arg == "--max-per-address") options.max_per_address = count;
      else if (arg == "--max-unnamed") options.max_unnamed = count;
      else if (arg == "--max-queued-kb") options.max_queued = count << 10;
      else if (arg == "--max-host-queued-kb") options.max_queued_per_host = count << 10;
      else if (arg == "--max-queued-total-mb") options.max_queued_total = count << 20;
      else {
        // A device may send two seconds' worth at once: 50 gives a burst of 100, then 50 per
        // second.
        options.device_rate = static_cast<double>(n);
        options.device_burst = 2.0 * static_cast<double>(n);
      }
    } else if (arg == "--forwarded-header") {
      options.forwarded_header = value;
    } else if (arg == "--trust-proxy") {
      // Repeats add up here; for the other options the last value wins.
      options.trusted_proxies.push_back(value);
    } else if (arg == "--cert") {
      options.cert_file = value;
    } else if (arg == "--key") {
      options.key_file = value;
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }
  // Every connection is a descriptor: take all the system allows.
  qox::relay::raise_descriptor_limit();
  try {
    // One thread runs everything: the server's maps and counters have no locks and rely on it.
    boost::asio::io_context ioc{1};
    // Must come after the limit is raised: the constructor lowers max_connections to fit the soft
    // limit, so 1024 descriptors would leave 1024 - min(352, 256) = 768. It also binds and
    // listens.
    qox::relay::RelayServer server(ioc, options);
    boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
    // Stops the loop without closing handshakes; open connections are simply dropped.
    signals.async_wait([&](const boost::system::error_code&, int) { ioc.stop(); });
    // An IPv6 address needs brackets before the port: "::1" prints as [::1]:8787.
    const std::string host = options.address.find(':') != std::string::npos ? "[" + options.address + "]" : options.address;
    // The port comes from the bound socket, so --port 0 shows the one chosen; endl flushes it to a
    // waiting reader at once.
    std::cout << "qox-relay: ouvindo em " << (server.tls() ? "wss://" : "ws://") << host << ":" << server.port()
              << std::endl;
    ioc.run();
  } catch (const std::exception& e) {
    std::cerr << "qox-relay: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
