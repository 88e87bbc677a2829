#pragma once
// qox-relay: forwards frames between workbenches and their paired devices
// and reads none of them. A workbench connects at /v1/host/<host id> and
// proves the id with its secret (the id is the hash of the secret); devices
// connect at /v1/device/<host id> while that workbench is online. Every
// other path serves the device page's files. Nothing is stored.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qox::relay {

/// Largest message taken from a workbench (a sealed reply of 700,000 bytes
/// of JSON text and its wrapping fit).
inline constexpr std::size_t kMaxHostMessage = 1u << 20;
/// Largest message taken from a device.
inline constexpr std::size_t kMaxDeviceMessage = 1u << 20;
/// Largest message taken from a device before its workbench has accepted
/// its session (a hello, a pairing or a first request is far smaller).
inline constexpr std::size_t kMaxUnacceptedMessage = 16u << 10;
/// Largest frame handed to a workbench (a device's message once wrapped,
/// escapes included); the workbench takes up to 4 MiB.
inline constexpr std::size_t kMaxToHost = 4u << 20;
/// Bytes waiting to go out on one connection before it is given up.
inline constexpr std::size_t kMaxQueued = 8u << 20;
/// Close code of a connection given up because it does not read what it is
/// sent (a private code: no standard one says so).
inline constexpr std::uint16_t kSlowReaderCode = 4008;
/// Messages of a new device connection read on its own allowance (and its
/// address's), before it waits with the other devices of its workbench that
/// have no open session: a hello and the first sealed request fit.
inline constexpr int kFirstMessages = 4;

struct ServerOptions {
  std::string address = "127.0.0.1";
  unsigned short port = 8787;
  std::string cert_file;  ///< PEM chain; with key_file: wss and https
  std::string key_file;
  /// A workbench that sends nothing (not even a pong to the relay's ping)
  /// for this long is dropped, and its devices with it. It pings every
  /// 25 s, so a live one never comes near.
  std::chrono::milliseconds host_idle{75000};
  /// A device that sends nothing, not even the pong to the relay's pings
  /// (one a quarter of the way), for this long is closed. A live page
  /// answers pings and pings its PC every 20 s when idle.
  std::chrono::milliseconds device_idle{45000};
  /// Connections open at once, in total and from one address; the ones
  /// over either are refused with a 1013 close (503 for plain HTTP). The
  /// total is lowered to fit the descriptors the process may open. A
  /// sixteenth of it (at least 4) is kept for workbenches: once the rest is
  /// taken, a new connection must ask for a workbench's path within 2 s of
  /// its accept (its TLS handshake included), and one address holds at
  /// most two of those places (a quarter of them when fewer than eight).
  std::size_t max_connections = 4096;
  std::size_t max_per_address = 64;
  /// Reverse proxies whose forwarding header names the client; the
  /// per-address cap then counts the client, not the proxy. Headers from any
  /// other address are ignored.
  std::vector<std::string> trusted_proxies;
  /// The one header read from a trusted proxy: "X-Forwarded-For" (the
  /// nearest address the proxy added) or "Forwarded" (its "for=").
  std::string forwarded_header = "X-Forwarded-For";
  /// Connections open at once through trusted proxies whose client the
  /// header does not name ("unknown", hidden, malformed or no header).
  std::size_t max_unnamed = 64;
  /// Bytes waiting to go out: on one connection, on one workbench and its
  /// devices together, and in all. While a device of a workbench has more
  /// than a quarter of its share waiting (at most 1 MiB), the relay reads
  /// nothing more from that workbench, whose own queue then groups its
  /// lines or tells the devices to load the chat again; a device that has
  /// not taken half of that in `catch_up_limit` (or whose share is full
  /// anyway) is closed with kSlowReaderCode.
  std::size_t max_queued = kMaxQueued;
  std::size_t max_queued_per_host = 32u << 20;
  std::size_t max_queued_total = 512u << 20;
  std::chrono::milliseconds catch_up_limit{15000};
  /// Messages read per second from one connection, and at once; past them
  /// the relay reads more slowly (so a flood waits in the sender's socket).
  double device_rate = 50;
  double device_burst = 100;
  /// Messages read per second from a workbench, and at once: the copies of
  /// one chat line for all its devices come in one message.
  double host_rate = 5000;
  double host_burst = 20000;
  /// Messages and bytes per second read from the devices of one workbench
  /// that have not opened a session yet, all of them together (twice that
  /// at once), past the first kFirstMessages of each connection.
  double unaccepted_rate = 40;
  double unaccepted_bytes_rate = 64 * 1024;
  /// Messages and bytes per second read as the first kFirstMessages of new
  /// device connections from one address (an IPv6 client by its /64), all
  /// of them together (twice that at once): a phone's hello never waits
  /// behind what other addresses send its workbench.
  double first_rate = 20;
  double first_bytes_rate = 64 * 1024;
};

/// Raises the soft limit of open descriptors to the hard one; the soft
/// limit it leaves.
std::size_t raise_descriptor_limit();

class RelayServer {
 public:
  /// Listens at once; throws std::runtime_error with a Portuguese text when
  /// the address, port or certificate cannot be used.
  RelayServer(boost::asio::io_context& ioc, const ServerOptions& options);
  ~RelayServer();
  unsigned short port() const;
  bool tls() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace qox::relay
