#pragma once
// The client's address behind a trusted reverse proxy: read from the
// proxy's "Forwarded" (RFC 7239) or "X-Forwarded-For" header, and only
// when the connection comes from one of the trusted addresses.
#include <boost/asio/ip/address.hpp>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace qox::relay {

/// The address with an IPv4-mapped IPv6 form made plain IPv4.
boost::asio::ip::address plain_address(const boost::asio::ip::address& a);

/// One address as a forwarding header writes it ("192.0.2.1",
/// "192.0.2.1:4711", "\"[2001:db8::1]:4711\"", "2001:db8::1"), or nothing.
std::optional<boost::asio::ip::address> forwarded_address(std::string_view text);

/// The client of a request from `peer`: when `peer` is trusted, the nearest
/// address in the forwarding chain (`forwarded`: the values of every
/// "Forwarded" header; else `x_forwarded_for`: those of every
/// "X-Forwarded-For") that is not itself a trusted proxy. An unreadable
/// entry stops the walk at the proxy that wrote it. Otherwise `peer`.
boost::asio::ip::address forwarded_client(const boost::asio::ip::address& peer,
                                          const std::set<boost::asio::ip::address>& trusted,
                                          const std::vector<std::string_view>& forwarded,
                                          const std::vector<std::string_view>& x_forwarded_for);

}  // namespace qox::relay
