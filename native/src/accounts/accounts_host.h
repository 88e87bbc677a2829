#pragma once
// Asking a deploy provider who a token belongs to, as the accounts see it.
#include <string>
#include <vector>

#include "platform/result.h"
#include "records/enums.h"
#include "records/remote_records.h"

namespace qox {

/// What a provider reported for a token: whose it is and its projects.
struct AccountInfo {
  std::string who;
  std::vector<Project> projects;
};

/// Fetching a deploy account's identity and projects (stateless). Called
/// from command tasks and the background refresh, never under the accounts
/// lock; blocks until the provider answered. The token never reaches the
/// log or an error text.
class AccountsFetcher {
 public:
  virtual ~AccountsFetcher() = default;
  /// The account behind `token`, or the provider's error in Portuguese.
  virtual Result<AccountInfo> fetch_accounts(Provider kind, const std::string& token) = 0;
};

}  // namespace qox
