// Relay benchmark: chat lines per second from a session to 4 watching
// devices through the real qox-relay on 127.0.0.1 (posted to the relay link,
// sealed per device, forwarded, opened by the devices), against the same
// devices receiving the same lines from a plain WebSocket forwarder of the
// relay's framing ({"d", "to"} in, read with the relay's own frame reader;
// the bare text out) with no crypto, in the same run. Usage: bench_relay QOX_RELAY_EXE. Last line: "relay: ratio=R
// ours=X reference=Y" (median milliseconds for all lines).
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "crypto/encoding.h"
#include "crypto/p256.h"
#include "crypto/primitives.h"
#include "launch/child.h"
#include "relay/host_frame.h"
#include "remote/frames.h"
#include "remote/pairing.h"
#include "remote/relay_frames.h"
#include "remote/relay_link.h"
#include "remote/session_keys.h"
#include "remote/settings.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Runs the same chat lines over two paths to the same number of WebSocket clients and compares the
// times. run_reference sends them through Forwarder, a plain in-process relay; run_ours registers
// devices in the shared RemoteAccess settings, does the key handshake through the relay process
// and posts lines with send_to_relay. Both start the clock only once their devices are connected,
// write from a separate thread and leave the counting to receive_all. main must have the relay
// running and the link online before the first round.
constexpr int kDevices = 4;
constexpr int kLines = 20000;
constexpr int kRounds = 5;
const std::string kKey = "claude:dir:/home/pessoa/projetos/app";

// The number makes each line differ; the rest is constant, so both paths carry lines of the same
// size for the same index.
std::string sample_line(int i) {
  return R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Linha )" +
         std::to_string(i) + R"( do agente, com um pouco de texto para parecer uma resposta de verdade."}},"session_id":"b1f0c9a2-6a55-4f0e-9d0e-3c1f2a7b8e90"})";
}

// Stands in for the application behind the remote access. It answers only chat_open, the one call
// the devices make, with an empty object; any other command fails.
class NullHost : public qox::RemoteHost {
 public:
  void emit(const std::string&, const Json&) override {}
  qox::Result<Json> remote_host_call(const std::string& cmd, const Json&) override {
    if (cmd == "chat_open") return Json::object();
    return qox::fail("ainda não disponível nesta versão");
  }
  void emit_remote() override {}
};

using Ws = websocket::stream<tcp::socket>;

// Uses blocking calls throughout, so the io_context is never run, and a failed connect or
// handshake throws. Returning only after the handshake also lets callers fix the order in which
// the server sees the connections.
std::unique_ptr<Ws> connect_ws(asio::io_context& ioc, unsigned short port, const std::string& target) {
  auto ws = std::make_unique<Ws>(ioc);
  ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // Turns off Nagle's algorithm, so small frames aren't held back waiting for acknowledgements.
  ws->next_layer().set_option(tcp::no_delay(true));
  ws->read_message_max(8u << 20);
  ws->handshake("127.0.0.1:" + std::to_string(port), target);
  ws->text(true);
  return ws;
}

// Blocks until one whole message has arrived and throws when the connection is gone, which is what
// ends Forwarder::run.
std::string read_text(Ws& ws) {
  beast::flat_buffer b;
  ws.read(b);
  return beast::buffers_to_string(b.data());
}

/// A device of the benchmark: its key, its session keys once opened.
struct BenchDevice {
  // The long-term key, new for each device and round. run_ours stores its public half in the
  // settings and derives the device id from it.
  qox::crypto::P256PrivateKey key = qox::crypto::P256PrivateKey::generate();
  std::string id;
  std::unique_ptr<Ws> ws;
  // One cipher per direction: d2h seals what the device sends, h2d opens what it receives. The
  // reference run leaves both unused.
  qox::FrameCipher d2h, h2d;
};

/// Waits until every device has read `lines` chat events; `open` turns one
/// relay message into the event text.
double receive_all(std::vector<BenchDevice>& devices, int lines, Clock::time_point start, bool sealed) {
  // One thread per device, so a slow reader doesn't delay the reading of the others.
  std::vector<std::thread> readers;
  for (auto& d : devices) {
    readers.emplace_back([&d, lines, sealed] {
      // Counts chat lines, not frames, because one frame can carry several.
      for (int got = 0; got < lines;) {
        std::string text = read_text(*d.ws);
        if (sealed) {
          Json inner = Json::parse(text);
          auto bytes = qox::crypto::b64url_decode(inner["c"].get<std::string>());
          auto plain = d.h2d.open(*bytes);
          if (!plain) throw std::runtime_error("frame did not open");
          text = qox::crypto::text_of(*plain);
        }
        Json ev = Json::parse(text);
        // Other events may arrive on the same connection and must not count as lines.
        if (ev.value("ev", "") != "chat") continue;
        // Lines that waited for a device come together in one frame.
        if (auto lines = ev.find("lines"); lines != ev.end() && lines->is_array()) {
          // A frame whose "lines" array has three entries advances the count by three; a chat
          // event without that array counts as one.
          got += static_cast<int>(lines->size());
        } else {
          ++got;
        }
      }
    });
  }
  // The time is taken after the last reader is done, so the slowest device decides the result.
  for (auto& t : readers) t.join();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

/// The reference forwarder: the devices' connections (numbered from 1) and
/// then one host connection; {"d","to"} from the host goes out to device
/// "to" as bare text, until the host hangs up.
class Forwarder {
 public:
  // Port 0 lets the system pick a free one. The acceptor already listens when the constructor
  // returns, so clients can connect even before the thread reaches its first accept.
  Forwarder() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { run(); });
  }
  // Waits for run to return, which needs the host connection closed first; otherwise the join
  // would block.
  ~Forwarder() { thread_.join(); }
  unsigned short port() { return acceptor_.local_endpoint().port(); }

 private:
  std::unique_ptr<Ws> accept_one() {
    tcp::socket s(ioc_);
    acceptor_.accept(s);
    s.set_option(tcp::no_delay(true));
    auto ws = std::make_unique<Ws>(std::move(s));
    ws->read_message_max(8u << 20);
    ws->accept();
    ws->text(true);
    return ws;
  }
  void run() {
    // Connections are told apart only by arrival, so the devices have to connect before the host,
    // as run_reference does.
    for (int i = 0; i < kDevices; ++i) devices_.push_back(accept_one());
    auto host = accept_one();
    try {
      for (;;) {
        auto frame = qox::relay::read_host_frame(read_text(*host));
        if (!frame || !frame->d) continue;
        // Numbers start at 1, so "to" 1 is devices_[0]. A number past the last device makes at()
        // throw, which ends the loop just as a hang-up does.
        devices_.at(frame->to - 1)->write(asio::buffer(*frame->d));
      }
    } catch (const std::exception&) {
    }
  }

  // Declared before the acceptor and the sockets, which are built on it and must be destroyed
  // before it.
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::vector<std::unique_ptr<Ws>> devices_;
  std::thread thread_;
};

double run_reference(asio::io_context& ioc) {
  Forwarder fwd;
  std::vector<BenchDevice> devices(kDevices);
  for (auto& d : devices) d.ws = connect_ws(ioc, fwd.port(), "/device");
  auto host = connect_ws(ioc, fwd.port(), "/host");
  const auto start = Clock::now();
  // Writing needs its own thread because the devices have to be read meanwhile. With nobody
  // reading, the socket buffers would fill, the forwarder would block on a device and the host's
  // writes would stall.
  std::thread writer([&] {
    for (int i = 0; i < kLines; ++i) {
      const std::string event = qox::chat_event_text(kKey, sample_line(i));
      // The event text is built once per line, but the host sends one frame per device, 80,000 in
      // all.
      for (std::uint64_t n = 1; n <= kDevices; ++n) {
        host->write(asio::buffer(Json{{"d", event}, {"to", n}}.dump()));
      }
    }
  });
  const double ms = receive_all(devices, kLines, start, false);
  writer.join();
  // Ends the forwarder's read loop, so its destructor can join the thread.
  host->next_layer().close();
  return ms;
}

double run_ours(asio::io_context& ioc, const std::shared_ptr<qox::RemoteAccess>& access, unsigned short port) {
  std::vector<BenchDevice> devices(kDevices);
  std::string host_id;
  qox::crypto::Bytes host_pub;
  {
    // The settings are shared with the relay link, so they are read and changed under their mutex.
    std::lock_guard lock(access->settings_mutex);
    auto& s = access->settings;
    host_id = qox::host_id_of(s.secret);
    host_pub = qox::public_key_bytes(*qox::decode_p256_secret(s.key));
    // Drops the devices of the previous round; each round brings new keys and so new ids.
    s.devices.clear();
    for (auto& d : devices) {
      auto pub = d.key.public_uncompressed();
      d.id = qox::device_id_of(*qox::crypto::P256PublicKey::parse(pub));
      qox::Device rec;
      rec.id = d.id;
      rec.name = "Bancada";
      rec.public_key = qox::crypto::b64url_encode(pub);
      s.devices.push_back(rec);
    }
  }
  for (auto& d : devices) {
    d.ws = connect_ws(ioc, port, "/v1/device/" + host_id);
    // A fresh key and nonce per connection. They go out in the hello, and the welcome brings the
    // other side's pair.
    auto eph = qox::crypto::P256PrivateKey::generate();
    auto n = qox::crypto::random_bytes(16);
    d.ws->write(asio::buffer(Json{{"t", "hello"},
                                  {"eph", qox::crypto::b64url_encode(eph.public_uncompressed())},
                                  {"n", qox::crypto::b64url_encode(n)},
                                  {"dev", d.id}}
                                 .dump()));
    Json welcome = Json::parse(read_text(*d.ws));
    auto pc_eph = *qox::crypto::b64url_decode(welcome["eph"].get<std::string>());
    auto pc_n = *qox::crypto::b64url_decode(welcome["n"].get<std::string>());
    // Two secrets go into the session keys: one from the long-term keys of both sides, one from
    // the two ephemeral keys. Both ends must combine the same values, or no frame would open.
    auto st = *qox::ecdh_shared(d.key, host_pub);
    auto ep = *qox::ecdh_shared(eph, pc_eph);
    auto keys = qox::derive_session_keys(st, ep, n, pc_n, host_id, d.id, eph.public_uncompressed(), pc_eph);
    d.d2h.key = keys.d2h;
    d.d2h.aad = "d2h";
    d.h2d.key = keys.h2d;
    d.h2d.aad = "h2d";
    const std::string open = Json{{"args", {{"key", kKey}}}, {"cmd", "chat_open"}, {"id", 1}}.dump();
    auto sealed = d.d2h.seal(qox::crypto::view_of(open));
    d.ws->write(asio::buffer(Json{{"c", qox::crypto::b64url_encode(*sealed)}, {"t", "m"}}.dump()));
    Json reply = Json::parse(read_text(*d.ws));
    // Waiting for this reply shows that the keys work in both directions before the clock starts.
    // Its content isn't looked at, only that it opens.
    if (!d.h2d.open(*qox::crypto::b64url_decode(reply["c"].get<std::string>()))) throw std::runtime_error("reply");
  }
  const auto start = Clock::now();
  std::thread writer([&] {
    // Posts each line once, whatever the number of devices; the copies per device are made further
    // along the path.
    for (int i = 0; i < kLines; ++i) qox::send_to_relay(*access, qox::RelayChatEvent{kKey, sample_line(i)});
  });
  const double ms = receive_all(devices, kLines, start, true);
  writer.join();
  for (auto& d : devices) d.ws->next_layer().close();
  // The relay link notices the devices going before the next round.
  while (access->live_sessions.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return ms;
}

// Needs at least one value. With five rounds it returns v[2]; an even count would give the upper
// of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "uso: bench_relay QOX_RELAY_EXE\n");
    return 2;
  }
  qox::SpawnSpec spec;
  spec.program = argv[1];
  // Port 0 lets the relay choose a free port, which is then read from the first line it prints.
  spec.args = {"--port", "0"};
  auto relay = qox::AgentChild::start(spec);
  if (!relay) {
    std::fprintf(stderr, "não iniciou o qox-relay: %s\n", relay.error().c_str());
    return 1;
  }
  // Read byte by byte up to the newline, so nothing after the first line is consumed. The port is
  // what follows the last colon: a line ending in ":41873" gives 41873.
  std::string first;
  char c;
  while (::read(relay->out.get(), &c, 1) == 1 && c != '\n') first += c;
  const unsigned short port = static_cast<unsigned short>(std::stoul(first.substr(first.rfind(':') + 1)));

  const auto dir = std::filesystem::temp_directory_path() / ("qox-bench-relay-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto access = std::make_shared<qox::RemoteAccess>();
  access->settings_path = dir / "remote.json";
  access->host = std::make_shared<NullHost>();
  access->relay_starter = qox::make_relay_starter();
  if (!qox::remote_set(access, true, "ws://127.0.0.1:" + std::to_string(port)).ok()) return 1;
  while (!access->online.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  asio::io_context ioc;
  std::vector<double> ours, reference;
  // The two paths alternate, so a change in the machine's load during the benchmark touches both.
  // The relay and the link stay up across rounds, while the forwarder is new each time.
  for (int r = 0; r < kRounds; ++r) {
    reference.push_back(run_reference(ioc));
    ours.push_back(run_ours(ioc, access, port));
    std::printf("round %d: ours=%.1fms reference=%.1fms\n", r + 1, ours.back(), reference.back());
  }
  (void)qox::remote_set(access, false, "");
  // The link is switched off and stopped before the relay is killed, and the folder goes last
  // because the settings path lies in it.
  qox::stop_relay(access);
  relay->child->kill();
  std::filesystem::remove_all(dir);
  const double o = median(ours), ref = median(reference);
  // Counts each line once, not once per device: 20,000 lines in 500 ms show as 40,000 per second.
  std::printf("lines per second to %d devices: ours=%.0f reference=%.0f\n", kDevices, kLines / (o / 1000),
              kLines / (ref / 1000));
  std::printf("relay: ratio=%.3f ours=%.1fms reference=%.1fms\n", ref > 0 ? o / ref : 0.0, o, ref);
  return 0;
}
