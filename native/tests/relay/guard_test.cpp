// The relay's rules that need no network: when a silent workbench is
// pinged and dropped, and whose address a request behind a proxy counts
// under.
#include <gtest/gtest.h>

#include "relay/forwarded.h"
#include "relay/idle_clock.h"

namespace qox::relay {
namespace {

using namespace std::chrono_literals;
using Step = IdleClock::Step;

TEST(IdleClock, ClosesOnceSilentForTheLimitHoweverTheLooksFall) {
  const auto t0 = IdleClock::clock::time_point{} + 1h;
  struct Look {
    std::chrono::milliseconds at;
    Step step;
    std::chrono::milliseconds next;
  };
  struct Case {
    const char* what;
    std::vector<std::chrono::milliseconds> heard;  // besides t0
    std::vector<Look> looks;
  };
  const Case cases[] = {
      {"silent from the start: a ping at a quarter, the close at the limit",
       {},
       {{0ms, Step::wait, 250ms}, {250ms, Step::ping, 1000ms}, {600ms, Step::wait, 1000ms}, {999ms, Step::wait, 1000ms},
        {1000ms, Step::close, 1000ms}}},
      {"a message just before a look counts from itself, not from the look",
       {240ms},
       {{250ms, Step::wait, 490ms}, {490ms, Step::ping, 1240ms}, {1239ms, Step::wait, 1240ms},
        {1240ms, Step::close, 1240ms}}},
      {"a look long overdue (the relay held up) closes at once",
       {},
       {{5000ms, Step::close, 1000ms}}},
      {"heard after the ping: a new ping a quarter after that",
       {300ms},
       {{260ms, Step::ping, 1000ms}, {310ms, Step::wait, 550ms}, {550ms, Step::ping, 1300ms}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IdleClock clock(1000ms, t0);
    std::size_t h = 0;
    for (const auto& look : c.looks) {
      while (h < c.heard.size() && c.heard[h] <= look.at) clock.heard(t0 + c.heard[h++]);
      const auto got = clock.look(t0 + look.at);
      EXPECT_EQ(got.step, look.step) << look.at.count();
      if (got.step != Step::close) {
        EXPECT_EQ(got.next, t0 + look.next) << look.at.count();
      }
    }
  }
}

TEST(ForwardedClient, OnlyATrustedProxyNamesTheClient) {
  namespace ip = boost::asio::ip;
  const std::set<ip::address> trusted{ip::make_address("10.0.0.1"), ip::make_address("10.0.0.2")};
  const auto proxy = ip::make_address("10.0.0.1");
  struct Case {
    const char* what;
    ip::address peer;
    std::vector<std::string_view> forwarded, xff;
    const char* client;
  };
  const Case cases[] = {
      {"x-forwarded-for from the proxy", proxy, {}, {"203.0.113.5"}, "203.0.113.5"},
      {"the nearest untrusted hop wins over what the client wrote", proxy, {}, {"1.1.1.1, 203.0.113.5"}, "203.0.113.5"},
      {"trusted hops are passed", proxy, {}, {"203.0.113.5, 10.0.0.2"}, "203.0.113.5"},
      {"several headers in order", proxy, {}, {"1.1.1.1", "203.0.113.6"}, "203.0.113.6"},
      {"forwarded with a quoted v6 and port", proxy, {R"(for="[2001:db8::7]:4711";proto=https)"}, {}, "2001:db8::7"},
      {"forwarded v4 with port, case of the key", proxy, {"For=198.51.100.2:80"}, {}, "198.51.100.2"},
      {"forwarded comes before x-forwarded-for", proxy, {"for=198.51.100.3"}, {"203.0.113.5"}, "198.51.100.3"},
      {"an unreadable hop stops at the proxy", proxy, {"for=unknown"}, {}, "10.0.0.1"},
      {"no header: the proxy itself", proxy, {}, {}, "10.0.0.1"},
      {"any other peer is its own client", ip::make_address("192.0.2.9"), {}, {"203.0.113.5"}, "192.0.2.9"},
      {"a mapped v4 peer counts as the v4 proxy", ip::make_address("::ffff:10.0.0.1"), {}, {"203.0.113.8"},
       "203.0.113.8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(forwarded_client(c.peer, trusted, c.forwarded, c.xff), ip::make_address(c.client)) << c.what;
  }
}

}  // namespace
}  // namespace qox::relay
