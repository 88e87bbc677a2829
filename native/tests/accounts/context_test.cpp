// The whole assistant context (accounts, profile and skills, WhatsApp) with
// the tool servers, and chat turns through the session table and the
// application's own session host: a turn in a linked folder starts its agent
// with exactly that account's variables and context, an unattended one with
// none. The accounts are added through the provider stand-ins, with their
// tokens in memory or (SecretService*) in a real gnome-keyring.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "accounts/accounts.h"
#include "accounts/fetch.h"
#include "app/app_state.h"
#include "app/assistant_context.h"
#include "app/hosts_impl.h"
#include "knowledge/person.h"
#include "knowledge/skills.h"
#include "platform/credential_store.h"
#include "platform/paths.h"
#include "session/chat_key.h"
#include "session/chat_log.h"
#include "session/session.h"
#include "../launch/test_side.h"
#include "stand_in.h"
#include "store/store.h"
#include "support/test_support.h"

namespace qox {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using Env = std::vector<std::pair<std::string, std::string>>;

// The expected texts are written out in full, so a change of wording has to be made here too. The
// memory text is in two pieces because the stored profile, or the note that there is none, goes
// between them.
const std::string kMemory =
    "Memória do Qox Util (ferramentas do servidor MCP “qox”). Sobre a pessoa, valendo em qualquer projeto:\n";
const std::string kMemoryTail =
    "\nQuando aprender algo durável sobre ela (quem é, como prefere as coisas, uma decisão que vale daqui em diante), "
    "guarde com a ferramenta memoria; não guarde o que é só desta tarefa nem segredos. O que já foi conversado, em "
    "qualquer projeto e com qualquer assistente, você procura com conversas_buscar e lê com conversa_ler.";
// Takes the place of the skill list while no skill is stored.
const std::string kNoSkills =
    "Habilidades: nenhuma guardada. Quando resolver algo trabalhoso que pode se repetir (uma publicação com "
    "pegadinhas, um conserto que exigiu descoberta, o jeito de testar algo), guarde o procedimento com "
    "habilidade_salvar, escrito para quem não viu esta conversa.";
// Closes the context whether or not skills exist.
const std::string kReminders =
    "Lembretes e trabalhos que rodam sozinhos são do Qox Util, pelas ferramentas do mesmo servidor: quando a pessoa "
    "quiser ser avisada numa hora (“me lembra às 19:30 de…”), use lembrete_criar; para um trabalho que roda numa hora "
    "ou quando algo acontece, agente_criar; o que existe você vê com agentes e apaga com agente_apagar. Não use "
    "agendadores seus (cron, tarefas agendadas, esperar): somem quando esta conversa fecha e não chegam à pessoa.";

class KnowledgeContext : public test::TempDirTest {};

TEST_F(KnowledgeContext, NothingStoredYet) {
  EXPECT_EQ(knowledge_context(dir(), "qox"),
            kMemory + "(nada guardado ainda)" + kMemoryTail + "\n\n" + kNoSkills + "\n\n" + kReminders);
}

// With 42 skills stored, 40 get a line each and the last line counts the other 42 - 40 = 2.
TEST_F(KnowledgeContext, ProfileAndFortySkillsListedThenTheRestCounted) {
  ASSERT_TRUE(knowledge::set_person_memory(dir(), "- prefere pnpm\n- mora em Recife"));
  for (int i = 0; i < 42; ++i) {
    char name[16];
    // Two digits keep the names in number order when sorted as text: h02 comes before h10, where
    // h2 would come after it.
    std::snprintf(name, sizeof name, "h%02d", i);
    ASSERT_TRUE(knowledge::save_skill(dir(), name, "sobre " + std::string(name), "passos"));
  }
  const std::string text = knowledge_context(dir(), "qox");
  std::string lines;
  // The expected lines follow the order of list_skills, so the test asks for the first 40 of that
  // list without fixing how it is sorted.
  const auto skills = knowledge::list_skills(dir());
  // The line break goes before each line but the first, as the closing count brings its own. The
  // inner parentheses matter: without them two character pointers would be added, which does not
  // compile.
  for (int i = 0; i < 40; ++i) lines += (i ? "\n" : "") + ("- " + skills[i].name + ": " + skills[i].about);
  EXPECT_EQ(text, kMemory + "- prefere pnpm\n- mora em Recife" + kMemoryTail + "\n\n" +
                      "Habilidades guardadas (procedimentos que um assistente escreveu depois de resolver algo; antes "
                      "de uma tarefa parecida, leia a habilidade com habilidade_ler em vez de redescobrir; guarde ou "
                      "corrija com habilidade_salvar quando aprender):\n" +
                      lines + "\n(e mais 2: veja com habilidades)\n\n" + kReminders);
}

TEST(AssistantContextJoin, BlankPartsLeftOutAndTheEnvironmentUnchanged) {
  // The same variable twice, as two accounts could give it: the join must keep both pairs and
  // their order, not merge them by name.
  accounts::AccountsContext acc{{{"VERCEL_TOKEN", "a"}, {"VERCEL_TOKEN", "b"}}, "contas"};
  auto ctx = join_assistant_context(acc, "saber", "zap");
  EXPECT_EQ(ctx.text, "contas\n\nsaber\n\nzap");
  EXPECT_EQ(ctx.env, (Env{{"VERCEL_TOKEN", "a"}, {"VERCEL_TOKEN", "b"}}));
  // A part of nothing but whitespace counts as blank, so no empty paragraph is left in front of
  // the one that remains.
  ctx = join_assistant_context({{}, " \n "}, "", "zap");
  EXPECT_EQ(ctx.text, "zap");
  EXPECT_TRUE(join_assistant_context({}, "", "").text.empty());
  EXPECT_NE(whatsapp_context().find("servidor MCP “qox-whatsapp” (status, conversas, mensagens, buscar, contatos, midia, enviar)"),
            std::string::npos);
}

TEST(ToolServers, OwnServerFirstAndWhatsappOnlyWhenLinkedWithARecentNode) {
  const McpServerEntry own{"qox", "/opt/qox/qox-util", {"--mcp", "/dados"}};
  WhatsappOffer wa;
  wa.node = "/usr/bin/node";
  wa.service_dir = "/opt/qox/whatsapp";
  wa.data_dir = "/dados/whatsapp";
  // Reduces a server list to its names, so that a whole-vector comparison checks count and order
  // at once.
  auto names = [](const std::vector<McpServerEntry>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.name);
    return out;
  };
  EXPECT_EQ(names(assistant_tool_servers(own, wa)), std::vector<std::string>{"qox"});  // not linked
  // The offer is opened one condition at a time; being linked is not enough while node_ok is still
  // false.
  wa.linked = true;
  EXPECT_EQ(names(assistant_tool_servers(own, wa)), std::vector<std::string>{"qox"});  // Node.js too old
  wa.node_ok = true;
  const auto both = assistant_tool_servers(own, wa);
  ASSERT_EQ(names(both), (std::vector<std::string>{"qox", "qox-whatsapp"}));
  // The application's own entry passes through with its arguments as given.
  EXPECT_EQ(both[0].args, (std::vector<std::string>{"--mcp", "/dados"}));
  EXPECT_EQ(both[1].command, "/usr/bin/node");
  // The script path is service_dir with /mcp.mjs added, and data_dir follows as its argument.
  EXPECT_EQ(both[1].args, (std::vector<std::string>{"/opt/qox/whatsapp/mcp.mjs", "/dados/whatsapp"}));
  // Without an own server the WhatsApp one is still offered, now in first place.
  EXPECT_EQ(names(assistant_tool_servers(std::nullopt, wa)), std::vector<std::string>{"qox-whatsapp"});
}

// ---------------------------------------------------------------- turns --

const std::string kEmpresa = "vcp_empresa_0123456789";
// The four tokens all differ, so a token found in an agent's environment or arguments tells which
// account it came from.
const std::string kPessoal = "vcp_pessoal_0123456789";
const std::string kDb = "sbp_db_0123456789abcdef";
const std::string kOutroDb = "sbp_outro_0123456789abcd";
// Used both as the project's ref in the Supabase reply and in the folder's .env.local; that the
// two are equal is what ties the folder to the account.
const std::string kRef = "abcdefghijklmnopqrst";

class AccountTurns : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    for (const char* n : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
      ::unsetenv(n);
    project = dir() / "loja";
    fs::create_directories(project);
    // The script writes here without creating the folder, so it must exist before the first turn.
    fs::create_directories(dir() / "rec");
    // Points HOME into the temporary folder, so that nothing depends on the home of whoever runs
    // the tests.
    home_ = std::make_unique<test::ScopedEnv>("HOME", (dir() / "home").string());
    // A stand-in for the claude program: it records its environment's
    // account variables and its arguments, then answers every message.
    test::write_text(dir() / "bin" / "claude",
                     "#!/bin/sh\n"
                     "d='" + (dir() / "rec").string() + "'\n"
                     "env | grep -E '^(QOX_(VERCEL|SUPABASE)_|VERCEL_|SUPABASE_)' | LC_ALL=C sort > \"$d/env.$$.tmp\"\n"
                     "mv \"$d/env.$$.tmp\" \"$d/env.$$\"\n"
                     "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$d/args.$$\"\n"
                     "n=0\n"
                     "while IFS= read -r line; do\n"
                     "  [ -z \"$line\" ] && continue\n"
                     "  n=$((n+1))\n"
                     "  [ $n -eq 1 ] && printf '%s\\n' '{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"sess-1\"}'\n"
                     "  printf '%s\\n' '{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"ok\"}]}}'\n"
                     "  printf '%s\\n' '{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,\"result\":\"ok\"}'\n"
                     "done\n",
                     true);
    // The bin folder comes first so that claude means the script above; the system folders stay
    // because the script needs env, grep, sort and mv. Both variables stay changed until the
    // fixture is destroyed.
    path_ = std::make_unique<test::ScopedEnv>("PATH", (dir() / "bin").string() + ":/usr/bin:/bin");
  }
  void TearDown() override {
    // The agents work in folders under dir(), so they are ended before the base class tears down.
    // The table is null when build() did not run or stopped at a failed assertion.
    if (table) kill_all_agent_children(table->procs);
    TempDirTest::TearDown();
  }

  // The application's state with accounts added through the stand-ins.
  void build(std::shared_ptr<CredentialStore> store) {
    app = std::make_shared<App>(shell, std::vector<std::string>{"qox-util"});
    state = std::make_shared<AppState>();
    state->data_dir = dir() / "data";
    fs::create_directories(state->data_dir);
    state->chats_dir = state->data_dir / "chats";
    state->chat_index.path = state->chats_dir / "index.json";
    // The data folder was created a few lines above, so this loads a store with nothing saved in
    // it.
    state->store.value = load_store(state->data_dir);
    state->shell = &shell;
    state->mcp_server = mcp_server_entry("/opt/qox/qox-util", state->data_dir);
    state->accounts = std::make_shared<AccountsState>();
    state->accounts->path = state->data_dir / "accounts.json";
    state->accounts->credentials = store;
    state->accounts->fetcher = accounts::make_curl_accounts_fetcher({vercel.base(), supabase.base()});
    app->register_state(state);

    auto& acc = *state->accounts;
    // add_account fetches while it runs, so each account receives the replies and the accepted
    // token set just before its call. The same paths are then given new replies for the next
    // account, which means these blocks cannot be reordered or merged.
    vercel.json("/v2/user", {{"user", {{"username", "ana"}}}});
    vercel.json("/v2/teams?limit=100", {{"teams", {{{"id", "team_1"}, {"name", "Loja SA"}}}}});
    vercel.json("/v9/projects?limit=100", {{"projects", json::array()}});
    // The personal scope is empty and the project comes from the team. That is where
    // VERCEL_ORG_ID=team_1 and “em Loja SA” in the expected texts come from.
    vercel.json("/v9/projects?limit=100&teamId=team_1", {{"projects", {test::vercel_project("prj_loja", "loja-web")}}});
    vercel.set_token(kEmpresa);
    ASSERT_TRUE(accounts::add_account(acc, Provider::vercel, "Empresa", kEmpresa));
    // Without teams the second account never asks for the team's projects, although that reply is
    // still set, so prj_loja stays with Empresa alone.
    vercel.json("/v2/teams?limit=100", {{"teams", json::array()}});
    vercel.json("/v9/projects?limit=100", {{"projects", {test::vercel_project("prj_blog", "blog")}}});
    vercel.set_token(kPessoal);
    ASSERT_TRUE(accounts::add_account(acc, Provider::vercel, "Pessoal", kPessoal));
    supabase.json("/v1/projects", json::array({{{"ref", kRef}, {"name", "loja-db"}, {"organization_id", "o1"}}}));
    supabase.json("/v1/organizations", json::array({{{"id", "o1"}, {"name", "Loja SA"}}}));
    supabase.set_token(kDb);
    ASSERT_TRUE(accounts::add_account(acc, Provider::supabase, "db", kDb));
    // A different ref, so this account has nothing to do with the folder and must not show up in
    // the turn.
    supabase.json("/v1/projects", json::array({{{"ref", "zzzzzzzzzzzzzzzzzzzz"}, {"name", "outro"}}}));
    supabase.set_token(kOutroDb);
    ASSERT_TRUE(accounts::add_account(acc, Provider::supabase, "Outro banco", kOutroDb));

    // The folder is the Empresa account's Vercel project and the db
    // account's Supabase project.
    test::write_text(project / ".vercel" / "project.json", R"({"projectId":"prj_loja","orgId":"team_1"})");
    // The ref is the first label of the host name, here abcdefghijklmnopqrst.supabase.co.
    test::write_text(project / ".env.local", "NEXT_PUBLIC_SUPABASE_URL=https://" + kRef + ".supabase.co\n");

    // Made last, when app already has its state registered and the accounts are in place.
    table = std::make_shared<SessionTable>(make_session_host(app));
  }

  // Both turns and the log reader use this one key, so the second turn belongs to the same chat as
  // the first.
  std::string key() const { return chat_key_for(AgentKind::claude, normalize_path(project.string())); }

  // Apart from the text, only policy.unattended differs between the two turns, so a difference in
  // what the agents receive comes from that flag.
  Message message(const std::string& text, bool unattended) {
    Message m;
    m.provider = AgentKind::claude;
    m.cwd = project.string();
    m.mode = "manual";
    m.text = text;
    m.policy.unattended = unattended;
    return m;
  }

  // Counts the finished turns of the whole chat: each log line holding a result record adds one.
  std::size_t results() {
    std::size_t n = 0;
    for (const auto& l : chat_log_lines(state->chats_dir, key())) n += l.find("\"type\":\"result\"") != std::string::npos;
    return n;
  }
  // Polls for up to 3000 x 10 ms, about 30 seconds. The count is over the whole chat, not since
  // the last call, so the second turn waits for 2.
  bool wait_results(std::size_t n) {
    for (int i = 0; i < 3000; ++i) {
      if (results() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // What each started agent recorded, oldest first: its environment lines
  // and its arguments as one text.
  std::vector<std::pair<std::string, std::string>> runs() {
    std::vector<std::pair<int, std::pair<std::string, std::string>>> found;
    for (const auto& e : fs::directory_iterator(dir() / "rec")) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with("env.") || name.ends_with(".tmp")) continue;
      // Drops the four characters of "env.", so env.1234 gives 1234 and leads to args.1234 of the
      // same process.
      const std::string pid = name.substr(4);
      std::ifstream env(e.path()), args(dir() / "rec" / ("args." + pid));
      std::stringstream a, b;
      a << env.rdbuf();
      b << args.rdbuf();
      found.push_back({std::stoi(pid), {a.str(), b.str()}});
    }
    // The ids were turned into numbers so that 999 sorts before 1000; as text the order would be
    // reversed.
    std::sort(found.begin(), found.end());
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
  }

  // Needs build() to have run. Shared by both fixtures, so that tokens kept in memory and tokens
  // kept in a keyring have to give the same result.
  void linked_turn_gets_exactly_that_account() {
    ASSERT_TRUE(start_turn(table, key(), message("publique a loja", false)));
    ASSERT_TRUE(wait_results(1));
    auto seen = runs();
    ASSERT_EQ(seen.size(), 1u);
    // Compares the whole text, so one extra variable from another account fails the test. The
    // order is the script's bytewise sort, and the labels show up in capitals: “Empresa” gives
    // QOX_VERCEL_TOKEN_EMPRESA.
    EXPECT_EQ(seen[0].first, "QOX_SUPABASE_TOKEN_DB=" + kDb + "\n"
                             "QOX_VERCEL_TOKEN_EMPRESA=" + kEmpresa + "\n"
                             "SUPABASE_ACCESS_TOKEN=" + kDb + "\n"
                             "VERCEL_ORG_ID=team_1\n"
                             "VERCEL_PROJECT_ID=prj_loja\n"
                             "VERCEL_TOKEN=" + kEmpresa + "\n");
    const std::string& args = seen[0].second;
    // Stops in the middle of a sentence on purpose: it is searched for as a piece of the
    // arguments, and what follows is not fixed here.
    const std::string accounts_text =
        "Contas que a pessoa conectou no Qox Util (use-as quando o pedido envolver banco de dados ou publicação):\n"
        "- Vercel “Empresa” (token na variável QOX_VERCEL_TOKEN_EMPRESA): loja-web [prj_loja, em Loja SA].\n"
        "- Supabase “db” (token na variável QOX_SUPABASE_TOKEN_DB): loja-db [" + kRef + ", em Loja SA].\n"
        "Esta pasta é o projeto “loja-db” [" + kRef + "] do Supabase “db”: SUPABASE_ACCESS_TOKEN já é o token dessa conta.\n"
        "Esta pasta é o projeto “loja-web” [prj_loja] do Vercel “Empresa”: VERCEL_TOKEN já é o token dessa conta.\n"
        "Quando a pessoa citar um projeto pelo nome";
    EXPECT_NE(args.find(accounts_text), std::string::npos) << args;
    EXPECT_NE(args.find(kMemory + "(nada guardado ainda)"), std::string::npos);
    // The accounts that do not belong to the folder are not even mentioned by label.
    EXPECT_EQ(args.find("Pessoal"), std::string::npos);
    EXPECT_EQ(args.find("Outro banco"), std::string::npos);
    // Tokens travel in the environment alone, since a process's arguments can be listed by other
    // processes on the machine.
    for (const auto& t : {kEmpresa, kPessoal, kDb, kOutroDb}) EXPECT_EQ(args.find(t), std::string::npos) << "token nos argumentos";

    // A turn nobody watches: a new agent, without any account.
    ASSERT_TRUE(start_turn(table, key(), message("rode os testes", true)));
    ASSERT_TRUE(wait_results(2));
    seen = runs();
    // Two records mean that a second process was started; had the first agent been reused, the
    // unattended turn would have had its tokens.
    ASSERT_EQ(seen.size(), 2u);
    // Empty means the script's filter matched no line at all, neither the QOX_ names nor the plain
    // ones.
    EXPECT_EQ(seen[1].first, "");
    EXPECT_EQ(seen[1].second.find("Contas que a pessoa"), std::string::npos);
    // Only the accounts are held back; the profile and skills text still reaches the unattended
    // agent.
    EXPECT_NE(seen[1].second.find(kMemory), std::string::npos);
  }

  // The state keeps a plain pointer to the shell, which is declared first so that it outlives app,
  // state and table.
  HeadlessShell shell;
  std::shared_ptr<App> app;
  std::shared_ptr<AppState> state;
  std::shared_ptr<SessionTable> table;
  // These are just the starting tokens; build() changes the accepted one before each account is
  // added.
  test::ProviderStandIn vercel{kEmpresa};
  test::ProviderStandIn supabase{kDb};
  fs::path project;
  std::unique_ptr<test::ScopedEnv> home_, path_;
};

TEST_F(AccountTurns, ALinkedFolderGetsExactlyThatAccountAndAnUnattendedTurnNone) {
  build(std::make_shared<MemoryCredentialStore>());
  linked_turn_gets_exactly_that_account();
}

std::string service_mode() {
  const char* m = std::getenv("QOX_SECRET_SERVICE_TEST");
  // An unset variable becomes an empty string, because a std::string must not be built from a null
  // pointer.
  return m ? m : "";
}

// Same, with the tokens in a real Secret Service (run by accounts_keyring).
class SecretServiceAccountTurns : public AccountTurns {};

TEST_F(SecretServiceAccountTurns, TokensInTheKeyringReachOnlyTheLinkedTurn) {
  // Skipped, not failed, so that an ordinary run of the tests passes on machines without that
  // keyring.
  if (service_mode() != "keyring") GTEST_SKIP() << "needs the private keyring of accounts_keyring";
  build(std::make_shared<SecretServiceCredentialStore>());
  std::vector<std::string> ids;
  {
    // The list is read under its mutex, and the block ends the lock before the turns start and an
    // account is removed.
    std::lock_guard lock(state->accounts->mutex);
    for (const auto& a : state->accounts->accounts) ids.push_back(a.id);
  }
  ASSERT_EQ(ids.size(), 4u);
  // The ids are in the order of adding: 0 is Empresa and 2 is db. Reading through secret-tool
  // checks the keyring itself, without relying on the store under test.
  const auto looked = test::run_process({"secret-tool", "lookup", "target", "QoxUtil/conta/" + ids[0]});
  EXPECT_EQ(looked.out, kEmpresa);
  linked_turn_gets_exactly_that_account();

  // Removing an account deletes its token from the keyring.
  ASSERT_TRUE(accounts::remove_account(*state->accounts, ids[0]));
  EXPECT_EQ(test::run_process({"secret-tool", "lookup", "target", "QoxUtil/conta/" + ids[0]}).out, "");
  // Removing one account must leave the others' tokens where they are.
  EXPECT_EQ(state->accounts->credentials->read_token(ids[2]), kDb);
}

}  // namespace
}  // namespace qox
