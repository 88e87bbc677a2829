#pragma once
// qox-page-bridge as a test drives it: a real process on a fresh home,
// reached over HTTP on 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace qox::test {

extern "C" char** environ;

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

// One running bridge with its standard input and output.
class Bridge {
  using Json = nlohmann::json;
  using tcp = boost::asio::ip::tcp;

 public:
  Bridge(const std::filesystem::path& root, std::map<std::string, std::string> env_over = {}) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      const auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // A fresh home with the XDG defaults under it, no session bus, and a
    // search path with no program in it: nothing leaves the machine.
    env["HOME"] = (root / "home").string();
    env.erase("XDG_DATA_HOME");
    env.erase("XDG_CONFIG_HOME");
    env.erase("DBUS_SESSION_BUS_ADDRESS");
    env.erase("DISPLAY");
    env.erase("WAYLAND_DISPLAY");
    std::filesystem::create_directories(root / "bin");
    env["PATH"] = (root / "bin").string();
    for (auto& [k, v] : env_over) env[k] = v;
    std::vector<std::string> envs;
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);

    int in_pipe[2], out_pipe[2];
    EXPECT_EQ(pipe2(in_pipe, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
    std::string exe = QOX_PAGE_BRIDGE;
    char* argv[] = {exe.data(), nullptr};
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in_pipe[0], 0);
      dup2(out_pipe[1], 1);
      execve(exe.c_str(), argv, envp.data());
      _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    stdin_ = in_pipe[1];
    stdout_ = out_pipe[0];
    const std::string line = read_line(std::chrono::seconds(120));
    std::smatch m;
    static const std::regex re("^QOX_BRIDGE http://127\\.0\\.0\\.1:(\\d+) ([0-9a-f]{32})$");
    if (std::regex_match(line, m, re)) {
      port_ = static_cast<unsigned short>(std::stoi(m[1]));
      token_ = m[2];
    }
    first_line_ = line;
  }
  ~Bridge() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) close(stdin_);
    if (stdout_ >= 0) close(stdout_);
  }

  bool started() const { return port_ != 0; }
  pid_t pid() const { return pid_; }
  const std::string& first_line() const { return first_line_; }
  const std::string& token() const { return token_; }
  unsigned short port() const { return port_; }

  HttpAnswer request(boost::beast::http::verb verb, const std::string& target, const std::string& body = {},
                     std::map<std::string, std::string> headers = {}) {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    namespace http = beast::http;
    asio::io_context io;
    tcp::socket sock(io);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    for (auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    req.prepare_payload();
    http::write(sock, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    HttpAnswer a;
    a.status = res.result_int();
    for (auto& f : res) a.headers[std::string(f.name_string())] = std::string(f.value());
    a.body = res.body();
    return a;
  }

  // POST /invoke with the token; the parsed answer.
  Json invoke(const std::string& cmd, const Json& args = Json::object()) {
    auto a = request(boost::beast::http::verb::post, "/invoke", Json{{"cmd", cmd}, {"args", args}}.dump(),
                     {{"X-Qox-Token", token_}, {"Content-Type", "application/json"}});
    EXPECT_EQ(a.status, 200) << cmd << ": " << a.body;
    return Json::parse(a.body, nullptr, false);
  }

  // POST /invoke with the token; the answer's text as sent.
  std::string invoke_text(const std::string& cmd, const Json& args = Json::object()) {
    return request(boost::beast::http::verb::post, "/invoke", Json{{"cmd", cmd}, {"args", args}}.dump(),
                   {{"X-Qox-Token", token_}, {"Content-Type", "application/json"}})
        .body;
  }

  // Ends by closing standard input; the exit status (-1 when it did not end).
  int close_stdin_and_wait() {
    close(stdin_);
    stdin_ = -1;
    return wait_exit();
  }
  int terminate_and_wait() {
    kill(pid_, SIGTERM);
    return wait_exit();
  }

 private:
  std::string read_line(std::chrono::milliseconds limit) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      if (read(stdout_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }
  int wait_exit() {
    // 120 s: an exit bounds only a hang, and a sanitized core on a busy
    // machine needs seconds to end.
    for (int i = 0; i < 2400; ++i) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int stdin_ = -1;
  int stdout_ = -1;
  unsigned short port_ = 0;
  std::string token_;
  std::string first_line_;
};

// The bridge's event stream, read as it comes.
class EventStream {
 public:
  explicit EventStream(const Bridge& b, int limit_secs = 180) : sock_(io_) {
    namespace asio = boost::asio;
    sock_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), b.port()));
    asio::write(sock_, asio::buffer("GET /events?token=" + b.token() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    timeval tv{limit_secs, 0};
    setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  /// Reads until `what` was received (from `from` on); false at the time limit.
  bool read_until(const std::string& what, std::size_t from = 0) {
    char buf[4096];
    while (got_.find(what, from) == std::string::npos) {
      boost::system::error_code ec;
      const size_t n = sock_.read_some(boost::asio::buffer(buf), ec);
      if (ec) return false;
      got_.append(buf, n);
    }
    return true;
  }
  const std::string& got() const { return got_; }
  /// A "chat" event's line: sent as its value when the reader read it
  /// whole, else as its text; discarded when it is neither.
  static nlohmann::json chat_line_of(const nlohmann::json& ev) {
    const auto it = ev.find("line");
    if (it == ev.end()) return nlohmann::json::value_t::discarded;
    if (it->is_string()) return nlohmann::json::parse(it->get<std::string>(), nullptr, false);
    return *it;
  }
  /// The parsed stream lines of chat `key` received so far.
  std::vector<nlohmann::json> chat_lines(const std::string& key) const {
    std::vector<nlohmann::json> out;
    std::size_t at = 0;
    while (at < got_.size()) {
      auto end = got_.find('\n', at);
      if (end == std::string::npos) end = got_.size();
      const std::string l = got_.substr(at, end - at);
      at = end + 1;
      if (!l.starts_with("data: ")) continue;
      const auto ev = nlohmann::json::parse(l.substr(6), nullptr, false);
      if (!ev.is_object() || ev.value("key", "") != key) continue;
      const auto line = chat_line_of(ev);
      if (line.is_object()) out.push_back(line);
    }
    return out;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket sock_;
  std::string got_;
};

}  // namespace qox::test
