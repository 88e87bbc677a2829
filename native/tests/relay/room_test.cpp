// The real qox-relay against peers that misbehave at the connection level:
// connections from a few addresses that open and never finish (half a TLS
// ClientHello, or nothing) and come back the moment they are closed, while
// a PC connects again and again, plain and over TLS; and close codes that
// may not be sent, which are answered with 1002 and never echoed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <deque>
#include <cstdlib>
#include <filesystem>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <iostream>
#include <optional>
#include <thread>

#include "crypto/encoding.h"
#include "crypto/primitives.h"
#include "remote/pairing.h"
#include "support.h"

namespace qox {
namespace {

using namespace relay_test;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

/// Connections from `addresses` loopback addresses from 127.0.0.2 on (all
/// of 127/8 is loopback) that each send the first half of an opening (a
/// ClientHello over TLS, a request in plain) or nothing at all, and open
/// again as soon as the relay closes them (unless told not to).
class Flood {
 public:
  struct Options {
    int count = 140;
    int addresses = 3;
    bool tls = false;
    bool silent = false;     ///< none of them sends anything
    bool reconnect = true;   ///< a closed one opens again
    std::uint32_t first = 0x7f000002;  ///< the first address
    int lifetime_ms = 0;     ///< when set, each one drops itself this long after opening and opens again
  };
  explicit Flood(unsigned short port, Options options) : port_(port), o_(options) {
    thread_ = std::thread([this] { run(); });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  /// Connections opened so far.
  long opened() const { return opened_.load(); }

 private:
  struct Conn {
    int fd = -1;
    bool sent = false;
    bool done = false;  ///< closed and not to be opened again
    std::chrono::steady_clock::time_point opened;
  };

  void open(Conn& c, int i) {
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    c.sent = false;
    if (c.fd < 0) return;
    const int one = 1;
    ::setsockopt(c.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(o_.first + static_cast<std::uint32_t>(i % o_.addresses));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port_);
    if (::bind(c.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (::connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
      ::close(c.fd);
      c.fd = -1;
      return;
    }
    c.opened = std::chrono::steady_clock::now();
    ++opened_;
  }

  void run() {
    // A ClientHello cut short (the record says 512 bytes, 64 come), or a
    // request whose headers never end.
    std::string half = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, (char)0xfc, 0x03, 0x03};
    half.resize(64, '\x2a');
    if (!o_.tls) half = "GET /v1/host/" + std::string(43, 'A') + " HTTP/1.1\r\nHost: localhost\r\n";
    std::vector<Conn> conns(static_cast<std::size_t>(o_.count));
    std::vector<pollfd> fds;
    std::vector<std::size_t> which;
    const int wait_ms = o_.lifetime_ms ? std::max(1, o_.lifetime_ms / 4) : 50;
    while (!stop_) {
      if (o_.lifetime_ms) {
        const auto old = std::chrono::steady_clock::now() - std::chrono::milliseconds(o_.lifetime_ms);
        for (auto& c : conns) {
          if (c.fd >= 0 && c.opened < old) {
            ::close(c.fd);
            c.fd = -1;
          }
        }
      }
      fds.clear();
      which.clear();
      for (std::size_t i = 0; i < conns.size(); ++i) {
        if (conns[i].fd < 0 && !conns[i].done) open(conns[i], static_cast<int>(i));
        if (conns[i].fd < 0) continue;
        // Half of them send half an opening once connected; the rest never
        // send anything.
        const bool talks = !o_.silent && i % 2 == 0 && !conns[i].sent;
        fds.push_back({conns[i].fd, static_cast<short>(POLLIN | (talks ? POLLOUT : 0)), 0});
        which.push_back(i);
      }
      if (fds.empty() || ::poll(fds.data(), fds.size(), wait_ms) <= 0) {
        if (fds.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      for (std::size_t k = 0; k < fds.size(); ++k) {
        const auto& p = fds[k];
        if (!p.revents) continue;
        Conn& c = conns[which[k]];
        if (p.revents & POLLOUT) {
          (void)::send(p.fd, half.data(), half.size(), MSG_NOSIGNAL);
          c.sent = true;
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
          char buf[4096];
          const ssize_t got = ::recv(p.fd, buf, sizeof buf, 0);
          if (got <= 0 && !(got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
            ::close(p.fd);
            c.fd = -1;  // opened again at the next turn
            c.done = !o_.reconnect;
          }
        }
      }
    }
    for (auto& c : conns) {
      if (c.fd >= 0) ::close(c.fd);
    }
  }

  unsigned short port_;
  Options o_;
  std::atomic<bool> stop_{false};
  std::atomic<long> opened_{0};
  std::thread thread_;
};

/// A forwarder on 127.0.0.1 that passes each connection on to the relay,
/// every byte `delay` late each way: a PC far away as the relay sees it
/// (its connection opens at once, its request comes `delay` later). Each
/// connection reaches the relay from an address of its own, 127.2.0.N.
class SlowPath {
 public:
  SlowPath(unsigned short relay, std::chrono::milliseconds delay)
      : relay_(asio::ip::make_address("127.0.0.1"), relay), delay_(delay),
        acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(ioc_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~SlowPath() {
    ioc_.stop();
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  using Socket = std::shared_ptr<tcp::socket>;
  struct Piece {
    std::chrono::steady_clock::time_point due;
    std::string bytes;
    bool end = false;
  };
  struct Queue {
    std::deque<Piece> pieces;
    bool writing = false;
  };

  asio::awaitable<void> accept_loop() {
    for (int n = 1;; ++n) {
      error_code ec;
      auto client = std::make_shared<tcp::socket>(co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec)));
      if (ec) co_return;
      auto up = std::make_shared<tcp::socket>(ioc_);
      up->open(tcp::v4(), ec);
      const std::string from = "127.2." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
      if (!ec) up->bind(tcp::endpoint(asio::ip::make_address(from), 0), ec);
      if (!ec) up->connect(relay_, ec);
      if (ec) continue;
      asio::co_spawn(ioc_, pump(client, up), asio::detached);
      asio::co_spawn(ioc_, pump(up, client), asio::detached);
    }
  }

  asio::awaitable<void> pump(Socket from, Socket to) {
    auto queue = std::make_shared<Queue>();
    for (;;) {
      char buf[16384];
      error_code ec;
      const std::size_t n = co_await from->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      queue->pieces.push_back({std::chrono::steady_clock::now() + delay_, std::string(buf, n), bool(ec)});
      if (!queue->writing) {
        queue->writing = true;
        asio::co_spawn(ioc_, write_out(to, queue), asio::detached);
      }
      if (ec) co_return;
    }
  }

  asio::awaitable<void> write_out(Socket to, std::shared_ptr<Queue> queue) {
    asio::steady_timer timer(ioc_);
    error_code ec;
    while (!queue->pieces.empty()) {
      timer.expires_at(queue->pieces.front().due);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      Piece piece = std::move(queue->pieces.front());
      queue->pieces.pop_front();
      if (!piece.bytes.empty()) co_await asio::async_write(*to, asio::buffer(piece.bytes), asio::redirect_error(asio::use_awaitable, ec));
      if (piece.end) {
        to->shutdown(tcp::socket::shutdown_send, ec);
        break;
      }
    }
    queue->writing = false;
  }

  tcp::endpoint relay_;
  std::chrono::milliseconds delay_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

/// A PC that connected before a flood and stays: its relay answers its
/// ping as long as it holds it.
class StayingPc {
 public:
  explicit StayingPc(unsigned short port) {
    const auto secret = crypto::random_bytes(32);
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.handshake("localhost", "/v1/host/" + qox::host_id(secret));
    ws_.write(asio::buffer(Json{{"secret", crypto::b64url_encode(secret)}, {"t", "host"}}.dump()));
    beast::flat_buffer b;
    ws_.read(b);
    ready_ = beast::buffers_to_string(b.data()) == R"({"lines":true,"relay":"ready"})";
  }
  bool ready() const { return ready_; }
  /// Whether the relay still holds the connection and answers a ping.
  bool answers_ping() {
    bool pong = false, ended = false;
    ws_.control_callback([&](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) pong = true;
    });
    error_code ec;
    ws_.ping({}, ec);
    if (ec) return false;
    beast::flat_buffer b;
    ws_.async_read(b, [&](error_code, std::size_t) { ended = true; });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pong && !ended && std::chrono::steady_clock::now() < until) ioc_.run_one_for(std::chrono::milliseconds(100));
    beast::get_lowest_layer(ws_).cancel();
    while (!ended && ioc_.run_one_for(std::chrono::seconds(1))) {
    }
    return pong;
  }

 private:
  asio::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_{ioc_};
  bool ready_ = false;
};

/// Descriptors the process holds.
std::size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

/// What became of one WebSocket opening.
struct Opened {
  bool ready = false;          ///< a PC: the relay said "ready"
  int close_code = 0;          ///< the relay's close, when it closed
  std::string close_reason;
};

template <class Ws>
asio::awaitable<void> talk(Ws& ws, std::string target, std::string first, Opened& out) {
  error_code ec;
  co_await ws.async_handshake("localhost", target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  if (!first.empty()) {
    co_await ws.async_write(asio::buffer(first), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
  beast::flat_buffer b;
  co_await ws.async_read(b, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == websocket::error::closed) {
    out.close_code = ws.reason().code;
    out.close_reason = std::string(ws.reason().reason.c_str());
  } else if (!ec) {
    out.ready = beast::buffers_to_string(b.data()) == R"({"lines":true,"relay":"ready"})";
    // Gone before the next one opens, as a PC that closes.
    co_await ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
  }
}

/// Opens `target` from 127.0.0.1 (over TLS when given a context), sends
/// `first` and reads one message; everything within `limit`.
Opened open_ws(unsigned short port, asio::ssl::context* tls, const std::string& target, const std::string& first,
               const char* from = "127.0.0.1", std::chrono::seconds limit = std::chrono::seconds(20)) {
  asio::io_context ioc;
  Opened out;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        beast::tcp_stream stream(ioc);
        stream.expires_after(limit);
        error_code ec;
        stream.socket().open(tcp::v4(), ec);
        if (!ec) stream.socket().bind(tcp::endpoint(asio::ip::make_address(from), 0), ec);
        if (ec) co_return;
        co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                      asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        if (!tls) {
          websocket::stream<beast::tcp_stream> ws(std::move(stream));
          co_await talk(ws, target, first, out);
          co_return;
        }
        beast::ssl_stream<beast::tcp_stream> tls_stream(std::move(stream), *tls);
        co_await tls_stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(tls_stream));
        co_await talk(ws, target, first, out);
      },
      asio::detached);
  ioc.run();
  return out;
}

class RelayRoomTest : public test::TempDirTest {
 protected:
  /// A certificate for localhost made for the test: the relay's options.
  std::vector<std::string> tls_options() {
    std::string why;
    EXPECT_TRUE(make_localhost_certificate(dir(), why)) << why;
    return {"--cert", (dir() / "cert.pem").string(), "--key", (dir() / "key.pem").string()};
  }

  /// Connections that never finish opening (`flood`) hold a relay of
  /// `max_conns` (empty: its default size); once each has opened (and,
  /// when they come back, opened again), a new PC still connects
  /// (nearly) every time, and a device that finds no room hears why.
  void pc_finds_room(bool over_tls, const std::string& max_conns, Flood::Options flood_options) {
    std::vector<std::string> args;
    if (!max_conns.empty()) args = {"--max-conns", max_conns};
    if (over_tls) {
      auto tls = tls_options();
      args.insert(args.end(), tls.begin(), tls.end());
    }
    // The flood's sockets and the relay's (it takes the hard limit itself).
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    RelayProcess relay(args);
    asio::ssl::context client(asio::ssl::context::tls_client);
    client.set_verify_mode(asio::ssl::verify_none);
    asio::ssl::context* tls = over_tls ? &client : nullptr;

    flood_options.tls = over_tls;
    Flood flood(relay.port(), flood_options);
    // Every flooding connection opened (and, when they come back, as many
    // again), and the relay holds nearly all it may: the rest of them wait
    // in its accept queue or are refused.
    const long until = flood_options.reconnect ? 2L * flood_options.count : flood_options.count;
    const std::size_t size = max_conns.empty() ? 4096 : std::stoul(max_conns);
    ASSERT_TRUE(wait_until([&] { return flood.opened() >= until && open_descriptors(relay.pid()) >= size * 9 / 10; },
                           std::chrono::seconds(180)))
        << flood.opened() << " opened, the relay holds " << open_descriptors(relay.pid()) << " descriptors";
    const std::size_t held = open_descriptors(relay.pid());

    int connected = 0, at_once = 0;
    for (int i = 0; i < 16; ++i) {
      const auto secret = crypto::random_bytes(32);
      // Each a new PC from an address of its own. Refused, it tries once
      // more after the program's own first pause (2 s), as its link does:
      // on a loaded machine a handshake may outlast the opening limit.
      const std::string from = "127.1.0." + std::to_string(i + 1);
      for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt) std::this_thread::sleep_for(std::chrono::seconds(2));
        const auto got = open_ws(relay.port(), tls, "/v1/host/" + qox::host_id(secret),
                                 Json{{"secret", crypto::b64url_encode(secret)}, {"t", "host"}}.dump(), from.c_str());
        if (got.ready) {
          ++connected;
          if (!attempt) ++at_once;
          break;
        }
        std::cout << "  refused: " << got.close_code << " " << got.close_reason << std::endl;
      }
    }
    std::cout << (over_tls ? "wss" : "ws") << ": a new PC connected " << connected << " of 16 times, " << at_once
              << " at the first try (" << flood.opened() << " flooding connections opened from "
              << flood_options.addresses << " addresses; the relay held " << held << " descriptors)" << std::endl;
    EXPECT_GE(connected, 15);

    if (!flood_options.reconnect) return;
    // Anything but a PC is refused with the reason, over TLS too. The flood
    // opens again what the relay closed: a device that comes between a close
    // and the next opening finds room, and is told its PC is not there; the
    // next tries find the relay full.
    std::vector<std::string> reasons;
    for (int attempt = 0; attempt < 5; ++attempt) {
      const auto device = open_ws(relay.port(), tls, "/v1/device/" + std::string(43, 'A'), "");
      EXPECT_EQ(device.close_code, 1013) << device.close_reason;
      reasons.push_back(device.close_reason);
      if (device.close_reason == "o servidor está cheio" || device.close_reason == "conexões demais deste endereço") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const std::string& last = reasons.back();
    EXPECT_TRUE(last == "o servidor está cheio" || last == "conexões demais deste endereço")
        << testing::PrintToString(reasons);
  }
};

// A relay of 128 held by connections from 130 addresses that never finish
// opening, and 80 more addresses each dropping its connection and opening
// again every 30 ms, so that the room turns over every few milliseconds: a
// PC whose opening takes 300 ms (its bytes that late each way in plain, a
// third of it over TLS, where the handshake takes two more trips) still
// gets in, at its first try, nearly every time; a PC that was in before
// keeps its place.
//
// The relay is an ordinary build: one under the sanitizers answers the churn
// several times slower than any relay a PC meets, so the room it keeps is
// not the one this measures.
TEST_F(RelayRoomTest, AFarPcGetsInWhileTheFullRoomTurnsOver) {
  const std::string exe = plain_relay();
  if (exe.empty()) GTEST_SKIP() << "no ordinary build of the relay was given (QOX_PLAIN_RELAY_EXE)";
  for (const bool over_tls : {false, true}) {
    std::vector<std::string> args = {"--max-conns", "128"};
    if (over_tls) {
      auto tls = tls_options();
      args.insert(args.end(), tls.begin(), tls.end());
    }
    RelayProcess relay(args, {}, exe);
    asio::ssl::context client(asio::ssl::context::tls_client);
    client.set_verify_mode(asio::ssl::verify_none);
    std::optional<StayingPc> before;
    if (!over_tls) {
      before.emplace(relay.port());
      ASSERT_TRUE(before->ready());
    }
    Flood holders(relay.port(), {.count = 140, .addresses = 130, .tls = over_tls});
    Flood churn(relay.port(), {.count = 80, .addresses = 80, .tls = over_tls, .first = 0x7f000102, .lifetime_ms = 30});
    ASSERT_TRUE(wait_until([&] { return holders.opened() >= 280 && churn.opened() >= 400 && open_descriptors(relay.pid()) >= 115; },
                           std::chrono::seconds(180)))
        << holders.opened() << " and " << churn.opened() << " opened, the relay holds " << open_descriptors(relay.pid())
        << " descriptors";
    SlowPath path(relay.port(), std::chrono::milliseconds(over_tls ? 100 : 300));
    int connected = 0;
    for (int i = 0; i < 16; ++i) {
      const auto secret = crypto::random_bytes(32);
      const auto got = open_ws(path.port(), over_tls ? &client : nullptr, "/v1/host/" + qox::host_id(secret),
                               Json{{"secret", crypto::b64url_encode(secret)}, {"t", "host"}}.dump());
      if (got.ready) ++connected;
      else std::cout << "  refused: " << got.close_code << " " << got.close_reason << std::endl;
    }
    std::cout << (over_tls ? "wss" : "ws") << ": a far PC got in " << connected << " of 16 times (" << churn.opened()
              << " connections of the churn opened)" << std::endl;
    EXPECT_GE(connected, 15) << (over_tls ? "wss" : "ws");
    if (before) EXPECT_TRUE(before->answers_ping()) << "the PC that was in before";
  }
}

// 140 from three addresses hold a relay of 128.
TEST_F(RelayRoomTest, APcFindsRoomAmongConnectionsThatNeverFinishOpening) {
  pc_finds_room(false, "128", {.count = 140, .addresses = 3});
}

TEST_F(RelayRoomTest, APcFindsRoomAmongTlsConnectionsThatNeverFinishTheirHandshake) {
  pc_finds_room(true, "128", {.count = 140, .addresses = 3});
}

// Seven addresses, each of which may hold two of the sixteen places kept
// for PCs in a relay of 256: the caps per address leave room for the PC.
TEST_F(RelayRoomTest, APcFindsRoomAmongConnectionsFromSevenAddresses) {
  pc_finds_room(false, "256", {.count = 320, .addresses = 7});
  pc_finds_room(true, "256", {.count = 320, .addresses = 7});
}

// Twenty-four addresses, more than the sixteen places kept for PCs can
// give two each: a newcomer from an address that holds fewer of them takes
// the place of one still opening from an address that holds the most.
TEST_F(RelayRoomTest, APcFindsRoomAmongConnectionsFromMoreAddressesThanTheRoomHolds) {
  pc_finds_room(false, "256", {.count = 320, .addresses = 24});
  pc_finds_room(true, "256", {.count = 320, .addresses = 24});
}

// The relay at its default size (4,096) against 4,200 from 70 addresses,
// and 4,300 that only connect and never come back: a measurement (some
// minutes, and some 9,000 descriptors between the two processes), run with
// --gtest_also_run_disabled_tests.
// QOX_FLOOD_ADDRESSES sets how many addresses (more than 128, half the
// room, measures the places taken from the address that holds the most).
TEST_F(RelayRoomTest, DISABLED_AtItsDefaultSizeAPcFindsRoomAmongConnectionsFromManyAddresses) {
  const char* given = std::getenv("QOX_FLOOD_ADDRESSES");
  const int addresses = given ? std::max(1, std::atoi(given)) : 70;
  pc_finds_room(false, "", {.count = 4200, .addresses = addresses});
  pc_finds_room(true, "", {.count = 4200, .addresses = addresses});
}

TEST_F(RelayRoomTest, DISABLED_AtItsDefaultSizeAPcFindsRoomAmongSilentSockets) {
  pc_finds_room(false, "", {.count = 4300, .addresses = 70, .silent = true, .reconnect = false});
  pc_finds_room(true, "", {.count = 4300, .addresses = 70, .silent = true, .reconnect = false});
}

/// Sends a close with `payload` (a code and no reason, or any bytes) on a
/// connection the relay is reading, and returns the code the relay closes
/// with (0: none, -1: the connection failed before).
int close_answer(unsigned short port, const std::string& payload) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return -1;
  const std::string request = "GET /v1/host/" + std::string(43, 'A') +
                              " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  asio::write(s, asio::buffer(request), ec);
  asio::streambuf head;
  asio::read_until(s, head, "\r\n\r\n", ec);
  if (ec) return -1;
  // A masked close frame (the mask all zero, so the payload goes as it is).
  std::string frame{'\x88', static_cast<char>(0x80 | payload.size()), 0, 0, 0, 0};
  frame += payload;
  asio::write(s, asio::buffer(frame), ec);
  // The relay's frames: the first close says its code.
  std::string in(static_cast<const char*>(head.data().data()), head.size());
  in = in.substr(in.find("\r\n\r\n") + 4);
  char buf[512];
  for (;;) {
    if (in.size() >= 2) {
      const auto op = static_cast<unsigned char>(in[0]) & 0x0f;
      const std::size_t len = static_cast<unsigned char>(in[1]) & 0x7f;
      if (in.size() >= 2 + len) {
        if (op == 0x8) return len >= 2 ? (static_cast<unsigned char>(in[2]) << 8 | static_cast<unsigned char>(in[3])) : 0;
        in.erase(0, 2 + len);
        continue;
      }
    }
    const std::size_t got = s.read_some(asio::buffer(buf), ec);
    if (ec) return 0;
    in.append(buf, got);
  }
}

std::string code_bytes(int code) { return {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)}; }

TEST_F(RelayRoomTest, ACloseWithACodeThatMayNotBeSentIsAnsweredWith1002) {
  RelayProcess relay;
  // Codes a peer may send are echoed.
  for (int code : {1000, 1001, 1003, 1008, 1011, 3000, 4000, 4999}) {
    EXPECT_EQ(close_answer(relay.port(), code_bytes(code)), code) << code;
  }
  // Codes nobody may send (reserved, never on the wire, unassigned or
  // beyond the defined range): a protocol error, not an echo.
  for (int code : {0, 999, 1004, 1005, 1006, 1015, 1016, 2999, 5000, 65535}) {
    EXPECT_EQ(close_answer(relay.port(), code_bytes(code)), 1002) << code;
  }
  // A payload of one byte cannot hold a code.
  EXPECT_EQ(close_answer(relay.port(), "\x03"), 1002);
}

}  // namespace
}  // namespace qox
