#pragma once
// The client's address behind a trusted reverse proxy: read from the one
// forwarding header the operator names ("X-Forwarded-For" unless told
// otherwise, or "Forwarded" in the RFC 7239 form), and only when the
// connection comes from one of the trusted addresses. Any other header is
// the client's own text and never read: a proxy passes it on unchanged.
#include <boost/asio/ip/address.hpp>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace qox::relay {

/// The header read when the operator names none.
inline constexpr std::string_view kDefaultForwardedHeader = "X-Forwarded-For";

/// The address with an IPv4-mapped IPv6 form made plain IPv4.
boost::asio::ip::address plain_address(const boost::asio::ip::address& a);

/// What a client is counted under: an IPv4 address itself, an IPv6 one by
/// its /64 (one subscriber usually holds a whole /64).
boost::asio::ip::address counted_address(const boost::asio::ip::address& a);

/// One address as a forwarding header writes it ("192.0.2.1",
/// "192.0.2.1:4711", "\"[2001:db8::1]:4711\"", "2001:db8::1"), or nothing.
std::optional<boost::asio::ip::address> forwarded_address(std::string_view text);

/// The client of a request.
struct ForwardedClient {
  boost::asio::ip::address address;
  /// False when the proxy did not name a readable client ("unknown", an
  /// obfuscated or malformed value, no header): `address` is the proxy's
  /// own, counted under a cap of its own.
  bool named = true;
};

/// The client of a request from `peer`: when `peer` is trusted, the nearest
/// address in the chain of `header` (`values`: the values of every header of
/// that name, in order) that is not itself a trusted proxy. Otherwise `peer`.
ForwardedClient forwarded_client(const boost::asio::ip::address& peer,
                                 const std::set<boost::asio::ip::address>& trusted, std::string_view header,
                                 const std::vector<std::string_view>& values);

}  // namespace qox::relay
