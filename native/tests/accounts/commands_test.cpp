// The account commands as the page calls them, through the real dispatcher:
// answers in the records' key order, the dispatcher's refusal of an unknown
// kind, and "accounts_for" that never fails.
#include <gtest/gtest.h>

#include <future>

#include "accounts/fetch.h"
#include "app/app_state.h"
#include "app/commands.h"
#include "app/dispatcher.h"
#include "platform/credential_store.h"
#include "stand_in.h"
#include "support/test_support.h"

namespace qox {
namespace {
using Json = nlohmann::json;

const std::string kToken = "vcp_0123456789abcdefXYZ";

class AccountCommands : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    for (const char* n : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
      ::unsetenv(n);
    test::vercel_basics(vercel, "ana");
    // The single project gives the answer its count of 1 and its sample; the link file written
    // later names the same id.
    vercel.json("/v9/projects?limit=100", {{"projects", {test::vercel_project("prj_1", "site")}}});
    state = std::make_shared<AppState>();
    state->accounts = std::make_shared<AccountsState>();
    state->accounts->path = dir() / "accounts.json";
    state->accounts->credentials = store;
    state->accounts->fetcher = accounts::make_curl_accounts_fetcher({vercel.base(), vercel.base()});
    CommandTable table;
    register_all_commands(table);
    dispatcher = std::make_unique<Dispatcher>(state, std::move(table), 1);
  }
  // Turns the reply callback into a return value: the reply fulfils the promise and the caller
  // waits on its future. The callback holds the promise by reference, which works because this
  // frame waits for the value. It relies on exactly one reply per call, as a second set_value
  // would throw.
  Result<Answer> call(const std::string& name, Json args = Json::object()) {
    std::promise<Result<Answer>> done;
    auto answer = done.get_future();
    EXPECT_TRUE(dispatcher->invoke(name, std::move(args), AnswerReply([&](const Result<Answer>& r) { done.set_value(r); })));
    return answer.get();
  }

  test::ProviderStandIn vercel{kToken};
  // Kept under its concrete type, besides the pointer in the state, so that the test can look at
  // entries().
  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
  std::shared_ptr<AppState> state;
  std::unique_ptr<Dispatcher> dispatcher;
};

TEST_F(AccountCommands, TheFourCommandsAndAccountsFor) {
  EXPECT_EQ(call("accounts_list")->dump(), "[]");
  auto added = call("accounts_add", {{"kind", "vercel"}, {"label", "Empresa"}, {"token", kToken}});
  ASSERT_TRUE(added) << added.error();
  ASSERT_EQ(added->size(), 1u);
  // The id and the refreshed time differ from run to run, so both are taken from the answer and
  // put into the expected text. Everything else, key order included, is compared byte for byte.
  const std::string id = (*added)[0].at("id").get<std::string>();
  EXPECT_EQ(added->dump(), R"([{"id":")" + id +
                               R"(","kind":"vercel","label":"Empresa","who":"ana","projects":1,"refreshed":)" +
                               std::to_string((*added)[0].at("refreshed").get<std::uint64_t>()) +
                               R"(,"sample":["site"]}])");
  EXPECT_EQ(added->dump().find(kToken), std::string::npos);
  EXPECT_EQ(call("accounts_list")->dump(), added->dump());

  const auto bad_kind = call("accounts_add", {{"kind", "github"}, {"label", ""}, {"token", kToken}});
  ASSERT_FALSE(bad_kind);
  EXPECT_NE(bad_kind.error().find("github"), std::string::npos) << bad_kind.error();
  // The kind is valid here, so it is the token's form that gets refused.
  EXPECT_EQ(call("accounts_add", {{"kind", "vercel"}, {"label", ""}, {"token", "curto"}}).error(),
            "isso não parece um token de acesso");

  const auto folder = dir() / "site";
  test::write_text(folder / ".vercel" / "project.json", R"({"projectId":"prj_1"})");
  EXPECT_EQ(call("accounts_for", {{"cwd", folder.string()}})->dump(),
            R"([{"kind":"vercel","account":"Empresa","project":{"name":"site","id":"prj_1","team":"","team_name":""},"linked":true}])");
  // This folder was never created; the answer is an empty list, not an error.
  EXPECT_EQ(call("accounts_for", {{"cwd", (dir() / "nada").string()}})->dump(), "[]");

  EXPECT_TRUE(call("accounts_refresh", {{"id", id}}));
  EXPECT_EQ(call("accounts_refresh", {{"id", "x"}}).error(), "essa conta não está mais conectada");
  EXPECT_EQ(call("accounts_remove", {{"id", id}})->dump(), "[]");
  // Removal has to clear the stored token too, not just the record.
  EXPECT_TRUE(store->entries().empty());
}

}  // namespace
}  // namespace qox
