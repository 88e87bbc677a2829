// The relay link's supervisor against relays that misbehave: refused
// connections, a relay that never says "ready", one that drops the link
// after "ready", one that says it twice, one that stays silent, and one that
// never answers the WebSocket handshake. Timings are injected (milliseconds),
// and what is checked is the order of things, never how long they took.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support.h"

namespace qox {
namespace {

using namespace relay_test;

/// A port of 127.0.0.1 on which nothing listens.
unsigned short closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

using SupervisorTest = LinkTest;

TEST_F(SupervisorTest, RefusedConnectionsArePausedTwoFourEightUpToSixty) {
  switch_on("ws://127.0.0.1:" + std::to_string(closed_port()));
  EXPECT_EQ(wait_for_pauses(8), (std::vector<long>{2, 4, 8, 16, 32, 60, 60, 60}));
  EXPECT_FALSE(access->online);
  EXPECT_EQ(host->remote_events, 0);
}

TEST_F(SupervisorTest, TheFirstFrameIsTheCredentialAtTheHostPath) {
  std::mutex m;
  std::optional<std::string> target, first;
  ScriptedRelay relay([&](RawWs& ws) {
    auto t = ws.handshake();
    auto f = ws.read_frame();
    std::lock_guard lock(m);
    if (!target) {
      target = t;
      if (f) first = f->payload;
    }
  });
  switch_on(relay.address());
  wait_for_pauses(1);
  std::lock_guard lock(m);
  ASSERT_TRUE(target && first);
  EXPECT_EQ(*target, "/v1/host/" + host_id());
  std::lock_guard settings_lock(access->settings_mutex);
  EXPECT_EQ(*first, "{\"secret\":\"" + access->settings.secret + "\",\"t\":\"host\"}");
}

TEST_F(SupervisorTest, ARelayThatNeverSaysReadyKeepsTheWorkbenchOfflineAndThePausesGrow) {
  ScriptedRelay relay([](RawWs& ws) {
    ws.handshake();
    ws.read_frame();
    ws.send_text("isto não é JSON");
    ws.send_text(R"({"relay":"quase"})");
  });
  switch_on(relay.address());
  EXPECT_EQ(wait_for_pauses(4), (std::vector<long>{2, 4, 8, 16}));
  EXPECT_FALSE(access->online);
  EXPECT_EQ(host->remote_events, 0);
}

TEST_F(SupervisorTest, ReadyThenDroppedGivesTwoEventsAndStartsThePausesAgain) {
  ScriptedRelay relay([](RawWs& ws) {
    ws.handshake();
    ws.read_frame();
    ws.send_text(R"({"relay":"ready"})");
  });
  switch_on(relay.address());
  EXPECT_EQ(wait_for_pauses(3), (std::vector<long>{2, 2, 2}));
  auto events = pauses->events_taken();
  events.resize(3);
  EXPECT_EQ(events, (std::vector<int>{2, 4, 6}));
}

TEST_F(SupervisorTest, ReadyTwiceGivesTwoEventsWhileOnlineStaysSet) {
  ScriptedRelay relay([](RawWs& ws) {
    ws.handshake();
    ws.read_frame();
    ws.send_text(R"({"relay":"ready"})");
    ws.send_text(R"({"relay":"ready"})");
    ws.drop_in_order();
  });
  switch_on(relay.address());
  wait_for_pauses(1);
  EXPECT_EQ(pauses->events_taken().front(), 3);  // two for "ready", one for the end
}

TEST_F(SupervisorTest, ASilentRelayGetsThreePingsAndIsLeftAtTheFourthTick) {
  std::atomic<int> pings{-1}, texts{-1};
  std::atomic<bool> first_done{false};
  ScriptedRelay relay([&](RawWs& ws) {
    if (first_done) return;
    ws.handshake();
    int p = 0, t = 0;
    // Every frame is read, none answered: not even the pings.
    while (auto f = ws.read_frame()) {
      if (f->opcode == 0x9) ++p;
      if (f->opcode == 0x1) ++t;
    }
    pings = p;
    texts = t;
    first_done = true;
  });
  switch_on(relay.address());
  wait_for_pauses(1);
  ASSERT_TRUE(wait_until([&] { return first_done.load(); }));
  EXPECT_EQ(pings, 3);
  EXPECT_EQ(texts, 1);  // the credential only
  EXPECT_FALSE(access->online);
  EXPECT_EQ(pauses->events_taken().front(), 0);
}

TEST_F(SupervisorTest, AnsweredPingsKeepTheLinkUp) {
  std::atomic<int> pings{0};
  ScriptedRelay relay([&](RawWs& ws) {
    ws.handshake();
    ws.read_frame();
    ws.send_text(R"({"relay":"ready"})");
    while (auto f = ws.read_frame()) {
      if (f->opcode == 0x9) {
        ++pings;
        ws.send_raw(std::string("\x8a\x00", 2));  // pong
      }
    }
  });
  switch_on(relay.address());
  // Twice the ticks the silence allows, and still the first session.
  ASSERT_TRUE(wait_until([&] { return pings >= 8; }, std::chrono::seconds(60)));
  EXPECT_TRUE(access->online);
  EXPECT_EQ(relay.connections(), 1);
  EXPECT_TRUE(pauses->taken().empty());
}

TEST_F(SupervisorTest, AHandshakeThatNeverEndsIsGivenUpAtTheOpeningDeadline) {
  options.timings.open_limit = std::chrono::milliseconds(50);
  std::atomic<bool> quit{false};
  ScriptedRelay relay([&](RawWs& ws) {
    // Takes the connection and says nothing until the link lets it go.
    while (!quit && ws.read_frame()) {
    }
  });
  switch_on(relay.address());
  EXPECT_EQ(wait_for_pauses(3), (std::vector<long>{2, 4, 8}));
  EXPECT_GE(relay.connections(), 3);
  EXPECT_FALSE(access->online);
  quit = true;
}

TEST_F(SupervisorTest, SwitchingOffStopsTheLinkAndTwoRestartsLeaveOneRunning) {
  std::atomic<int> open{0};
  ScriptedRelay relay([&](RawWs& ws) {
    ++open;
    ws.handshake();
    ws.read_frame();
    ws.send_text(R"({"relay":"ready"})");
    while (auto f = ws.read_frame()) {
      if (f->opcode == 0x9) ws.send_raw(std::string("\x8a\x00", 2));  // pong
    }
    --open;
  });
  switch_on(relay.address());
  ASSERT_TRUE(wait_until([&] { return access->online.load(); }));
  restart_relay(access);
  restart_relay(access);
  // The stopped links go (the second may never have connected); one stays.
  ASSERT_TRUE(wait_until([&] { return access->online.load() && relay.connections() >= 2 && open == 1; }));
  (void)remote_set(access, false, relay.address());
  EXPECT_FALSE(access->online);
  ASSERT_TRUE(wait_until([&] { return open == 0; }));
  std::lock_guard lock(access->relay_mutex);
  EXPECT_FALSE(access->relay_control);
}

TEST_F(SupervisorTest, AMessageOverTheSizeCapEndsTheSession) {
  std::atomic<int> sessions{0};
  ScriptedRelay relay([&](RawWs& ws) {
    ws.handshake();
    ws.read_frame();
    ws.send_text(R"({"relay":"ready"})");
    if (++sessions == 1) {
      ws.send_text(std::string(kMaxRelayMessage + 1, ' '));
      while (ws.read_frame()) {
      }
    }
  });
  switch_on(relay.address());
  wait_for_pauses(1);
  // "ready" and the end of that same session.
  EXPECT_EQ(pauses->events_taken().front(), 2);
  EXPECT_EQ(pauses->taken().front(), 2);
}

}  // namespace
}  // namespace qox
