/*
 * Sends server commands by name through a Dispatcher and checks the JSON they answer: key order,
 * stored values and exact error texts. The fixture builds a fresh state for each test, with the
 * panel's file in the temporary folder, and call() turns the reply callback into a blocking
 * result. One test needs no machine; the other puts a test machine's ssh first on PATH and reaches
 * it through the same dispatcher.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/commands.h"
#include "app/dispatcher.h"
#include "support/test_support.h"
#include "test_machine.h"

namespace qox {
namespace {
using Json = nlohmann::json;

class NullHost : public ServerHost {
 public:
  void emit(const std::string&, const nlohmann::json&) override {}
};

// Gives the keys in iteration order, as a vector, so a comparison fails when the same keys come in
// another order.
std::vector<std::string> keys_of(const Answer& a) {
  std::vector<std::string> out;
  for (const auto& item : a.items()) out.push_back(item.key());
  return out;
}

class ServerCommands : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    state = std::make_shared<AppState>();
    state->server_panel = std::make_shared<ServerPanel>();
    state->server_panel->path = dir() / "server.json";
    state->server_panel->host = std::make_shared<NullHost>();
    CommandTable table;
    register_all_commands(table);
    dispatcher = std::make_unique<Dispatcher>(state, std::move(table), 1);
  }
  // A call through the task path (as the page makes it).
  Result<Answer> call(const std::string& name, Json args = Json::object()) {
    // The callback holds this local promise by reference, which works because get() below keeps
    // the frame alive until the reply has come. A second reply would make set_value throw.
    std::promise<Result<Answer>> done;
    auto answer = done.get_future();
    EXPECT_TRUE(dispatcher->invoke(name, std::move(args), AnswerReply([&](const Result<Answer>& r) { done.set_value(r); })));
    return answer.get();
  }
  std::shared_ptr<AppState> state;
  std::unique_ptr<Dispatcher> dispatcher;
};

TEST_F(ServerCommands, GetAndSetKeepTheirKeyOrder) {
  auto got = call("server_get");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(keys_of(*got), (std::vector<std::string>{"config", "deploy"}));
  EXPECT_EQ(keys_of(got->at("config")), (std::vector<std::string>{"ssh", "services", "deploy_dir", "deploy_cmd", "watch"}));
  EXPECT_EQ(compact_json(got->at("deploy")), R"({"running":false,"started":0,"ended":null,"ok":null,"lines":[]})");

  // The spaces around the address are trimmed and the repeated caddy is stored once.
  auto set = call("server_set", {{"config", {{"ssh", " eu@host "}, {"services", {"caddy", "caddy"}}, {"watch", Json::array()},
                                             {"deploy_dir", ""}, {"deploy_cmd", ""}}}});
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(compact_json(*set), R"({"ssh":"eu@host","services":["caddy"],"deploy_dir":"","deploy_cmd":"","watch":[]})");
  // The value contains an @, but ssh would read its leading dash as an option, so looking for the
  // @ alone is not enough.
  auto refused = call("server_set", {{"config", {{"ssh", "-oProxyCommand=x@y"}}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "o endereço é como no terminal: usuario@servidor");
  auto unreadable = call("server_set", {{"config", {{"services", "caddy"}}}});
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error().find("invalid args `config`"), std::string::npos) << unreadable.error();
  // The two refused calls left the stored address as it was.
  EXPECT_EQ(call("server_get")->at("config").at("ssh"), "eu@host");
  // Nothing runs: the stop answers null.
  EXPECT_TRUE(call("server_deploy_stop")->is_null());
  EXPECT_EQ(call("server_deploy").error(), "falta dizer a pasta e o comando de publicação");
}

// The operations find ssh on PATH (here the test's wrapper) and run on
// threads of their own.
TEST_F(ServerCommands, MachineOperationsThroughTheDispatcher) {
  test::TestMachine machine;
  ASSERT_TRUE(machine.started()) << machine.failure();
  // Copied into a string because setenv may invalidate what getenv returned; the copy restores
  // PATH at the end.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (machine.client_dir().string() + ":" + path).c_str(), 1);
  machine.set_unit("caddy", "LoadState=loaded\nActiveState=active\nSubState=running\nMemoryCurrent=2048\n");
  {
    std::lock_guard lock(state->server_panel->mutex);
    state->server_panel->config.ssh = machine.target();
    state->server_panel->config.services = {"caddy"};
  }
  // SetUp moved its table into the dispatcher, so a second one is filled to ask about threads.
  CommandTable table;
  register_all_commands(table);
  for (const char* name : {"server_status", "server_restart", "server_log", "server_reboot"}) {
    EXPECT_TRUE(table.own_thread(name)) << name;
  }
  EXPECT_FALSE(table.own_thread("server_get"));

  auto status = call("server_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(keys_of(*status), (std::vector<std::string>{"host", "os", "uptime", "load", "cpus", "mem_total_kb", "mem_avail_kb",
                                                         "disk_total_kb", "disk_used_kb", "reboot_required", "services", "at"}));
  // The unit text gave MemoryCurrent=2048 and no start time, hence 2048 bytes and a null since.
  EXPECT_EQ(compact_json(status->at("services")),
            R"([{"name":"caddy","found":true,"active":"active","sub":"running","mem_bytes":2048,"since":null}])");
  EXPECT_TRUE(call("server_restart", {{"service", "caddy"}})->is_null());
  auto log = call("server_log", {{"service", "caddy"}});
  ASSERT_TRUE(log) << log.error();
  EXPECT_TRUE(log->is_string());
  EXPECT_EQ(call("server_log", {{"service", "nginx"}}).error(), "esse serviço não está na lista");
  ::setenv("PATH", path.c_str(), 1);
  // The machine is a local of this test and is destroyed before the fixture's dispatcher, so the
  // shutdown comes while it still exists.
  dispatcher->shutdown();
}

}  // namespace
}  // namespace qox
