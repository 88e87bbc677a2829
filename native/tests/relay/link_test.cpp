// The workbench and the independent device (device.py) through the real
// qox-relay on 127.0.0.1: pairing, the session, sealed requests and their
// replies, chat lines to a watching device, the device gone, a forgotten
// device dropped; the relay's own rules (the host credential, devices of an
// offline PC, size caps, its static files, a frozen PC dropped, connection
// caps, running out of descriptors); and one run over wss with a
// certificate made for the test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>
#include <sstream>

#include "crypto/encoding.h"
#include "crypto/primitives.h"
#include "remote/pairing.h"
#include "remote/relay_frames.h"
#include "remote/settings.h"
#include "support.h"

namespace qox {
namespace {

using namespace relay_test;

class RelayLinkTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    // The real relay, sanitized and flooded by some of these tests on a
    // loaded machine, can take more than a second to answer a ping: eight
    // silent seconds end a session here, not one.
    options.timings.tick = std::chrono::seconds(2);
  }

  /// Remote access on at the relay, online, and a device paired and with a
  /// session open through it.
  void pair_and_open(LiveDevice& dev, const std::string& relay_address, const Json& extra = Json::object()) {
    ASSERT_TRUE(wait_until([&] { return access->online.load(); }));
    auto offer = remote_pair(*access);
    ASSERT_TRUE(offer.ok()) << offer.error();
    Json connect{{"op", "connect"}, {"url", relay_address + "/v1/device/" + host_id()}};
    connect.update(extra);
    ASSERT_EQ(dev.call(connect), (Json{{"ok", true}}));
    auto paired = dev.call({{"op", "pair"}, {"payload", offer->code}, {"name", "Celular"}});
    ASSERT_EQ(paired["ok"], true) << paired.dump();
    device_id = paired["dev"];
    ASSERT_EQ(dev.call({{"op", "hello"}}), (Json{{"ok", true}}));
  }

  Json ask(LiveDevice& dev, Json request) {
    request["op"] = "request";
    EXPECT_EQ(dev.call(request), (Json{{"ok", true}}));
    return dev.call({{"op", "next"}});
  }

  std::string device_id;
};

TEST_F(RelayLinkTest, ADeviceTalksToTheWorkbenchThroughTheRealRelay) {
  RelayProcess relay;
  switch_on(relay.address());
  LiveDevice dev;
  pair_and_open(dev, relay.address());
  // Opened but not yet live: nothing counted.
  EXPECT_EQ(access->live_sessions, 0u);

  EXPECT_EQ(ask(dev, {{"cmd", "ping"}, {"args", Json::object()}, {"id", 1}}),
            (Json{{"plain", {{"id", 1}, {"ok", true}, {"result", {{"app", "Qox Util"}}}}}}));
  EXPECT_EQ(access->live_sessions, 1u);
  {
    std::lock_guard lock(access->devices_mutex);
    EXPECT_EQ(access->connected_devices, (std::map<std::string, std::uint32_t>{{device_id, 1}}));
  }
  {
    std::lock_guard lock(access->settings_mutex);
    EXPECT_GT(access->settings.devices.at(0).last_seen, 0u);
  }
  EXPECT_TRUE(host->calls().empty()) << "ping is answered without a remote operation";

  EXPECT_EQ(ask(dev, {{"cmd", "echo"}, {"args", {{"a", {1, 2}}}}, {"id", "x"}}),
            (Json{{"plain", {{"id", "x"}, {"ok", true}, {"result", {{"a", {1, 2}}}}}}}));
  EXPECT_EQ(ask(dev, {{"cmd", "procs"}, {"args", Json::object()}, {"id", 3}}),
            (Json{{"plain", {{"error", "ainda não disponível nesta versão"}, {"id", 3}, {"ok", false}}}}));
  EXPECT_EQ(ask(dev, {{"cmd", "echo"}, {"args", 7}}), (Json{{"plain", {{"id", nullptr}, {"ok", true}, {"result", 7}}}}));
  // A reply over 700,000 bytes of JSON text is replaced by the error.
  EXPECT_EQ(ask(dev, {{"cmd", "big"}, {"args", {{"size", kMaxRelayPlaintext}}}, {"id", 4}}),
            (Json{{"plain", {{"error", kReplyTooLargeText}, {"id", 4}, {"ok", false}}}}));

  // Chat lines reach the device for the chat it opened, and only for it.
  const std::string key = "claude:dir:/tmp/um \"projeto\"\\x";
  auto opened = ask(dev, {{"cmd", "chat_open"}, {"args", {{"key", key}}}, {"id", 5}});
  EXPECT_EQ(opened["plain"]["id"], 5);
  send_to_relay(*access, RelayChatEvent{"claude:dir:/outro", R"({"type":"x"})"});
  send_to_relay(*access, RelayChatEvent{key, R"({"type":"assistant","n":1})"});
  EXPECT_EQ(dev.call({{"op", "next"}}),
            (Json{{"plain", {{"ev", "chat"}, {"key", key}, {"line", {{"type", "assistant"}, {"n", 1}}}}}}));
  // A burst, sent together by the link, arrives line by line and in order.
  for (int n = 2; n < 300; ++n) {
    send_to_relay(*access, RelayChatEvent{key, R"({"type":"assistant","n":)" + std::to_string(n) + "}"});
  }
  for (int n = 2; n < 300; ++n) {
    ASSERT_EQ(dev.call({{"op", "next"}}),
              (Json{{"plain", {{"ev", "chat"}, {"key", key}, {"line", {{"type", "assistant"}, {"n", n}}}}}}));
  }

  // The device goes: its session ends and the chat it watched is left.
  ASSERT_EQ(dev.call({{"op", "close"}}), (Json{{"ok", true}}));
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(access->devices_mutex);
    return access->live_sessions == 0 && access->connected_devices.empty();
  }));
  ASSERT_TRUE(wait_until([&] {
    for (const auto& [cmd, args] : host->calls()) {
      if (cmd == "chat_leave" && args == Json{{"key", key}}) return true;
    }
    return false;
  }));
  EXPECT_TRUE(access->online);
}

TEST_F(RelayLinkTest, AChatLeftByAGoneDeviceNeverHoldsUpTheLink) {
  RelayProcess relay;
  switch_on(relay.address());
  LiveDevice watcher, other;
  pair_and_open(watcher, relay.address());
  pair_and_open(other, relay.address());
  EXPECT_EQ(ask(watcher, {{"cmd", "chat_open"}, {"args", {{"key", "k"}}}, {"id", 1}})["plain"]["id"], 1);
  EXPECT_EQ(ask(other, {{"cmd", "ping"}, {"id", 1}})["plain"]["ok"], true);
  // "chat_leave" for the watcher's chat hangs, and still the link answers.
  host->hold_leave = true;
  watcher.call({{"op", "close"}});
  ASSERT_TRUE(wait_until([&] { return host->leaves_waiting == 1; }));
  EXPECT_EQ(ask(other, {{"cmd", "ping"}, {"id", 2}}),
            (Json{{"plain", {{"id", 2}, {"ok", true}, {"result", {{"app", "Qox Util"}}}}}}));
  EXPECT_EQ(ask(other, {{"cmd", "echo"}, {"args", "ainda aqui"}, {"id", 3}})["plain"]["result"], "ainda aqui");
  host->hold_leave = false;
  ASSERT_TRUE(wait_until([&] { return host->leaves_waiting == 0; }));
}

TEST_F(RelayLinkTest, BadFramesEndTheSessionAndAForgottenDeviceIsDropped) {
  RelayProcess relay;
  switch_on(relay.address());
  LiveDevice dev;
  pair_and_open(dev, relay.address());
  EXPECT_EQ(ask(dev, {{"cmd", "ping"}, {"id", 1}})["plain"]["ok"], true);
  // A frame that does not open ends the session: the refusal, then nothing
  // but a new "hello" helps.
  ASSERT_EQ(dev.call({{"op", "send"}, {"text", R"({"c":"AAAAAAAAAAAAAAAAAAAAAA","t":"m"})"}}), (Json{{"ok", true}}));
  EXPECT_EQ(dev.call({{"op", "next"}}), (Json{{"inner", {{"t", "no"}, {"why", kSessionEndedText}}}}));
  ASSERT_TRUE(wait_until([&] { return access->live_sessions == 0; }));
  ASSERT_EQ(dev.call({{"op", "hello"}}), (Json{{"ok", true}}));
  EXPECT_EQ(ask(dev, {{"cmd", "ping"}, {"id", 2}})["plain"]["id"], 2);

  ASSERT_TRUE(remote_forget(*access, device_id));
  auto closed = dev.call({{"op", "recv"}});
  EXPECT_EQ(closed["closed"], true) << closed.dump();
  ASSERT_TRUE(wait_until([&] { return access->live_sessions == 0; }));
  // Forgotten: a new "hello" on a new connection is refused.
  ASSERT_EQ(dev.call({{"op", "connect"}, {"url", relay.address() + "/v1/device/" + host_id()}}), (Json{{"ok", true}}));
  EXPECT_EQ(dev.call({{"op", "hello"}})["refused"], kNotPairedText);
}

TEST_F(RelayLinkTest, HellosThatNeverProveTheDeviceKeyAreDroppedWhileTheRealDeviceGetsIn) {
  options.timings.pending_limit = std::chrono::milliseconds(400);
  RelayProcess relay;
  switch_on(relay.address());
  LiveDevice dev;
  pair_and_open(dev, relay.address());
  // The real device proves its key at once and stays.
  EXPECT_EQ(ask(dev, {{"cmd", "ping"}, {"id", 1}})["plain"]["ok"], true);
  // Both ids are known to whoever saw a link and the relay: a "hello" with
  // them gets its welcome, and then, without a first frame, is dropped.
  const Json hello{{"t", "hello"},
                   {"eph", crypto::b64url_encode(crypto::P256PrivateKey::generate().public_uncompressed())},
                   {"n", crypto::b64url_encode(crypto::random_bytes(16))},
                   {"dev", device_id}};
  std::vector<std::unique_ptr<LiveDevice>> squatters;
  for (int i = 0; i < 3; ++i) {
    auto& sq = *squatters.emplace_back(std::make_unique<LiveDevice>());
    ASSERT_EQ(sq.call({{"op", "connect"}, {"url", relay.address() + "/v1/device/" + host_id()}}), (Json{{"ok", true}}));
    ASSERT_EQ(sq.call({{"op", "send"}, {"text", hello.dump()}}), (Json{{"ok", true}}));
    EXPECT_EQ(Json::parse(sq.call({{"op", "recv"}})["text"].get<std::string>())["t"], "welcome");
  }
  for (auto& sq : squatters) {
    EXPECT_EQ(sq->call({{"op", "recv"}, {"timeout", 15}}),
              (Json{{"closed", true}, {"code", 1000}, {"reason", "desconectado pelo PC"}}));
  }
  EXPECT_EQ(ask(dev, {{"cmd", "ping"}, {"id", 2}})["plain"]["ok"], true);
  EXPECT_EQ(access->live_sessions, 1u);
}

TEST_F(RelayLinkTest, TheRelayTakesAHostOnlyWithTheSecretOfItsId) {
  RelayProcess relay;
  auto secret = crypto::random_bytes(32);
  auto other = crypto::random_bytes(32);
  const std::string id = qox::host_id(secret);
  LiveDevice dev;
  struct Case {
    std::string secret;
    bool accepted;
  };
  for (const Case& c : {Case{crypto::b64url_encode(other), false}, Case{"", false},
                        Case{crypto::b64url_encode(secret) + "=", false},
                        Case{crypto::b64url_encode(secret), true}}) {
    SCOPED_TRACE(c.secret);
    ASSERT_EQ(dev.call({{"op", "connect"}, {"url", relay.address() + "/v1/host/" + id}}), (Json{{"ok", true}}));
    ASSERT_EQ(dev.call({{"op", "send"}, {"text", Json{{"secret", c.secret}, {"t", "host"}}.dump()}}),
              (Json{{"ok", true}}));
    auto got = dev.call({{"op", "recv"}});
    if (c.accepted) {
      EXPECT_EQ(got, (Json{{"text", R"({"lines":true,"relay":"ready"})"}}));
      // As that host: a device's text comes wrapped with its number, and
      // what the host sends it arrives as the bare text, however the host
      // wrote its JSON.
      LiveDevice phone;
      ASSERT_EQ(phone.call({{"op", "connect"}, {"url", relay.address() + "/v1/device/" + id}}), (Json{{"ok", true}}));
      ASSERT_EQ(phone.call({{"op", "send"}, {"text", "olá \"PC\""}}), (Json{{"ok", true}}));
      auto wrapped = Json::parse(dev.call({{"op", "recv"}})["text"].get<std::string>());
      ASSERT_TRUE(wrapped["from"].is_number_unsigned()) << wrapped.dump();
      EXPECT_EQ(wrapped["d"], "olá \"PC\"");
      const std::string n = wrapped["from"].dump();
      for (const std::string& frame :
           {R"({"d":"a\"b\\c\/\n","to":)" + n + "}", R"({ "to": )" + n + R"(, "d": "caf\u00e9 \ud83d\ude00" })"}) {
        ASSERT_EQ(dev.call({{"op", "send"}, {"text", frame}}), (Json{{"ok", true}}));
        EXPECT_EQ(phone.call({{"op", "recv"}})["text"], Json::parse(frame)["d"]) << frame;
      }
      ASSERT_EQ(dev.call({{"op", "send"}, {"text", R"({"drop":true,"to":)" + n + "}"}}), (Json{{"ok", true}}));
      EXPECT_EQ(phone.call({{"op", "recv"}})["closed"], true);
      EXPECT_EQ(dev.call({{"op", "recv"}}), (Json{{"text", R"({"from":)" + n + R"(,"gone":true})"}}));
    } else {
      EXPECT_EQ(got["closed"], true) << got.dump();
      EXPECT_EQ(got["code"], 1008);
    }
    dev.call({{"op", "close"}});
  }
}

TEST_F(RelayLinkTest, DevicesOfAnOfflinePcAreClosedAndOversizedMessagesRefused) {
  RelayProcess relay;
  LiveDevice dev;
  ASSERT_EQ(dev.call({{"op", "connect"}, {"url", relay.address() + "/v1/device/" + std::string(43, 'A')}}),
            (Json{{"ok", true}}));
  auto got = dev.call({{"op", "recv"}});
  EXPECT_EQ(got, (Json{{"closed", true}, {"code", 1013}, {"reason", "o PC não está conectado"}}));

  switch_on(relay.address());
  ASSERT_TRUE(wait_until([&] { return access->online.load(); }));
  ASSERT_EQ(dev.call({{"op", "connect"}, {"url", relay.address() + "/v1/device/" + host_id()}}), (Json{{"ok", true}}));
  // The relay's close may reach the device while it is still sending: then
  // the send itself reports the 1009 close.
  const Json sent = dev.call_any({{"op", "send"}, {"text", std::string((1u << 20) + 1, 'x')}});
  if (sent.contains("exception")) {
    EXPECT_NE(sent["exception"].get<std::string>().find("1009"), std::string::npos) << sent.dump();
  } else {
    EXPECT_EQ(sent, (Json{{"ok", true}}));
    got = dev.call({{"op", "recv"}});
    EXPECT_EQ(got["closed"], true);
    EXPECT_EQ(got["code"], 1009);
  }
  EXPECT_TRUE(access->online);
}

/// One HTTP GET to the relay: the whole answer.
std::string http_get(unsigned short port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {};
  }
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

TEST_F(RelayLinkTest, TheRelayServesTheDevicePageAtItsRoot) {
  RelayProcess relay;
  auto index = http_get(relay.port(), "/");
  EXPECT_EQ(index.rfind("HTTP/1.1 200", 0), 0u) << index.substr(0, 200);
  EXPECT_NE(index.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  EXPECT_NE(index.find("Content-Security-Policy: default-src 'self'"), std::string::npos);
  EXPECT_NE(index.find("<html lang=\"pt-BR\">"), std::string::npos);
  EXPECT_EQ(http_get(relay.port(), "/index.html?x=1").rfind("HTTP/1.1 200", 0), 0u);
  for (const std::string target : {"/nada.js", "/v1/host/x", "/../remote.json"}) {
    EXPECT_EQ(http_get(relay.port(), target).rfind("HTTP/1.1 404", 0), 0u) << target;
  }
}

TEST_F(RelayLinkTest, OverWssWithACertificateMadeForTheTest) {
  const auto cert = dir() / "cert.pem";
  const auto key = dir() / "key.pem";
  std::string why;
  ASSERT_TRUE(make_localhost_certificate(dir(), why)) << why;
  RelayProcess relay({"--cert", cert.string(), "--key", key.string()});
  ASSERT_EQ(relay.address().rfind("wss://", 0), 0u);
  options.extra_ca_file = cert.string();

  // The certificate names localhost, not 127.0.0.1: refused every time.
  switch_on("wss://127.0.0.1:" + std::to_string(relay.port()));
  wait_for_pauses(3);
  EXPECT_FALSE(access->online);
  EXPECT_EQ(pauses->events_taken().at(2), 0);

  const std::string address = "wss://localhost:" + std::to_string(relay.port());
  switch_on(address);
  LiveDevice dev;
  pair_and_open(dev, address, {{"ca", cert.string()}});
  EXPECT_EQ(ask(dev, {{"cmd", "ping"}, {"id", 9}}),
            (Json{{"plain", {{"id", 9}, {"ok", true}, {"result", {{"app", "Qox Util"}}}}}}));
}


/// A host on the relay, played by the independent device: connected at
/// /v1/host/<id> with the secret and told "ready".
void connect_as_host(LiveDevice& host, const std::string& relay, const std::string& id, const std::string& secret) {
  ASSERT_EQ(host.call({{"op", "connect"}, {"url", relay + "/v1/host/" + id}}), (Json{{"ok", true}}));
  ASSERT_EQ(host.call({{"op", "send"}, {"text", Json{{"secret", secret}, {"t", "host"}}.dump()}}), (Json{{"ok", true}}));
  ASSERT_EQ(host.call({{"op", "recv"}}), (Json{{"text", R"({"lines":true,"relay":"ready"})"}}));
}

TEST_F(RelayLinkTest, AFrozenPcIsDroppedWithinTheLimitAndItsDevicesHearIt) {
  // The limit outlasts a sanitized relay's and a client's answer to a ping
  // on a busy machine; only a frozen PC stays silent that long.
  RelayProcess relay({"--host-idle", "6000"});
  const auto secret = crypto::random_bytes(32);
  const std::string id = qox::host_id(secret);
  LiveDevice pc, phone;
  connect_as_host(pc, relay.address(), id, crypto::b64url_encode(secret));
  ASSERT_EQ(phone.call({{"op", "connect"}, {"url", relay.address() + "/v1/device/" + id}}), (Json{{"ok", true}}));
  // Alive, the PC answers the relay's pings and stays well past the limit.
  EXPECT_EQ(phone.call({{"op", "recv"}, {"timeout", 15}}), (Json{{"timeout", true}}));
  // Frozen, it answers nothing: dropped, and the phone is closed with 1013.
  ASSERT_EQ(::kill(pc.pid(), SIGSTOP), 0);
  auto got = phone.call({{"op", "recv"}, {"timeout", 60}});
  ::kill(pc.pid(), SIGCONT);
  EXPECT_EQ(got, (Json{{"closed", true}, {"code", 1013}, {"reason", "o PC saiu do ar"}}));
}

/// A WebSocket client of the relay, blocking.
struct WsClient {
  /// `receive_buffer`, when given, is set before connecting (a reader that
  /// is slow to the kernel too); `from`, when given, is the loopback
  /// address it connects from (another client to the relay).
  WsClient(unsigned short port, const std::string& target, int receive_buffer = 0, const std::string& from = "")
      : ws(ioc) {
    if (receive_buffer > 0 || !from.empty()) ws.next_layer().open(boost::asio::ip::tcp::v4());
    if (receive_buffer > 0) {
      ws.next_layer().set_option(boost::asio::socket_base::receive_buffer_size(receive_buffer));
    }
    if (!from.empty()) ws.next_layer().bind({boost::asio::ip::make_address(from), 0});
    ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    ws.read_message_max(8u << 20);
    ws.handshake("127.0.0.1:" + std::to_string(port), target);
    ws.text(true);
  }
  void send(const std::string& text) { ws.write(boost::asio::buffer(text)); }
  std::string recv() {
    boost::beast::flat_buffer b;
    ws.read(b);
    return boost::beast::buffers_to_string(b.data());
  }
  boost::asio::io_context ioc;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws;
};

TEST_F(RelayLinkTest, APcsBurstReachesEachDeviceWholeAndInOrderBeforeItsDrop) {
  RelayProcess relay;
  const auto secret = crypto::random_bytes(32);
  const std::string id = qox::host_id(secret);
  WsClient pc(relay.port(), "/v1/host/" + id);
  pc.send(Json{{"secret", crypto::b64url_encode(secret)}, {"t", "host"}}.dump());
  ASSERT_EQ(pc.recv(), R"({"lines":true,"relay":"ready"})");
  WsClient a(relay.port(), "/v1/device/" + id), b(relay.port(), "/v1/device/" + id);
  a.send("sou a");
  b.send("sou b");
  std::map<std::string, std::uint64_t> number;
  for (int i = 0; i < 2; ++i) {
    const Json hello = Json::parse(pc.recv());
    number[hello["d"]] = hello["from"];
  }
  // Small and large texts (past what a connection gathers before it
  // writes), with escapes, interleaved for both devices as a PC sends them.
  auto text_for = [](char who, int i) {
    std::string t = std::string(1, who) + std::to_string(i) + " \"aspas\" \\ barra\nlinha ção";
    if (i % 97 == 0) t += std::string(150000 + i, 'x');
    return t;
  };
  constexpr int kBurst = 2000;
  std::vector<std::string> got_a, got_b;
  std::thread read_a([&] {
    for (int i = 0; i < kBurst; ++i) got_a.push_back(a.recv());
  });
  std::thread read_b([&] {
    for (int i = 0; i < kBurst; ++i) got_b.push_back(b.recv());
  });
  for (int i = 0; i < kBurst; ++i) {
    pc.send(Json{{"d", text_for('a', i)}, {"to", number.at("sou a")}}.dump());
    pc.send(Json{{"d", text_for('b', i)}, {"to", number.at("sou b")}}.dump());
  }
  pc.send(Json{{"drop", true}, {"to", number.at("sou a")}}.dump());
  read_a.join();
  read_b.join();
  ASSERT_EQ(got_a.size(), std::size_t(kBurst));
  ASSERT_EQ(got_b.size(), std::size_t(kBurst));
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_EQ(got_a[i], text_for('a', i)) << i;
    ASSERT_EQ(got_b[i], text_for('b', i)) << i;
  }
  // The drop came after the burst, so it closes a only once all is out.
  boost::beast::flat_buffer rest;
  boost::system::error_code ec;
  a.ws.read(rest, ec);
  EXPECT_EQ(ec, boost::beast::websocket::error::closed);
  EXPECT_EQ(a.ws.reason().code, boost::beast::websocket::close_code::normal);
  EXPECT_EQ(std::string(a.ws.reason().reason.c_str()), "desconectado pelo PC");
}

/// A plain TCP connection to the relay that says nothing.
struct IdleSocket {
  explicit IdleSocket(unsigned short port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~IdleSocket() { ::close(fd); }
  IdleSocket(const IdleSocket&) = delete;
  IdleSocket& operator=(const IdleSocket&) = delete;
  int fd = -1;
  bool connected = false;
};

TEST_F(RelayLinkTest, ConnectionsOverTheCapsAreRefusedWithAClearCode) {
  RelayProcess relay({"--max-per-address", "2"});
  const std::string url = relay.address() + "/v1/device/" + std::string(43, 'A');
  LiveDevice dev;
  {
    IdleSocket a(relay.port()), b(relay.port());
    ASSERT_TRUE(a.connected && b.connected);
    ASSERT_EQ(dev.call({{"op", "connect"}, {"url", url}}), (Json{{"ok", true}}));
    EXPECT_EQ(dev.call({{"op", "recv"}}),
              (Json{{"closed", true}, {"code", 1013}, {"reason", "conexões demais deste endereço"}}));
    const auto page = http_get(relay.port(), "/");
    EXPECT_EQ(page.rfind("HTTP/1.1 503", 0), 0u) << page.substr(0, 200);
  }
  // Released, the address is served again.
  ASSERT_TRUE(wait_until([&] { return http_get(relay.port(), "/").rfind("HTTP/1.1 200", 0) == 0; }));
  ASSERT_EQ(dev.call({{"op", "connect"}, {"url", url}}), (Json{{"ok", true}}));
  EXPECT_EQ(dev.call({{"op", "recv"}}), (Json{{"closed", true}, {"code", 1013}, {"reason", "o PC não está conectado"}}));
}

/// Processor time the process has used, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

TEST_F(RelayLinkTest, OutOfDescriptorsTheRelayWaitsInsteadOfSpinningAndServesOnceReleased) {
  RelayProcess relay({"--max-per-address", "1000"}, {"/usr/bin/prlimit", "--nofile=48:48", "--"});
  std::vector<std::unique_ptr<IdleSocket>> held;
  for (int i = 0; i < 150; ++i) held.push_back(std::make_unique<IdleSocket>(relay.port()));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Every descriptor taken and connections still waiting: a relay that
  // retried its accept at once would burn a whole core here.
  const long before = cpu_ticks(relay.pid());
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long used = cpu_ticks(relay.pid()) - before;
  const long wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count() *
                    ::sysconf(_SC_CLK_TCK) / 1000;
  EXPECT_LT(used, wall / 4) << "ticks used " << used << " of " << wall;
  held.clear();
  EXPECT_TRUE(wait_until([&] { return http_get(relay.port(), "/").rfind("HTTP/1.1 200", 0) == 0; },
                         std::chrono::seconds(30)));
}


TEST_F(RelayLinkTest, ARequestThePhoneGaveUpOnIsNeverRunAndARepeatedIdIsToldItWasDone) {
  // Pings slow enough that the held-up relay is not taken for a dead one.
  options.timings.tick = std::chrono::seconds(10);
  RelayProcess relay;
  switch_on(relay.address());
  LiveDevice dev;
  pair_and_open(dev, relay.address());
  EXPECT_EQ(ask(dev, {{"cmd", "echo"}, {"args", "a tempo"}, {"id", 1}, {"wait", 30000}})["plain"]["result"], "a tempo");

  // The request sits in a held-up relay past the device's deadline (as in
  // the socket of a PC that was paused): when it arrives, it is answered
  // with the refusal and nothing runs.
  ASSERT_EQ(::kill(relay.pid(), SIGSTOP), 0);
  ASSERT_EQ(dev.call({{"op", "request"}, {"cmd", "echo"}, {"args", "tarde"}, {"id", 2}, {"wait", 300}}),
            (Json{{"ok", true}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  ASSERT_EQ(::kill(relay.pid(), SIGCONT), 0);
  EXPECT_EQ(dev.call({{"op", "next"}}), (Json{{"plain", {{"error", kLateText}, {"id", 2}, {"ok", false}}}}));

  // The same id again (a new frame, so the counter takes it) runs nothing
  // and is told so at once; the id refused as late was never taken and runs
  // when it comes in time; the next request is answered as usual.
  EXPECT_EQ(ask(dev, {{"cmd", "echo"}, {"args", "de novo"}, {"id", 1}, {"wait", 30000}}),
            (Json{{"plain", {{"error", kAlreadyDoneText}, {"id", 1}, {"ok", false}}}}));
  EXPECT_EQ(ask(dev, {{"cmd", "echo"}, {"args", "em tempo"}, {"id", 2}, {"wait", 30000}}),
            (Json{{"plain", {{"id", 2}, {"ok", true}, {"result", "em tempo"}}}}));
  EXPECT_EQ(ask(dev, {{"cmd", "echo"}, {"args", "de novo"}, {"id", 2}, {"wait", 30000}}),
            (Json{{"plain", {{"error", kAlreadyDoneText}, {"id", 2}, {"ok", false}}}}));
  EXPECT_EQ(ask(dev, {{"cmd", "echo"}, {"args", "outro"}, {"id", 3}, {"wait", 30000}}),
            (Json{{"plain", {{"id", 3}, {"ok", true}, {"result", "outro"}}}}));
  std::vector<Json> ran;
  for (const auto& [cmd, args] : host->calls()) {
    if (cmd == "echo") ran.push_back(args);
  }
  EXPECT_EQ(ran, (std::vector<Json>{"a tempo", "em tempo", "outro"}));
}

/// A reverse proxy standing in front of the relay: every connection it
/// takes goes on to the relay with "X-Forwarded-For: <client>" added to
/// the request, the client being the one set before it connects.
class ForwardingProxy {
 public:
  explicit ForwardingProxy(unsigned short relay_port) : relay_port_(relay_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 64);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~ForwardingProxy() {
    closing_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
    for (auto& t : pumps_) t.join();
  }
  /// The next connection comes from `address`, and its client wrote
  /// `own_header` (a whole header line) itself, which the proxy passes on.
  void next_client(const std::string& address, const std::string& own_header = "") {
    std::lock_guard lock(mutex_);
    client_ = address;
    own_header_ = own_header;
  }
  std::string address() const { return "ws://127.0.0.1:" + std::to_string(port_); }

 private:
  void accept_loop() {
    for (;;) {
      const int in = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) return;
      std::string client, own;
      {
        std::lock_guard lock(mutex_);
        client = client_;
        own = own_header_;
      }
      pumps_.emplace_back([this, in, client, own] { pump(in, client, own); });
    }
  }
  void pump(int in, const std::string& client, const std::string& own) {
    const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(relay_port_);
    if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      // The request head, with the header added after its first line.
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && ::recv(in, &c, 1, 0) == 1) head += c;
      const auto eol = head.find("\r\n");
      if (eol != std::string::npos) head.insert(eol + 2, own + "X-Forwarded-For: " + client + "\r\n");
      (void)::send(out, head.data(), head.size(), MSG_NOSIGNAL);
      pollfd p[2] = {{in, POLLIN, 0}, {out, POLLIN, 0}};
      char buf[65536];
      bool open = true;
      while (open && !closing_) {
        if (::poll(p, 2, 100) <= 0) continue;
        for (int i = 0; i < 2 && open; ++i) {
          if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          const auto n = ::recv(p[i].fd, buf, sizeof buf, 0);
          if (n <= 0 || ::send(p[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) open = false;
        }
      }
    }
    ::close(out);
    ::close(in);
  }

  unsigned short relay_port_;
  int listener_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> closing_{false};
  std::mutex mutex_;
  std::string client_ = "198.51.100.1";
  std::string own_header_;
  std::thread thread_;
  std::vector<std::thread> pumps_;
};

TEST_F(RelayLinkTest, BehindATrustedProxyTheCapCountsEachRealClient) {
  for (const bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "proxy trusted" : "proxy not trusted");
    std::vector<std::string> args{"--max-per-address", "3", "--max-unnamed", "3"};
    if (trusted) args.insert(args.end(), {"--trust-proxy", "127.0.0.1"});
    RelayProcess relay(args);
    ForwardingProxy proxy(relay.port());
    switch_on(relay.address());
    ASSERT_TRUE(wait_until([&] { return access->online.load(); }));
    // Every phone comes through the proxy, from 127.0.0.1 like the PC.
    const std::string url = proxy.address() + "/v1/device/" + host_id();
    std::vector<std::unique_ptr<LiveDevice>> phones;
    auto open_phone = [&](const std::string& client, const std::string& own_header = "") {
      proxy.next_client(client, own_header);
      auto& p = *phones.emplace_back(std::make_unique<LiveDevice>());
      EXPECT_EQ(p.call({{"op", "connect"}, {"url", url}}), (Json{{"ok", true}}));
      return p.call({{"op", "recv"}, {"timeout", 1}});
    };
    const Json served{{"timeout", true}};
    const Json full{{"closed", true}, {"code", 1013}, {"reason", "conexões demais deste endereço"}};
    if (trusted) {
      // Three phones of one client fill its share; a fourth is refused, and
      // phones of other clients are served as before. What a client writes
      // itself ("Forwarded", rotated or naming a victim) is never read.
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(open_phone("203.0.113.7", "Forwarded: for=198.51.100." + std::to_string(50 + i) + "\r\n"), served)
            << i;
      }
      EXPECT_EQ(open_phone("203.0.113.7", "Forwarded: for=198.51.100.60\r\n"), full);
      for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(open_phone("203.0.113." + std::to_string(20 + i), "Forwarded: for=203.0.113.40\r\n"), served) << i;
      }
      EXPECT_EQ(open_phone("203.0.113.40"), served);
      // Clients the proxy cannot name share a cap of their own (the PC's own
      // connection, straight from 127.0.0.1 with no header, is one of them)
      // and lock no named client out; IPv6 clients of one /64 are one client.
      EXPECT_EQ(open_phone("unknown"), served);
      EXPECT_EQ(open_phone("_hidden"), served);
      EXPECT_EQ(open_phone("unknown"), full);
      EXPECT_EQ(open_phone("203.0.113.41"), served);
      for (int i = 0; i < 3; ++i) EXPECT_EQ(open_phone("2001:db8:7:7::" + std::to_string(i + 1)), served) << i;
      EXPECT_EQ(open_phone("2001:db8:7:7:ffff::9"), full);
      EXPECT_EQ(open_phone("2001:db8:7:8::1"), served);
    } else {
      // The header of an untrusted address changes nothing: with the PC's
      // own connection, two phones fill 127.0.0.1's share.
      EXPECT_EQ(open_phone("203.0.113.7"), served);
      EXPECT_EQ(open_phone("203.0.113.8"), served);
      EXPECT_EQ(open_phone("203.0.113.9"), full);
    }
    phones.clear();
    ASSERT_TRUE(remote_set(access, false, relay.address()).ok());
  }
}

/// The relay's resident memory, in KiB.
long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(RelayLinkTest, DevicesThatDoNotReadAreDroppedAtTheirBoundAndTheRelayStaysSmall) {
  // The relay whose resident size says what its queues hold is an ordinary
  // build: the address sanitizer's quarantine keeps up to 256 MiB of freed
  // frames resident and its shadow adds an eighth to every page.
  const std::string weighed = plain_relay();
  if (weighed.empty())
    std::cerr << "the relay's resident size is not checked here: no ordinary build of it was given "
                 "(QOX_PLAIN_RELAY_EXE)\n";
  RelayProcess relay({"--max-queued-kb", "512", "--max-host-queued-kb", "1024"}, {},
                     weighed.empty() ? std::string(QOX_RELAY_EXE) : weighed);
  const auto secret = crypto::random_bytes(32);
  const std::string id = qox::host_id(secret);
  WsClient pc(relay.port(), "/v1/host/" + id);
  pc.send(Json{{"secret", crypto::b64url_encode(secret)}, {"t", "host"}}.dump());
  ASSERT_EQ(pc.recv(), R"({"lines":true,"relay":"ready"})");
  // Four phones that never read (small receive buffers, so the relay's
  // queue is what fills) and one that reads everything.
  std::vector<std::unique_ptr<WsClient>> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(std::make_unique<WsClient>(relay.port(), "/v1/device/" + id, 16384));
  WsClient reader(relay.port(), "/v1/device/" + id);
  std::map<std::string, std::uint64_t> number;
  for (int i = 0; i < 4; ++i) silent[i]->send("mudo " + std::to_string(i));
  reader.send("leitor");
  for (int i = 0; i < 5; ++i) {
    const Json hello = Json::parse(pc.recv());
    number[hello["d"]] = hello["from"];
  }
  constexpr int kFrames = 400;
  std::vector<std::string> got;
  std::thread read([&] {
    for (int i = 0; i < kFrames; ++i) got.push_back(reader.recv());
  });
  const std::string big(64 * 1024, 'x');
  // What a silent phone finds once it reads: the relay gives a dropped phone
  // kEvictGrace (30 s) to take its close before cutting the connection, so
  // the silent phones start reading once they are surely past their bound
  // (7.5 MiB each: the relay's queue, its socket's largest send buffer and
  // the frame in flight hold less), not after the whole 100 MiB, which a
  // loaded machine may take longer than that to send.
  constexpr int kPastBound = 120;
  std::vector<boost::system::error_code> ends(silent.size());
  std::vector<std::thread> drains;
  auto drain_silent = [&] {
    for (std::size_t s = 0; s < silent.size(); ++s) {
      // Bounded: a phone the relay never closes fails the test, not hangs it.
      const timeval limit{120, 0};
      ::setsockopt(silent[s]->ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      drains.emplace_back([&, s] {
        boost::beast::flat_buffer rest;
        boost::system::error_code ec;
        while (!ec) {
          rest.clear();
          silent[s]->ws.read(rest, ec);
        }
        ends[s] = ec;
      });
    }
  };
  for (int i = 0; i < kFrames; ++i) {
    if (i == kPastBound) drain_silent();
    for (int s = 0; s < 4; ++s) pc.send(Json{{"d", big}, {"to", number.at("mudo " + std::to_string(s))}}.dump());
    pc.send(Json{{"d", "linha " + std::to_string(i)}, {"to", number.at("leitor")}}.dump());
  }
  read.join();
  for (auto& d : drains) d.join();
  // 100 MiB went to phones that read nothing; the relay holds a bounded share.
  if (!weighed.empty()) {
    const long rss = resident_kib(relay.pid());
    EXPECT_LT(rss, 64 * 1024) << "KiB";
  }
  ASSERT_EQ(got.size(), std::size_t(kFrames));
  for (int i = 0; i < kFrames; ++i) ASSERT_EQ(got[i], "linha " + std::to_string(i));
  // Each silent phone, once it reads, finds the close that says why.
  for (std::size_t s = 0; s < silent.size(); ++s) {
    EXPECT_EQ(ends[s], boost::beast::websocket::error::closed) << ends[s].message();
    EXPECT_EQ(silent[s]->ws.reason().code, 4008);
    EXPECT_EQ(std::string(silent[s]->ws.reason().reason.c_str()), "o aparelho não está lendo o que recebe");
  }
  // The PC stayed connected throughout.
  pc.send(Json{{"d", "ainda"}, {"to", number.at("leitor")}}.dump());
  EXPECT_EQ(reader.recv(), "ainda");
}

}  // namespace
}  // namespace qox

namespace qox {
namespace {

using namespace relay_test;

// Connections that know only the host id (it is in the pairing link) flood
// the PC's device path, some with large frames, some with small junk, while
// a paired phone keeps asking. Before its session is open a device may send
// small frames only, and all such devices of one PC share one allowance, so
// the phone's requests are all answered; once open, it may send large ones.
TEST_F(RelayLinkTest, UnpairedFloodersSendOnlySmallFramesWhileAPairedPhoneIsAnswered) {
  RelayProcess relay;
  switch_on(relay.address());
  LiveDevice dev;
  pair_and_open(dev, relay.address());
  ASSERT_EQ(ask(dev, {{"cmd", "echo"}, {"args", "primeiro"}, {"id", 1}})["plain"]["result"], "primeiro");

  std::atomic<bool> stop{false};
  std::atomic<int> too_big{0}, junk_sent{0};
  // The flooders' sockets, shut down at the end so no write stays blocked.
  std::mutex open_mutex;
  std::set<int> open_fds;
  const std::string target = "/v1/device/" + host_id();
  auto flood = [&](std::size_t size, std::atomic<int>& count, bool wants_close) {
    const std::string junk = Json{{"c", std::string(size, 'A')}, {"t", "m"}}.dump();
    for (int round = 0; round < 200 && !stop; ++round) {
      try {
        WsClient c(relay.port(), target);
        const int fd = c.ws.next_layer().native_handle();
        {
          std::lock_guard lock(open_mutex);
          if (stop) break;
          open_fds.insert(fd);
        }
        struct Forget {
          std::mutex& m;
          std::set<int>& fds;
          int fd;
          ~Forget() {
            std::lock_guard lock(m);
            fds.erase(fd);
          }
        } forget{open_mutex, open_fds, fd};
        boost::system::error_code ec;
        while (!stop && !ec) {
          c.ws.write(boost::asio::buffer(junk), ec);
          if (!ec && !wants_close) ++count;
          if (wants_close) break;
        }
        boost::beast::flat_buffer rest;
        while (!ec) {
          rest.clear();
          c.ws.read(rest, ec);
        }
        // The relay's close names the reason; it does not wait for the
        // flooder's reply, so the reply may meet a closed socket.
        if (wants_close && c.ws.reason().code == boost::beast::websocket::close_code::too_big) {
          ++count;
        }
      } catch (const std::exception&) {
        // Refused or reset mid-handshake: the next round tries again.
      }
    }
  };
  std::vector<std::thread> flooders;
  for (int i = 0; i < 6; ++i) flooders.emplace_back(flood, 500 * 1024, std::ref(too_big), true);
  for (int i = 0; i < 2; ++i) flooders.emplace_back(flood, 10 * 1024, std::ref(junk_sent), false);

  for (int i = 0; i < 20; ++i) {
    const std::string text = "pedido " + std::to_string(i);
    EXPECT_EQ(ask(dev, {{"cmd", "echo"}, {"args", text}, {"id", 100 + i}, {"wait", 60000}}),
              (Json{{"plain", {{"id", 100 + i}, {"ok", true}, {"result", text}}}}))
        << i;
  }
  EXPECT_TRUE(wait_until([&] { return too_big.load() >= 6; }, std::chrono::seconds(120))) << too_big.load();
  // The open session takes large frames.
  const std::string large(600 * 1024, 'g');
  EXPECT_EQ(ask(dev, {{"cmd", "echo"}, {"args", large}, {"id", 200}, {"wait", 60000}})["plain"]["result"], large);
  {
    std::lock_guard lock(open_mutex);
    stop = true;
    for (int fd : open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : flooders) t.join();
  EXPECT_GT(junk_sent.load(), 0);
  EXPECT_TRUE(access->online);
}

// A phone reconnecting while 64 connections from one other address (every
// one its cap allows) send a PC large frames as fast as the relay takes
// them: the phone's first frames come out of its own allowance and reach the
// PC ahead of the flood's backlog, instead of waiting behind it (about
// 16 s, past the 10 s the PC gives a new session's first frame).
TEST_F(RelayLinkTest, ANewConnectionsFirstFramesPassAheadOfAFloodFromOneAddress) {
  RelayProcess relay;
  const auto secret = crypto::random_bytes(32);
  const std::string id = qox::host_id(secret);
  WsClient pc(relay.port(), "/v1/host/" + id);
  pc.send(Json{{"secret", crypto::b64url_encode(secret)}, {"t", "host"}}.dump());
  ASSERT_EQ(pc.recv(), R"({"lines":true,"relay":"ready"})");

  // What the PC reads, in order: the flood's frames are counted, the
  // phone's are noted with the count of flood frames read before them.
  std::mutex m;
  std::size_t junk_read = 0;
  std::map<std::string, std::size_t> phone_at;
  std::thread read_pc([&] {
    const timeval limit{120, 0};
    ::setsockopt(pc.ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    boost::system::error_code ec;
    for (;;) {
      boost::beast::flat_buffer b;
      pc.ws.read(b, ec);
      if (ec) return;
      const Json frame = Json::parse(boost::beast::buffers_to_string(b.data()), nullptr, false);
      const std::string d = frame.value("d", "");
      std::lock_guard lock(m);
      if (d.rfind("celular ", 0) == 0) {
        phone_at[d] = junk_read;
        if (phone_at.size() == 2) return;
      } else {
        ++junk_read;
      }
    }
  });

  std::atomic<bool> stop{false};
  std::atomic<std::size_t> junk_written{0};
  std::vector<std::unique_ptr<WsClient>> flood;
  for (int i = 0; i < 64; ++i) {
    flood.push_back(std::make_unique<WsClient>(relay.port(), "/v1/device/" + id, 0, "127.0.0.2"));
  }
  const std::string junk = Json{{"c", std::string(16000, 'A')}, {"t", "m"}}.dump();
  std::vector<std::thread> flooders;
  for (auto& c : flood) {
    flooders.emplace_back([&, c = c.get()] {
      boost::system::error_code ec;
      while (!stop && !ec) {
        c->ws.write(boost::asio::buffer(junk), ec);
        if (!ec) ++junk_written;
      }
    });
  }
  // The flood has a backlog of over a MiB in the relay's way.
  auto backlog = [&] {
    std::lock_guard lock(m);
    return junk_written.load() > junk_read + 70;
  };
  ASSERT_TRUE(wait_until(backlog, std::chrono::seconds(60)));

  std::size_t read_when_connected = 0;
  WsClient phone(relay.port(), "/v1/device/" + id);
  {
    std::lock_guard lock(m);
    read_when_connected = junk_read;
  }
  phone.send("celular hello");
  phone.send("celular primeiro pedido");
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard lock(m);
        return phone_at.size() == 2;
      },
      std::chrono::seconds(90)));
  {
    std::lock_guard lock(m);
    // The flood reads on at its own pace meanwhile: a frame or a few, not
    // the 64 or more of its backlog.
    EXPECT_LT(phone_at.at("celular hello") - read_when_connected, 16u);
    EXPECT_LT(phone_at.at("celular primeiro pedido") - read_when_connected, 16u);
  }
  stop = true;
  for (auto& c : flood) ::shutdown(c->ws.next_layer().native_handle(), SHUT_RDWR);
  for (auto& t : flooders) t.join();
  read_pc.join();
}

// A phone that reads more slowly than its PC sends: the relay reads the PC
// only as fast as the phone takes, so the PC's own queue groups the lines
// (or, past its bound, tells the phone to load the chat again) and the
// phone is brought up to date, never closed.
TEST_F(RelayLinkTest, APhoneThatReadsSlowlyIsBroughtUpToDateAndNeverClosed) {
  RelayProcess relay({"--max-queued-kb", "512"});
  // While the relay holds the workbench for the slow phone, its pings are
  // all the workbench hears: a sanitized relay pushing megabytes on a busy
  // machine may send them late, so twenty silent seconds end the session
  // here (the program's own is a hundred).
  options.timings.tick = std::chrono::seconds(5);
  switch_on(relay.address());
  LiveDevice dev;
  // A small socket and queue: the phone's pace is felt by the relay at once.
  pair_and_open(dev, relay.address(), {{"rcvbuf", 32768}, {"max_queue", 1}});
  const std::string key = "claude:dir:/home/ana/longo";
  ASSERT_EQ(ask(dev, {{"cmd", "chat_open"}, {"args", {{"key", key}}}, {"id", 1}})["plain"]["id"], 1);

  constexpr int kLines = 8000;
  const std::string pad(1000, 'p');
  for (int n = 0; n < kLines; ++n) {
    send_to_relay(*access, RelayChatEvent{key, Json{{"n", n}, {"pad", pad}, {"type", "x"}}.dump()});
  }
  // About 8 MB (more than the sockets on the way hold) read at about 1 MB a
  // second.
  const Json got = dev.call({{"op", "drain"}, {"last", kLines - 1}, {"ms_per_kib", 1}, {"limit", 300}});
  EXPECT_FALSE(got.contains("closed")) << got.dump();
  EXPECT_EQ(got["disorder"], 0) << got.dump();
  // Caught up: the last line came, or the chat is to be loaded again (the
  // lines dropped on the way are then in what the phone loads).
  EXPECT_TRUE(got["last"] == kLines - 1 || got["reloads"].get<int>() > 0) << got.dump();
  EXPECT_EQ(ask(dev, {{"cmd", "ping"}, {"id", 2}})["plain"]["id"], 2);
  EXPECT_TRUE(access->online);
}

// Connections that never answer a ping are closed after the device idle
// limit, while a quiet phone that answers them stays; and with every
// connection any client may open taken, a PC still connects.
TEST_F(RelayLinkTest, SilentConnectionsAreClosedAndAPcAlwaysFindsRoom) {
  RelayProcess relay({"--max-conns", "40", "--max-per-address", "1000", "--device-idle", "6000"});
  const auto secret = crypto::random_bytes(32);
  const std::string other = qox::host_id(secret);
  WsClient other_pc(relay.port(), "/v1/host/" + other);
  other_pc.send(Json{{"secret", crypto::b64url_encode(secret)}, {"t", "host"}}.dump());
  ASSERT_EQ(other_pc.recv(), R"({"lines":true,"relay":"ready"})");
  // A quiet phone of that PC: it sends nothing but answers the pings.
  LiveDevice quiet;
  ASSERT_EQ(quiet.call({{"op", "connect"}, {"url", relay.address() + "/v1/device/" + other}}), (Json{{"ok", true}}));
  // Devices that never read, so never answer a ping, take every other
  // connection a client may hold (what is kept for PCs aside).
  std::vector<std::unique_ptr<WsClient>> silent;
  for (int i = 0; i < 34; ++i) silent.push_back(std::make_unique<WsClient>(relay.port(), "/v1/device/" + other));
  // Past that, only a PC is served.
  {
    LiveDevice late;
    ASSERT_EQ(late.call({{"op", "connect"}, {"url", relay.address() + "/v1/device/" + other}}), (Json{{"ok", true}}));
    EXPECT_EQ(late.call({{"op", "recv"}, {"timeout", 10}}),
              (Json{{"closed", true}, {"code", 1013}, {"reason", "o servidor está cheio"}}));
  }
  switch_on(relay.address());
  ASSERT_TRUE(wait_until([&] { return access->online.load(); }, std::chrono::seconds(60)));

  // Every silent device is closed once the limit passes. Its bytes are read
  // from the socket as they come, never as WebSocket frames, so no ping is
  // ever answered.
  for (std::size_t i = 0; i < silent.size(); ++i) {
    const int fd = silent[i]->ws.next_layer().native_handle();
    const timeval limit{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[4096];
    ssize_t got = 0;
    while ((got = ::recv(fd, buf, sizeof buf, 0)) > 0) {
    }
    EXPECT_FALSE(got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << i << " still open";
  }
  // The quiet phone that answers them is still there, past two limits.
  EXPECT_EQ(quiet.call({{"op", "recv"}, {"timeout", 12}}), (Json{{"timeout", true}}));
  other_pc.send(Json{{"d", "ainda aqui"}, {"to", 1}}.dump());
  EXPECT_EQ(quiet.call({{"op", "recv"}, {"timeout", 10}}), (Json{{"text", "ainda aqui"}}));
}

}  // namespace
}  // namespace qox
