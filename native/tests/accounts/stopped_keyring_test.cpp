// A keyring that stops answering (its daemon stopped by SIGSTOP, in the
// private gnome-keyring of accounts_keyring_stopped): a turn's context and an
// account being added wait for it only as long as the store's time and then
// say so, and nothing else of the accounts waits for them meanwhile; a turn's
// context waits less than that.
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "../credentials/keyring_daemon.h"
#include "accounts/accounts.h"
#include "accounts/links.h"
#include "platform/clock.h"
#include "platform/credential_store.h"
#include "support/test_support.h"

namespace qox {
namespace {

// Holds every read and write at its door until the test opens it, then asks
// the real keyring: the test knows a call is under way before it looks at
// what else still answers.
class HeldStore : public CredentialStore {
 public:
  explicit HeldStore(std::shared_ptr<CredentialStore> real) : real_(std::move(real)) {}
  Status write_token(const std::string& id, const std::string& secret) override {
    hold();
    return real_->write_token(id, secret);
  }
  std::optional<std::string> read_token(const std::string& id) override {
    hold();
    return real_->read_token(id);
  }
  TokenLookup lookup_token(const std::string& id) override {
    hold();
    return real_->lookup_token(id);
  }
  void delete_token(const std::string& id) override { real_->delete_token(id); }

  bool wait_entered() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void close() {
    std::lock_guard lock(mutex_);
    open_ = entered_ = false;
  }

 private:
  void hold() {
    std::unique_lock lock(mutex_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  std::shared_ptr<CredentialStore> real_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool entered_ = false, open_ = false;
};

class FixedFetcher : public AccountsFetcher {
 public:
  Result<AccountInfo> fetch_accounts(Provider, const std::string&) override {
    return AccountInfo{"ana", {Project{"site", "prj_1", "", ""}}};
  }
};

class StoppedKeyring : public test::TempDirTest {};

// A person's message waits for the keyring only briefly: the turn's context
// comes back while the keyring still holds the token, and says it did not
// answer in time.
TEST_F(StoppedKeyring, ATurnDoesNotWaitForTheKeyringsOwnTime) {
  auto memory = std::make_shared<MemoryCredentialStore>();
  ASSERT_TRUE(memory->write_token("6553f10000", "vcp_0123456789abcdefXYZ"));
  auto held = std::make_shared<HeldStore>(memory);
  auto state = std::make_shared<AccountsState>();
  state->path = dir() / "accounts.json";
  state->credentials = held;
  state->fetcher = std::make_shared<FixedFetcher>();
  {
    std::lock_guard lock(state->mutex);
    state->accounts.push_back(Account{"6553f10000", Provider::vercel, "Empresa", "ana", 1, now_secs(),
                                      {Project{"site", "prj_1", "", ""}}});
  }
  auto context = std::async(std::launch::async, [&] { return accounts::accounts_context(state, dir().string(), true); });
  ASSERT_TRUE(held->wait_entered());
  const bool answered = context.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  held->open();
  ASSERT_TRUE(answered) << "the turn waited for the keyring";
  const auto ctx = context.get();
  EXPECT_TRUE(ctx.env.empty());
  EXPECT_NE(ctx.text.find(token_state_text(TokenState::silent)), std::string::npos) << ctx.text;
  // Once it answers, the next turn gets the token.
  held->close();
  held->open();
  EXPECT_EQ(accounts::accounts_context(state, dir().string(), true).env.size(), 2u);
}

TEST_F(StoppedKeyring, HoldsOnlyWhatNeedsItsAnswerAndIsToldAfterABound) {
  const char* mode = std::getenv("QOX_SECRET_SERVICE_TEST");
  if (!mode || std::string(mode) != "keyring") GTEST_SKIP() << "run by accounts_keyring_stopped";
  auto real = std::make_shared<SecretServiceCredentialStore>(std::chrono::seconds(2));
  auto held = std::make_shared<HeldStore>(real);
  auto state = std::make_shared<AccountsState>();
  state->path = dir() / "accounts.json";
  state->credentials = held;
  state->fetcher = std::make_shared<FixedFetcher>();
  {
    std::lock_guard lock(state->mutex);
    state->accounts.push_back(Account{"6553f10000", Provider::vercel, "Empresa", "ana", 1, now_secs(),
                                      {Project{"site", "prj_1", "", ""}}});
  }
  ASSERT_TRUE(real->write_token("6553f10000", "vcp_0123456789abcdefXYZ"));
  const pid_t daemon = test::keyring_daemon_pid();
  ASSERT_GT(daemon, 0) << "the keyring the session started (QOX_KEYRING_PID) is not the one that answers on the bus";
  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);

  const std::string silent = token_state_text(TokenState::silent);
  struct Case {
    const char* name;
    std::function<std::string()> run;  // what the person or the agent is told
  };
  const std::vector<Case> cases = {
      {"the context of a turn",
       [&] { return accounts::accounts_context(state, dir().string(), true).text; }},
      {"an account being added",
       [&] {
         auto r = accounts::add_account(*state, Provider::supabase, "Banco", "sbp_0123456789abcdefABC");
         return r ? std::string("adicionada") : r.error();
       }},
  };
  for (const auto& c : cases) {
    held->close();
    auto told = std::async(std::launch::async, c.run);
    ASSERT_TRUE(held->wait_entered()) << c.name;
    // Meanwhile the accounts view and a turn that needs no token answer.
    auto view = std::async(std::launch::async, [&] {
      return accounts::accounts_snapshot(*state).size() +
             accounts::accounts_context(state, dir().string(), false).env.size();
    });
    const bool answered = view.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    held->open();
    EXPECT_TRUE(answered) << c.name << ": the accounts view waited for the keyring";
    const std::string text = told.get();
    EXPECT_NE(text.find(silent), std::string::npos) << c.name << ": " << text;
    view.wait();
  }
  ::kill(daemon, SIGCONT);
  // Nothing was added while the keyring did not answer.
  EXPECT_EQ(accounts::accounts_snapshot(*state).size(), 1u);
}

}  // namespace
}  // namespace qox
