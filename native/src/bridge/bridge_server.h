#pragma once
// qox-page-bridge's HTTP side: the page files, the dispatcher over POST
// /invoke and the events as a server-sent event stream, on 127.0.0.1 only.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace qox {
class Dispatcher;
}

namespace qox::bridge {

struct BridgeOptions {
  unsigned short port = 0;            ///< 0: any free port
  std::filesystem::path page_dir;     ///< serve from this folder; empty: the embedded page
  std::string token;                  ///< required by every call
  std::function<bool()> theme_light;  ///< the stored theme for /bridge.js
  /// A connection silent this long (mid-request or between requests) is closed.
  std::chrono::milliseconds idle_limit{30'000};
};

class BridgeServer {
 public:
  BridgeServer(boost::asio::io_context& io, Dispatcher& dispatcher, BridgeOptions options);
  ~BridgeServer();
  /// Binds 127.0.0.1 and starts accepting; returns the bound port. Throws
  /// boost::system::system_error when the port cannot be bound.
  unsigned short start();
  /// Closes the listener and every event stream.
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

/// A random token (32 lower-case hex digits from the system's random source).
std::string random_token();

/// Inserts the bridge script tag first in the page's <head> (or at the start
/// when there is none).
std::string inject_bridge_script(const std::string& html);

}  // namespace qox::bridge
