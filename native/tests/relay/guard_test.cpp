// The relay's rules that need no network: when a silent workbench is
// pinged and dropped, and whose address a request behind a proxy counts
// under.
#include <gtest/gtest.h>

#include <boost/beast/http.hpp>

#include "relay/forwarded.h"
#include "relay/idle_clock.h"

namespace qox::relay {
namespace {

using namespace std::chrono_literals;
using Step = IdleClock::Step;
namespace http = boost::beast::http;

// The limit is 1000 ms, so a ping is due after 250 ms of silence and the close after 1000 ms, both
// counted from the last message heard. With a message at 240 ms the ping falls at 490 (240 + 250)
// and the close at 1240 (240 + 1000), whenever the looks themselves happen.
TEST(IdleClock, ClosesOnceSilentForTheLimitHoweverTheLooksFall) {
  const auto t0 = IdleClock::clock::time_point{} + 1h;
  struct Look {
    std::chrono::milliseconds at;
    Step step;
    // Offset from t0 of the next moment the clock has something to do: last heard + 250 ms while
    // no ping is out, last heard + 1000 ms once one is. Not compared when the step is close.
    std::chrono::milliseconds next;
  };
  struct Case {
    const char* what;
    // Must be in ascending order, because one index walks the list and stops at the first message
    // later than the look.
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
    // Messages up to and including the look's own time are fed in before it. In the last case the
    // message at 300 ms is still unheard at the 260 ms look, which pings, and is heard before the
    // one at 310 ms, which waits until 550.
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

TEST(ForwardedClient, OnlyTheNamedHeaderOfATrustedProxyNamesTheClient) {
  namespace ip = boost::asio::ip;
  const std::set<ip::address> trusted{ip::make_address("10.0.0.1"), ip::make_address("10.0.0.2")};
  const auto proxy = ip::make_address("10.0.0.1");
  constexpr std::string_view xff = "X-Forwarded-For", fwd = "Forwarded";
  struct Case {
    const char* what;
    ip::address peer;
    std::string_view header;
    std::vector<std::string_view> values;  // of the header read
    const char* client;
    // False when the address is only the proxy's, for want of a readable client; an untrusted peer
    // standing for itself still counts as named.
    bool named;
  };
  const Case cases[] = {
      {"x-forwarded-for from the proxy", proxy, xff, {"203.0.113.5"}, "203.0.113.5", true},
      {"the nearest untrusted hop wins over what the client wrote", proxy, xff, {"1.1.1.1, 203.0.113.5"},
       "203.0.113.5", true},
      {"trusted hops are passed", proxy, xff, {"203.0.113.5, 10.0.0.2"}, "203.0.113.5", true},
      {"several headers in order", proxy, xff, {"1.1.1.1", "203.0.113.6"}, "203.0.113.6", true},
      {"a v6 client", proxy, xff, {"2001:db8::7"}, "2001:db8::7", true},
      {"forwarded, when named, with a quoted v6 and port", proxy, fwd, {R"(for="[2001:db8::7]:4711";proto=https)"},
       "2001:db8::7", true},
      {"forwarded v4 with port, case of the key", proxy, fwd, {"For=198.51.100.2:80"}, "198.51.100.2", true},
      {"forwarded: the nearest hop wins", proxy, fwd, {"for=1.1.1.1, for=198.51.100.3"}, "198.51.100.3", true},
      {"unknown is not a client", proxy, xff, {"unknown"}, "10.0.0.1", false},
      {"forwarded for=unknown", proxy, fwd, {"for=unknown"}, "10.0.0.1", false},
      {"an obfuscated hop", proxy, fwd, {"for=_hidden"}, "10.0.0.1", false},
      {"forwarded without for=", proxy, fwd, {"proto=https"}, "10.0.0.1", false},
      {"malformed", proxy, xff, {"203.0.113.5:80:80"}, "10.0.0.1", false},
      {"unknown nearest hides what lies beyond", proxy, xff, {"203.0.113.5, unknown"}, "10.0.0.1", false},
      {"an empty header", proxy, xff, {""}, "10.0.0.1", false},
      {"no header: the proxy itself", proxy, xff, {}, "10.0.0.1", false},
      {"any other peer is its own client", ip::make_address("192.0.2.9"), xff, {"203.0.113.5"}, "192.0.2.9", true},
      {"a mapped v4 peer counts as the v4 proxy", ip::make_address("::ffff:10.0.0.1"), xff, {"203.0.113.8"},
       "203.0.113.8", true},
  };
  for (const auto& c : cases) {
    const auto got = forwarded_client(c.peer, trusted, c.header, c.values);
    EXPECT_EQ(got.address, ip::make_address(c.client)) << c.what;
    EXPECT_EQ(got.named, c.named) << c.what;
  }
}

// A client behind nginx set up as the README says writes its own Forwarded
// header, which nginx passes on unchanged, and nginx appends the address it
// saw to X-Forwarded-For: the relay reads only the header it was told to.
TEST(ForwardedClient, AClientsOwnForwardedHeaderIsNeverRead) {
  namespace ip = boost::asio::ip;
  const std::set<ip::address> trusted{ip::make_address("127.0.0.1")};
  http::request<http::empty_body> req{http::verb::get, "/v1/device/x", 11};
  req.insert("Forwarded", "for=198.51.100.99");
  req.insert("X-Forwarded-For", "192.0.2.44, 203.0.113.5");  // what the client wrote, then what nginx saw
  // Header names match without regard to case, both in Beast's lookup and in choosing how the
  // values are read, so either spelling must give the same client.
  for (std::string_view header : {"X-Forwarded-For", "x-forwarded-for"}) {
    // These views point into req's own storage, so req must stay unchanged while they are in use.
    std::vector<std::string_view> values;
    for (auto [it, end] = req.equal_range(header); it != end; ++it) values.emplace_back(it->value().data(), it->value().size());
    const auto got = forwarded_client(ip::make_address("127.0.0.1"), trusted, header, values);
    EXPECT_EQ(got.address, ip::make_address("203.0.113.5")) << header;
    EXPECT_TRUE(got.named);
  }
}

// The low 64 bits of an IPv6 address are zeroed, so the first two rows share one count, while
// 2001:db8:1:3::1 differs in its fourth group and has its own. IPv4 addresses count whole.
TEST(ForwardedClient, AnIpv6ClientCountsByItsSlash64) {
  namespace ip = boost::asio::ip;
  const struct {
    const char* address;
    const char* counted;
  } cases[] = {
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::"},
      {"2001:db8:1:2::1", "2001:db8:1:2::"},
      {"2001:db8:1:3::1", "2001:db8:1:3::"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"192.0.2.7", "192.0.2.7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(counted_address(ip::make_address(c.address)), ip::make_address(c.counted)) << c.address;
  }
}

}  // namespace
}  // namespace qox::relay
