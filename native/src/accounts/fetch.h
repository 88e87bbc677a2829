#pragma once
// Asking Vercel and Supabase who a token belongs to and which projects it
// reaches, over libcurl. The base addresses are given to the fetcher when it
// is made (the program's own, or a test's loopback stand-ins), never read
// from the environment.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "accounts/accounts_host.h"
#include "platform/result.h"

namespace qox::accounts {

/// Where each provider's API lives: scheme, host and port, no trailing "/".
struct ProviderBases {
  std::string vercel = "https://api.vercel.com";
  std::string supabase = "https://api.supabase.com";
};

/// One authenticated GET: the JSON body of a 200 answer, or the Portuguese
/// text of what went wrong. 20 seconds at most; no redirect is followed (the
/// bearer token stays with the address it was meant for).
Result<nlohmann::json> api_get_json(const std::string& url, const std::string& token);

/// The request sequence of one provider, one request after the other.
Result<AccountInfo> fetch_account_info(const ProviderBases& bases, Provider kind, const std::string& token);

/// The fetcher over libcurl: each fetch runs on its own thread and is joined.
std::shared_ptr<AccountsFetcher> make_curl_accounts_fetcher(ProviderBases bases = {});

/// A query value with every character outside the unreserved set escaped.
std::string url_query_value(const std::string& value);

}  // namespace qox::accounts
