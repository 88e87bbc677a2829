// The relay frame handling on its own, with the independent device of
// device.py for the keys and the sealing: frames that are ignored, the
// limits (16 live sessions, sessions that never go live, 32 watched chats,
// 700,000 bytes), the subscription
// rule, when a chat is left, replies and forgetting.
#include <gtest/gtest.h>

#include "../remote/fixture.h"
#include "remote/pairing.h"
#include "remote/relay_frames.h"
#include "remote/settings.h"

namespace qox {
namespace {

using remote_test::device;
using Json = nlohmann::json;

class FramesTest : public remote_test::RemoteTest {
 protected:
  void SetUp() override {
    RemoteTest::SetUp();
    switch_on();
    auto offer = remote_pair(*access, 1000);
    ASSERT_TRUE(offer.ok());
    dev = device({{"op", "pair"}, {"payload", offer->code}, {"name", "Celular"}});
    auto r = pair_device(*access, dev["message"], 1000);
    ASSERT_TRUE(r.ok()) << r.error();
    paired = *r;
    hello = device({{"op", "hello"}, {"dev", paired["dev"]}});
  }

  static std::string from(std::uint64_t n, const Json& inner) {
    return Json{{"d", inner.dump()}, {"from", n}}.dump();
  }

  /// "hello" on connection n; the welcome frame's inner value (the last
  /// frame: a session pushed out to make room is dropped before it).
  Json open(std::uint64_t n) {
    auto out = handle_relay_frame(*access, sessions, from(n, hello["message"]));
    EXPECT_FALSE(out.frames.empty());
    if (out.frames.empty()) return Json();
    return Json::parse(Json::parse(out.frames.back())["d"].get<std::string>());
  }

  /// Connection n opened and made live by a first request; the device's
  /// keys for it.
  Json live(std::uint64_t n, const std::string& first = R"({"cmd":"ping","id":0})") {
    Json welcome = open(n);
    Json keys = device({{"op", "keys"},
                        {"key", dev["key"]},
                        {"host_pub", paired["pub"]},
                        {"eph_key", hello["eph_key"]},
                        {"eph_pub", hello["eph_pub"]},
                        {"n", hello["n"]},
                        {"welcome", welcome},
                        {"host", dev["offer"]["h"]},
                        {"dev", paired["dev"]}});
    keys["counter"] = 0;
    send(n, keys, {first});
    return keys;
  }

  /// The device's requests on connection n; what the handling produced.
  std::vector<RelayOutcome> send(std::uint64_t n, Json& keys, const std::vector<std::string>& plaintexts) {
    Json sealed = device({{"op", "seal"},
                          {"key", keys["d2h"]},
                          {"counter", keys["counter"]},
                          {"aad", "d2h"},
                          {"plaintexts", plaintexts}});
    keys["counter"] = sealed["counter"];
    std::vector<RelayOutcome> out;
    for (const auto& c : sealed["frames"]) {
      out.push_back(handle_relay_frame(*access, sessions, from(n, {{"c", c}, {"t", "m"}})));
    }
    return out;
  }

  std::map<std::string, std::uint32_t> connected() {
    std::lock_guard lock(access->devices_mutex);
    return access->connected_devices;
  }

  Json dev, paired, hello;
  DeviceSessions sessions;
};

TEST_F(FramesTest, FramesWithoutTheirMembersAreIgnored) {
  open(3);
  const std::string h = hello["message"].dump();
  for (const std::string text :
       {std::string("isto não é JSON"), std::string(R"({"from":-1,"gone":true})"), std::string(R"({"from":"3","gone":true})"),
        std::string(R"({"from":3.0,"gone":true})"), std::string(R"({"from":18446744073709551616,"gone":true})"),
        std::string(R"({"gone":true})"), std::string(R"({"from":3})"), std::string(R"({"from":3,"d":5})"),
        std::string(R"({"from":3,"d":"não é JSON"})"), std::string(R"({"from":3,"d":"{\"t\":7}"})"),
        std::string(R"({"from":3,"d":"[1]"})"), std::string(R"({"from":3,"d":"{\"t\":\"welcome\"}"})")}) {
    SCOPED_TRACE(text);
    auto out = handle_relay_frame(*access, sessions, text);
    EXPECT_TRUE(out.frames.empty());
    EXPECT_FALSE(out.request);
    EXPECT_EQ(sessions.size(), 1u);
  }
  // "gone": false is no end; the frame is read for its "d".
  auto out = handle_relay_frame(*access, sessions, Json{{"d", h}, {"from", 3}, {"gone", false}}.dump());
  ASSERT_EQ(out.frames.size(), 1u);
  EXPECT_NE(out.frames[0].find("welcome"), std::string::npos);
  // The largest connection number is echoed as it came.
  out = handle_relay_frame(*access, sessions, from(18446744073709551615u, hello["message"]));
  ASSERT_EQ(out.frames.size(), 1u);
  EXPECT_EQ(Json::parse(out.frames[0])["to"].get<std::uint64_t>(), 18446744073709551615u);
}

TEST_F(FramesTest, AFrameBeforeHelloEndsNothingButIsRefused) {
  auto out = handle_relay_frame(*access, sessions, from(5, {{"c", "AAAAAAAAAAAAAAAAAAAAAA"}, {"t", "m"}}));
  EXPECT_EQ(out.frames, (std::vector<std::string>{refuse_device(5, kSessionEndedText)}));
  EXPECT_EQ(out.frames[0], R"({"d":"{\"t\":\"no\",\"why\":\"sessão encerrada; conecte de novo\"}","to":5})");
}

TEST_F(FramesTest, SessionsThatNeverProveTheDeviceKeyExpireAndNeverFillTheTable) {
  // Anyone who read the ids can say "hello": 20 such sessions keep at most
  // 16 waiting, the oldest pushed out with a "drop".
  std::vector<std::string> drops;
  for (std::uint64_t n = 1; n <= 20; ++n) {
    auto out = handle_relay_frame(*access, sessions, from(n, hello["message"]));
    ASSERT_FALSE(out.frames.empty());
    EXPECT_NE(out.frames.back().find("welcome"), std::string::npos);
    drops.insert(drops.end(), out.frames.begin(), out.frames.end() - 1);
  }
  EXPECT_EQ(drops, (std::vector<std::string>{R"({"drop":true,"to":1})", R"({"drop":true,"to":2})",
                                             R"({"drop":true,"to":3})", R"({"drop":true,"to":4})"}));
  EXPECT_EQ(sessions.size(), 16u);
  // The real device still gets in (pushing the oldest waiting one out) and
  // goes live.
  live(30);
  EXPECT_EQ(access->live_sessions, 1u);
  EXPECT_FALSE(sessions.count(5));
  // Before the limit nothing expires; at it, every session still waiting is
  // dropped and the live one stays.
  const auto now = std::chrono::steady_clock::now();
  EXPECT_TRUE(expire_pending_sessions(*access, sessions, now - std::chrono::seconds(1)).frames.empty());
  ASSERT_TRUE(next_pending_expiry(sessions));
  auto out = expire_pending_sessions(*access, sessions, now + kPendingSessionLimit);
  EXPECT_EQ(out.frames.size(), 15u);
  EXPECT_EQ(out.frames.front(), R"({"drop":true,"to":6})");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions.at(30).touched);
  EXPECT_FALSE(next_pending_expiry(sessions));
  EXPECT_EQ(access->live_sessions, 1u);
}

TEST_F(FramesTest, SixteenLiveSessionsAtMostAndAFullTableSaysComeBackLater) {
  for (std::uint64_t n = 1; n <= 16; ++n) live(n);
  auto out = handle_relay_frame(*access, sessions, from(17, hello["message"]));
  EXPECT_EQ(out.frames, (std::vector<std::string>{refuse_device(17, kBusyText)}));
  EXPECT_EQ(sessions.size(), 16u);
  // A connection that says "hello" again gives its own place up first.
  EXPECT_EQ(open(16)["t"], "welcome");
  EXPECT_EQ(sessions.size(), 16u);
}

TEST_F(FramesTest, TheFirstGoodFrameMakesTheSessionLiveOnce) {
  Json keys = live(1);
  EXPECT_EQ(connected(), (std::map<std::string, std::uint32_t>{{paired["dev"], 1}}));
  EXPECT_EQ(access->live_sessions, 1u);
  EXPECT_EQ(host->remote_events, 2);  // switch-on's own, then the touch
  auto outs = send(1, keys, {R"({"cmd":"x"})", "não é JSON", "[1,2]"});
  EXPECT_EQ(access->live_sessions, 1u);
  EXPECT_EQ(host->remote_events, 2);
  // The relay hears once that the session is open (it then takes large
  // frames from the device), with the first good frame only.
  for (const auto& o : outs) EXPECT_TRUE(o.frames.empty());
  Json k3 = Json::parse(R"({})");
  {
    Json welcome = open(3);
    k3 = device({{"op", "keys"},
                 {"key", dev["key"]},
                 {"host_pub", paired["pub"]},
                 {"eph_key", hello["eph_key"]},
                 {"eph_pub", hello["eph_pub"]},
                 {"n", hello["n"]},
                 {"welcome", welcome},
                 {"host", dev["offer"]["h"]},
                 {"dev", paired["dev"]}});
    k3["counter"] = 0;
    auto first = send(3, k3, {R"({"cmd":"ping","id":0})"});
    EXPECT_EQ(first.at(0).frames, (std::vector<std::string>{accept_frame(3)}));
    EXPECT_EQ(accept_frame(3), R"({"accept":true,"to":3})");
    device_gone(*access, sessions, 3, first.at(0).chats_to_leave);
  }
  ASSERT_TRUE(outs[0].request);
  EXPECT_EQ(outs[0].request->cmd, "x");
  EXPECT_TRUE(outs[0].request->args.is_null());
  EXPECT_TRUE(outs[0].request->id.is_null());
  EXPECT_FALSE(outs[1].request);  // not JSON: no answer, yet the frame counted
  ASSERT_TRUE(outs[2].request);   // JSON without members: the empty command
  EXPECT_EQ(outs[2].request->cmd, "");
  // Two connections of one device count twice; one gone leaves one.
  live(2);
  EXPECT_EQ(connected(), (std::map<std::string, std::uint32_t>{{paired["dev"], 2}}));
  auto out = handle_relay_frame(*access, sessions, R"({"from":1,"gone":true})");
  EXPECT_EQ(connected(), (std::map<std::string, std::uint32_t>{{paired["dev"], 1}}));
  EXPECT_EQ(access->live_sessions, 1u);
}

TEST_F(FramesTest, WatchedChatsFollowOpenAndLeaveUpToThirtyTwo) {
  Json keys = live(1);
  std::vector<std::string> opens;
  for (int i = 0; i < 33; ++i) opens.push_back(Json{{"cmd", "chat_open"}, {"args", {{"key", "k" + std::to_string(i)}}}, {"id", 100 + i}}.dump());
  opens.push_back(R"({"cmd":"chat_open","args":{"key":"k0"},"id":"again"})");
  opens.push_back(R"({"cmd":"chat_leave","args":{"key":"nunca"},"id":"l"})");
  opens.push_back(R"({"cmd":"chat_open","args":{"key":7}})");
  auto outs = send(1, keys, opens);
  for (const auto& o : outs) EXPECT_TRUE(o.request);  // each still runs
  auto& watched = sessions.at(1).watched;
  EXPECT_EQ(watched.size(), 32u);
  EXPECT_FALSE(watched.count("k32"));
  // Lines go only to the chats watched.
  EXPECT_EQ(send_chat_event_to_devices(sessions, {"k32", "{}"}).size(), 0u);
  EXPECT_EQ(send_chat_event_to_devices(sessions, {"k31", "{}"}).size(), 1u);
  send(1, keys, {R"({"cmd":"chat_leave","args":{"key":"k31"}})"});
  EXPECT_EQ(send_chat_event_to_devices(sessions, {"k31", "{}"}).size(), 0u);
}

TEST_F(FramesTest, ChatLinesUpToTheirLimitReachLiveWatchersOnly) {
  Json keys = live(1);
  open(2);  // said "hello" only: never receives chat lines
  const std::string key = "claude:dir:/a \"b\"\\c";
  send(1, keys, {Json{{"cmd", "chat_open"}, {"args", {{"key", key}}}}.dump()});
  sessions.at(2).watched.insert(key);
  const std::string edge(kMaxRelayPlaintext - 8, 'x');
  const std::string line = "{\"t\":\"" + edge + "\"}";  // exactly 700,000 bytes
  ASSERT_EQ(line.size(), kMaxRelayPlaintext);
  auto frames = send_chat_event_to_devices(sessions, {key, line});
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(Json::parse(frames[0])["to"], 1);
  EXPECT_TRUE(send_chat_event_to_devices(sessions, {key, line + " "}).empty());
  // The device opens what it got: the key escaped, the line as an object.
  Json inner = Json::parse(Json::parse(frames[0])["d"].get<std::string>());
  Json opened = device({{"op", "open"}, {"key", keys["h2d"]}, {"counter", 0}, {"aad", "h2d"}, {"frames", {inner["c"]}}});
  // The ping's reply was never served here, so this is the first h2d frame.
  EXPECT_EQ(opened["plaintexts"][0], "{\"ev\":\"chat\",\"key\":" + Json(key).dump() + ",\"line\":" + line + "}");
}

TEST_F(FramesTest, AChatIsLeftWhenItsLastLiveWatcherEnds) {
  Json k1 = live(1), k2 = live(2);
  const std::string open_a = R"({"cmd":"chat_open","args":{"key":"a"}})";
  send(1, k1, {open_a, R"({"cmd":"chat_open","args":{"key":"b"}})"});
  send(2, k2, {open_a});
  std::vector<std::string> leave;
  device_gone(*access, sessions, 1, leave);
  EXPECT_EQ(leave, (std::vector<std::string>{"b"}));
  leave.clear();
  // A new "hello" on a connection ends its live session first.
  auto out = handle_relay_frame(*access, sessions, from(2, hello["message"]));
  EXPECT_EQ(out.chats_to_leave, (std::vector<std::string>{"a"}));
  EXPECT_TRUE(connected().empty());
  EXPECT_EQ(access->live_sessions, 0u);
}

TEST_F(FramesTest, RepliesGoOnlyToLiveSessionsAndForgettingDropsEveryConnection) {
  open(4);
  EXPECT_FALSE(handle_reply(sessions, RelayReply{1, Json(true), 4}));  // opened, not live
  EXPECT_FALSE(handle_reply(sessions, RelayReply{1, Json(true), 9}));  // no session
  live(5);
  EXPECT_TRUE(handle_reply(sessions, RelayReply{1, Json(true), 5}));
  auto out = handle_forget(*access, sessions, RelayForget{paired["dev"]});
  EXPECT_EQ(out.frames, (std::vector<std::string>{R"({"drop":true,"to":4})", R"({"drop":true,"to":5})"}));
  EXPECT_TRUE(sessions.empty());
  EXPECT_EQ(access->live_sessions, 0u);
}

TEST_F(FramesTest, ReplyTexts) {
  EXPECT_EQ(reply_plaintext(Json("a"), Json{{"z", 1}, {"a", 2}}), R"({"id":"a","ok":true,"result":{"a":2,"z":1}})");
  EXPECT_EQ(reply_plaintext(nullptr, fail("não")), R"({"error":"não","id":null,"ok":false})");
  // Exactly at the limit it goes; one byte more and the error replaces it.
  const std::size_t frame = std::string(R"({"id":1,"ok":true,"result":""})").size();
  const std::string at(kMaxRelayPlaintext - frame, 'x');
  EXPECT_EQ(reply_plaintext(1, Json(at)).size(), kMaxRelayPlaintext);
  EXPECT_EQ(reply_plaintext(1, Json(at + "x")), R"({"error":"a resposta ficou grande demais para o acesso remoto","id":1,"ok":false})");
  // Text that is not UTF-8 never stops a reply.
  EXPECT_EQ(reply_plaintext(1, Json(std::string("a\xff"))), "{\"id\":1,\"ok\":true,\"result\":\"a\xEF\xBF\xBD\"}");
}

TEST_F(FramesTest, AFloodOfOpeningsCostsLittleAndLeavesOneLogLinePerKind) {
  RelayGuard guard;
  std::vector<std::string> lines;
  guard.write = [&](const std::string& line) { lines.push_back(line); };
  auto welcomes = [](const RelayOutcome& out) {
    std::size_t n = 0;
    for (const auto& f : out.frames) {
      const auto d = Json::parse(f).value("d", std::string());
      if (!d.empty() && Json::parse(d).value("t", "") == "welcome") ++n;
    }
    return n;
  };
  // What anyone who knows the host id (it is in every link) can send: hellos
  // naming no paired device and pairings with no code waiting, far past the
  // rate. They cost no key agreement, so they never use up a paired phone's
  // turn: its hello right after them is welcomed.
  const Json stranger{{"t", "hello"}, {"eph", hello["message"]["eph"]}, {"n", hello["message"]["n"]}, {"dev", "0123456789abcdef"}};
  for (int i = 0; i < 300; ++i) {
    auto out = handle_relay_frame(*access, sessions, from(100 + i, i % 2 ? stranger : dev["message"]), &guard);
    EXPECT_EQ(welcomes(out), 0u);
  }
  EXPECT_EQ(welcomes(handle_relay_frame(*access, sessions, from(400, hello["message"]), &guard)), 1u);
  // Hellos naming the real device (its id travels in clear to the relay),
  // far past the rate: only the burst (and what the rate gave back
  // meanwhile) is worked through; the rest get no answer at all.
  std::size_t answered = 0, welcomed = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 300; ++i) {
    auto out = handle_relay_frame(*access, sessions, from(500 + i, hello["message"]), &guard);
    answered += out.frames.empty() ? 0 : 1;
    welcomed += welcomes(out);
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto allowed = static_cast<std::size_t>(kOpenBurst + kOpenRate * took) + 1;
  EXPECT_LE(answered, allowed);
  EXPECT_LE(welcomed, allowed);
  EXPECT_LT(answered, 300u);
  EXPECT_LE(sessions.size(), kMaxPendingSessions);
  // One line per kind, not one per frame.
  EXPECT_GE(lines.size(), 2u);
  EXPECT_LE(lines.size(), 5u);
  for (const auto& l : lines) EXPECT_EQ(l.rfind("acesso remoto: ", 0), 0u) << l;
  // A forged "m" frame is refused and logged once too.
  lines.clear();
  for (int i = 0; i < 10; ++i) {
    handle_relay_frame(*access, sessions, from(900, {{"c", "AAAAAAAAAAAAAAAAAAAAAA"}, {"t", "m"}}), &guard);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "acesso remoto: quadro cifrado que não abriu: conexão 900");
}

TEST_F(FramesTest, ARemovedDeviceIsToldItIsNotPairedWhateverTheRefusalsLeft) {
  RelayGuard guard;
  guard.write = [](const std::string&) {};
  // An allowance that gives nothing back once spent: no timing in the test.
  guard.refusals = TokenBucket(0, kRefusalBurst);
  auto refusals = [](const RelayOutcome& out) {
    std::size_t n = 0;
    for (const auto& f : out.frames) {
      const auto d = Json::parse(f).value("d", std::string());
      if (!d.empty() && Json::parse(d) == Json{{"t", "no"}, {"why", kNotPairedText}}) ++n;
    }
    return n;
  };
  ASSERT_TRUE(remote_forget(*access, paired["dev"].get<std::string>()).ok());
  const Json stranger{{"t", "hello"}, {"eph", hello["message"]["eph"]}, {"n", hello["message"]["n"]}, {"dev", "0123456789abcdef"}};
  // Strangers, and the removed device's own burst on one connection, use up
  // every refusal the link sends.
  std::size_t answered = 0;
  for (int i = 0; i < 30; ++i) answered += refusals(handle_relay_frame(*access, sessions, from(100 + i, stranger), &guard));
  for (int i = 0; i < 30; ++i) answered += refusals(handle_relay_frame(*access, sessions, from(300, hello["message"]), &guard));
  EXPECT_EQ(answered, static_cast<std::size_t>(kRefusalBurst) + 1);
  // The removed device, connecting again, is still told on each new
  // connection; a repeat on the same connection and a stranger are not.
  for (std::uint64_t n : {400u, 401u, 402u}) {
    EXPECT_EQ(refusals(handle_relay_frame(*access, sessions, from(n, hello["message"]), &guard)), 1u) << n;
  }
  EXPECT_EQ(refusals(handle_relay_frame(*access, sessions, from(402, hello["message"]), &guard)), 0u);
  EXPECT_EQ(refusals(handle_relay_frame(*access, sessions, from(403, stranger), &guard)), 0u);
  EXPECT_TRUE(sessions.empty());
}

TEST(RateLog, OneLinePerKindEachPeriodCountingTheOnesLeftOut) {
  RateLog log(std::chrono::seconds(10));
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  EXPECT_EQ(log.line("hello recusado", "aparelho ?", t0), "hello recusado: aparelho ?");
  EXPECT_EQ(log.line("hello recusado", "aparelho ?", t0 + std::chrono::seconds(1)), "");
  EXPECT_EQ(log.line("quadro", "", t0 + std::chrono::seconds(2)), "quadro");
  EXPECT_EQ(log.line("hello recusado", "aparelho ?", t0 + std::chrono::seconds(5)), "");
  EXPECT_EQ(log.line("hello recusado", "x", t0 + std::chrono::seconds(10)), "hello recusado: x (mais 2 desde a última linha)");
}

}  // namespace
}  // namespace qox
