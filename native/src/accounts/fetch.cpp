/*
 * Asks a deploy provider's web API who a token belongs to and which projects it reaches. The
 * fetcher class runs fetch_account_info on a worker thread and waits for it; that picks the Vercel
 * or the Supabase path, and both send their requests through api_get_json, which answers parsed
 * JSON or an error text. The first request of either path decides whether the fetch fails. Later
 * ones may fail and only leave names or projects out, and fields of an unexpected type read as
 * empty.
 */
#include "accounts/fetch.h"

#include "platform/http_request.h"

#include <set>
#include <thread>

#include "text/text.h"

namespace qox::accounts {
namespace {

using Json = nlohmann::json;

// Holds for one request, not for the whole fetch, which can send many in turn.
constexpr std::chrono::milliseconds kTimeout{20000};
// Counted per scope: at 100 projects asked for on a page, one scope gives up to 500.
constexpr int kVercelPages = 5;
// Far above any page of 100 projects; a body beyond it is not read on.
constexpr std::size_t kMaxBody = 64u << 20;

const char* const kOffline = "não consegui falar com o serviço; confira a internet";
const char* const kRefused = "o token não foi aceito: está errado, expirou ou não tem permissão";
const char* const kGarbled = "o serviço respondeu algo que eu não entendi";

// A text field of a JSON object: its string value, else empty.
std::string text_of(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The reference points into `object` or at the shared empty array, so the object must outlive its
// use; a temporary must not be passed.
const Json& array_of(const Json& object, const char* key) {
  static const Json empty = Json::array();
  if (!object.is_object()) return empty;
  const auto it = object.find(key);
  return it != object.end() && it->is_array() ? *it : empty;
}

Result<AccountInfo> fetch_vercel(const std::string& base, const std::string& token) {
  auto user = api_get_json(base + "/v2/user", token);
  if (!user) return fail(user.error());
  AccountInfo info;
  const Json empty = Json::object();
  const Json& u = user->is_object() && user->contains("user") ? (*user)["user"] : empty;
  info.who = text_of(u, "username");
  if (info.who.empty()) info.who = text_of(u, "email");

  struct Scope {
    std::string id, name;
  };
  // The scope with an empty id sends no teamId and comes first, so a project also found under a
  // team is listed without one. If the teams request fails, this scope is still read.
  std::vector<Scope> scopes{{"", ""}};
  if (auto teams = api_get_json(base + "/v2/teams?limit=100", token)) {
    for (const auto& t : array_of(*teams, "teams")) {
      std::string name = text_of(t, "name");
      if (name.empty()) name = text_of(t, "slug");
      scopes.push_back({text_of(t, "id"), name});
    }
  }

  std::set<std::string> seen;
  for (const auto& scope : scopes) {
    std::string cursor;
    for (int page = 0; page < kVercelPages; ++page) {
      std::string url = base + "/v9/projects?limit=100";
      if (!scope.id.empty()) url += "&teamId=" + url_query_value(scope.id);
      if (page > 0) url += "&until=" + url_query_value(cursor);
      auto got = api_get_json(url, token);
      // A failed page ends this scope alone; what was collected stays and the next scope is tried.
      if (!got) break;
      // A project already met on an earlier page or scope is listed once,
      // under the first.
      const std::set<std::string> before = seen;
      for (const auto& p : array_of(*got, "projects")) {
        const std::string id = text_of(p, "id");
        // The lookup uses the ids known before this page, so a repeat inside one page is not
        // dropped.
        if (id.empty() || before.count(id)) continue;
        seen.insert(id);
        info.projects.push_back(Project{text_of(p, "name"), id, scope.id, scope.name});
      }
      const Json* next = nullptr;
      if (got->is_object()) {
        const auto pg = got->find("pagination");
        if (pg != got->end() && pg->is_object()) {
          const auto n = pg->find("next");
          if (n != pg->end()) next = &*n;
        }
      }
      if (!next || !next->is_number_integer()) break;
      // Unsigned is tried first because such a number may not fit a signed 64-bit integer. The
      // cursor is copied as text, since `next` points into `got`, which ends with this turn of the
      // loop.
      if (next->is_number_unsigned()) cursor = std::to_string(next->get<std::uint64_t>());
      else if (next->get<std::int64_t>() >= 0) cursor = std::to_string(next->get<std::int64_t>());
      else break;
    }
  }
  return info;
}

Result<AccountInfo> fetch_supabase(const std::string& base, const std::string& token) {
  auto projects = api_get_json(base + "/v1/projects", token);
  if (!projects) return fail(projects.error());
  Json orgs = Json::array();
  // Without the organizations the projects are still returned, with their organization names and
  // `who` left empty.
  if (auto got = api_get_json(base + "/v1/organizations", token); got && got->is_array()) orgs = std::move(*got);

  AccountInfo info;
  for (const auto& o : orgs) {
    const std::string name = text_of(o, "name");
    if (name.empty()) continue;
    if (!info.who.empty()) info.who += ", ";
    info.who += name;
  }
  // An answer that is valid JSON but no list counts as an account without projects, not as an
  // error.
  if (!projects->is_array()) return info;
  for (const auto& p : *projects) {
    std::string id = text_of(p, "ref");
    if (id.empty()) id = text_of(p, "id");
    if (id.empty()) continue;
    const std::string org = text_of(p, "organization_id");
    std::string org_name;
    for (const auto& o : orgs) {
      if (text_of(o, "id") == org) {
        org_name = text_of(o, "name");
        break;
      }
    }
    info.projects.push_back(Project{text_of(p, "name"), id, org, org_name});
  }
  return info;
}

class CurlAccountsFetcher : public AccountsFetcher {
 public:
  explicit CurlAccountsFetcher(ProviderBases bases) : bases_(std::move(bases)) {}

  Result<AccountInfo> fetch_accounts(Provider kind, const std::string& token) override {
    std::optional<Result<AccountInfo>> result;
    const std::string copy = token;
    try {
      // The worker is joined before the function goes on, so capturing locals by reference holds.
      std::thread worker([&] {
        // An exception leaving a thread's function would end the program, so it becomes an empty
        // result here; the outer catch does the same when the thread cannot start.
        try {
          result.emplace(fetch_account_info(bases_, kind, copy));
        } catch (...) {
          result.reset();
        }
      });
      worker.join();
    } catch (...) {
      result.reset();
    }
    if (!result) return fail("não consegui falar com o serviço");
    return std::move(*result);
  }

 private:
  ProviderBases bases_;
};

}  // namespace

std::string url_query_value(const std::string& value) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps the table index in range for bytes above 127: 0xC3 gives digits 12 and
  // 3, "%C3", so "ç" becomes "%C3%A7".
  for (const unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

Result<Json> api_get_json(const std::string& url, const std::string& token) {
  http::Request request;
  request.url = url;
  request.headers = {"Authorization: Bearer " + token};
  request.timeout = kTimeout;
  request.max_body = kMaxBody;
  const http::Response answer = http::perform(request);

  // The status decides once it arrived, whatever happened to the body after.
  const long status = answer.status;
  if (status == 401 || status == 403) return fail(kRefused);
  if (status != 0 && status != 200) return fail("o serviço respondeu com o erro " + std::to_string(status));
  // Only status 0 or 200 gets this far: no answer came, or the transfer broke after a good status.
  if (!answer.ok()) {
    if (status == 0 || answer.failure == http::Failure::timed_out) return fail(kOffline);
    if (answer.failure == http::Failure::too_big) return fail(kGarbled);
    return fail(answer.error);
  }
  // With the last argument false, bad JSON gives a discarded value instead of an exception.
  Json parsed = Json::parse(valid_text(answer.body), nullptr, false);
  if (parsed.is_discarded()) return fail(kGarbled);
  return parsed;
}

Result<AccountInfo> fetch_account_info(const ProviderBases& bases, Provider kind, const std::string& token) {
  // Every kind other than vercel takes the Supabase path, so a new provider needs its own case
  // here.
  return kind == Provider::vercel ? fetch_vercel(bases.vercel, token) : fetch_supabase(bases.supabase, token);
}

std::shared_ptr<AccountsFetcher> make_curl_accounts_fetcher(ProviderBases bases) {
  return std::make_shared<CurlAccountsFetcher>(std::move(bases));
}

}  // namespace qox::accounts
