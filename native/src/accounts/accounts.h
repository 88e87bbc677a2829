#pragma once
// Deploy accounts: the list of accounts.json with the four page commands'
// operations, the label part of the token variables, and the background
// refresh of accounts whose projects have grown old. Tokens live only in the
// credential store; none reaches accounts.json, a result or an error text.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/accounts_state.h"
#include "platform/result.h"
#include "records/results.h"

namespace qox::accounts {

/// At most this many accounts are connected.
inline constexpr std::size_t kMaxAccounts = 12;
/// A label keeps at most this many characters.
inline constexpr std::size_t kMaxLabelChars = 30;
/// An account is stale when its last fetch is older than this.
inline constexpr std::uint64_t kStaleSecs = 43200;
/// After a failed background refresh `refreshed` becomes now minus this, so
/// the account is stale again 900 seconds later.
inline constexpr std::uint64_t kRetryMarkSecs = 42300;

/// "Supabase" or "Vercel".
std::string_view provider_display(Provider kind);

/// The label as a variable-name part: ASCII letters upper-cased, digits kept,
/// every other character one "_", outer "_" removed; "CONTA" when empty.
std::string env_name_part(std::string_view label);

/// The account as the page lists it.
AccountView account_view(const Account& account);

/// The list as the page sees it, taken under the lock.
std::vector<AccountView> accounts_snapshot(AccountsState& state);

/// Connects an account: checks the token's form, asks the provider (no lock
/// held), then under the lock checks the limit and the label, stores the
/// token under a new id, appends the account and saves. `now` is the clock.
Result<std::vector<AccountView>> add_account(AccountsState& state, Provider kind, std::string_view label,
                                             std::string_view token, std::uint64_t now);
Result<std::vector<AccountView>> add_account(AccountsState& state, Provider kind, std::string_view label,
                                             std::string_view token);

/// Removes every account of that id, saves (also when none matched) and
/// deletes the id's token after the lock is released. When accounts.json
/// cannot be written the list and the token stay as they were and the
/// answer is "não consegui salvar: <reason>".
Result<std::vector<AccountView>> remove_account(AccountsState& state, const std::string& id);

/// Fetches the account's identity and projects again with its stored token.
Result<std::vector<AccountView>> refresh_account(AccountsState& state, const std::string& id, std::uint64_t now);
Result<std::vector<AccountView>> refresh_account(AccountsState& state, const std::string& id);

/// The ids of the accounts fetched more than 12 hours before `now` (a time
/// in the future counts as now), in stored order; taken under the lock.
std::vector<std::string> stale_account_ids(AccountsState& state, std::uint64_t now);

/// Starts one background refresh of the stale accounts unless one is
/// running; never waits for it. Answers whether a thread was started.
bool refresh_stale_accounts(const std::shared_ptr<AccountsState>& state);

/// The body of the background refresh: each id in turn; a failed one gets
/// the retry marker (in memory only). Clears `refreshing` at its end.
void refresh_accounts_thread(std::shared_ptr<AccountsState> state, std::vector<std::string> ids);

}  // namespace qox::accounts
