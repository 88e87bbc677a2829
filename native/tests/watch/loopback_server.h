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
