/*
 * Serves the page, the commands and the events over HTTP on the loopback address. The acceptor
 * gives each connection its own strand and an HttpSession, which reads one request, answers it and
 * then reads the next. A GET of /events takes the socket away from its session and hands it to an
 * SseClient, which from then on only receives what broadcast() pushes. Commands go to the
 * dispatcher, whose reply is posted back to the connection's strand. Sessions share the Impl,
 * where one mutex guards the stream list, the queued dialog answers and the ready flag.
 */
#include "bridge/bridge_server.h"

#include <sys/random.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "app/dispatcher.h"
#include "app/events.h"
#include "bridge/bridge_js.h"
#include "json/value.h"
#include "pagefiles/pagefiles.h"
#include "platform/files.h"

namespace qox::bridge {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

// getrandom may deliver fewer bytes than asked or be interrupted, so the loop goes on until all 16
// are filled. Each byte then gives two digits, high half first: 0xa7 becomes "a7".
std::string random_token() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// The search runs on a lower-cased copy so that an upper-case head is found too. The copy has the
// same length, so its offsets hold for the original: with the head tag starting at 6 and its
// closing bracket at 11, the script goes in at 12. Being first in the head, it runs before the
// page's own scripts there.
std::string inject_bridge_script(const std::string& html) {
  static const std::string tag = "<script src=\"/bridge.js\"></script>";
  std::string lower = html;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto head = lower.find("<head");
  if (head != std::string::npos) {
    const auto close = lower.find('>', head);
    if (close != std::string::npos) return html.substr(0, close + 1) + tag + html.substr(close + 1);
  }
  return tag + html;
}

namespace {

bool same_token(const std::string& given, const std::string& expected) {
  // Compared in full whatever the first difference, so timing tells nothing.
  if (given.size() != expected.size()) return false;
  // Each pair's differing bits are collected here, so diff stays 0 only when every byte matches.
  // The length check above also keeps expected[i] in range.
  unsigned char diff = 0;
  for (size_t i = 0; i < given.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
  return diff == 0;
}

// Returns the first value under that name, or an empty string when there is none. For
// "a=1&token=ab" the first part ends at 3, the next starts at 4 and yields "ab". Values are not
// percent-decoded, which suits the token because hex digits are never escaped.
std::string query_param(std::string_view query, std::string_view name) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t end = query.find('&', pos);
    if (end == std::string_view::npos) end = query.size();
    const auto part = query.substr(pos, end - pos);
    const auto eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
    pos = end + 1;
  }
  return {};
}

// The comparison is case-sensitive, and an unlisted extension falls back to plain bytes. The
// charset for text types is added later, in handle().
std::string mime_for(const fs::path& p) {
  const auto ext = p.extension().string();
  if (ext == ".html") return "text/html";
  if (ext == ".js" || ext == ".mjs") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".json") return "application/json";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".woff2") return "font/woff2";
  return "application/octet-stream";
}

// The defaults form a complete "not found" answer, so page_from_dir can return it untouched from
// any check that fails.
struct PageAnswer {
  int status = 404;
  std::string mime = "text/plain; charset=utf-8";
  std::string body = "não encontrado";
  std::string csp;
};

// Only plain files directly named by the request, inside the folder, with no
// hidden or parent segment and no link leading out of it.
PageAnswer page_from_dir(const fs::path& dir, std::string_view path) {
  PageAnswer a;
  std::string rel(path);
  if (rel.empty() || rel == "/") rel = "/index.html";
  std::vector<std::string> parts;
  // Starts at 1 to skip the leading slash. Empty segments are dropped below, so "/a//b.js" gives
  // the parts "a" and "b.js".
  size_t pos = 1;
  while (pos <= rel.size()) {
    size_t end = rel.find('/', pos);
    if (end == std::string::npos) end = rel.size();
    std::string seg = rel.substr(pos, end - pos);
    pos = end + 1;
    if (seg.empty()) continue;
    if (seg[0] == '.' || seg.find('\\') != std::string::npos || seg.find('\0') != std::string::npos) return a;
    parts.push_back(seg);
  }
  if (parts.empty()) return a;
  fs::path file = dir;
  for (const auto& p : parts) file /= p;
  std::error_code ec;
  // Both paths are resolved through their links before they are compared, so a link is judged by
  // where it leads. canonical also fails on a path that does not exist, which ends as "not found".
  const auto root = fs::canonical(dir, ec);
  if (ec) return a;
  const auto real = fs::canonical(file, ec);
  if (ec || !fs::is_regular_file(real, ec)) return a;
  // The trailing slash makes the prefix match whole folder names: with a root of /srv/page, the
  // file /srv/page-old/x does not pass.
  const auto rs = root.string() + "/";
  if (real.string().rfind(rs, 0) != 0) return a;
  auto text = read_file(real);
  if (!text) return a;
  a.status = 200;
  a.mime = mime_for(real);
  a.body = std::move(*text);
  if (a.mime == "text/html") a.csp = std::string(pagefiles::kBaseCsp);
  return a;
}

PageAnswer page_embedded(std::string_view path) {
  PageAnswer a;
  auto r = pagefiles::serve(path);
  a.status = r.status;
  a.mime = r.mime;
  a.body = std::move(r.body);
  a.csp = std::move(r.csp);
  return a;
}

}  // namespace

// One open page's event stream.
class SseClient : public std::enable_shared_from_this<SseClient> {
 public:
  explicit SseClient(tcp::socket sock) : sock_(std::move(sock)) {}

  // The response head is written by hand and has no length, so the body lasts as long as the
  // connection. The line beginning with a colon is a comment in the event-stream format: it gives
  // the page some first bytes without raising an event.
  void start() {
    auto self = shared_from_this();
    asio::post(sock_.get_executor(), [self] {
      self->queue_.push_back(
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nCache-Control: no-store\r\n"
          "Connection: close\r\n\r\n: ligado\n\n");
      self->write_next();
      self->watch_close();
    });
  }

  // May be called from any thread: the work is posted to the socket's executor, where the queue
  // and writing_ are used without a lock. A new write is started only when none is running,
  // because a running one picks up the queue by itself.
  void push(std::string text) {
    auto self = shared_from_this();
    asio::post(sock_.get_executor(), [self, text = std::move(text)]() mutable {
      if (self->closed_) return;
      // A page that stopped reading is dropped rather than buffered forever.
      if (self->queue_.size() > 10000) return self->close();
      self->queue_.push_back(std::move(text));
      if (!self->writing_) self->write_next();
    });
  }

  void close_async() {
    auto self = shared_from_this();
    asio::post(sock_.get_executor(), [self] { self->close(); });
  }

  bool closed() const { return closed_.load(); }

 private:
  // Keeps a single write in flight, as overlapping writes on one socket could mix their bytes. The
  // buffer points into the front string, which is therefore removed only once its write has
  // finished; adding to the back of a deque does not move it.
  void write_next() {
    if (queue_.empty() || closed_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    auto self = shared_from_this();
    asio::async_write(sock_, asio::buffer(queue_.front()), [self](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->queue_.pop_front();
      self->write_next();
    });
  }

  // Nothing useful is expected from the page here. The read is kept pending so that a disconnect
  // is noticed even when no event is being written, and any bytes received are thrown away.
  void watch_close() {
    auto self = shared_from_this();
    sock_.async_read_some(asio::buffer(scratch_), [self](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->watch_close();
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

  tcp::socket sock_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  // Atomic because broadcast() reads it from other threads through closed(), while the rest of the
  // state stays on the socket's executor.
  std::atomic<bool> closed_{false};
  char scratch_[256];
};

// Held by shared_ptr so that sessions and pending handlers can outlive the BridgeServer object.
// The acceptor and the retry timer share one strand; mu guards clients, dialog_answers and ready,
// which are reached from several threads. A sink_id of 0 means that no event sink is registered.
struct BridgeServer::Impl : std::enable_shared_from_this<BridgeServer::Impl> {
  asio::io_context& io;
  Dispatcher& dispatcher;
  BridgeOptions options;
  tcp::acceptor acceptor;
  int sink_id = 0;

  std::mutex mu;
  std::vector<std::shared_ptr<SseClient>> clients;
  std::deque<Json> dialog_answers;
  bool ready = false;
  asio::steady_timer retry;
  std::chrono::milliseconds backoff{0};

  Impl(asio::io_context& io_, Dispatcher& d, BridgeOptions o)
      : io(io_), dispatcher(d), options(std::move(o)), acceptor(asio::make_strand(io_)),
        retry(acceptor.get_executor()) {}

  // Frames one event and queues it on each open stream, dropping closed ones on the way. The 16
  // reserved bytes are the fixed text: 7 for "event: ", 7 for the line break and "data: ", and 2
  // for the blank line that ends the event. The payload has to be a single line, since a line
  // break would end the data field.
  void broadcast(const std::string& name, const std::string& payload_text) {
    std::string text;
    text.reserve(name.size() + payload_text.size() + 16);
    text.append("event: ").append(name).append("\ndata: ").append(payload_text).append("\n\n");
    std::lock_guard lock(mu);
    std::erase_if(clients, [](const auto& c) { return c->closed(); });
    for (auto& c : clients) c->push(text);
  }

  void accept() {
    auto self = shared_from_this();
    acceptor.async_accept(asio::make_strand(io), [self](beast::error_code ec, tcp::socket sock) {
      if (ec) {
        if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
        // Out of descriptors or memory: retrying at once would spin; wait a
        // little longer each time until an accept succeeds.
        self->backoff = std::min(self->backoff * 2 + std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
        // Starting from zero, the waits are 10, 30, 70, 150, 310 and 630 ms, then 1000 ms for each
        // further failure.
        self->retry.expires_after(self->backoff);
        self->retry.async_wait([self](beast::error_code wait_ec) {
          if (!wait_ec && self->acceptor.is_open()) self->accept();
        });
        return;
      }
      self->backoff = std::chrono::milliseconds(0);
      start_session(self, std::move(sock));
      self->accept();
    });
  }

  static void start_session(std::shared_ptr<Impl> impl, tcp::socket sock);
};

namespace {

using Response = http::response<http::string_body>;

// Handles one connection in a cycle of read(), read_body(), handle() and send(), which returns to
// read() when the connection is kept alive. No new request is read before the answer is sent, so
// the fields describing the current request stay valid until then. Pending handlers hold the
// shared_ptr that keeps the session alive.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(std::shared_ptr<BridgeServer::Impl> impl, tcp::socket sock)
      : impl_(std::move(impl)), stream_(std::move(sock)) {}

  void read() {
    // A parser serves a single message, so each request gets a new one. buffer_ is kept, because
    // it may already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(64 * 1024 * 1024);
    // A connection that sends nothing for this long is closed.
    stream_.expires_after(impl_->options.idle_limit);
    auto self = shared_from_this();
    http::async_read_header(stream_, buffer_, *parser_, [self](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->read_body();
    });
  }

 private:
  // Takes the version and keep-alive choice from the current request, so both must be set before
  // any answer is built. prepare_payload derives the content length from the body and has to come
  // after it.
  Response make(http::status status, std::string body, const std::string& mime) {
    Response res{status, req_version_};
    res.set(http::field::content_type, mime);
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(keep_alive_);
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
  }

  Response json_answer(http::status status, const std::string& text) {
    return make(status, text, "application/json; charset=utf-8");
  }

  void send(Response res) {
    // The response must stay in place until the asynchronous write ends, so the handler shares its
    // ownership.
    auto sp = std::make_shared<Response>(std::move(res));
    auto self = shared_from_this();
    http::async_write(stream_, *sp, [self, sp](beast::error_code ec, std::size_t) {
      if (ec || !sp->keep_alive()) return self->close();
      self->read();
    });
  }

  // The dispatcher's reply may arrive on another thread, while the stream may only be used on its
  // own strand.
  void send_from_any_thread(Response res) {
    auto self = shared_from_this();
    asio::post(stream_.get_executor(), [self, res = std::move(res)]() mutable { self->send(std::move(res)); });
  }

  // The token is checked on the header alone: a caller without it never
  // gets its body read.
  void read_body() {
    const auto& head = parser_->get();
    const std::string target(head.target());
    const bool guarded = head.method() == http::verb::post || target.rfind("/test/ready", 0) == 0;
    if (guarded && !token_header_ok(head)) {
      // handle() has not run yet, so the version is set here. The connection must close after this
      // answer: the unread body would otherwise be parsed as the next request.
      req_version_ = head.version();
      keep_alive_ = false;
      return send(json_answer(http::status::forbidden, R"({"err":"token inválido"})"));
    }
    stream_.expires_after(impl_->options.idle_limit);
    auto self = shared_from_this();
    http::async_read(stream_, buffer_, *parser_, [self](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      // A command may take longer than the idle limit to answer, so the deadline is lifted here;
      // read() sets it again for the next request.
      self->stream_.expires_never();
      self->handle(self->parser_->release());
    });
  }

  bool token_header_ok(const http::request<http::string_body>& req) {
    auto it = req.find("X-Qox-Token");
    return it != req.end() && same_token(std::string(it->value()), impl_->options.token);
  }

  void handle(http::request<http::string_body> req) {
    req_version_ = req.version();
    keep_alive_ = req.keep_alive();
    const std::string target(req.target());
    const auto q = target.find('?');
    const std::string path = target.substr(0, q);
    const std::string query = q == std::string::npos ? std::string() : target.substr(q + 1);
    const auto method = req.method();

    if (path == "/events" && method == http::verb::get) {
      // A browser's EventSource cannot send custom headers, so on this route the token comes in
      // the query.
      if (!same_token(query_param(query, "token"), impl_->options.token))
        return send(json_answer(http::status::forbidden, R"({"err":"token inválido"})"));
      // The session gives up its socket and starts no further read, so it ends once this handler
      // returns. The socket keeps its strand, on which the client goes on working.
      auto client = std::make_shared<SseClient>(stream_.release_socket());
      {
        std::lock_guard lock(impl_->mu);
        impl_->clients.push_back(client);
      }
      client->start();
      return;
    }

    if (method == http::verb::post) {
      if (!token_header_ok(req)) return send(json_answer(http::status::forbidden, R"({"err":"token inválido"})"));
      auto parsed = json::parse(req.body());
      // A body that is not valid JSON counts as an empty object. Each route then decides: /invoke
      // refuses it for lack of a command, while /ready and /dialog don't look at it.
      Json body = parsed ? std::move(*parsed) : Json::object();
      if (path == "/invoke") return invoke(body);
      if (path == "/ready") {
        std::lock_guard lock(impl_->mu);
        impl_->ready = true;
        return send(json_answer(http::status::ok, R"({"ok":null})"));
      }
      if (path == "/dialog") {
        // Answers queued through /test/dialog-answer are used up in order, one for each dialog.
        // With none queued, the page gets null.
        Json answer = nullptr;
        {
          std::lock_guard lock(impl_->mu);
          if (!impl_->dialog_answers.empty()) {
            answer = impl_->dialog_answers.front();
            impl_->dialog_answers.pop_front();
          }
        }
        return send(json_answer(http::status::ok, compact_json(Json{{"ok", answer}})));
      }
      if (path == "/test/dialog-answer") {
        std::lock_guard lock(impl_->mu);
        impl_->dialog_answers.push_back(body.is_object() && body.contains("answer") ? body["answer"] : Json());
        return send(json_answer(http::status::ok, R"({"ok":null})"));
      }
      if (path == "/test/emit") {
        if (!body.is_object() || !body.contains("event") || !body["event"].is_string() ||
            !valid_event_name(body["event"].get<std::string>()))
          return send(json_answer(http::status::bad_request, R"({"err":"nome de evento inválido"})"));
        emit_event(body["event"].get<std::string>(), body.value("payload", Json()));
        return send(json_answer(http::status::ok, R"({"ok":null})"));
      }
      return send(json_answer(http::status::not_found, R"({"err":"não encontrado"})"));
    }

    if (method != http::verb::get)
      return send(make(http::status::method_not_allowed, "", "text/plain; charset=utf-8"));

    if (path == "/test/ready") {
      if (!token_header_ok(req)) return send(json_answer(http::status::forbidden, R"({"err":"token inválido"})"));
      bool ready;
      {
        std::lock_guard lock(impl_->mu);
        ready = impl_->ready;
      }
      return send(json_answer(http::status::ok, ready ? R"({"ok":true})" : R"({"ok":false})"));
    }
    if (path == "/bridge.js") {
      // Asked on every request, so a reload picks up a changed theme; without a callback the theme
      // is dark.
      const bool light = impl_->options.theme_light ? impl_->options.theme_light() : false;
      return send(make(http::status::ok, bridge_script(light), "text/javascript; charset=utf-8"));
    }
    PageAnswer page = impl_->options.page_dir.empty() ? page_embedded(path)
                                                      : page_from_dir(impl_->options.page_dir, path);
    // The script is added to the answer only, leaving the page files as they are.
    if (page.status == 200 && page.mime.rfind("text/html", 0) == 0) page.body = inject_bridge_script(page.body);
    std::string mime = page.mime;
    if (mime.rfind("text/", 0) == 0 && mime.find("charset") == std::string::npos) mime += "; charset=utf-8";
    Response res = make(page.status == 200 ? http::status::ok : http::status::not_found, std::move(page.body), mime);
    if (!page.csp.empty()) res.set("Content-Security-Policy", page.csp);
    send(std::move(res));
  }

  // Missing or null arguments become an empty object. An unknown command is still answered with
  // HTTP 200 and carries its error in the JSON, where the page's script looks for it; only a body
  // without a command name gets a 400. The callback holds the session alive until the command
  // replies.
  void invoke(const Json& body) {
    if (!body.is_object() || !body.contains("cmd") || !body["cmd"].is_string())
      return send(json_answer(http::status::bad_request, R"({"err":"falta o nome do comando"})"));
    const std::string cmd = body["cmd"].get<std::string>();
    Json args = body.contains("args") ? body["args"] : Json::object();
    if (args.is_null()) args = Json::object();
    auto self = shared_from_this();
    const bool accepted = impl_->dispatcher.invoke(cmd, std::move(args), [self](const Result<Answer>& r) {
      self->send_from_any_thread(self->json_answer(http::status::ok, reply_json_text(r)));
    });
    if (!accepted)
      send(json_answer(http::status::ok, reply_json_text(Result<Answer>(fail(unknown_command_text(cmd))))));
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  std::shared_ptr<BridgeServer::Impl> impl_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  unsigned req_version_ = 11;
  bool keep_alive_ = true;
};

}  // namespace

// Defined down here because it needs the complete HttpSession, which itself uses Impl.
void BridgeServer::Impl::start_session(std::shared_ptr<Impl> impl, tcp::socket sock) {
  std::make_shared<HttpSession>(std::move(impl), std::move(sock))->read();
}

BridgeServer::BridgeServer(asio::io_context& io, Dispatcher& dispatcher, BridgeOptions options)
    : impl_(std::make_shared<Impl>(io, dispatcher, std::move(options))) {}

BridgeServer::~BridgeServer() { stop(); }

unsigned short BridgeServer::start() {
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), impl_->options.port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // The event sink holds only a weak reference, so a registered sink does not keep the server's
  // state alive.
  std::weak_ptr<Impl> weak = impl_;
  impl_->sink_id = add_event_text_sink([weak](const std::string& name, const std::string& payload_text) {
    if (auto impl = weak.lock()) impl->broadcast(name, payload_text);
  });
  impl_->accept();
  // Read back from the socket, since with port 0 the system picks the number.
  return impl_->acceptor.local_endpoint().port();
}

// Can be called more than once, and the destructor calls it too. The sink goes first so that no
// new events are taken in, and its id is reset so that it is removed once. Closing the acceptor
// and the streams is posted to their own executors, so it takes effect only while the io_context
// is being run; the captured pointer keeps the state alive until then.
void BridgeServer::stop() {
  if (!impl_) return;
  if (impl_->sink_id) {
    remove_event_sink(impl_->sink_id);
    impl_->sink_id = 0;
  }
  auto impl = impl_;
  asio::post(impl->acceptor.get_executor(), [impl] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    impl->retry.cancel();
  });
  std::lock_guard lock(impl->mu);
  for (auto& c : impl->clients) c->close_async();
  impl->clients.clear();
}

}  // namespace qox::bridge
