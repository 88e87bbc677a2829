// The credential store: the in-memory store's rules, and the same rules on a
// real Secret Service (gnome-keyring, run by the credentials_keyring test),
// checked from outside with libsecret's own secret-tool.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <signal.h>

#include <cstdlib>
#include <string>

#include "platform/credential_store.h"
#include "keyring_daemon.h"
#include "support/test_support.h"

namespace qox {
namespace {

using test::run_process;

TEST(CredentialTarget, PrefixesTheId) {
  EXPECT_EQ(credential_target("6553f10002"), "QoxUtil/conta/6553f10002");
  EXPECT_EQ(credential_target("whatsapp-chave"), "QoxUtil/conta/whatsapp-chave");
}

TEST(MemoryStore, FollowsTheStoreRules) {
  MemoryCredentialStore store;
  EXPECT_FALSE(store.read_token("nunca").has_value());

  ASSERT_TRUE(store.write_token("a", "primeiro").ok());
  ASSERT_TRUE(store.write_token("a", "segundo").ok());
  EXPECT_EQ(store.read_token("a"), "segundo");
  EXPECT_EQ(store.entries().size(), 1u);

  store.put_raw("bin", std::string("a\xff" "b"));
  EXPECT_FALSE(store.read_token("bin").has_value());

  auto refused = store.write_token("x", std::string("\xc3\x28"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "o sistema não deixou guardar o token");

  store.delete_token("a");
  store.delete_token("nunca");
  EXPECT_FALSE(store.read_token("a").has_value());

  store.fail_writes(true);
  auto failed = store.write_token("b", "t");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "o sistema não deixou guardar o token");
}

// Which Secret Service the SecretService tests run against: "keyring" (a
// private gnome-keyring), "absent" (no session bus), or unset (skipped, so a
// plain run never reaches the person's own keyring).
std::string service_mode() {
  const char* m = std::getenv("QOX_SECRET_SERVICE_TEST");
  return m ? m : "";
}

test::RunResult secret_tool(const std::vector<std::string>& args, const std::string& input = {}) {
  std::vector<std::string> argv{"secret-tool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, input);
}

TEST(SecretService, RoundTripsTokens) {
  if (service_mode() != "keyring") GTEST_SKIP() << "needs the private keyring of credentials_keyring";
  SecretServiceCredentialStore store;

  EXPECT_FALSE(store.read_token("nunca-escrito").has_value());
  EXPECT_EQ(store.lookup_token("nunca-escrito").state, TokenState::missing);

  // A 40-character token is stored byte for byte: no terminating NUL.
  const std::string token = "vercel_0123456789abcdefghijABCDEFGHIJ012";
  ASSERT_EQ(token.size(), 40u);
  ASSERT_TRUE(store.write_token("6553f10002", token).ok());
  EXPECT_EQ(store.read_token("6553f10002"), token);
  auto looked = secret_tool({"lookup", "target", "QoxUtil/conta/6553f10002"});
  EXPECT_EQ(looked.status, 0);
  EXPECT_EQ(looked.out, token);

  // The item carries the target name and the user as attributes (it is
  // found by each), the target as its label.
  auto found = secret_tool({"search", "--all", "target", "QoxUtil/conta/6553f10002"});
  EXPECT_NE(found.out.find("label = QoxUtil/conta/6553f10002"), std::string::npos) << found.out;
  auto by_user = secret_tool({"search", "--all", "xdg:schema", kSecretSchemaName, "user", "QoxUtil/conta/qox-util"});
  EXPECT_NE(by_user.out.find("label = QoxUtil/conta/6553f10002"), std::string::npos) << by_user.out;

  // Writing again replaces: one item, the second secret.
  ASSERT_TRUE(store.write_token("6553f10002", "segundo-token-ç").ok());
  EXPECT_EQ(store.read_token("6553f10002"), "segundo-token-ç");
  found = secret_tool({"search", "--all", "target", "QoxUtil/conta/6553f10002"});
  EXPECT_EQ(found.out.find("segundo"), found.out.rfind("segundo")) << found.out;
  EXPECT_EQ(found.out.find("secret = vercel_"), std::string::npos) << found.out;

  // Other ids stay apart.
  ASSERT_TRUE(store.write_token("whatsapp-chave", std::string(64, 'f')).ok());
  EXPECT_EQ(store.read_token("whatsapp-chave"), std::string(64, 'f'));
  EXPECT_EQ(store.read_token("6553f10002"), "segundo-token-ç");

  store.delete_token("6553f10002");
  EXPECT_FALSE(store.read_token("6553f10002").has_value());
  EXPECT_EQ(store.read_token("whatsapp-chave"), std::string(64, 'f'));
  store.delete_token("6553f10002");  // nothing there: nothing visible
  store.delete_token("whatsapp-chave");
  EXPECT_FALSE(store.read_token("whatsapp-chave").has_value());
}

TEST(SecretService, ReadsItemsWrittenByOthers) {
  if (service_mode() != "keyring") GTEST_SKIP() << "needs the private keyring of credentials_keyring";
  SecretServiceCredentialStore store;
  const std::vector<std::string> attrs{"xdg:schema", kSecretSchemaName, "target"};

  auto put = [&](const std::string& target, const std::string& bytes) {
    std::vector<std::string> args{"store", "--label=outro"};
    args.insert(args.end(), attrs.begin(), attrs.end());
    args.push_back(target);
    ASSERT_EQ(secret_tool(args, bytes).status, 0);
  };
  put("QoxUtil/conta/de-fora", "token-de-fora");
  EXPECT_EQ(store.read_token("de-fora"), "token-de-fora");

  // A stored value that is not UTF-8 reads as nothing.
  put("QoxUtil/conta/binario", std::string("a\xff\xfe" "b"));
  EXPECT_FALSE(store.read_token("binario").has_value());

  // Refused before it reaches the service.
  auto refused = store.write_token("binario", std::string("\xed\xa0\x80"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "o sistema não deixou guardar o token");
}

TEST(SecretService, WithoutAServiceWritesFailAndReadsGiveNothing) {
  if (service_mode() != "absent") GTEST_SKIP() << "run by credentials_no_service";
  SecretServiceCredentialStore store;
  auto st = store.write_token("a", "token");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "o sistema não deixou guardar o token");
  EXPECT_FALSE(store.read_token("a").has_value());
  EXPECT_EQ(store.lookup_token("a").state, TokenState::unreachable);
  store.delete_token("a");
}

// Locks the keyring's default collection as the desktop does when the
// session locks (no prompt is needed to lock).
bool lock_default_collection() {
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  if (!service) {
    g_clear_error(&err);
    return false;
  }
  SecretCollection* c =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
  bool ok = false;
  if (c) {
    GList* objects = g_list_append(nullptr, c);
    ok = secret_service_lock_sync(service, objects, nullptr, nullptr, &err) >= 1;
    g_list_free(objects);
    g_object_unref(c);
  }
  g_clear_error(&err);
  g_object_unref(service);
  return ok;
}

// A keyring that holds the token but is locked: the store says locked (for
// the token and for an id it may hide), never missing, and asks for no
// unlock; the item is still there.
TEST(LockedKeyring, IsToldApartFromAMissingToken) {
  if (service_mode() != "keyring") GTEST_SKIP() << "run by credentials_keyring_locked";
  SecretServiceCredentialStore store;
  ASSERT_TRUE(store.write_token("6553f10002", "vercel_token_guardado").ok());
  ASSERT_EQ(store.lookup_token("6553f10002").state, TokenState::found);
  ASSERT_TRUE(lock_default_collection());

  const auto locked = store.lookup_token("6553f10002");
  EXPECT_EQ(locked.state, TokenState::locked);
  EXPECT_FALSE(locked.secret.has_value());
  EXPECT_FALSE(store.read_token("6553f10002").has_value());
  EXPECT_EQ(store.lookup_token("nunca-escrito").state, TokenState::locked);
  auto found = secret_tool({"search", "--all", "target", "QoxUtil/conta/6553f10002"});
  EXPECT_NE(found.out.find("label = QoxUtil/conta/6553f10002"), std::string::npos) << found.out;
}


// An item the search finds unlocked but whose secret cannot then be read (the
// keyring ended in between): the token is unreachable, never missing, which
// would tell the person to remove a working account.
TEST(KilledKeyring, AnItemWhoseSecretCannotBeReadIsUnreachable) {
  if (service_mode() != "keyring") GTEST_SKIP() << "run by credentials_keyring_killed";
  SecretServiceCredentialStore store;
  ASSERT_TRUE(store.write_token("6553f10002", "vercel_token_guardado").ok());
  ASSERT_EQ(store.lookup_token("6553f10002").state, TokenState::found);
  const pid_t daemon = test::keyring_daemon_pid();
  ASSERT_GT(daemon, 0) << "the keyring the session started (QOX_KEYRING_PID) is not the one that answers on the bus";
  bool released = false;
  store.before_reading_secrets = [daemon, &released] {
    ::kill(daemon, SIGKILL);
    // Gone before the secret is asked for.
    released = test::keyring_name_released();
  };
  const auto looked = store.lookup_token("6553f10002");
  ASSERT_TRUE(released);
  EXPECT_EQ(looked.state, TokenState::unreachable);
  EXPECT_FALSE(looked.secret.has_value());
}

// A keyring that stops answering (its daemon stopped) is given up on after
// the store's time: reads say so, writes fail saying so; it answers again
// once it goes on.
TEST(StoppedKeyring, IsToldAfterTheStoresTime) {
  if (service_mode() != "keyring") GTEST_SKIP() << "run by credentials_keyring_stopped";
  SecretServiceCredentialStore store(std::chrono::seconds(2));
  ASSERT_TRUE(store.write_token("6553f10002", "vercel_token_guardado").ok());
  const pid_t daemon = test::keyring_daemon_pid();
  ASSERT_GT(daemon, 0) << "the keyring the session started (QOX_KEYRING_PID) is not the one that answers on the bus";
  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  const auto looked = store.lookup_token("6553f10002");
  const auto written = store.write_token("outra", "vercel_token_outro");
  ::kill(daemon, SIGCONT);
  EXPECT_EQ(looked.state, TokenState::silent);
  EXPECT_EQ(std::string(token_state_text(looked.state)),
            "o chaveiro de senhas do sistema não respondeu a tempo; confira se ele está travado e tente de novo");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), kCredentialSilentError);
  EXPECT_EQ(store.read_token("6553f10002"), "vercel_token_guardado");
}

}  // namespace
}  // namespace qox
