#include "model_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <list>
#include <thread>

namespace qox::test {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

ModelReply ModelReply::say(std::string text) {
  ModelReply r;
  ModelBlock b;
  b.text = std::move(text);
  r.blocks.push_back(std::move(b));
  return r;
}

ModelReply ModelReply::tool(std::string name, json input, std::string text) {
  ModelReply r;
  if (!text.empty()) r = say(std::move(text));
  ModelBlock b;
  b.kind = ModelBlock::Kind::tool_use;
  b.name = std::move(name);
  b.input = std::move(input);
  r.blocks.push_back(std::move(b));
  return r;
}

ModelReply ModelReply::error(int status, std::string message) {
  ModelReply r;
  r.status = status;
  r.error_message = std::move(message);
  return r;
}

namespace {

std::string event(const char* name, const json& data) {
  return std::string("event: ") + name + "\ndata: " + data.dump() + "\n\n";
}

// Pieces of about a third of the text each, so partial messages show.
std::vector<std::string> pieces(const std::string& text) {
  std::vector<std::string> out;
  const std::size_t step = std::max<std::size_t>(1, (text.size() + 2) / 3);
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = std::min(step, text.size() - i);
    // Keep UTF-8 sequences whole.
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
    out.push_back(text.substr(i, n));
    i += n;
  }
  if (out.empty()) out.push_back("");
  return out;
}

}  // namespace

std::string ModelServer::render_sse(const ModelReply& reply, const std::string& model, int serial) {
  const std::string id = "msg_qox_" + std::to_string(serial);
  std::string out = event("message_start", {{"type", "message_start"},
                                            {"message",
                                             {{"id", id},
                                              {"type", "message"},
                                              {"role", "assistant"},
                                              {"model", model},
                                              {"content", json::array()},
                                              {"stop_reason", nullptr},
                                              {"stop_sequence", nullptr},
                                              {"usage", {{"input_tokens", 12}, {"output_tokens", 1}}}}}});
  bool tool = false;
  int index = 0;
  for (const auto& b : reply.blocks) {
    if (b.kind == ModelBlock::Kind::text) {
      out += event("content_block_start", {{"type", "content_block_start"},
                                           {"index", index},
                                           {"content_block", {{"type", "text"}, {"text", ""}}}});
      for (const auto& p : pieces(b.text)) {
        out += event("content_block_delta", {{"type", "content_block_delta"},
                                             {"index", index},
                                             {"delta", {{"type", "text_delta"}, {"text", p}}}});
      }
    } else {
      tool = true;
      const std::string tid =
          b.tool_id.empty() ? "toolu_qox_" + std::to_string(serial) + "_" + std::to_string(index) : b.tool_id;
      out += event("content_block_start",
                   {{"type", "content_block_start"},
                    {"index", index},
                    {"content_block", {{"type", "tool_use"}, {"id", tid}, {"name", b.name}, {"input", json::object()}}}});
      out += event("content_block_delta",
                   {{"type", "content_block_delta"},
                    {"index", index},
                    {"delta", {{"type", "input_json_delta"}, {"partial_json", b.input.is_null() ? "{}" : b.input.dump()}}}});
    }
    out += event("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
    ++index;
  }
  std::string stop = reply.stop_reason.empty() ? (tool ? "tool_use" : "end_turn") : reply.stop_reason;
  out += event("message_delta", {{"type", "message_delta"},
                                 {"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}},
                                 {"usage", {{"output_tokens", 7}}}});
  out += event("message_stop", {{"type", "message_stop"}});
  return out;
}

struct ModelServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::atomic<bool> stopping{false};
  std::thread accept_thread;

  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  std::deque<ModelReply> script;
  std::string default_text = "ok";
  std::vector<std::pair<std::string, std::string>> reply_headers;
  std::vector<ModelRequest> all;
  std::vector<ModelRequest> steps;
  int serial = 0;
  bool held = false;
  std::uint64_t releases = 0;  // release() calls so far
  std::list<std::pair<std::shared_ptr<tcp::socket>, std::thread>> conns;

  http::response<http::string_body> answer(const http::request<http::string_body>& req) {
    ModelRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    r.body = json::parse(req.body(), nullptr, false);
    if (r.body.is_discarded()) r.body = nullptr;
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.keep_alive(req.keep_alive());
    const bool is_message = r.method == "POST" && r.target.rfind("/v1/messages", 0) == 0 &&
                            r.target.find("count_tokens") == std::string::npos;
    ModelReply reply;
    int serial_now = 0;
    std::vector<std::pair<std::string, std::string>> extra;
    {
      std::lock_guard<std::mutex> lock(mutex);
      extra = reply_headers;
      all.push_back(r);
      if (is_message) {
        steps.push_back(r);
        if (!script.empty()) {
          reply = std::move(script.front());
          script.pop_front();
        } else {
          reply = ModelReply::say(default_text);
        }
        serial_now = ++serial;
      }
    }
    cv.notify_all();
    if (is_message) {
      std::unique_lock<std::mutex> lock(mutex);
      // Held until the test lets go (or the server ends): the bound only
      // keeps a broken test from hanging, and must outlast the slowest rows
      // of a test on a busy machine.
      const std::uint64_t before = releases;
      cv.wait_for(lock, std::chrono::seconds(300), [&] { return (!held && !reply.held) || releases != before; });
    }
    if (!is_message) {
      if (r.target.find("count_tokens") != std::string::npos) {
        res.set(http::field::content_type, "application/json");
        res.body() = R"({"input_tokens":12})";
      } else {
        res.result(http::status::not_found);
        res.set(http::field::content_type, "application/json");
        res.body() = R"({"type":"error","error":{"type":"not_found_error","message":"not found"}})";
      }
      res.prepare_payload();
      return res;
    }
    if (reply.status != 200) {
      res.result(static_cast<http::status>(reply.status));
      res.set(http::field::content_type, "application/json");
      res.body() = json{{"type", "error"},
                        {"error", {{"type", "api_error"}, {"message", reply.error_message}}}}
                       .dump();
      res.prepare_payload();
      return res;
    }
    std::string model = r.body.is_object() && r.body.contains("model") && r.body["model"].is_string()
                            ? r.body["model"].get<std::string>()
                            : "claude-test";
    res.set(http::field::content_type, "text/event-stream");
    res.set(http::field::cache_control, "no-cache");
    for (const auto& [k, v] : extra) res.set(k, v);
    res.body() = render_sse(reply, model, serial_now);
    res.prepare_payload();
    return res;
  }

  void serve(std::shared_ptr<tcp::socket> sock) {
    beast::flat_buffer buf;
    for (;;) {
      boost::system::error_code ec;
      http::request_parser<http::string_body> parser;
      parser.body_limit(64u << 20);
      http::read(*sock, buf, parser, ec);
      if (ec) break;
      auto req = parser.release();
      auto res = answer(req);
      http::write(*sock, res, ec);
      if (ec || !res.keep_alive()) break;
    }
    boost::system::error_code ec;
    sock->shutdown(tcp::socket::shutdown_both, ec);
  }
};

ModelServer::ModelServer() : impl_(std::make_shared<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  auto impl = impl_;
  impl_->accept_thread = std::thread([impl] {
    while (!impl->stopping) {
      auto sock = std::make_shared<tcp::socket>(impl->io);
      boost::system::error_code ec;
      impl->acceptor.accept(*sock, ec);
      if (ec || impl->stopping) break;
      std::lock_guard<std::mutex> lock(impl->mutex);
      impl->conns.emplace_back(sock, std::thread([impl, sock] { impl->serve(sock); }));
    }
  });
}

ModelServer::~ModelServer() {
  release();  // a held answer never keeps the server from ending
  impl_->stopping = true;
  boost::system::error_code ec;
  tcp::socket wake(impl_->io);
  wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  impl_->acceptor.close(ec);
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  std::list<std::pair<std::shared_ptr<tcp::socket>, std::thread>> conns;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    conns.swap(impl_->conns);
  }
  for (auto& [sock, th] : conns) {
    sock->shutdown(tcp::socket::shutdown_both, ec);
    if (th.joinable()) th.join();
  }
}

std::string ModelServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ModelServer::hold() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->held = true;
}

void ModelServer::release() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->held = false;
    ++impl_->releases;
  }
  impl_->cv.notify_all();
}

void ModelServer::push(ModelReply reply) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->script.push_back(std::move(reply));
}

void ModelServer::set_reply_headers(std::vector<std::pair<std::string, std::string>> headers) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->reply_headers = std::move(headers);
}

void ModelServer::set_default_text(std::string text) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->default_text = std::move(text);
}

std::vector<ModelRequest> ModelServer::messages() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->steps;
}

std::vector<ModelRequest> ModelServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->all;
}

bool ModelServer::wait_messages(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->steps.size() >= n; });
}

std::vector<std::pair<std::string, std::string>> ModelServer::claude_env(const std::filesystem::path& home) const {
  return {
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"ANTHROPIC_BASE_URL", base_url()},
      {"ANTHROPIC_API_KEY", "sk-ant-test-qox"},
      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
      {"DISABLE_TELEMETRY", "1"},
      {"DISABLE_ERROR_REPORTING", "1"},
      {"DISABLE_AUTOUPDATER", "1"},
      {"DISABLE_BUG_COMMAND", "1"},
      {"DISABLE_COST_WARNINGS", "1"},
      {"NO_PROXY", "127.0.0.1,localhost"},
      {"no_proxy", "127.0.0.1,localhost"},
  };
}

std::string ModelServer::last_user_text(const json& body) {
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return {};
  for (auto it = body["messages"].rbegin(); it != body["messages"].rend(); ++it) {
    if (!it->is_object() || it->value("role", "") != "user") continue;
    const auto& c = (*it)["content"];
    if (c.is_string()) return c.get<std::string>();
    std::string out;
    if (c.is_array()) {
      for (const auto& b : c) {
        if (b.is_object() && b.value("type", "") == "text" && b.contains("text") && b["text"].is_string()) {
          if (!out.empty()) out += "\n";
          out += b["text"].get<std::string>();
        }
      }
    }
    return out;
  }
  return {};
}

std::vector<json> ModelServer::tool_results(const json& body) {
  std::vector<json> out;
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array() || body["messages"].empty())
    return out;
  const auto& last = body["messages"].back();
  if (!last.is_object() || !last.contains("content") || !last["content"].is_array()) return out;
  for (const auto& b : last["content"])
    if (b.is_object() && b.value("type", "") == "tool_result") out.push_back(b);
  return out;
}

}  // namespace qox::test
