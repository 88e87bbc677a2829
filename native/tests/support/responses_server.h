#pragma once
// A scripted stand-in for the OpenAI Responses API on 127.0.0.1, so the real
// Codex program can run whole turns in the tests without an account or a
// network.
//
// What the real `codex` needs to run offline against it (see codex_env):
//   HOME and CODEX_HOME=<HOME>/.codex  a fresh profile; its config.toml
//                                      (written by codex_env) names this
//                                      server as the model provider:
//                                      base_url http://127.0.0.1:PORT/v1,
//                                      wire_api "responses", the key read
//                                      from QOX_CODEX_TEST_KEY, no retries
//   check_for_update_on_startup=false, [analytics] and [feedback] off,
//   [features] plugins=false           no update check, telemetry or plugin
//                                      sync (which runs `git ls-remote` to
//                                      github.com): nothing leaves 127.0.0.1
//   NO_PROXY/no_proxy=127.0.0.1        a proxy of the machine is not asked
//                                      for the loopback address
//   TMPDIR=<HOME>/.tmp                 Codex refuses to install its sandbox
//                                      helper (codex-linux-sandbox) when its
//                                      home lies under the temporary folder,
//                                      and then every command of the
//                                      "read-only"/"workspace-write" sandbox
//                                      fails; a profile in /tmp needs its own
// With these it makes one POST /v1/responses (streamed) per model step of a
// turn; the tool results of the previous step come back in its "input" as
// "function_call_output" / "custom_tool_call_output" items.
//
// Each step takes the next scripted reply; when the script is empty a short
// text answer is given. Replies stream as server-sent events: text messages
// in a few deltas, function calls (Codex's "exec_command" runs a shell
// command), custom tool calls ("apply_patch" edits files), then
// "response.completed".
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qox::test {

/// One output item of a scripted answer.
struct ResponsesItem {
  enum class Kind { message, function_call, custom_tool_call };
  Kind kind = Kind::message;
  std::string text;           ///< message: streamed in a few deltas
  std::string name;           ///< the tool's name
  nlohmann::json arguments;   ///< function_call: its arguments object
  std::string input;          ///< custom_tool_call: its free-form input
};

/// One answer of the model.
struct ResponsesReply {
  std::vector<ResponsesItem> items;
  /// A non-200 answer instead (the body is an API error with this message).
  int status = 200;
  std::string error_message;

  static ResponsesReply say(std::string text);
  /// Runs `command` through Codex's shell tool, after an optional text.
  static ResponsesReply command(std::string command, std::string text = {});
  /// Edits files through Codex's patch tool.
  static ResponsesReply patch(std::string patch);
  static ResponsesReply error(int status, std::string message);
};

/// One request the server received.
struct ResponsesRequest {
  std::string method;
  std::string target;
  nlohmann::json body;  ///< null when not JSON
  std::string authorization;  ///< the "Authorization" header, empty without one
};

class ResponsesServer {
 public:
  ResponsesServer();
  ~ResponsesServer();
  ResponsesServer(const ResponsesServer&) = delete;
  ResponsesServer& operator=(const ResponsesServer&) = delete;

  unsigned short port() const;
  /// The provider's base address, "http://127.0.0.1:PORT/v1".
  std::string base_url() const;

  void push(ResponsesReply reply);
  void set_default_text(std::string text);
  /// Headers added to every streamed model step from now on (Codex reads
  /// its usage windows from "x-codex-primary-used-percent" and the like).
  void set_reply_headers(std::vector<std::pair<std::string, std::string>> headers);

  /// From now on each model step waits, once received, until release() (or
  /// a minute): a turn that stays busy for as long as a test needs.
  void hold();
  void release();

  /// Every model step received so far (POST /v1/responses).
  std::vector<ResponsesRequest> responses() const;
  /// Every request received, whatever its path.
  std::vector<ResponsesRequest> requests() const;
  bool wait_responses(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

  /// Writes `home`/.codex/config.toml for this server and answers the
  /// environment the real `codex` needs to talk only to it.
  std::vector<std::pair<std::string, std::string>> codex_env(const std::filesystem::path& home) const;

  /// The text of the last user message of a step's input.
  static std::string last_user_text(const nlohmann::json& body);
  /// The tool outputs a step carries back (their "output" texts).
  static std::vector<std::string> tool_outputs(const nlohmann::json& body);

  /// The server-sent events of a reply, as sent.
  static std::string render_sse(const ResponsesReply& reply, int serial);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace qox::test
