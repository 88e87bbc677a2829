// Which connected project a folder is, the "accounts_for" answer, and the
// accounts part of the context with its environment pairs: exact texts for
// folders with and without links, in temporary folders.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "accounts/accounts.h"
#include "accounts/links.h"
#include "platform/clock.h"
#include "platform/credential_store.h"
#include "support/test_support.h"

namespace qox {
namespace {
namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

const std::string kRef = "abcdefghijklmnopqrst";

Account account(const std::string& id, Provider kind, const std::string& label, std::vector<Project> projects) {
  return Account{id, kind, label, "", 1, now_secs(), std::move(projects)};
}

class LinksTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    state = std::make_shared<AccountsState>();
    state->path = dir() / "accounts.json";
    state->credentials = store;
  }
  void set(std::vector<Account> list) {
    std::lock_guard lock(state->mutex);
    state->accounts = std::move(list);
    for (const auto& a : state->accounts) (void)store->write_token(a.id, "token-de-" + a.id + "-0000");
  }
  fs::path folder(const std::string& name) {
    const fs::path p = dir() / name;
    fs::create_directories(p);
    return p;
  }
  std::vector<std::string> links_of(const fs::path& f) {
    std::vector<std::string> out;
    for (const auto& l : accounts::project_links(*state, f.string()))
      out.push_back(std::string(provider_name(l.kind)) + " " + l.account + " " + l.account_id + " " + l.project.id +
                    (l.linked ? " exato" : " nome"));
    return out;
  }
  accounts::AccountsContext context(const fs::path& f, bool tokens = true) {
    return accounts::accounts_context(state, f.string(), tokens);
  }

  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
  std::shared_ptr<AccountsState> state;
};

TEST(SupabaseRef, FoundOnlyInARunOfExactlyTwentyCharacters) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"NEXT_PUBLIC_SUPABASE_URL=https://" + kRef + ".supabase.co\n", kRef},
      {"URL=https://" + kRef + "u.supabase.co", std::nullopt},                           // 21 characters
      {"A=https://x" + kRef + ".supabase.co B=https://" + kRef + ".supabase.co", kRef},  // the later one
      {"URL=https://ABCdefghijklmnopqrst.supabase.co", std::nullopt},                     // upper case ends the run
      {"URL=https://abcd.supabase.co", std::nullopt},
      {kRef + ".supabase.co", kRef},
      {"db." + kRef + ".supabase.com", kRef},
      {"", std::nullopt},
  };
  for (const auto& [text, ref] : rows) EXPECT_EQ(accounts::supabase_ref_in(text), ref) << text;
}

TEST_F(LinksTest, ProjectLinksTable) {
  set({account("s1", Provider::supabase, "db", {{"loja", kRef, "o1", "Empresa"}, {"my-app", "zzzzzzzzzzzzzzzzzzzz", "o1", "Empresa"}}),
       account("v1", Provider::vercel, "Empresa", {{"web", "prj_web", "team_1", "Time"}, {"my-app", "prj_a", "", ""}}),
       account("v2", Provider::vercel, "Pessoal", {{"blog", "prj_blog", "", ""}, {"dup", "prj_d1", "", ""}}),
       account("v3", Provider::vercel, "Outra", {{"dup", "prj_d2", "", ""}})});

  // The project-ref file links whatever the folder is called.
  auto f = folder("qualquer");
  test::write_text(f / "supabase" / ".temp" / "project-ref", "  " + kRef + "\n");
  EXPECT_EQ(links_of(f), std::vector<std::string>{"supabase db s1 " + kRef + " exato"});

  // An .env with a 21-character reference is passed over; a later file has one.
  f = folder("loja2");
  test::write_text(f / ".env.local", "X=https://" + kRef + "u.supabase.co\n");
  test::write_text(f / ".env.production", "X=https://" + kRef + ".supabase.co\n");
  test::write_text(f / ".vercel" / "project.json", R"({"projectId":"prj_web","orgId":"team_1"})");
  EXPECT_EQ(links_of(f), (std::vector<std::string>{"supabase db s1 " + kRef + " exato", "vercel Empresa v1 prj_web exato"}));

  // By name, ignoring ASCII case: the folder My-App matches my-app in both kinds.
  f = folder("My-App");
  EXPECT_EQ(links_of(f), (std::vector<std::string>{"supabase db s1 zzzzzzzzzzzzzzzzzzzz nome", "vercel Empresa v1 prj_a nome"}));

  // The package's name counts too; a name two accounts hold links nothing.
  f = folder("pasta");
  test::write_text(f / "package.json", R"({"name":"dup","version":"1.0.0"})");
  EXPECT_TRUE(links_of(f).empty());
  test::write_text(f / "package.json", R"({"name":"blog"})");
  EXPECT_EQ(links_of(f), std::vector<std::string>{"vercel Pessoal v2 prj_blog nome"});

  // An id no account holds falls back to the names; unreadable files count as absent.
  f = folder("web");
  test::write_text(f / ".vercel" / "project.json", R"({"projectId":"prj_outro"})");
  test::write_text(f / "package.json", "{não é json");
  test::write_text(f / "supabase" / ".temp" / "project-ref", "   \n");
  EXPECT_EQ(links_of(f), std::vector<std::string>{"vercel Empresa v1 prj_web nome"});
  fs::create_directories(f / ".env");  // a folder where a file is looked for
  EXPECT_EQ(links_of(f), std::vector<std::string>{"vercel Empresa v1 prj_web nome"});

  EXPECT_TRUE(links_of(dir() / "nao-existe").empty());
  EXPECT_EQ(accounts::project_links(*state, "").size(), 0u);
}

TEST_F(LinksTest, AccountsForAnswer) {
  set({account("v1", Provider::vercel, "Empresa", {{"web", "prj_web", "team_1", "Time"}})});
  const auto f = folder("web");
  EXPECT_EQ(accounts::accounts_for_json(accounts::project_links(*state, f.string())).dump(),
            R"([{"kind":"vercel","account":"Empresa","project":{"name":"web","id":"prj_web","team":"team_1","team_name":"Time"},"linked":false}])");
  // A trailing slash names the same folder.
  EXPECT_EQ(accounts::project_links(*state, f.string() + "/").size(), 1u);
}

const std::string kHeader =
    "Contas que a pessoa conectou no Qox Util (use-as quando o pedido envolver banco de dados ou publicação):";
const std::string kClosing =
    "Quando a pessoa citar um projeto pelo nome, ache-o na lista acima e use o token da conta dele: as linhas de "
    "comando `supabase` (com --project-ref e SUPABASE_ACCESS_TOKEN) e `vercel` (com --token), ou as APIs dos dois. "
    "Se o mesmo nome existir em mais de uma conta, pergunte qual. Nunca mostre um token nem o grave em arquivo.";

TEST_F(LinksTest, ContextOfALinkedFolderGivesOnlyThatAccountAndTheOnlyOneOfItsKind) {
  set({account("s1", Provider::supabase, "Banco pessoal", {{"loja", kRef, "o1", "Empresa"}, {"velho", "ref2", "", ""}}),
       account("v1", Provider::vercel, "Empresa", {{"web", "prj_web", "team_1", "Time"}}),
       account("v2", Provider::vercel, "Pessoal", {{"blog", "prj_blog", "", ""}})});
  const auto f = folder("site");
  test::write_text(f / ".vercel" / "project.json", R"({"projectId":"prj_web"})");

  const auto ctx = context(f);
  EXPECT_EQ(ctx.text, kHeader + "\n"
                      "- Supabase “Banco pessoal” (token na variável QOX_SUPABASE_TOKEN_BANCO_PESSOAL): loja [" + kRef +
                          ", em Empresa], velho [ref2].\n"
                      "- Vercel “Empresa” (token na variável QOX_VERCEL_TOKEN_EMPRESA): web [prj_web, em Time].\n"
                      "Esta pasta é o projeto “web” [prj_web] do Vercel “Empresa”: VERCEL_TOKEN já é o token dessa conta.\n" +
                          kClosing);
  EXPECT_EQ(ctx.env, (Env{{"SUPABASE_ACCESS_TOKEN", "token-de-s1-0000"},
                          {"QOX_SUPABASE_TOKEN_BANCO_PESSOAL", "token-de-s1-0000"},
                          {"VERCEL_TOKEN", "token-de-v1-0000"},
                          {"QOX_VERCEL_TOKEN_EMPRESA", "token-de-v1-0000"},
                          {"VERCEL_ORG_ID", "team_1"},
                          {"VERCEL_PROJECT_ID", "prj_web"}}));

  // A turn that gets no tokens is told of none.
  const auto none = context(f, false);
  EXPECT_EQ(none.text, "");
  EXPECT_TRUE(none.env.empty());
}

// An account whose token the keyring holds locked is left out of the
// agent's context with the reason, so the agent can tell the person.
TEST_F(LinksTest, ContextSaysWhyALockedAccountIsLeftOut) {
  set({account("v1", Provider::vercel, "Empresa", {{"web", "prj_web", "team_1", "Time"}})});
  const auto f = folder("site");
  store->answer_reads(TokenState::locked);
  const auto ctx = context(f);
  EXPECT_EQ(ctx.text, kHeader + "\n"
                      "- Vercel “Empresa”: sem token agora (o chaveiro de senhas está trancado; destranque-o e tente de "
                      "novo); se o pedido precisar desta conta, diga isso à pessoa.");
  EXPECT_TRUE(ctx.env.empty());
  store->answer_reads(TokenState::found);
  EXPECT_EQ(context(f).env.size(), 2u);
}

TEST_F(LinksTest, ContextOfAFolderWithoutLinks) {
  // Two Vercel accounts and no link: neither is given; the only Supabase
  // account is.
  set({account("v1", Provider::vercel, "Empresa", {{"web", "prj_web", "team_1", "Time"}}),
       account("v2", Provider::vercel, "Pessoal", {}),
       account("s1", Provider::supabase, "db", {})});
  const auto f = folder("outra");
  auto ctx = context(f);
  EXPECT_EQ(ctx.text, kHeader + "\n- Supabase “db” (token na variável QOX_SUPABASE_TOKEN_DB): nenhum projeto.\n" + kClosing);
  EXPECT_EQ(ctx.env, (Env{{"SUPABASE_ACCESS_TOKEN", "token-de-s1-0000"}, {"QOX_SUPABASE_TOKEN_DB", "token-de-s1-0000"}}));

  // Nothing given: no text at all.
  set({account("v1", Provider::vercel, "Empresa", {}), account("v2", Provider::vercel, "Pessoal", {})});
  ctx = context(f);
  EXPECT_EQ(ctx.text, "");
  EXPECT_TRUE(ctx.env.empty());
  set({});
  EXPECT_EQ(context(f).text, "");
}

TEST_F(LinksTest, ContextOfANameLinkAndOfALongProjectList) {
  std::vector<Project> many;
  for (int i = 0; i < 45; ++i) many.push_back({"p" + std::to_string(i), "id" + std::to_string(i), "", ""});
  many.push_back({"my-app", "prj_a", "team_9", "Time"});
  set({account("v1", Provider::vercel, "Empresa", many)});
  const auto f = folder("My-App");
  const auto ctx = context(f);
  std::string list;
  for (int i = 0; i < 40; ++i) list += "p" + std::to_string(i) + " [id" + std::to_string(i) + "], ";
  EXPECT_EQ(ctx.text, kHeader + "\n- Vercel “Empresa” (token na variável QOX_VERCEL_TOKEN_EMPRESA): " + list +
                          "e mais 6.\n"
                          "Esta pasta parece ser (pelo nome) o projeto “my-app” [prj_a] do Vercel “Empresa”: "
                          "VERCEL_TOKEN já é o token dessa conta.\n" +
                          kClosing);
  // Found by name only: no team or project variables.
  EXPECT_EQ(ctx.env, (Env{{"VERCEL_TOKEN", "token-de-v1-0000"}, {"QOX_VERCEL_TOKEN_EMPRESA", "token-de-v1-0000"}}));
}

TEST_F(LinksTest, ContextNeverNamesAVariableTheTurnDoesNotHave) {
  set({account("v1", Provider::vercel, "Empresa", {{"web", "prj_web", "team_1", "Time"}}),
       account("s1", Provider::supabase, "db", {{"loja", kRef, "", ""}})});
  const auto f = folder("web");
  test::write_text(f / ".vercel" / "project.json", R"({"projectId":"prj_web"})");
  test::write_text(f / "supabase" / ".temp" / "project-ref", kRef);
  // The linked Vercel account's token is gone from the store: its line, its
  // link line and its variables all go.
  store->delete_token("v1");
  const auto ctx = context(f);
  EXPECT_EQ(ctx.text, kHeader + "\n- Supabase “db” (token na variável QOX_SUPABASE_TOKEN_DB): loja [" + kRef + "].\n"
                          "Esta pasta é o projeto “loja” [" + kRef + "] do Supabase “db”: SUPABASE_ACCESS_TOKEN já é o "
                          "token dessa conta.\n" + kClosing);
  EXPECT_EQ(ctx.env, (Env{{"SUPABASE_ACCESS_TOKEN", "token-de-s1-0000"}, {"QOX_SUPABASE_TOKEN_DB", "token-de-s1-0000"}}));
  for (const auto& [name, value] : ctx.env) EXPECT_NE(ctx.text.find(name), std::string::npos) << name;
}

TEST_F(LinksTest, TwoLabelsWithOneVariableNameKeepTheGivenAccount) {
  // Possible when accounts.json was edited by hand: "Pessoal" and "pessoal".
  set({account("v1", Provider::vercel, "Pessoal", {{"blog", "prj_blog", "", ""}}),
       account("v2", Provider::vercel, "pessoal", {{"site", "prj_site", "", ""}}),
       account("v3", Provider::vercel, "PESSOAL", {{"site2", "prj_site2", "", ""}})});
  const auto f = folder("site");
  const auto ctx = context(f);
  EXPECT_EQ(ctx.env, (Env{{"VERCEL_TOKEN", "token-de-v2-0000"}, {"QOX_VERCEL_TOKEN_PESSOAL", "token-de-v2-0000"}}));
  EXPECT_EQ(ctx.text.find("blog"), std::string::npos);
}

// A fetcher that only counts, for the refresh a context build starts.
class CountingFetcher : public AccountsFetcher {
 public:
  std::atomic<int> calls{0};
  Result<AccountInfo> fetch_accounts(Provider, const std::string&) override {
    ++calls;
    return AccountInfo{"quem", {}};
  }
};

TEST_F(LinksTest, AContextBuildStartsTheRefreshOfStaleAccountsWithoutWaiting) {
  auto fetcher = std::make_shared<CountingFetcher>();
  state->fetcher = fetcher;
  set({account("v1", Provider::vercel, "Empresa", {{"web", "prj_web", "", ""}})});
  {
    std::lock_guard lock(state->mutex);
    state->accounts[0].refreshed = 0;
  }
  const auto f = folder("web");
  // The context is built from the list as it is now.
  EXPECT_NE(context(f).text.find("web [prj_web]"), std::string::npos);
  for (int i = 0; i < 500 && (fetcher->calls.load() == 0 || state->refreshing.load()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(fetcher->calls.load(), 1);
  EXPECT_FALSE(state->refreshing.load());
  // Refreshed: not asked again by the next build.
  EXPECT_EQ(context(f).text.find("web [prj_web]"), std::string::npos);
  EXPECT_EQ(fetcher->calls.load(), 1);
}

}  // namespace
}  // namespace qox
