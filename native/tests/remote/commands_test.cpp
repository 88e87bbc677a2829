// The remote commands through the real dispatcher: answers in their
// records' key order, the errors as the page sees them, the "remote" event.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/events.h"
#include "app/hosts_impl.h"
#include "app/starts.h"
#include "fixture.h"

namespace qox {
namespace {

using Json = nlohmann::json;

// Takes ordered_json because it keeps keys in insertion order; the plain Json alias sorts them,
// which would hide a change in the order of a record's fields.
std::vector<std::string> keys_of(const nlohmann::ordered_json& o) {
  std::vector<std::string> keys;
  for (const auto& item : o.items()) keys.push_back(item.key());
  return keys;
}

// Each test gets a fresh state with its settings path in a temporary folder, and a table holding
// just the remote commands. The recording host is shared with remote_access, so a test can count
// the events that the commands emit.
class RemoteCommands : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    state = std::make_shared<AppState>();
    state->remote_access = std::make_shared<RemoteAccess>();
    state->remote_access->settings_path = dir() / "remote.json";
    state->remote_access->host = host;
    CommandTable table;
    register_remote_commands(table);
    dispatcher = std::make_unique<Dispatcher>(state, std::move(table), 1);
  }
  std::shared_ptr<remote_test::RecordingHost> host = std::make_shared<remote_test::RecordingHost>();
  std::shared_ptr<AppState> state;
  std::unique_ptr<Dispatcher> dispatcher;
};

// The steps build on each other: pairing is refused until remote_set has succeeded, and the device
// forgotten at the end is the one added by hand.
TEST_F(RemoteCommands, StatusSetPairCancelForget) {
  auto status = dispatcher->answer("remote_status", Json::object());
  ASSERT_TRUE(status);
  EXPECT_EQ(keys_of(*status), (std::vector<std::string>{"enabled", "relay", "online", "devices"}));
  EXPECT_EQ((*status)["enabled"], false);

  auto refused = dispatcher->run("remote_set", Json{{"enabled", true}, {"relay", ""}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "o endereço do servidor deve começar com wss://");

  // Doubles as a check that the refused remote_set above did not leave remote access switched on.
  auto pair_off = dispatcher->run("remote_pair", Json::object());
  ASSERT_FALSE(pair_off);
  EXPECT_EQ(pair_off.error(), "ligue o acesso remoto antes de parear um aparelho");

  auto set = dispatcher->answer("remote_set", Json{{"enabled", true}, {"relay", "wss://relay.exemplo.com.br/"}});
  ASSERT_TRUE(set);
  // The address is stored without its trailing slash, and the answer shows the stored form.
  EXPECT_EQ((*set)["relay"], "wss://relay.exemplo.com.br");
  EXPECT_EQ((*set)["enabled"], true);

  auto offer = dispatcher->answer("remote_pair", Json::object());
  ASSERT_TRUE(offer);
  EXPECT_EQ(keys_of(*offer), (std::vector<std::string>{"code", "link", "qr", "expires"}));
  EXPECT_EQ((*offer)["code"].get<std::string>().rfind("qox1.", 0), 0u);

  EXPECT_EQ(*dispatcher->run("remote_pair_cancel", Json::object()), Json());
  {
    // The cancel answers null either way, so the state itself is checked for a leftover offer.
    std::lock_guard lock(state->remote_access->pairing_mutex);
    EXPECT_FALSE(state->remote_access->pending_pairing);
  }

  {
    // The device goes straight into the settings, with no pairing run. The lock ends with this
    // block, before the next command reads the same list.
    std::lock_guard lock(state->remote_access->settings_mutex);
    state->remote_access->settings.devices.push_back(Device{"aaaaaaaaaaaaaaaa", "Um", "x", 1, 0});
  }
  auto listed = dispatcher->answer("remote_status", Json::object());
  ASSERT_EQ((*listed)["devices"].size(), 1u);
  EXPECT_EQ(keys_of((*listed)["devices"][0]),
            (std::vector<std::string>{"id", "name", "paired_at", "last_seen", "connected"}));
  // Earlier steps may have emitted events too, so the count is taken just before the forget and
  // must grow by exactly one.
  const int events = host->remote_events;
  auto forgot = dispatcher->run("remote_forget", Json{{"id", "aaaaaaaaaaaaaaaa"}});
  ASSERT_TRUE(forgot);
  EXPECT_TRUE((*forgot)["devices"].empty());
  EXPECT_EQ(host->remote_events, events + 1);
}

TEST(RemoteHostOfTheApp, EmitsTheRemoteEvent) {
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> seen;
  // The sink refers to mu and seen, which are locals of this test. It is therefore removed before
  // the assertions, since a failed ASSERT returns at once and would leave it registered with
  // dangling references.
  const int sink = add_event_sink([&](const std::string& name, const nlohmann::ordered_json& payload) {
    std::lock_guard lk(mu);
    seen.emplace_back(name, Json(payload));
  });
  // Built with a null argument, the host must still emit its event, and a "scan" call has to come
  // back as an error result.
  auto host = make_remote_host(nullptr);
  host->emit_remote();
  remove_event_sink(sink);
  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "remote");
  EXPECT_TRUE(seen[0].second.is_null());
  EXPECT_FALSE(host->remote_host_call("scan", Json::object()).ok());
}

}  // namespace
}  // namespace qox
