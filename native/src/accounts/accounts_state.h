#pragma once
// The deploy accounts as the application holds them.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "accounts/accounts_host.h"
#include "platform/credentials.h"
#include "records/remote_records.h"

namespace qox {

/// Deploy accounts of accounts.json. `mutex` guards `accounts` and
/// `removed_ids`; it is never held while a provider or the keyring is asked
/// (a keyring that stops answering would hold the accounts view), and no other lock
/// is taken under it (the credential store takes none of ours).
struct AccountsState {
  std::filesystem::path path;
  std::shared_ptr<CredentialStore> credentials;
  std::shared_ptr<AccountsFetcher> fetcher;
  std::mutex mutex;
  std::vector<Account> accounts;
  /// Ids given out or removed in this run: never given again, since tokens
  /// are stored and deleted after the lock is released.
  std::set<std::string> removed_ids;
  /// A background refresh thread runs.
  std::atomic<bool> refreshing{false};
};

}  // namespace qox
