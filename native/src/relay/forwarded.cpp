#include "relay/forwarded.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace qox::relay {

namespace {

using boost::asio::ip::address;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

/// The comma-separated elements of every value, in order.
std::vector<std::string_view> elements(const std::vector<std::string_view>& values) {
  std::vector<std::string_view> out;
  for (auto v : values) {
    // Quoted strings in Forwarded may hold commas only in theory (an
    // address never does); split plainly.
    std::size_t start = 0;
    for (;;) {
      const auto comma = v.find(',', start);
      out.push_back(trim(v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return out;
}

/// The "for=" value of one Forwarded element, or the empty text.
std::string_view for_value(std::string_view element) {
  std::size_t start = 0;
  while (start <= element.size()) {
    const auto semi = element.find(';', start);
    auto pair = trim(element.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (pair.size() > 4) {
      std::string key(pair.substr(0, 4));
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
      if (key == "for=") return trim(pair.substr(4));
    }
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return {};
}

}  // namespace

address plain_address(const address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

std::optional<address> forwarded_address(std::string_view t) {
  t = trim(t);
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
  if (t.empty() || t.size() > 64) return std::nullopt;
  if (t.front() == '[') {
    const auto close = t.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const auto rest = t.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    t = t.substr(1, close - 1);
  } else if (std::count(t.begin(), t.end(), ':') == 1) {
    t = t.substr(0, t.find(':'));  // IPv4 with a port
  }
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(t), ec);
  if (ec) return std::nullopt;
  return plain_address(a);
}

address counted_address(const address& a) {
  const address plain = plain_address(a);
  if (!plain.is_v6()) return plain;
  auto bytes = plain.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes);
}

ForwardedClient forwarded_client(const address& peer, const std::set<address>& trusted, std::string_view header,
                                 const std::vector<std::string_view>& values) {
  const address from = plain_address(peer);
  if (!trusted.count(from)) return {from, true};
  std::string name(header);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  std::vector<std::string_view> chain = elements(values);
  if (name == "forwarded") {
    for (auto& e : chain) e = for_value(e);
  }
  if (chain.size() == 1 && chain.front().empty()) chain.clear();  // no header, or an empty one
  // From the nearest hop outwards: trusted proxies pass the request on, the
  // first other address is the client. A hop the proxy could not name
  // stops the walk: what lies beyond it was written by someone unknown.
  std::optional<address> client;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto a = forwarded_address(*it);
    if (!a) return {from, false};
    client = *a;
    if (!trusted.count(*a)) break;
  }
  if (!client) return {from, false};
  return {*client, true};
}

}  // namespace qox::relay
