#include <gtest/gtest.h>

#include <curl/curl.h>

#include <cstdlib>
#include <latch>
#include <stdexcept>
#include <thread>

#include "loopback_server.h"
#include "watch/probe.h"
#include "watch/site_watch.h"

namespace qox {
using Json = nlohmann::json;
using watch::Look;
using namespace std::chrono_literals;

namespace {

// Proxy settings of the machine must not reach the loopback server.
class NoProxyEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kNames) {
      // The value is copied into a string before unsetenv, because the pointer from getenv may not
      // outlive the change. Only variables that were set are saved, so the others stay unset after
      // TearDown.
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    // Clears the names first, so a variable the test itself set, such as http_proxy in
    // ProxyFromTheEnvironment, does not stay behind when the machine had none.
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  // libcurl ignores an uppercase HTTP_PROXY, so only the lowercase form is listed for plain HTTP.
  // The no_proxy names matter too: an inherited exclusion could bypass the proxy that a test sets.
  static constexpr const char* kNames[] = {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY",
                                           "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

// A watched list as the application holds it.
struct OwnedList {
  std::mutex mu;
  std::vector<WatchedSite> sites;
  // The list refers to mu and sites rather than owning them, so each call to list() reaches the
  // same state and the OwnedList must outlive its use. That is how the fails count carries from
  // one pass to the next.
  watch::SiteList list() { return {mu, sites}; }
};

// Everything a pass announced.
struct Recorder {
  std::vector<std::string> logs;
  std::vector<std::vector<std::string>> notices;
  std::vector<std::string> triggers;
  std::vector<Json> events;
  int attention = 0;

  // The hooks capture this, so the Recorder must stay in place for as long as they are used. Its
  // vectors have no lock: a test with several threads reads them only after joining.
  watch::WatchHooks hooks(std::function<std::vector<std::string>()> addresses,
                          std::function<Look(const std::string&)> probe) {
    watch::WatchHooks h;
    h.addresses = std::move(addresses);
    h.probe = std::move(probe);
    h.log = [this](const std::string& l) { logs.push_back(l); };
    h.emit = [this](const std::string& name, const nlohmann::ordered_json& payload) {
      EXPECT_EQ(name, "watch");
      events.push_back(payload);
    };
    h.notify_devices = [this](const std::string& t, const std::string& b, const std::string& tag) {
      notices.push_back({t, b, tag});
    };
    h.site_changed = [this](const std::string& kind, const std::string& url, const std::string& err) {
      triggers.push_back(kind + " " + url + " " + err);
    };
    h.request_attention = [this] { ++attention; };
    return h;
  }
};

}  // namespace

class ProbeTest : public NoProxyEnv {};

// An empty Look means reachable. Redirects, 401 and 403 count as reachable because something
// answered, while 404 and 502 are failures that carry the status in their text.
TEST_F(ProbeTest, StatusesAndFailures) {
  test::LoopbackServer server;
  test::ClosedPort closed;
  const std::vector<std::pair<std::string, Look>> cases = {
      {server.url("/status/200"), std::nullopt},
      {server.url("/status/301"), std::nullopt},  // its target answers 404: not followed
      {server.url("/status/401"), std::nullopt},
      {server.url("/status/403"), std::nullopt},
      {server.url("/status/404"), "respondeu 404"},
      {server.url("/status/502"), "respondeu 502"},
      {server.url("/endless"), std::nullopt},  // the body is never read
      {"http://127.0.0.1:" + std::to_string(closed.port()) + "/", "não deu para conectar"},
  };
  // The five seconds bound each probe. Reading the endless body would run into that limit and give
  // a failure text, so its empty result shows that the headers alone settle the look.
  for (const auto& [url, want] : cases) EXPECT_EQ(watch::probe_site(url, 5s), want) << url;

  const auto heads = server.heads();
  // Eight cases give seven heads: the closed port never reaches the server, and the redirect adds
  // no second request. Following it would make eight.
  ASSERT_EQ(heads.size(), 7u);
  EXPECT_TRUE(heads[0].starts_with("GET /status/200 HTTP/1.1\r\n")) << heads[0];
  EXPECT_NE(heads[0].find("\r\nUser-Agent: qox-util (vigia)\r\n"), std::string::npos) << heads[0];
}

TEST_F(ProbeTest, StallsEndAtTheLimitAndOtherErrorsKeepTheirText) {
  test::LoopbackServer server;
  EXPECT_EQ(watch::probe_site(server.url("/stall"), 300ms), "não respondeu a tempo");

  // An error that is neither a failed connection nor a timeout passes on its own text, which here
  // has to name the refused scheme.
  const auto ftp = watch::probe_site("ftp://127.0.0.1/x", 1s);
  ASSERT_TRUE(ftp);
  EXPECT_NE(*ftp, "não deu para conectar");
  EXPECT_NE(ftp->find("ftp"), std::string::npos) << *ftp;

  // The unclosed bracket makes the URL malformed, and the expected words are libcurl's own
  // description of that error, so they depend on the library's wording.
  EXPECT_EQ(watch::probe_site("http://[::1/", 1s), "URL using bad/illegal format or missing URL");
}

// The certificate is checked: a server that answers over TLS with a
// certificate nobody vouches for is not reached.
TEST_F(ProbeTest, UntrustedCertificateIsNoConnection) {
  test::TlsServer tls;
  EXPECT_EQ(watch::probe_site(tls.url(), 5s), "não deu para conectar");
  // The server counts a request only after a completed handshake, so zero shows that the client
  // gave up at the certificate and sent no request.
  EXPECT_EQ(tls.answered(), 0);

  // The same server answers a client that skips the check.
  CURL* c = curl_easy_init();
  // This second client is the control: without it, a server that was not working at all would also
  // pass the two checks above.
  curl_easy_setopt(c, CURLOPT_URL, tls.url().c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 5000L);
  EXPECT_EQ(curl_easy_perform(c), CURLE_OK);
  curl_easy_cleanup(c);
  EXPECT_EQ(tls.answered(), 1);
}

TEST_F(ProbeTest, ProxyFromTheEnvironment) {
  test::LoopbackServer proxy;
  ::setenv("http_proxy", proxy.url("").c_str(), 1);
  // Names under .invalid never resolve, so an empty result is possible only if the request went to
  // the proxy. The absolute URL in the request line below confirms it.
  EXPECT_EQ(watch::probe_site("http://site.invalid/pagina", 5s), std::nullopt);
  const auto heads = proxy.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(heads[0].starts_with("GET http://site.invalid/pagina HTTP/1.1\r\n")) << heads[0];
}

// merge_looks pairs looks with addresses by position and takes the time as its last argument. Each
// step feeds the previous result back in, so the steps depend on their order.
TEST(WatchMerge, StateMachine) {
  const std::string a = "https://a.example/";
  std::vector<WatchedSite> list;
  // A new address that fails its first look is still up.
  auto m = watch::merge_looks(list, {a}, {Look("respondeu 500")}, 100);
  ASSERT_EQ(m.sites.size(), 1u);
  EXPECT_EQ(watch::watched_sites_to_json(m.sites),
            Json::parse(R"([{"url":"https://a.example/","up":true,"since":100,"checked":100,"fails":1,
                             "error":"respondeu 500"}])"));
  EXPECT_TRUE(m.changed.empty());
  // Second failure in a row: down.
  m = watch::merge_looks(m.sites, {a}, {Look("não respondeu a tempo")}, 200);
  EXPECT_FALSE(m.sites[0].up);
  // since is the time of the look that changed the state, 200, and not that of the first failure
  // at 100.
  EXPECT_EQ(m.sites[0].since, 200u);
  EXPECT_EQ(m.sites[0].fails, 2u);
  ASSERT_EQ(m.changed.size(), 1u);
  EXPECT_FALSE(m.changed[0].up);
  // Down and failing again: counts on, keeps since, no change.
  m = watch::merge_looks(m.sites, {a}, {Look("respondeu 502")}, 300);
  EXPECT_EQ(m.sites[0].fails, 3u);
  EXPECT_EQ(m.sites[0].since, 200u);
  EXPECT_EQ(m.sites[0].error, "respondeu 502");
  EXPECT_EQ(m.sites[0].checked, 300u);
  EXPECT_TRUE(m.changed.empty());
  // One good look: up again.
  m = watch::merge_looks(m.sites, {a}, {std::nullopt}, 400);
  EXPECT_EQ(watch::watched_sites_to_json(m.sites),
            Json::parse(R"([{"url":"https://a.example/","up":true,"since":400,"checked":400,"fails":0,"error":""}])"));
  ASSERT_EQ(m.changed.size(), 1u);
  // An address no longer configured disappears.
  m = watch::merge_looks(m.sites, {}, {}, 500);
  EXPECT_TRUE(m.sites.empty());
  // Dropping an address is not a change of state, so nothing would be announced for it.
  EXPECT_TRUE(m.changed.empty());
}

class WatchPassTest : public NoProxyEnv {};

TEST_F(WatchPassTest, DownAndUpAgainstARealServer) {
  test::LoopbackServer server;
  const std::string flip = server.url("/flip"), steady = server.url("/status/200");
  // The addresses hook captures this vector by reference, so editing it later changes what the
  // next pass looks at.
  std::vector<std::string> urls = {flip, steady};
  Recorder rec;
  const auto hooks = rec.hooks([&] { return urls; }, [](const std::string& u) { return watch::probe_site(u, 5s); });
  OwnedList w;

  auto sites = watch::check_watched_sites(w.list(), hooks);  // both new and answering
  ASSERT_EQ(sites.size(), 2u);
  EXPECT_TRUE(sites[0].up && sites[1].up);
  server.set_flip(502);
  sites = watch::check_watched_sites(w.list(), hooks);  // one failure: still up
  EXPECT_TRUE(sites[0].up);
  EXPECT_EQ(sites[0].fails, 1u);
  EXPECT_TRUE(rec.logs.empty());
  sites = watch::check_watched_sites(w.list(), hooks);  // second failure: down
  EXPECT_FALSE(sites[0].up);
  // The pass that takes a site down stamps both fields with the same time; later passes move
  // checked on and leave since alone.
  EXPECT_EQ(sites[0].since, sites[0].checked);
  sites = watch::check_watched_sites(w.list(), hooks);  // still down: nothing new
  EXPECT_EQ(sites[0].fails, 3u);
  server.set_flip(200);
  sites = watch::check_watched_sites(w.list(), hooks);  // back
  EXPECT_TRUE(sites[0].up);
  EXPECT_EQ(sites[0].fails, 0u);
  EXPECT_EQ(sites[0].error, "");

  EXPECT_EQ(rec.logs, (std::vector<std::string>{flip + " saiu do ar: respondeu 502", flip + " voltou a responder"}));
  // The notices for going down and coming back carry the same tag, made from the address, so both
  // can be tied to one site.
  EXPECT_EQ(rec.notices, (std::vector<std::vector<std::string>>{{flip + " saiu do ar", "respondeu 502", "site:" + flip},
                                                                {flip + " voltou ao ar", "", "site:" + flip}}));
  // The trigger for coming back has no error, which leaves the trailing space added by the
  // Recorder's joining.
  EXPECT_EQ(rec.triggers,
            (std::vector<std::string>{"site_down " + flip + " respondeu 502", "site_up " + flip + " "}));
  EXPECT_EQ(rec.attention, 2);
  ASSERT_EQ(rec.events.size(), 5u);
  std::vector<size_t> changed;
  for (const auto& e : rec.events) {
    EXPECT_EQ(e["sites"].size(), 2u);
    changed.push_back(e["changed"].size());
  }
  // One count for each of the five passes: both new, first failure, down, still down, back. An
  // event goes out even when nothing changed.
  EXPECT_EQ(changed, (std::vector<size_t>{0, 0, 1, 0, 1}));
  EXPECT_EQ(rec.events[2]["changed"][0]["up"], false);
  EXPECT_EQ(rec.events[2]["changed"][0]["url"], flip);
  EXPECT_EQ(watch::watched_sites_to_json(watch::watch_snapshot(w.list())), rec.events[4]["sites"]);

  // Removing an address drops it without a word; an empty list still emits.
  urls = {steady};
  EXPECT_EQ(watch::check_watched_sites(w.list(), hooks).size(), 1u);
  urls.clear();
  EXPECT_TRUE(watch::check_watched_sites(w.list(), hooks).empty());
  EXPECT_EQ(rec.events.back(), Json::parse(R"({"sites":[],"changed":[]})"));
  EXPECT_EQ(rec.logs.size(), 2u);
}

// A check asked for while the periodic pass is looking joins that pass
// instead of looking again, so one outage is one failed look, not two.
TEST_F(WatchPassTest, OverlappingChecksShareOnePass) {
  std::latch entered(1), release(1);
  std::atomic<int> probes{0};
  Recorder rec;
  const auto hooks = rec.hooks([] { return std::vector<std::string>{"http://x.invalid/"}; },
                               [&](const std::string&) -> Look {
                                 // Only the first probe blocks. The later pass probes again, and
                                 // counting a latch down below zero is undefined behaviour, so it
                                 // must skip this branch.
                                 if (probes++ == 0) {
                                   entered.count_down();
                                   release.wait();
                                 }
                                 return "não deu para conectar";
                               });
  OwnedList w;
  std::vector<WatchedSite> first, second;
  std::thread periodic([&] { first = watch::check_watched_sites(w.list(), hooks); });
  entered.wait();
  std::thread asked([&] { second = watch::check_watched_sites(w.list(), hooks); });
  // Waits up to 5 seconds (1000 times 5 ms) for the second check to queue. Releasing the probe
  // earlier could let the first pass end, and the second check would then start its own.
  for (int i = 0; i < 1000 && watch::waiting_checks(w.list()) == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(watch::waiting_checks(w.list()), 1u);
  release.count_down();
  periodic.join();
  asked.join();
  EXPECT_EQ(probes.load(), 1);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].fails, 1u);
  EXPECT_TRUE(second[0].up);
  EXPECT_EQ(watch::watched_sites_to_json(first), watch::watched_sites_to_json(second));
  EXPECT_EQ(rec.events.size(), 1u);

  // The next pass, after that one ended, looks again.
  EXPECT_FALSE(watch::check_watched_sites(w.list(), hooks)[0].up);
  EXPECT_EQ(probes.load(), 2);
}

TEST_F(WatchPassTest, AFailingPassAnswersNothingToItsWaiters) {
  std::latch entered(1), release(1);
  watch::WatchHooks hooks;
  hooks.addresses = [] { return std::vector<std::string>{"http://x.invalid/"}; };
  hooks.probe = [&](const std::string&) -> Look {
    entered.count_down();
    release.wait();
    throw std::runtime_error("falhou");
  };
  OwnedList w;
  // Starts with one entry, so finding it empty later shows that the waiting check returned and
  // replaced it.
  std::vector<WatchedSite> joined = {WatchedSite{}};
  // The exception is expected inside the thread, because one that escapes a thread's function ends
  // the program. It reaches only the caller that ran the pass; the one that joined gets an empty
  // list.
  std::thread periodic([&] { EXPECT_THROW(watch::check_watched_sites(w.list(), hooks), std::runtime_error); });
  entered.wait();
  std::thread asked([&] { joined = watch::check_watched_sites(w.list(), hooks); });
  for (int i = 0; i < 1000 && watch::waiting_checks(w.list()) == 0; ++i) std::this_thread::sleep_for(5ms);
  release.count_down();
  periodic.join();
  asked.join();
  EXPECT_TRUE(joined.empty());
  // A pass that throws stores nothing, so the address does not even appear as new.
  EXPECT_TRUE(watch::watch_snapshot(w.list()).empty());
}

TEST(WatchLoop, RunsPassesUntilStoppedAndSurvivesAFailingOne) {
  OwnedList w;
  std::atomic<int> passes{0};
  watch::WatchHooks hooks;
  // Counting here, before the throw, includes the failed pass. Reaching three therefore means the
  // loop went on after the exception.
  hooks.addresses = [&]() -> std::vector<std::string> {
    if (passes++ == 0) throw std::runtime_error("primeira falha");
    return {};
  };
  const auto pass = [&] { watch::check_watched_sites(w.list(), hooks); };
  // The first duration is the pause before the first pass and the second the pause between passes.
  std::jthread t([&](std::stop_token st) { watch::site_watch_loop(pass, {1ms, 1ms}, st); });
  for (int i = 0; i < 2000 && passes < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(passes.load(), 3);
  t.request_stop();
  t.join();

  // Stopped during the first pause: no pass at all.
  std::atomic<int> none{0};
  // With an hour's first pause, the join returns soon only if the stop request wakes the loop from
  // its wait.
  std::jthread idle([&](std::stop_token st) { watch::site_watch_loop([&] { ++none; }, {std::chrono::hours(1), 1ms}, st); });
  idle.request_stop();
  idle.join();
  EXPECT_EQ(none.load(), 0);
}

}  // namespace qox
