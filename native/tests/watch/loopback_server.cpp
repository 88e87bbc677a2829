/*
 * Provides loopback endpoints for network tests: a plain HTTP server whose behaviour is chosen by
 * the request path, a TLS server with a self-signed certificate, and a port that refuses
 * connections. The HTTP server accepts on one thread and serves each connection on its own,
 * sharing the open descriptors, the recorded heads and the stop flag under one mutex; the TLS
 * server handles its connections in turn on a single thread. Their destructors raise the stop
 * flag, then join the threads before freeing what those use.
 */
#include "loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace qox::test {
namespace {

int bound_socket(unsigned short& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname then reads back, so parallel test
  // runs do not collide.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

void send_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // A send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a client that has
    // gone into an error return; otherwise SIGPIPE could end the whole test program.
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 502: return "Bad Gateway";
    default: return "Status";
  }
}

}  // namespace

LoopbackServer::LoopbackServer() {
  listen_fd_ = bound_socket(port_);
  // Listening starts before the thread does, so a client may connect as soon as the constructor
  // returns and waits in the backlog until accepted.
  if (::listen(listen_fd_, 16) != 0) throw std::runtime_error("listen");
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
  {
    // Shutting the connections down wakes workers blocked in recv, and the notify below wakes
    // those in hold. The acceptor is joined before the workers because it is what adds to
    // workers_.
    std::lock_guard lk(mu_);
    stop_ = true;
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  acceptor_.join();
  for (auto& t : workers_) t.join();
  ::close(listen_fd_);
}

std::string LoopbackServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> LoopbackServer::heads() const {
  std::lock_guard lk(mu_);
  return heads_;
}

void LoopbackServer::accept_loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms timeout bounds how long the loop takes to notice stop_ when no client comes.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lk(mu_);
    // Checked again under the lock: the destructor may have gone through conns_ since the loop
    // test, and a connection added after that would not be shut down.
    if (stop_) {
      ::close(fd);
      break;
    }
    conns_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void LoopbackServer::serve(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  {
    std::lock_guard lk(mu_);
    heads_.push_back(head);
  }
  const auto sp1 = head.find(' ');
  const auto sp2 = head.find(' ', sp1 + 1);
  // The target lies between the first two spaces: in "GET /flip HTTP/1.1" they are at 3 and 9, so
  // 5 characters from 4 give "/flip". A head without a space gives an empty target, which is
  // answered with 200.
  std::string target = sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
  auto hold = [&] {
    std::unique_lock lk(mu_);
    // The destructor sets stop_ under the same mutex, so its notify cannot slip in between the
    // test of the condition and the wait.
    cv_.wait(lk, [&] { return stop_.load(); });
  };
  int status = 200;
  std::string extra;
  if (target.starts_with("/status/")) {
    // "/status/" is 8 characters long, so what follows has to be the number: "/status/404" gives
    // 404.
    status = std::stoi(target.substr(8));
    if (status == 301) extra = "Location: /status/404\r\n";
  } else if (target == "/flip") {
    status = flip_;
  } else if (target == "/stall") {
    hold();
  } else if (target == "/endless") {
    // Promises 100000000 bytes and sends 3, so the client keeps waiting for the body until it
    // gives up or the server stops.
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\nabc");
    hold();
  }
  // A held request gets past hold once stop_ is set, so it ends here without a further reply.
  if (!stop_) {
    const std::string body = "resposta\n";
    send_all(fd, "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n" + extra +
                     "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }
  ::shutdown(fd, SHUT_WR);
  std::lock_guard lk(mu_);
  // The descriptor leaves conns_ and is closed under one lock; otherwise the destructor could shut
  // down a number already reused for something else.
  std::erase(conns_, fd);
  ::close(fd);
}

TlsServer::TlsServer() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  if (!key || !cert) throw std::runtime_error("tls key");
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from a minute ago, which allows for a small clock difference, until an hour from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                             0);
  // Issuer and subject are the same name and the certificate is signed with its own key, so a
  // client that verifies against its usual authorities rejects it.
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)
    throw std::runtime_error("tls context");
  // The context holds its own references to both, so the local ones can go.
  X509_free(cert);
  EVP_PKEY_free(key);
  ctx_ = ctx;
  listen_fd_ = bound_socket(port_);
  if (::listen(listen_fd_, 16) != 0) throw std::runtime_error("listen");
  thread_ = std::thread([this] { loop(); });
}

TlsServer::~TlsServer() {
  stop_ = true;
  // May wait for the connection in progress, whose single reads and writes time out after 2
  // seconds each.
  thread_.join();
  ::close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void TlsServer::loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // One connection at a time, each bounded so the loop never hangs.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    // A client that refuses the certificate normally fails the handshake here, so answered_ counts
    // just the connections that were sent a reply.
    if (SSL_accept(ssl) == 1) {
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      if (SSL_write(ssl, reply.data(), static_cast<int>(reply.size())) > 0) ++answered_;
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
  }
}

// Bound but never listening: connections are refused, and while the descriptor is held the system
// gives the port to no one else.
ClosedPort::ClosedPort() { fd_ = bound_socket(port_); }
ClosedPort::~ClosedPort() { ::close(fd_); }

}  // namespace qox::test
