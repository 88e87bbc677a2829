#pragma once
// A scripted stand-in for the Anthropic Messages API on 127.0.0.1, so the
// real Claude Code program can run whole turns in the tests without an
// account or a network.
//
// What the real `claude` needs to run offline against it (see claude_env):
//   ANTHROPIC_BASE_URL=http://127.0.0.1:PORT   every model call goes here
//   ANTHROPIC_API_KEY=<anything>               an API key counts as signed in;
//                                              no login, no keychain
//   HOME=<fresh temporary folder>              its settings, sessions (the
//                                              ones --resume reads) and
//                                              credentials live in ~/.claude
//   CLAUDE_CONFIG_DIR unset                    so HOME alone decides
//   CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 no telemetry, error reports,
//   DISABLE_TELEMETRY=1, DISABLE_ERROR_REPORTING=1, DISABLE_AUTOUPDATER=1
//                                              update checks or feature-flag
//                                              fetches: nothing leaves 127.0.0.1
//   DISABLE_BUG_COMMAND=1, DISABLE_COST_WARNINGS=1, CI unset (interactive
//   hints only), NO_PROXY/no_proxy=127.0.0.1 (a proxy of the machine would
//   otherwise be asked for the loopback address).
// With these it makes exactly one POST /v1/messages?beta=true (streamed)
// per model step of a turn; count_tokens is answered too.
//
// Each model step takes the next scripted reply; when the script is empty a
// short text answer is given. Replies stream as server-sent events: text
// blocks, tool_use blocks (the agent then runs the tool or asks permission
// and calls again with the tool result), and the end of the turn.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qox::test {

/// One content block of a scripted answer.
struct ModelBlock {
  enum class Kind { text, tool_use };
  Kind kind = Kind::text;
  std::string text;      ///< text blocks: streamed in a few pieces
  std::string tool_id;   ///< tool_use: made up when empty
  std::string name;      ///< tool_use: the tool's name ("Bash", "Write", …)
  nlohmann::json input;  ///< tool_use: its input object
};

/// One answer of the model: its blocks, then the end of the message.
struct ModelReply {
  std::vector<ModelBlock> blocks;
  /// "end_turn", or "tool_use" when a tool_use block is present (default).
  std::string stop_reason;
  /// A non-200 answer instead (the body is an API error object with this message).
  int status = 200;
  /// Given only after the next release(): a turn that stays busy at this step.
  bool held = false;
  std::string error_message;

  static ModelReply say(std::string text);
  /// Optional text first, then one tool call.
  static ModelReply tool(std::string name, nlohmann::json input, std::string text = {});
  static ModelReply error(int status, std::string message);
};

/// One request the server received.
struct ModelRequest {
  std::string method;
  std::string target;
  nlohmann::json body;  ///< null when not JSON
};

class ModelServer {
 public:
  /// Listens on 127.0.0.1 at a free port; serves each connection on its own thread.
  ModelServer();
  ~ModelServer();
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  unsigned short port() const { return port_; }
  std::string base_url() const;

  /// Appends replies to the script, taken in order by the model steps.
  void push(ModelReply reply);
  /// The text of the default reply given when the script is empty.
  void set_default_text(std::string text);
  /// Headers added to every streamed model step from now on. Claude Code
  /// signed in with a subscription token (CLAUDE_CODE_OAUTH_TOKEN) turns the
  /// "anthropic-ratelimit-unified-*" headers into "rate_limit_event" lines.
  void set_reply_headers(std::vector<std::pair<std::string, std::string>> headers);

  /// From now on each model step waits, once received, until release() (or
  /// a minute): a turn that stays busy for as long as a test needs.
  void hold();
  void release();

  /// Every model step received so far (POST /v1/messages), bodies parsed.
  std::vector<ModelRequest> messages() const;
  /// Every request received, whatever its path.
  std::vector<ModelRequest> requests() const;
  /// Waits until at least `n` model steps arrived; false when `limit` passed.
  bool wait_messages(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

  /// The environment the real `claude` needs to talk only to this server,
  /// with `home` as its fresh profile folder.
  std::vector<std::pair<std::string, std::string>> claude_env(const std::filesystem::path& home) const;

  /// The text of the last user message of a model step (its text blocks
  /// joined), and the tool_result blocks it carries.
  static std::string last_user_text(const nlohmann::json& body);
  static std::vector<nlohmann::json> tool_results(const nlohmann::json& body);

  /// The server-sent events of a reply, as sent (for the command-line wrapper).
  static std::string render_sse(const ModelReply& reply, const std::string& model, int serial);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  unsigned short port_ = 0;
};

}  // namespace qox::test
