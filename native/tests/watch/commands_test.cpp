/*
 * Runs the watch commands through a real dispatcher against a loopback server whose reply status
 * the test chooses. An event sink records what the checks emit, and a headless shell counts the
 * requests for attention, so one sequence of checks covers the answers, the events and the
 * notification together. A second test looks at the start registration.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/events.h"
#include "app/shell.h"
#include "app/starts.h"
#include "loopback_server.h"

namespace qox {
using Json = nlohmann::json;

// "watch_get" and "watch_check" through the real dispatcher, against the
// addresses of the server settings.
TEST(WatchCommands, CheckFollowsTheSettingsAndEmits) {
  // A proxy taken from the environment could catch the requests meant for the loopback server.
  for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  test::LoopbackServer server;
  auto state = std::make_shared<AppState>();
  state->server_panel = std::make_shared<ServerPanel>();
  state->server_panel->config.watch = {server.url("/flip")};
  HeadlessShell shell;
  state->shell = &shell;
  CommandTable table;
  register_watch_commands(table);
  Dispatcher d(state, std::move(table), 1);

  std::mutex mu;
  std::vector<Json> events;
  std::vector<std::string> event_site_keys;
  // The sink captures these locals by reference and shares them with the test body under mu, so it
  // is removed before they are read at the end.
  const int sink = add_event_sink([&](const std::string& name, const EventPayload& payload) {
    std::lock_guard lk(mu);
    if (name != "watch") return;
    events.push_back(payload);
    if (!payload["sites"].empty() && event_site_keys.empty())
      for (const auto& item : payload["sites"][0].items()) event_site_keys.push_back(item.key());
  });

  EXPECT_EQ(*d.run("watch_get", Json::object()), Json::array());
  server.set_flip(404);
  auto sites = d.run("watch_check", Json::object());
  ASSERT_TRUE(sites);
  ASSERT_EQ(sites->size(), 1u);
  // One failure is not enough to call a site down: the first 404 records the error and leaves it
  // up, the second in a row brings fails to 2 and turns it down.
  EXPECT_EQ((*sites)[0]["up"], true);
  EXPECT_EQ((*sites)[0]["error"], "respondeu 404");
  sites = d.run("watch_check", Json::object());
  EXPECT_EQ((*sites)[0]["up"], false);
  EXPECT_EQ((*sites)[0]["fails"], 2);
  EXPECT_EQ(shell.attention_requests, 1) << "only the pass that changed something asks for attention";
  EXPECT_EQ(*d.run("watch_get", Json::object()), *sites);
  // The page's answer keeps each site's keys in their declared order.
  const auto answer = d.answer("watch_get", Json::object());
  ASSERT_TRUE(answer);
  std::vector<std::string> keys;
  for (const auto& item : answer->at(0).items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"url", "up", "since", "checked", "fails", "error"}));

  state->server_panel->config.watch.clear();
  // With no sites left the check still emits an event, with both lists empty, which makes three
  // events for three checks.
  EXPECT_EQ(*d.run("watch_check", Json::object()), Json::array());
  remove_event_sink(sink);
  std::lock_guard lk(mu);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1]["changed"].size(), 1u);
  EXPECT_EQ(events[2], Json::parse(R"({"sites":[],"changed":[]})"));
  // The event's sites keep their declared key order too.
  EXPECT_EQ(event_site_keys, (std::vector<std::string>{"url", "up", "since", "checked", "fails", "error"}));
}

// The setup step starts the watch thread through its slot.
TEST(WatchCommands, SetupStartsTheWatch) {
  BackgroundStarts starts;
  // Registration fills the slots; the test sees that site_watch is set without calling it.
  register_all_starts(starts);
  EXPECT_TRUE(starts.site_watch);
}

}  // namespace qox
