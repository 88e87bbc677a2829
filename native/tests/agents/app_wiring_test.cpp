/*
 * Runs the `watch_check` command through a dispatcher with a fake agents host, to check that a
 * watched site going down starts the agent waiting for it. The site is a loopback port just
 * released, and `start_run` is replaced by a recorder, so no agent really runs. A second test
 * checks that registering the background starts fills the reminders slot.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agents/agents_store.h"
#include "app/app_state.h"
#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/shell.h"
#include "app/starts.h"
#include "fake_host.h"
#include "support/test_support.h"

namespace qox {
using Json = nlohmann::json;

namespace {

// A loopback port with nobody listening: every look fails at once.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind picks a free one; getsockname then reads back which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The port is stored in network byte order: without ntohs, 8080 would read as 36895 on a
  // little-endian machine.
  return ntohs(addr.sin_port);
}

}  // namespace

// The site watch starts the agents whose panel trigger waits for the change.
TEST(AgentsWiring, SiteWatchFiresPanelAgents) {
  // A proxy taken from the environment could answer in place of the closed port.
  for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  auto dir = test::make_temp_dir();
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  auto state = std::make_shared<AppState>();
  HeadlessShell shell;
  state->shell = &shell;
  state->server_panel = std::make_shared<ServerPanel>();
  state->server_panel->config.watch = {url};
  auto host = std::make_shared<test::FakeAgentsHost>();
  host->set_now(LocalNow{99, 20240315, 600, 5});
  state->agents_store = load_agents_runtime(dir / "agents.json", dir / "agentes", host);
  Agent a;
  a.id = "a1";
  a.name = "vigia";
  a.enabled = true;
  // Names only the host while the watch holds a full URL with port, so the two need not be equal
  // to match.
  a.trigger = trigger::Panel{"site_down", "127.0.0.1"};
  state->agents_store->agents = {a};
  std::vector<std::string> started;
  state->agents_store->start_run = [&](const std::string& id, const std::string& cause, const std::string&, bool,
                                       bool by_trigger) -> Result<std::string> {
    started.push_back(id + "|" + cause + "|" + (by_trigger ? "t" : "-"));
    return std::string();
  };
  CommandTable table;
  register_watch_commands(table);
  Dispatcher d(state, std::move(table), 1);
  ASSERT_TRUE(d.run("watch_check", Json::object()));
  EXPECT_TRUE(started.empty()) << "one failed look is no change yet";
  ASSERT_TRUE(d.run("watch_check", Json::object()));
  EXPECT_EQ(started, std::vector<std::string>{"a1|" + url + " saiu do ar|t"});
  // The 99 is the first value given to the fake clock above.
  EXPECT_EQ(state->agents_store->agents[0].fired, 99u);
  std::filesystem::remove_all(dir);
}

// The setup step starts the reminder thread through its slot.
TEST(AgentsWiring, SetupStartsTheReminders) {
  BackgroundStarts starts;
  register_all_starts(starts);
  EXPECT_TRUE(starts.reminders);
}

}  // namespace qox
