// The provider fetch against loopback stand-ins of the Vercel and Supabase
// APIs: identities, teams and organizations, project pages with the cursor,
// and every failure's text.
#include <gtest/gtest.h>

#include <cstdlib>

#include "accounts/fetch.h"
#include "stand_in.h"

namespace qox {
namespace {
using nlohmann::json;
using test::ProviderStandIn;

const std::string kToken = "vcp_0123456789abcdefXYZ";

// Proxy settings of the machine must not reach the loopback stand-ins.
class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
      ::unsetenv(n);
  }
  // The Vercel address comes first, then the Supabase one.
  accounts::ProviderBases bases() const { return {vercel.base(), supabase.base()}; }
  // Makes a new fetcher on each call, so a test can change the replies and fetch again with
  // nothing carried over in the fetcher.
  Result<AccountInfo> fetch(Provider kind) { return accounts::make_curl_accounts_fetcher(bases())->fetch_accounts(kind, kToken); }

  ProviderStandIn vercel{kToken};
  ProviderStandIn supabase{kToken};
};

// Puts each project in one string as id|name|team|team_name, so one comparison covers content and
// order. Empty fields stay visible: a personal project reads prj_1|site||.
std::vector<std::string> ids_of(const AccountInfo& info) {
  std::vector<std::string> out;
  for (const auto& p : info.projects) out.push_back(p.id + "|" + p.name + "|" + p.team + "|" + p.team_name);
  return out;
}

TEST_F(FetchTest, VercelScopesPagesAndSharedProjects) {
  // With an empty username the identity falls back to the email address.
  vercel.json("/v2/user", {{"user", {{"username", ""}, {"email", "ana@exemplo.com"}}}});
  // The second team has no name, so its slug, estudio, has to stand in for it in the project list.
  vercel.json("/v2/teams?limit=100", {{"teams", {{{"id", "team_a&b"}, {"name", "Loja"}, {"slug", "loja"}},
                                                  {{"id", "team_2"}, {"name", ""}, {"slug", "estudio"}}}}});
  // The personal scope on two pages; the cursor is taken as it came.
  vercel.json("/v9/projects?limit=100",
              {{"projects", {test::vercel_project("prj_1", "site"), test::vercel_project("", "sem-id")}},
               {"pagination", {{"next", 1700000000123LL}}}});
  // The until value is the next cursor of the page before, digit for digit; the null cursor here
  // ends the scope.
  vercel.json("/v9/projects?limit=100&until=1700000000123",
              {{"projects", {test::vercel_project("prj_2", "blog")}}, {"pagination", {{"next", nullptr}}}});
  // The first team's id is escaped in the query; a project both teams reach
  // is listed once, under the first.
  vercel.json("/v9/projects?limit=100&teamId=team_a%26b",
              {{"projects", {test::vercel_project("prj_3", "loja-web"), test::vercel_project("prj_1", "site")}},
               {"pagination", {{"next", -1}}}});
  // prj_3 was already listed under the first team and is dropped here. The cursor is a string, not
  // a number, and is not followed: no request with until=7 appears in the targets below.
  vercel.json("/v9/projects?limit=100&teamId=team_2",
              {{"projects", {test::vercel_project("prj_3", "loja-web"), test::vercel_project("prj_4", "app")}},
               {"pagination", {{"next", "7"}}}});

  const auto info = fetch(Provider::vercel);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->who, "ana@exemplo.com");
  // Personal projects come first, then the teams in the order they were listed. The entry without
  // an id is gone, and prj_1 keeps its empty team although the first team reaches it too.
  EXPECT_EQ(ids_of(*info), (std::vector<std::string>{"prj_1|site||", "prj_2|blog||", "prj_3|loja-web|team_a&b|Loja",
                                                     "prj_4|app|team_2|estudio"}));
  // The exact list fixes the order of the requests and shows that the cursors null, -1 and "7"
  // each end their scope without another request.
  EXPECT_EQ(vercel.targets(),
            (std::vector<std::string>{"/v2/user", "/v2/teams?limit=100", "/v9/projects?limit=100",
                                      "/v9/projects?limit=100&until=1700000000123",
                                      "/v9/projects?limit=100&teamId=team_a%26b",
                                      "/v9/projects?limit=100&teamId=team_2"}));
  // The token and the user agent have to go with every request, the later pages and team scopes
  // included.
  for (const auto& r : vercel.seen()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.headers.at("user-agent"), "qox-util");
    EXPECT_EQ(r.headers.at("authorization"), "Bearer " + kToken);
  }
  EXPECT_EQ(supabase.seen().size(), 0u);
}

TEST_F(FetchTest, VercelAsksAtMostFivePagesPerScopeAndAFailedPageEndsOnlyItsScope) {

  test::vercel_basics(vercel, "ana");
  vercel.json("/v2/teams?limit=100", {{"teams", {{{"id", "t1"}, {"name", "Time"}}}}});
  // Starts a chain of cursors: this page points to 1, and each page i after it points to i + 1.
  vercel.json("/v9/projects?limit=100", {{"projects", {test::vercel_project("p0", "p0")}}, {"pagination", {{"next", 1}}}});
  // Replies exist beyond the limit, so it is the fetcher that stops and not a page that is
  // lacking.
  for (int i = 1; i <= 6; ++i)
    vercel.json("/v9/projects?limit=100&until=" + std::to_string(i),
                {{"projects", {test::vercel_project("p" + std::to_string(i), "x")}}, {"pagination", {{"next", i + 1}}}});
  vercel.json("/v9/projects?limit=100&teamId=t1", {{"projects", {test::vercel_project("t0", "t0")}}, {"pagination", {{"next", 9}}}});
  // The team's second page fails; the project t0 from its first page must survive.
  vercel.reply("/v9/projects?limit=100&teamId=t1&until=9", {500, "{}", {}});

  const auto info = fetch(Provider::vercel);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->who, "ana");
  // Five personal pages, p0 to p4, plus t0 make 6. The failed page adds nothing and does not turn
  // the whole fetch into an error.
  ASSERT_EQ(info->projects.size(), 6u);
  EXPECT_EQ(info->projects[4].id, "p4");
  EXPECT_EQ(info->projects[5].id, "t0");
  // The fifth page did offer cursor 5, so a request for it would mean a sixth page.
  for (const auto& t : vercel.targets()) EXPECT_NE(t, "/v9/projects?limit=100&until=5");
}

TEST_F(FetchTest, VercelTeamsThatFailAreLeftOut) {
  test::vercel_basics(vercel, "ana");
  // Only the list of teams fails. The identity is known by then, so the fetch succeeds and goes on
  // to the personal projects, its last request.
  vercel.reply("/v2/teams?limit=100", {500, "{}", {}});
  const auto info = fetch(Provider::vercel);
  ASSERT_TRUE(info) << info.error();
  EXPECT_TRUE(info->projects.empty());
  EXPECT_EQ(vercel.targets().back(), "/v9/projects?limit=100");
}

TEST_F(FetchTest, SupabaseProjectsAndOrganizations) {
  // Three cases: with both a ref and an id the ref wins; an empty ref falls back to the id; a
  // project with neither is left out. The second one also names an organization that is not in the
  // list, so its team name stays empty.
  supabase.json("/v1/projects", json::array({
                                    {{"ref", "abcdefghijklmnopqrst"}, {"id", "x"}, {"name", "loja"}, {"organization_id", "org1"}},
                                    {{"ref", ""}, {"id", "only-id"}, {"name", "blog"}, {"organization_id", "orgX"}},
                                    {{"name", "sem-id"}, {"organization_id", "org1"}},
                                }));
  supabase.json("/v1/organizations", json::array({{{"id", "org1"}, {"name", "Empresa"}},
                                                  {{"id", "org2"}, {"name", ""}},
                                                  {{"id", "org3"}, {"name", "Pessoal"}}}));
  const auto info = fetch(Provider::supabase);
  ASSERT_TRUE(info) << info.error();
  // Supabase's identity is the organization names joined with commas; org2 has no name and is
  // skipped.
  EXPECT_EQ(info->who, "Empresa, Pessoal");
  EXPECT_EQ(ids_of(*info), (std::vector<std::string>{"abcdefghijklmnopqrst|loja|org1|Empresa", "only-id|blog|orgX|"}));

  // Organizations that cannot be read leave the identity empty.
  supabase.reply("/v1/organizations", {500, "", {}});
  const auto again = fetch(Provider::supabase);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->who, "");
  // The projects themselves are still returned, only without the name of their organization.
  EXPECT_EQ(again->projects[0].team_name, "");
  EXPECT_EQ(vercel.seen().size(), 0u);
}

TEST_F(FetchTest, TheIdentityRequestDecidesAndNoErrorShowsTheToken) {
  struct Row {
    test::HttpReply reply;
    std::string error;
  };
  // Each row pairs a reply with its exact error text. A 204 is refused although it is a success
  // code, since only a 200 brings the identity. The redirect must not be followed: its target is a
  // port with no service, so following it would give the connection error instead of 301. The last
  // two 200 rows have bodies that are not JSON, one of them not even valid UTF-8.
  const std::vector<Row> rows = {
      {{401, "{}", {}}, "o token não foi aceito: está errado, expirou ou não tem permissão"},
      {{403, "{}", {}}, "o token não foi aceito: está errado, expirou ou não tem permissão"},
      {{500, "{}", {}}, "o serviço respondeu com o erro 500"},
      {{204, "", {}}, "o serviço respondeu com o erro 204"},
      {{301, "", {{"Location", "http://127.0.0.1:1/v2/user"}}}, "o serviço respondeu com o erro 301"},
      {{200, "<html>não é json</html>", {}}, "o serviço respondeu algo que eu não entendi"},
      {{200, "\xff\xfe{", {}}, "o serviço respondeu algo que eu não entendi"},
      {{-1, "", {}}, "não consegui falar com o serviço; confira a internet"},
  };
  for (const auto& r : rows) {
    vercel.reply("/v2/user", r.reply);
    // Supabase has no separate identity request here: the project list comes first and decides, so
    // the same reply is set on that path.
    supabase.reply("/v1/projects", r.reply);
    for (const Provider kind : {Provider::vercel, Provider::supabase}) {
      const auto info = fetch(kind);
      ASSERT_FALSE(info) << r.error;
      EXPECT_EQ(info.error(), r.error);
    }
  }
  // A token the service refuses, and a service that is not there at all.
  vercel.set_token("outro");
  EXPECT_EQ(fetch(Provider::vercel).error(), "o token não foi aceito: está errado, expirou ou não tem permissão");
  // Nothing is expected to listen on port 1 of the loopback address, so the connection itself
  // fails and no HTTP status comes back.
  accounts::ProviderBases nowhere{"http://127.0.0.1:1", "http://127.0.0.1:1"};
  const auto none = accounts::make_curl_accounts_fetcher(nowhere)->fetch_accounts(Provider::vercel, kToken);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "não consegui falar com o serviço; confira a internet");
  // Only the identity request went out after a failure.
  for (const auto& t : vercel.targets()) EXPECT_EQ(t, "/v2/user");
}

TEST(UrlQueryValue, EscapesAllButUnreserved) {
  // Letters, digits and the marks - _ . ~ are the unreserved characters of a URL and pass
  // unchanged.
  EXPECT_EQ(accounts::url_query_value("team_AZ-09.~"), "team_AZ-09.~");
  // A space becomes %20, not a plus sign. The é is two bytes in UTF-8, C3 and A9, and each is
  // escaped on its own.
  EXPECT_EQ(accounts::url_query_value("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
}

}  // namespace
}  // namespace qox
