#pragma once
// Which connected project a folder is (from the files Supabase's and
// Vercel's tools leave in a project, or by the project's name), and the
// accounts part of the context every agent turn gets: the text naming the
// accounts and the environment variables carrying their tokens.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/accounts_state.h"

namespace qox::accounts {

/// One recognised project of a folder.
struct ProjectLink {
  std::string account;     ///< the account's label
  Project project;
  std::string account_id;
  Provider kind = Provider::supabase;
  bool linked = false;     ///< the folder's own files name the project's id

  bool operator==(const ProjectLink&) const = default;
};

/// The Supabase project reference in a text: the 20 digits or lower-case
/// letters just before the first ".supabase.co" preceded by exactly such a
/// run; none when no occurrence is.
std::optional<std::string> supabase_ref_in(std::string_view text);

/// At most one Supabase link, then at most one Vercel link. A file that
/// cannot be read or parsed counts as absent.
std::vector<ProjectLink> project_links(AccountsState& state, const std::string& folder);

/// The "accounts_for" answer: {kind, account, project {name, id, team,
/// team_name}, linked} per link, keys in that order.
nlohmann::ordered_json accounts_for_json(const std::vector<ProjectLink>& links);

/// The accounts part of an agent's context.
struct AccountsContext {
  std::vector<std::pair<std::string, std::string>> env;
  std::string text;
};

/// Starts the background refresh of stale accounts (not waited for), then
/// builds the accounts part for a turn in `folder`. Only the accounts whose
/// token this turn gets are named: the account of each of the folder's
/// links, and the only account of a kind when the folder has no link of that
/// kind. Without `with_tokens` nothing is given and the part is empty; it is
/// empty too when no account is given. The keyring is waited for at most a
/// second and a half in all: a token it has not given by then is missing
/// from this turn, and the part says the keyring did not answer in time.
AccountsContext accounts_context(const std::shared_ptr<AccountsState>& state, const std::string& folder,
                                 bool with_tokens);

}  // namespace qox::accounts
