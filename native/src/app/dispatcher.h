#pragma once
// The one place where a page's call becomes work: the name is matched byte
// for byte, the declared arguments are checked, and the command runs as a
// task on a worker pool (never the caller's thread, never the GTK thread).
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/commands.h"
#include "platform/result.h"

namespace qox {

/// Answers one call; called once, on a worker thread. AnswerReply keeps the
/// keys of the value's objects in the order the command built them (records
/// in their declared order); Reply gets the same value as nlohmann::json,
/// whose objects sort their keys.
using AnswerReply = std::function<void(const Result<Answer>&)>;
using Reply = std::function<void(const Result<nlohmann::json>&)>;

/// The text a call of an unknown name is rejected with.
std::string unknown_command_text(const std::string& name);

/// The first failing declared argument's text ("command <name> missing
/// required key <key>" or "invalid args `<key>` for command `<name>`:
/// <reason>"), or nothing when every declared argument has its kind. A
/// non-object counts as an empty object.
std::optional<std::string> check_args(const CommandDecl& decl, const nlohmann::json& args);

/// {"ok": VALUE} or {"err": TEXT}, compact, invalid UTF-8 replaced.
std::string reply_json_text(const Result<Answer>& result);
std::string reply_json_text(const Result<nlohmann::json>& result);

/// The value written compactly with the records' number and string layout
/// (50.0 stays 50.0, invalid UTF-8 becomes U+FFFD), keys in the value's own
/// order.
std::string compact_json(const nlohmann::json& value);
std::string compact_json(const Answer& value);

class Dispatcher {
 public:
  /// `state` may be empty only in tests of commands that do not use it.
  Dispatcher(std::shared_ptr<AppState> state, CommandTable table, std::size_t threads = 0);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  /// Starts the call as a task and returns true, or returns false (nothing
  /// done, `reply` not called) when no command has that exact name.
  bool invoke(const std::string& name, nlohmann::json args, AnswerReply reply);
  bool invoke(const std::string& name, nlohmann::json args, Reply reply);

  /// Runs one call to its end on the calling thread (the same checks and
  /// answers as a task); for callers that are already off the UI thread.
  Result<Answer> answer(const std::string& name, const nlohmann::json& args);
  /// The same, the value as nlohmann::json.
  Result<nlohmann::json> run(const std::string& name, const nlohmann::json& args);

  /// Waits for the running tasks and stops the workers.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qox
