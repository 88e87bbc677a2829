// Deploy accounts: "accounts_list", "accounts_add", "accounts_remove",
// "accounts_refresh" and "accounts_for". Adding and refreshing wait on the
// provider, so they run on threads of their own.
#include "accounts/accounts.h"
#include "accounts/links.h"
#include "app/app_state.h"
#include "app/arg_readers.h"
#include "app/commands.h"
#include "json/record.h"

namespace qox {

namespace {
using Json = nlohmann::json;

// Throws std::logic_error when s.accounts is empty instead of answering an error. Each handler
// below goes through here, so they all take a plain reference and need no null check of their own.
AccountsState& accounts_of(AppState& s) {
  if (!s.accounts) throw std::logic_error("as contas não foram montadas");
  return *s.accounts;
}

// Keeps the list's order and each record's declared key order. Starting from Answer::array() makes
// an empty list answer [] where a default Answer would be null.
Answer views(const std::vector<AccountView>& list) {
  Answer out = Answer::array();
  for (const auto& v : list) out.push_back(json::to_ordered_value(v));
  return out;
}

}  // namespace

void register_accounts_commands(CommandTable& t) {
  t.set("accounts_list", [](AppState& s, const Json&) -> Result<Answer> {
    return views(accounts::accounts_snapshot(accounts_of(s)));
  });
  t.set("accounts_add", [](AppState& s, const Json& a) -> Result<Answer> {
    // Like removing and refreshing, adding answers a list in the same form as "accounts_list", not
    // just the account concerned. A failure passes the error on unchanged.
    auto list = accounts::add_account(accounts_of(s), arg<Provider>(a, "kind"), arg<std::string>(a, "label"),
                                      arg<std::string>(a, "token"));
    if (!list) return fail(list.error());
    return views(*list);
  });
  t.set("accounts_remove", [](AppState& s, const Json& a) -> Result<Answer> {
    auto list = accounts::remove_account(accounts_of(s), arg<std::string>(a, "id"));
    if (!list) return fail(list.error());
    return views(*list);
  });
  t.set("accounts_refresh", [](AppState& s, const Json& a) -> Result<Answer> {
    auto list = accounts::refresh_account(accounts_of(s), arg<std::string>(a, "id"));
    if (!list) return fail(list.error());
    return views(*list);
  });
  t.set("accounts_for", [](AppState& s, const Json& a) -> Result<Answer> {
    return accounts::accounts_for_json(accounts::project_links(accounts_of(s), arg<std::string>(a, "cwd")));
  });
  // Has to follow the set calls above, since set_own_thread needs the handler to be there already.
  // "accounts_remove" is not named here and stays on the shared workers.
  for (const char* name : {"accounts_add", "accounts_refresh"}) t.set_own_thread(name);
}

}  // namespace qox
