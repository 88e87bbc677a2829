#pragma once
// A tiny HTTP server on 127.0.0.1 for the watch tests. Paths:
//   /status/N   answers N with a short body (/status/301 redirects to /status/404)
//   /flip       answers the status set with set_flip()
//   /stall      reads the request and never answers
//   /endless    sends 200 and headers, then a body that never ends
// Any other path (including a proxy's absolute form) answers 200.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qox::test {

class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string url(const std::string& path) const;
  unsigned short port() const { return port_; }
  void set_flip(int status) { flip_ = status; }
  /// The request heads received so far.
  std::vector<std::string> heads() const;

 private:
  void accept_loop();
  void serve(int fd);

  int listen_fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<int> flip_{200};
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> conns_;
  std::vector<std::string> heads_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

/// An HTTPS server on 127.0.0.1 with a self-signed certificate made at start,
/// answering 200 to every request; no client that verifies certificates
/// trusts it.
class TlsServer {
 public:
  TlsServer();
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  /// Requests answered (after a completed handshake).
  int answered() const { return answered_; }

 private:
  void loop();

  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

/// A 127.0.0.1 port bound but not listening, so connecting is refused; kept
/// bound for the object's life so no other program takes it meanwhile.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  unsigned short port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

}  // namespace qox::test
