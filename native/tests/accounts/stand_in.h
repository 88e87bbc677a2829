#pragma once
// A loopback stand-in of a provider's API (Vercel's or Supabase's): answers
// by exact request target, refuses a wrong bearer token with 401, and keeps
// every request it saw.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_server.h"

namespace qox::test {

class ProviderStandIn {
 public:
  explicit ProviderStandIn(std::string token)
      : token_(std::move(token)), server_([this](const HttpRequest& r) { return answer(r); }) {}

  /// The base address to hand to the fetcher.
  std::string base() const { return server_.url(""); }

  /// Answers `target` (path and query) with a JSON body and 200.
  void json(const std::string& target, const nlohmann::json& body) { reply(target, {200, body.dump(), {}}); }
  /// Answers `target` with any reply (status < 0 drops the link unanswered).
  void reply(const std::string& target, HttpReply r) {
    std::lock_guard lock(mutex_);
    routes_[target] = std::move(r);
  }
  void set_token(std::string token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
  }
  /// The requests seen, oldest first.
  std::vector<HttpRequest> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : seen()) out.push_back(r.target);
    return out;
  }
  void forget() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }

 private:
  HttpReply answer(const HttpRequest& r) {
    std::lock_guard lock(mutex_);
    seen_.push_back(r);
    const auto auth = r.headers.find("authorization");
    if (auth == r.headers.end() || auth->second != "Bearer " + token_) return {401, R"({"error":"forbidden"})", {}};
    const auto it = routes_.find(r.target);
    if (it == routes_.end()) return {404, R"({"error":"not found"})", {}};
    return it->second;
  }

  mutable std::mutex mutex_;
  std::string token_;
  std::map<std::string, HttpReply> routes_;
  std::vector<HttpRequest> seen_;
  HttpServer server_;
};

/// A Vercel stand-in for `token` with a user and no teams or projects.
inline void vercel_basics(ProviderStandIn& v, const std::string& username, const std::string& email = "") {
  v.json("/v2/user", {{"user", {{"username", username}, {"email", email}}}});
  v.json("/v2/teams?limit=100", {{"teams", nlohmann::json::array()}});
  v.json("/v9/projects?limit=100", {{"projects", nlohmann::json::array()}, {"pagination", {{"next", nullptr}}}});
}

/// One Vercel project element.
inline nlohmann::json vercel_project(const std::string& id, const std::string& name) {
  return {{"id", id}, {"name", name}, {"framework", "nextjs"}};
}

}  // namespace qox::test
