// The account list: adding with its checks and ids, removing, refreshing,
// accounts.json, and the background refresh of stale accounts. Tokens go to
// an in-memory credential store here (the Secret Service runs in
// keyring_test.cpp); the providers are the loopback stand-ins.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>

#include "accounts/accounts.h"
#include "accounts/fetch.h"
#include "platform/clock.h"
#include "platform/credential_store.h"
#include "platform/files.h"
#include "stand_in.h"
#include "store/remote_files.h"
#include "support/test_support.h"

namespace qox {
namespace {
using nlohmann::json;
using test::ProviderStandIn;

const std::string kVercelToken = "vcp_0123456789abcdefXYZ";
const std::string kSupabaseToken = "sbp_0123456789abcdefABC";
// In hexadecimal this is 6553f100, the beginning of the ids expected below; two more digits follow
// it.
constexpr std::uint64_t kNow = 1700000000;

// A fetcher whose answer a test decides, for what the stand-ins cannot show
// (a removal while the provider is being asked, a fetch held open).
class ScriptedFetcher : public AccountsFetcher {
 public:
  // Must be set before the first fetch: calling an empty std::function throws.
  std::function<Result<AccountInfo>(Provider, const std::string&)> fn;
  Result<AccountInfo> fetch_accounts(Provider kind, const std::string& token) override { return fn(kind, token); }
};

class AccountsTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // libcurl takes proxies from these variables, and a proxy set on the developer's machine could
    // catch the requests meant for the loopback servers.
    for (const char* n : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
      ::unsetenv(n);
    test::vercel_basics(vercel, "ana");
    vercel.json("/v9/projects?limit=100", {{"projects", {test::vercel_project("prj_1", "site"),
                                                         test::vercel_project("prj_2", "blog")}},
                                           {"pagination", {{"next", nullptr}}}});
    supabase.json("/v1/projects", json::array({{{"ref", "abcdefghijklmnopqrst"}, {"name", "loja"}, {"organization_id", "o1"}}}));
    supabase.json("/v1/organizations", json::array({{{"id", "o1"}, {"name", "Empresa"}}}));
    state = std::make_shared<AccountsState>();
    state->path = dir() / "accounts.json";
    state->credentials = store;
    state->fetcher = accounts::make_curl_accounts_fetcher({vercel.base(), supabase.base()});
  }

  // The fixed default time makes ids and the added and refreshed times predictable; tests of the
  // background refresh pass the real time instead.
  Result<std::vector<AccountView>> add(Provider kind, const std::string& label, const std::string& token,
                                       std::uint64_t now = kNow) {
    return accounts::add_account(*state, kind, label, token, now);
  }
  // Returns a copy made under the lock, so a test can go on reading it, or loop over it, while
  // accounts are removed or refreshed.
  std::vector<Account> list() {
    std::lock_guard lock(state->mutex);
    return state->accounts;
  }
  // Polls for about 10 seconds (1000 waits of 10 ms), so a refresh that hangs fails the test
  // instead of blocking the whole run.
  bool wait_refresh_done() {
    for (int i = 0; i < 1000; ++i) {
      if (!state->refreshing.load()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Members are destroyed in reverse order, so the fixture lets go of the state before the servers
  // its fetcher asks are gone.
  ProviderStandIn vercel{kVercelToken};
  ProviderStandIn supabase{kSupabaseToken};
  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
  std::shared_ptr<AccountsState> state;
};

// Each character that is not an ASCII letter or digit gives one underscore, whatever its length in
// bytes: "ação 2" becomes A__O_2. Underscores at the ends go, and a name with nothing left becomes
// CONTA. The literal "a\xff" "b" is split because the escape would otherwise take the b as another
// hexadecimal digit.
TEST(EnvNamePart, Table) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"pessoal", "PESSOAL"},     {"Minha empresa", "MINHA_EMPRESA"}, {"ação 2", "A__O_2"},
      {"!!!", "CONTA"},           {"", "CONTA"},                      {"  _x_  ", "X"},
      {"Empresa", "EMPRESA"},     {"empresa!", "EMPRESA"},            {"日本", "CONTA"},
      {"a\xff" "b", "A_B"},       {"\u00a0time\u00a0", "TIME"},       {"Já-2", "J__2"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(accounts::env_name_part(in), out) << in;
}

// Fifteen characters are refused with or without spaces around them, so padding does not count
// towards the length. White space inside a token is refused too, including the non-breaking space
// U+00A0 and the em space U+2003.
TEST_F(AccountsTest, TokensThatDoNotLookLikeTokensNeverReachTheProvider) {
  for (const std::string bad : {"abcdefghijklmno", "  abcdefghijklmno  ", "vcp_0123 456789abcdef", "vcp_0123\t456789abcdef",
                                "vcp_0123\u00a0456789abcdef", "vcp_0123\u2003456789abcdef", ""}) {
    const auto r = add(Provider::vercel, "x", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "isso não parece um token de acesso");
  }
  // No request was seen, so the check comes before the provider is asked, not after its answer.
  EXPECT_TRUE(vercel.seen().empty());
  EXPECT_TRUE(store->entries().empty());

  // Surrounding white space is trimmed before it is checked and stored.
  const auto ok = add(Provider::vercel, "x", "\n " + kVercelToken + " \t");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(store->read_token((*ok)[0].id), kVercelToken);
}

TEST_F(AccountsTest, AddStoresTheTokenAndTheFileWithoutIt) {
  auto r = add(Provider::supabase, "  pessoal ", kSupabaseToken);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 1u);
  const AccountView& v = (*r)[0];
  // The seconds in hexadecimal, then 00 for the first account; the second one, added in the same
  // second, ends in 01.
  EXPECT_EQ(v.id, "6553f10000");
  EXPECT_EQ(v.label, "pessoal");
  EXPECT_EQ(v.who, "Empresa");
  EXPECT_EQ(v.projects, 1u);
  EXPECT_EQ(v.refreshed, kNow);
  EXPECT_EQ(v.sample, std::vector<std::string>{"loja"});
  EXPECT_EQ(store->entries(), (std::map<std::string, std::string>{{"QoxUtil/conta/6553f10000", kSupabaseToken}}));

  r = add(Provider::vercel, "", kVercelToken);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)[1].id, "6553f10001");
  EXPECT_EQ((*r)[1].label, "ana");  // the identity when no label was given

  const auto text = read_file(state->path);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find(kSupabaseToken), std::string::npos);
  EXPECT_EQ(text->find(kVercelToken), std::string::npos);
  // The whole text is compared, which fixes the order of the keys, the two-space indent and the
  // absence of a final newline. A change of format has to be made here as well.
  EXPECT_EQ(*text,
            "{\n  \"accounts\": [\n    {\n      \"id\": \"6553f10000\",\n      \"kind\": \"supabase\",\n"
            "      \"label\": \"pessoal\",\n      \"who\": \"Empresa\",\n      \"added\": 1700000000,\n"
            "      \"refreshed\": 1700000000,\n      \"projects\": [\n        {\n          \"name\": \"loja\",\n"
            "          \"id\": \"abcdefghijklmnopqrst\",\n          \"team\": \"o1\",\n"
            "          \"team_name\": \"Empresa\"\n        }\n      ]\n    },\n    {\n      \"id\": \"6553f10001\",\n"
            "      \"kind\": \"vercel\",\n      \"label\": \"ana\",\n      \"who\": \"ana\",\n"
            "      \"added\": 1700000000,\n      \"refreshed\": 1700000000,\n      \"projects\": [\n        {\n"
            "          \"name\": \"site\",\n          \"id\": \"prj_1\",\n          \"team\": \"\",\n"
            "          \"team_name\": \"\"\n        },\n        {\n          \"name\": \"blog\",\n"
            "          \"id\": \"prj_2\",\n          \"team\": \"\",\n          \"team_name\": \"\"\n        }\n"
            "      ]\n    }\n  ]\n}");
  struct stat st {};
  ASSERT_EQ(::stat(state->path.c_str(), &st), 0);
  // Owner read and write only, since the file names the person's accounts and projects.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir() / "accounts.json.tmp"));
  EXPECT_EQ(load_accounts(state->path), list());
}

TEST_F(AccountsTest, Labels) {
  // Blank label and blank identity: the kind's name.
  test::vercel_basics(vercel, "", "");
  auto r = add(Provider::vercel, "   ", kVercelToken);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->back().label, "Vercel");
  // 40 characters keep their first 30 (characters, not bytes).
  const std::string forty = "çççççççççççççççççççççççççççççççççççççççç";
  r = add(Provider::supabase, forty, kSupabaseToken);
  ASSERT_TRUE(r) << r.error();
  // Each ç takes two bytes in UTF-8, so the label kept is 60 bytes long; cutting at 30 bytes would
  // leave 15 characters.
  EXPECT_EQ(r->back().label, "çççççççççççççççççççççççççççççç");
}

// Both labels give the name part EMPRESA, so they clash although their texts differ. The same part
// under another provider is accepted, and the refused token leaves no entry in the store.
TEST_F(AccountsTest, SameKindAndLabelPartClash) {
  ASSERT_TRUE(add(Provider::vercel, "Empresa", kVercelToken));
  const auto clash = add(Provider::vercel, "empresa!", kVercelToken);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error(), "já existe uma conta do Vercel chamada “empresa!”; dê outro nome a esta");
  EXPECT_TRUE(add(Provider::supabase, "Empresa", kSupabaseToken));
  EXPECT_EQ(list().size(), 2u);
  EXPECT_EQ(store->entries().size(), 2u);
}

TEST_F(AccountsTest, TheThirteenthTokenIsAskedAndThenRefused) {
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(add(Provider::vercel, "conta " + std::to_string(i), kVercelToken));
  // Drops the requests of the first twelve additions, so that whatever is seen below came from the
  // thirteenth.
  vercel.forget();
  const auto r = add(Provider::vercel, "mais uma", kVercelToken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "há contas demais conectadas; remova uma antes");
  // The limit is applied after the provider has answered, so a bad token is reported as such even
  // when the list is full.
  EXPECT_FALSE(vercel.seen().empty());
  EXPECT_EQ(list().size(), 12u);
  EXPECT_EQ(store->entries().size(), 12u);
}

TEST_F(AccountsTest, IdsNeverRepeatSoNoTokenOverwritesAnother) {
  // At 1,700,000,000 s with two accounts connected the id is 6553f10002.
  ASSERT_TRUE(add(Provider::vercel, "a", kVercelToken));
  ASSERT_TRUE(add(Provider::vercel, "b", kVercelToken));
  auto r = add(Provider::supabase, "c", kSupabaseToken);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->back().id, "6553f10002");

  // After a removal, two more accounts in the same second: each gets an id
  // no other account has, nor the removed one.
  ASSERT_TRUE(accounts::remove_account(*state, "6553f10000"));
  // Changes the token of account b to a recognisable text; if a later addition were given b's id,
  // its write would replace this text and the check below would fail.
  ASSERT_TRUE(store->write_token("6553f10001", "token-da-conta-b-0000"));
  // Two accounts are left, so a number taken from the count alone would be 02, which c already
  // has.
  ASSERT_TRUE(add(Provider::vercel, "d", kVercelToken));
  ASSERT_TRUE(add(Provider::vercel, "e", kVercelToken));
  std::set<std::string> ids;
  for (const auto& a : list()) ids.insert(a.id);
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids.count("6553f10000"), 0u);
  EXPECT_EQ(store->read_token("6553f10001"), "token-da-conta-b-0000");
  EXPECT_EQ(store->entries().size(), 4u);

  // The removed account's id is not given again in the same second either,
  // while its removal may still be deleting that id's token.
  for (const auto& a : list()) ASSERT_TRUE(accounts::remove_account(*state, a.id));
  r = add(Provider::vercel, "f", kVercelToken);
  ASSERT_TRUE(r);
  // Five ids, 00 to 04, were given in this second. The list is empty now, yet the number goes on
  // to 05 instead of starting again at 00.
  EXPECT_EQ(r->back().id, "6553f10005");
}

// The token has to be stored before the account is listed or saved; otherwise a refusal would
// leave an account that can never be refreshed.
TEST_F(AccountsTest, AStoreThatRefusesTheTokenAddsNothing) {
  store->fail_writes(true);
  const auto r = add(Provider::vercel, "x", kVercelToken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "o sistema não deixou guardar o token");
  EXPECT_TRUE(list().empty());
  EXPECT_FALSE(std::filesystem::exists(state->path));
}

TEST_F(AccountsTest, ProviderErrorsPassUnchangedAndStoreNothing) {
  vercel.reply("/v2/user", {500, "{}", {}});
  const auto r = add(Provider::vercel, "x", kVercelToken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "o serviço respondeu com o erro 500");
  EXPECT_TRUE(list().empty());
  // The empty store shows that a token is kept only after the provider has accepted it.
  EXPECT_TRUE(store->entries().empty());
}

TEST_F(AccountsTest, RemoveRewritesTheFileAndDeletesTheToken) {
  ASSERT_TRUE(add(Provider::vercel, "x", kVercelToken));
  // Plants a token that belongs to no account, as an interrupted removal could leave behind.
  store->put_raw("sem-conta", "resto-de-outra-vez-000");
  const auto before = list();
  // An unknown id: the list stays, the file is written again, its entry goes.
  std::filesystem::remove(state->path);
  const auto same = accounts::remove_account(*state, "sem-conta");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(state->path));
  EXPECT_EQ(store->read_token("sem-conta"), std::nullopt);

  const auto none = accounts::remove_account(*state, before[0].id);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(store->entries().empty());
  EXPECT_TRUE(load_accounts(state->path).empty());
}

TEST_F(AccountsTest, RefreshReplacesProjectsAndKeepsLabelAndAdded) {
  ASSERT_TRUE(add(Provider::vercel, "meu", kVercelToken));
  const std::string id = list()[0].id;
  vercel.json("/v2/user", {{"user", {{"username", "ana2"}}}});
  // Here pagination has no next at all, which must end the listing just as the null in SetUp does.
  vercel.json("/v9/projects?limit=100", {{"projects", {test::vercel_project("prj_9", "novo")}}, {"pagination", json::object()}});
  const auto r = accounts::refresh_account(*state, id, kNow + 50);
  ASSERT_TRUE(r) << r.error();
  // This copy is the reference for the failures below: after a refused token and after a missing
  // one the account must still equal it, refreshed time included.
  const Account a = list()[0];
  EXPECT_EQ(a.label, "meu");
  EXPECT_EQ(a.who, "ana2");
  EXPECT_EQ(a.added, kNow);
  EXPECT_EQ(a.refreshed, kNow + 50);
  ASSERT_EQ(a.projects.size(), 1u);
  EXPECT_EQ(a.projects[0].id, "prj_9");
  EXPECT_EQ(load_accounts(state->path), list());

  // Failures leave the account as it was.
  vercel.reply("/v2/user", {401, "{}", {}});
  EXPECT_EQ(accounts::refresh_account(*state, id).error(),
            "o token não foi aceito: está errado, expirou ou não tem permissão");
  EXPECT_EQ(list()[0], a);
  EXPECT_EQ(accounts::refresh_account(*state, "nenhuma").error(), "essa conta não está mais conectada");
  // The account stays listed while its token is gone, which gets a different message from an
  // unknown account.
  store->delete_token(id);
  EXPECT_EQ(accounts::refresh_account(*state, id).error(),
            "o sistema não tem mais o token desta conta; remova-a e conecte de novo");
  EXPECT_EQ(list()[0], a);
}

// A token the keyring holds but will not give now is not a lost token: only
// a token found missing asks for the account to be connected again.
TEST_F(AccountsTest, RefreshTellsALockedKeyringApartFromALostToken) {
  ASSERT_TRUE(add(Provider::vercel, "meu", kVercelToken));
  const std::string id = list()[0].id;
  const Account a = list()[0];
  const std::vector<std::pair<TokenState, std::string>> rows = {
      {TokenState::locked, "o chaveiro de senhas está trancado; destranque-o e tente de novo"},
      {TokenState::unreachable,
       "não consegui falar com o chaveiro de senhas do sistema; confira se ele está rodando e tente de novo"},
  };
  for (const auto& [state_now, text] : rows) {
    // Makes the store answer reads with this state while it still holds the token, so the message
    // must come from the state and not from the absence of a value.
    store->answer_reads(state_now);
    EXPECT_EQ(accounts::refresh_account(*state, id).error(), text);
    EXPECT_EQ(list()[0], a);
  }
  store->answer_reads(TokenState::found);
  EXPECT_EQ(store->read_token(id), kVercelToken) << "the token is still there";
}

TEST_F(AccountsTest, AnAccountRemovedDuringItsRefreshIsNotBroughtBack) {
  ASSERT_TRUE(add(Provider::vercel, "x", kVercelToken));
  const std::string id = list()[0].id;
  auto scripted = std::make_shared<ScriptedFetcher>();
  // Removes the account from inside the fetch, on the same thread, so it is already gone when the
  // provider's answer is to be applied. The refresh then succeeds with the list as it stands, and
  // neither the list nor the file gets the account back.
  scripted->fn = [&](Provider, const std::string&) -> Result<AccountInfo> {
    EXPECT_TRUE(accounts::remove_account(*state, id));
    return AccountInfo{"ana", {Project{"novo", "prj_9", "", ""}}};
  };
  state->fetcher = scripted;
  const auto r = accounts::refresh_account(*state, id);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(list().empty());
  EXPECT_TRUE(load_accounts(state->path).empty());
}

TEST_F(AccountsTest, StaleAccountsAreRefreshedInTheBackgroundOneRunAtATime) {
  // The real clock is needed because refresh_stale_accounts takes no time from the caller.
  const std::uint64_t now = now_secs();
  ASSERT_TRUE(add(Provider::vercel, "velha", kVercelToken, now));
  ASSERT_TRUE(add(Provider::supabase, "nova", kSupabaseToken, now));
  {
    std::lock_guard lock(state->mutex);
    state->accounts[0].refreshed = 0;            // read from a file without `refreshed`
    // An age computed as a plain unsigned now - refreshed would wrap to a huge number here and
    // make the account look stale.
    state->accounts[1].refreshed = now + 3600;   // in the future: not stale
  }
  EXPECT_EQ(accounts::stale_account_ids(*state, now), std::vector<std::string>{list()[0].id});

  // A held fetch shows that a second start while one runs does nothing.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  int calls = 0;
  auto scripted = std::make_shared<ScriptedFetcher>();
  auto real = state->fetcher;
  scripted->fn = [&](Provider kind, const std::string& token) {
    {
      std::unique_lock lock(m);
      ++calls;
      cv.wait(lock, [&] { return release; });
    }
    return real->fetch_accounts(kind, token);
  };
  state->fetcher = scripted;
  EXPECT_TRUE(accounts::refresh_stale_accounts(state));
  // The first run is still held, as release is false, so this answer does not depend on timing.
  EXPECT_FALSE(accounts::refresh_stale_accounts(state));
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(wait_refresh_done());
  // One call covers both claims: the account dated in the future was not fetched, and the second
  // start added no fetch.
  EXPECT_EQ(calls, 1);
  EXPECT_GE(list()[0].refreshed, now);
  EXPECT_TRUE(accounts::stale_account_ids(*state, now_secs()).empty());

  // A failed background refresh marks the account for another try in 900 s.
  {
    std::lock_guard lock(state->mutex);
    state->accounts[0].refreshed = 0;
  }
  vercel.reply("/v2/user", {500, "{}", {}});
  state->fetcher = real;
  // Taken before the start; together with the clock read after the end it brackets the unknown
  // moment of the failure.
  const std::uint64_t before = now_secs();
  ASSERT_TRUE(accounts::refresh_stale_accounts(state));
  ASSERT_TRUE(wait_refresh_done());
  const std::uint64_t marked = list()[0].refreshed;
  // An account is stale when older than 43200 s. The failure is marked as 42300 s ago, so 900 s
  // remain until the next try.
  EXPECT_GE(marked, before - 42300);
  EXPECT_LE(marked, now_secs() - 42300);
  // An age of exactly 43200 s is not yet stale; one second more is. The other account is dated
  // 3600 s ahead, still later than this moment about 901 s from now, so the single id found is the
  // failed one.
  EXPECT_TRUE(accounts::stale_account_ids(*state, marked + 43200).empty());
  EXPECT_EQ(accounts::stale_account_ids(*state, marked + 43201).size(), 1u);
  // The marker is not written by itself: the file keeps the last good fetch.
  EXPECT_GE(load_accounts(state->path)[0].refreshed, now);
}

TEST(AccountViewTest, SampleHoldsTheFirstFourNames) {
  // The values go by position: 1 is the added time and 2 the refreshed time. The JSON below shows
  // the 2 and has no added key.
  Account a{"id", Provider::vercel, "x", "w", 1, 2, {}};
  for (int i = 0; i < 7; ++i) a.projects.push_back(Project{"p" + std::to_string(i), std::to_string(i), "", ""});
  const auto v = accounts::account_view(a);
  // The count covers all seven projects while the sample stops at four, so the count must not be
  // taken from the sample.
  EXPECT_EQ(v.projects, 7u);
  EXPECT_EQ(v.sample, (std::vector<std::string>{"p0", "p1", "p2", "p3"}));
  EXPECT_EQ(qox::json::write(v),
            R"({"id":"id","kind":"vercel","label":"x","who":"w","projects":7,"refreshed":2,"sample":["p0","p1","p2","p3"]})");
}

}  // namespace
}  // namespace qox
