/*
 * Serves scripted model answers over HTTP on the loopback address. A request goes through
 * Impl::answer, which records it, takes the next reply from the script, waits while the server is
 * held, and turns the reply into one server-sent-events body with render_sse. The script, the
 * records and the held flag sit behind one mutex, and its condition variable wakes both the
 * waiting answers and wait_responses. A test usually pushes replies first, starts the client with
 * the environment from codex_env, then reads what arrived with responses, last_user_text and
 * tool_outputs.
 */
#include "responses_server.h"

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>

#include "http_server.h"

namespace qox::test {
using nlohmann::json;

// An empty text still makes one message item; it is streamed without a delta, because pieces gives
// nothing for it.
ResponsesReply ResponsesReply::say(std::string text) {
  ResponsesReply r;
  ResponsesItem i;
  i.text = std::move(text);
  r.items.push_back(std::move(i));
  return r;
}

// The text goes in first, so with a text the call has output_index 1, and without one it has 0.
ResponsesReply ResponsesReply::command(std::string command, std::string text) {
  ResponsesReply r;
  if (!text.empty()) r = say(std::move(text));
  ResponsesItem i;
  i.kind = ResponsesItem::Kind::function_call;
  i.name = "exec_command";
  // The doubled braces make a JSON object, {"cmd": "ls"} for the command ls; render_sse later
  // sends it as a string.
  i.arguments = {{"cmd", std::move(command)}};
  r.items.push_back(std::move(i));
  return r;
}

// The patch is carried as plain text in `input`, not as a JSON arguments object.
ResponsesReply ResponsesReply::patch(std::string patch) {
  ResponsesReply r;
  ResponsesItem i;
  i.kind = ResponsesItem::Kind::custom_tool_call;
  i.name = "apply_patch";
  i.input = std::move(patch);
  r.items.push_back(std::move(i));
  return r;
}

// The items stay empty: answer checks the status before it renders anything, so a status other
// than 200 is what makes this an error.
ResponsesReply ResponsesReply::error(int status, std::string message) {
  ResponsesReply r;
  r.status = status;
  r.error_message = std::move(message);
  return r;
}

namespace {

// The data must have a string "type", which is repeated as the event's name. dump() escapes line
// breaks inside texts, so the JSON stays on one "data:" line, and the blank line ends the event.
std::string event(const json& data) {
  return "event: " + data["type"].get<std::string>() + "\ndata: " + data.dump() + "\n\n";
}

// Pieces of about a third of the text each, UTF-8 sequences kept whole.
std::vector<std::string> pieces(const std::string& text) {
  std::vector<std::string> out;
  // Rounded up: 10 bytes give a step of 4 and the pieces 4, 4 and 2. The minimum of 1 matters for
  // an empty text, whose step would be 0.
  const std::size_t step = std::max<std::size_t>(1, (text.size() + 2) / 3);
  std::size_t i = 0;
  while (i < text.size()) {
    // The piece then grows over continuation bytes (10xxxxxx). In "aé", 3 bytes with step 1, the
    // second piece takes both bytes of "é"; half a character would make dump() throw on invalid
    // UTF-8.
    std::size_t n = std::min(step, text.size() - i);
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
    out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

// Sends "created", then for each item "added", its deltas if it is a message, and "done", and at
// the end "completed". The reply's status is not looked at here; answer has dealt with errors
// before.
std::string ResponsesServer::render_sse(const ResponsesReply& reply, int serial) {
  const std::string rid = "resp_qox_" + std::to_string(serial);
  std::string out = event({{"type", "response.created"}, {"response", {{"id", rid}}}});
  int index = 0;
  for (const auto& it : reply.items) {
    // Makes the ids unique across steps and items: the second item of step 3 gets the suffix
    // "3_1".
    const std::string n = std::to_string(serial) + "_" + std::to_string(index);
    json done;
    if (it.kind == ResponsesItem::Kind::message) {
      const std::string mid = "msg_qox_" + n;
      // A message is announced with empty content; the deltas fill it in and the "done" item
      // repeats the whole text, so both ways of reading it agree.
      out += event({{"type", "response.output_item.added"},
                    {"output_index", index},
                    {"item", {{"type", "message"}, {"id", mid}, {"role", "assistant"}, {"content", json::array()}}}});
      for (const auto& p : pieces(it.text))
        out += event({{"type", "response.output_text.delta"},
                      {"item_id", mid},
                      {"output_index", index},
                      {"content_index", 0},
                      {"delta", p}});
      done = {{"type", "message"},
              {"id", mid},
              {"role", "assistant"},
              {"content", json::array({{{"type", "output_text"}, {"text", it.text}, {"annotations", json::array()}}})}};
    } else if (it.kind == ResponsesItem::Kind::function_call) {
      // The arguments travel as a string that holds JSON. A null value would be dumped as "null",
      // so it is sent as an empty object instead.
      done = {{"type", "function_call"},
              {"id", "fc_qox_" + n},
              {"call_id", "call_qox_" + n},
              {"name", it.name},
              {"arguments", it.arguments.is_null() ? std::string("{}") : it.arguments.dump()}};
      // A call is announced already complete, without argument deltas, so "added" and "done" carry
      // the same item.
      out += event({{"type", "response.output_item.added"}, {"output_index", index}, {"item", done}});
    } else {
      done = {{"type", "custom_tool_call"},
              {"id", "ctc_qox_" + n},
              {"call_id", "call_qox_" + n},
              {"name", it.name},
              {"input", it.input}};
      out += event({{"type", "response.output_item.added"}, {"output_index", index}, {"item", done}});
    }
    out += event({{"type", "response.output_item.done"}, {"output_index", index}, {"item", done}});
    ++index;
  }
  // The usage is the same for every reply, with the total kept equal to its parts: 12 + 7 = 19.
  out += event({{"type", "response.completed"},
                {"response",
                 {{"id", rid},
                  {"usage",
                   {{"input_tokens", 12},
                    {"input_tokens_details", {{"cached_tokens", 0}}},
                    {"output_tokens", 7},
                    {"output_tokens_details", {{"reasoning_tokens", 0}}},
                    {"total_tokens", 19}}}}}});
  return out;
}

// The state shared by the request handler and the test. The mutex guards all of it but `http`,
// which is set by the constructor and reset by the destructor.
struct ResponsesServer::Impl {
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  std::deque<ResponsesReply> script;
  std::string default_text = "ok";
  std::vector<std::pair<std::string, std::string>> reply_headers;
  std::vector<ResponsesRequest> all;
  // The part of `all` that asked for a model step, in the same order.
  std::vector<ResponsesRequest> steps;
  // Number of the latest step, counted from 1; steps answered with an error count too.
  int serial = 0;
  bool held = false;
  std::unique_ptr<HttpServer> http;

  HttpReply answer(const HttpRequest& req) {
    ResponsesRequest r;
    r.method = req.method;
    r.target = req.target;
    // Without exceptions a bad body parses to a discarded value; it is turned into null so that
    // tests can compare and dump it.
    r.body = json::parse(req.body, nullptr, false);
    if (r.body.is_discarded()) r.body = nullptr;
    if (const auto a = req.headers.find("authorization"); a != req.headers.end()) r.authorization = a->second;
    // A prefix match, so a target with a query string after the path counts as a step as well.
    const bool is_step = r.method == "POST" && r.target.rfind("/v1/responses", 0) == 0;
    ResponsesReply reply;
    int serial_now = 0;
    std::vector<std::pair<std::string, std::string>> extra;
    {
      // The record, the reply and the number are taken under one lock, so two steps arriving
      // together cannot share a reply or be numbered in another order than they are recorded. The
      // reply and the extra headers are settled here, before the wait below: a push during a hold
      // serves later steps.
      std::lock_guard<std::mutex> lock(mutex);
      extra = reply_headers;
      all.push_back(r);
      if (is_step) {
        steps.push_back(r);
        if (!script.empty()) {
          reply = std::move(script.front());
          script.pop_front();
        } else {
          reply = ResponsesReply::say(default_text);
        }
        serial_now = ++serial;
      }
    }
    // Signalled before the wait below, so wait_responses sees a step whose answer is still held
    // back.
    cv.notify_all();
    if (is_step) {
      std::unique_lock<std::mutex> lock(mutex);
      // Held until the test lets go (or the server ends): the bound only
      // keeps a broken test from hanging, and must outlast the slowest rows
      // of a test on a busy machine.
      cv.wait_for(lock, std::chrono::seconds(300), [&] { return !held; });
    }
    HttpReply out;
    // Other paths are recorded in `all` but take nothing from the script.
    if (!is_step) {
      out.status = 404;
      out.headers["Content-Type"] = "application/json";
      out.body = R"({"error":{"message":"not found","type":"invalid_request_error"}})";
      return out;
    }
    // An error uses up its place in the script, and the extra headers are not added to it.
    if (reply.status != 200) {
      out.status = reply.status;
      out.headers["Content-Type"] = "application/json";
      out.body = json{{"error", {{"message", reply.error_message}, {"type", "invalid_request_error"}}}}.dump();
      return out;
    }
    out.headers["Content-Type"] = "text/event-stream";
    out.headers["Cache-Control"] = "no-cache";
    // Set after the standard ones, so an extra header of the same name replaces them.
    for (const auto& [k, v] : extra) out.headers[k] = v;
    out.body = render_sse(reply, serial_now);
    return out;
  }
};

// The handler gets its own shared_ptr, so Impl stays alive while a request is being answered, even
// apart from the ResponsesServer object.
ResponsesServer::ResponsesServer() : impl_(std::make_shared<Impl>()) {
  auto impl = impl_;
  impl_->http = std::make_unique<HttpServer>([impl](const HttpRequest& r) { return impl->answer(r); });
}

ResponsesServer::~ResponsesServer() {
  release();  // a held answer never keeps the server from ending
  // Reset here rather than left to Impl's destructor: the handler holds a reference to Impl, and
  // Impl owns the server, so the two could keep each other alive.
  impl_->http.reset();
}

unsigned short ResponsesServer::port() const { return impl_->http->port(); }

std::string ResponsesServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/v1"; }

// Nobody waits for the flag to become true, so there is nothing to signal.
void ResponsesServer::hold() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->held = true;
}

// The flag changes under the mutex, so an answer that has just checked it and is about to sleep
// cannot miss the signal.
void ResponsesServer::release() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->held = false;
  }
  impl_->cv.notify_all();
}

void ResponsesServer::push(ResponsesReply reply) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->script.push_back(std::move(reply));
}

void ResponsesServer::set_default_text(std::string text) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->default_text = std::move(text);
}

// Replaces the whole list; an empty one removes the extra headers.
void ResponsesServer::set_reply_headers(std::vector<std::pair<std::string, std::string>> headers) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->reply_headers = std::move(headers);
}

// Returns a copy, so the caller can go through it while further steps arrive.
std::vector<ResponsesRequest> ResponsesServer::responses() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->steps;
}

std::vector<ResponsesRequest> ResponsesServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->all;
}

// `n` counts from the start of the server, not from this call: after two steps, waiting for the
// next one means passing 3. Steps already received satisfy it at once.
bool ResponsesServer::wait_responses(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->steps.size() >= n; });
}

// Call it before starting the client: the file holds this server's port, and a second call for the
// same home overwrites it.
std::vector<std::pair<std::string, std::string>> ResponsesServer::codex_env(const std::filesystem::path& home) const {
  const auto codex_home = home / ".codex";
  // The folders must exist first, as an ofstream does not create them. The stream below is a
  // temporary, so the file is closed and complete when its statement ends.
  std::filesystem::create_directories(codex_home);
  std::filesystem::create_directories(home / ".tmp");
  std::ofstream(codex_home / "config.toml") << "model = \"gpt-5.5\"\n"
                                               "model_provider = \"qox\"\n"
                                               "check_for_update_on_startup = false\n"
                                               "\n"
                                               "[model_providers.qox]\n"
                                               "name = \"Qox test\"\n"
                                               "base_url = \""
                                            << base_url()
                                            << "\"\n"
                                               "wire_api = \"responses\"\n"
                                               "env_key = \"QOX_CODEX_TEST_KEY\"\n"
                                               "request_max_retries = 0\n"
                                               "stream_max_retries = 0\n"
                                               "\n"
                                               "[analytics]\n"
                                               "enabled = false\n"
                                               "\n"
                                               "[feedback]\n"
                                               "enabled = false\n"
                                               "\n"
                                               "[features]\n"
                                               "plugins = false\n";
  // The name of the key variable must match env_key in the file above.
  return {
      {"HOME", home.string()},
      {"CODEX_HOME", codex_home.string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"QOX_CODEX_TEST_KEY", "sk-qox-test"},
      // Codex will not install its sandbox helper under the temporary
      // folder, where test profiles live; a private one keeps the sandbox.
      {"TMPDIR", (home / ".tmp").string()},
      {"NO_PROXY", "127.0.0.1,localhost"},
      {"no_proxy", "127.0.0.1,localhost"},
  };
}

std::string ResponsesServer::last_user_text(const json& body) {
  if (!body.is_object() || !body.contains("input") || !body["input"].is_array()) return {};
  const auto& input = body["input"];
  // Searched from the end, and the first user message found decides the result, even when it holds
  // no text.
  for (auto it = input.rbegin(); it != input.rend(); ++it) {
    if (!it->is_object() || it->value("type", "") != "message" || it->value("role", "") != "user") continue;
    std::string out;
    const auto& c = (*it)["content"];
    if (c.is_array())
      for (const auto& b : c)
        if (b.is_object() && b.value("type", "") == "input_text" && b.contains("text") && b["text"].is_string()) {
          // Several text blocks are joined by line breaks: "a" and "b" give "a\nb".
          if (!out.empty()) out += "\n";
          out += b["text"].get<std::string>();
        }
    return out;
  }
  return {};
}

// Collects from the whole input in its order, so outputs of earlier steps are included when the
// client sends them again. Outputs that are not strings are left out.
std::vector<std::string> ResponsesServer::tool_outputs(const json& body) {
  std::vector<std::string> out;
  if (!body.is_object() || !body.contains("input") || !body["input"].is_array()) return out;
  for (const auto& i : body["input"]) {
    if (!i.is_object()) continue;
    const std::string t = i.value("type", "");
    if ((t == "function_call_output" || t == "custom_tool_call_output") && i.contains("output") &&
        i["output"].is_string())
      out.push_back(i["output"].get<std::string>());
  }
  return out;
}

}  // namespace qox::test
