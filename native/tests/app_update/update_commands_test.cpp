// The update commands through the real dispatcher, against releases served
// from loopback and signed at test time.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

#include "app/app_state.h"
#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/events.h"
#include "app/update_config.h"
#include "platform/files.h"
#include "support/http_server.h"
#include "support/test_support.h"

namespace qox {
namespace {
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Turns the dispatcher's callback into a blocking call. The callback shares ownership of the
// promise, so an answer arriving after the 30 second limit still finds it alive. An unknown
// command and a missing answer both come back as failures, so a test does not hang.
Result<Json> call(Dispatcher& d, const std::string& name) {
  auto p = std::make_shared<std::promise<Result<Json>>>();
  auto f = p->get_future();
  if (!d.invoke(name, Json::object(), [p](const Result<Json>& r) { p->set_value(r); })) return fail("desconhecido");
  if (f.wait_for(30s) != std::future_status::ready) return fail("sem resposta");
  return f.get();
}

class UpdateCommands : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Needs the minisign tool on the PATH. -W makes a key without a password, so neither this step
    // nor the signing stops to ask for one.
    auto r = test::run_process({"minisign", "-G", "-W", "-p", (dir() / "k.pub").string(), "-s", (dir() / "k.sec").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    test::write_text(dir() / "asset", "#!/bin/sh\nexit 0\n");
    r = test::run_process({"minisign", "-S", "-s", (dir() / "k.sec").string(), "-m", (dir() / "asset").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The manifest is turned into text on each request, so a change by set_manifest shows in the
    // very next check.
    server_ = std::make_unique<test::HttpServer>([this](const test::HttpRequest& req) {
      std::lock_guard lock(mu_);
      if (req.target == "/updates/latest.json") return test::HttpReply{manifest_status_, manifest_.dump()};
      // The signature covers the script ending in "exit 0"; these bytes have the same length and
      // differ in one digit, so only checking the signature can tell them apart.
      if (req.target == "/asset") return test::HttpReply{200, "#!/bin/sh\nexit 1\n"};  // not what was signed
      return test::HttpReply{404, ""};
    });
    // Built after the server because the asset's address comes from it. The signature is the file
    // minisign wrote beside the asset.
    manifest_ = Json{{"version", "9.0.0"},
                     {"notes", ""},
                     {"platforms",
                      {{update::platform_key(),
                        {{"url", server_->url("/asset")}, {"signature", read_file(dir() / "asset.minisig").value()}}}}}};
    const std::string url = server_->url("/updates/latest.json");
    const std::string key = read_file(dir() / "k.pub").value();
    // Takes the address and key by value, since the source is called long after SetUp has
    // returned.
    set_updater_config_source([url, key]() -> Result<update::UpdaterConfig> {
      update::UpdaterConfig c;
      c.manifest_url = url;
      c.public_key = key;
      c.current_version = "0.2.31";
      c.platform = update::platform_key();
      return c;
    });
    CommandTable t;
    register_all_commands(t);
    dispatcher_ = std::make_unique<Dispatcher>(std::make_shared<AppState>(), std::move(t));
    sink_ = add_event_sink([this](const std::string& name, const Json& payload) {
      std::lock_guard lock(mu_);
      if (name == "update") events_.push_back(payload);
    });
  }
  void TearDown() override {
    // The sink holds a pointer to this fixture and the config source is shared by the process, so
    // both are taken back before the members they depend on go away.
    remove_event_sink(sink_);
    set_updater_config_source({});
    dispatcher_.reset();
    server_.reset();
    TempDirTest::TearDown();
  }
  void set_manifest(int status, const std::string& version) {
    std::lock_guard lock(mu_);
    manifest_status_ = status;
    manifest_["version"] = version;
  }

  // Guards the manifest, its status and the events, which the server's handler, the event sink and
  // the test body all touch.
  std::mutex mu_;
  Json manifest_;
  int manifest_status_ = 200;
  std::vector<Json> events_;
  std::unique_ptr<test::HttpServer> server_;
  std::unique_ptr<Dispatcher> dispatcher_;
  int sink_ = 0;
};

// One dispatcher goes through the whole sequence, and each step depends on the offer and the
// served manifest left by the one before.
TEST_F(UpdateCommands, StatusCheckAndInstallRefusals) {
  auto st = call(*dispatcher_, "update_status");
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(*st, Json::parse(R"({"current":"0.2.31","available":null,"checked_at":0,"error":""})"));
  EXPECT_EQ(server_->requests(), 0);  // no network access for the status

  auto found = call(*dispatcher_, "update_check");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ((*found)["available"], Json::parse(R"({"version":"9.0.0","notes":""})"));
  EXPECT_EQ((*found)["error"], "");
  EXPECT_GT((*found)["checked_at"].get<uint64_t>(), 0u);

  // A failed check keeps what was offered and says so in `error`.
  set_manifest(500, "9.0.0");
  // The command itself succeeds even though the server answered 500: the failure is carried in the
  // status it returns.
  auto failed = call(*dispatcher_, "update_check");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["available"]["version"], "9.0.0");
  EXPECT_EQ((*failed)["error"], "o servidor de atualizações não respondeu como esperado. Tento de novo mais tarde.");
  {
    std::lock_guard lock(mu_);
    // One event for each of the two checks and none for the plain status; the last carries the
    // same object as the answer.
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_EQ(events_[1], *failed);
  }

  // The server still answers 500. Installing fetches the manifest again instead of using the kept
  // offer of 9.0.0, so it fails here.
  auto install = call(*dispatcher_, "update_install");
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error().rfind("não consegui falar com o servidor de atualizações: ", 0), 0u) << install.error();

  set_manifest(200, "0.2.31");
  install = call(*dispatcher_, "update_install");
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error(), "esta já é a versão mais nova");
  // A check that succeeds and finds nothing newer clears the offer, unlike the failed one above.
  auto nothing = call(*dispatcher_, "update_check");
  EXPECT_TRUE((*nothing)["available"].is_null());

  // A release whose bytes do not match their signature is never installed.
  set_manifest(200, "9.0.0");
  // The version is newer again, so this gets past the version test and stops only at the
  // signature.
  install = call(*dispatcher_, "update_install");
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error(), "não consegui baixar ou conferir a atualização: assinatura inválida");
}

}  // namespace
}  // namespace qox

namespace qox {
namespace {

// Without an update key the status says so from the start, and a check says
// the same instead of blaming the server.
TEST(UpdateNotConfigured, StatusAndCheckSayUpdatesAreNotConfigured) {
  set_updater_config_source([]() -> Result<update::UpdaterConfig> {
    return fail("a chave pública de atualização não está configurada nesta compilação");
  });
  auto state = std::make_shared<AppState>();
  CommandTable table;
  register_update_commands(table);
  Dispatcher d(state, std::move(table), 1);
  // The commands answer with their own wording, not the text the config source failed with.
  const std::string off = "as atualizações não estão configuradas nesta compilação";
  auto st = d.run("update_status", Json::object());
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ((*st)["error"], off);
  EXPECT_EQ((*st)["checked_at"], 0);
  auto checked = d.run("update_check", Json::object());
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ((*checked)["error"], off);
  // Clears the process-wide source so that later tests do not inherit the failing one.
  set_updater_config_source({});
}

}  // namespace
}  // namespace qox
