#pragma once
// The page's commands: their names, declared arguments and handlers.
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace qox {

struct AppState;

/// One command's body. The dispatcher has checked every declared argument's
/// kind before the call, so a handler reads its declared keys without
/// re-checking their form; optional ones may be absent or null.
using CommandFn = std::function<Result<nlohmann::json>(AppState&, const nlohmann::json& args)>;

/// A command's value that keeps its objects' keys in the order they were
/// built: records written with json::to_ordered_value keep their declared
/// key order in the answer (nlohmann::json sorts keys).
using Answer = nlohmann::ordered_json;
/// A command body that answers an Answer; otherwise like CommandFn.
using AnswerFn = std::function<Result<Answer>(AppState&, const nlohmann::json& args)>;

/// The answer of a command whose subsystem is not in this build yet.
inline constexpr const char* kNotYetAvailable = "ainda não disponível nesta versão";

/// How a declared argument is taken from the arguments object.
enum class ArgKind {
  Text,
  Bool,
  AgentKind,
  Provider,
  U32List,
  TextList,
  Message,
  Request,
  Favorite,
  Config,
  ChatNoteList,
  FavoriteStepList,
  OptText,
  OptBool,
  OptJson,
  ProcessView,
};

struct ArgDecl {
  std::string_view key;
  ArgKind kind;
};

struct CommandDecl {
  std::string_view name;
  std::vector<ArgDecl> args;
};

/// The commands with their arguments in declared order.
const std::vector<CommandDecl>& declared_commands();

/// The command named exactly `name` (byte for byte), or null.
const CommandDecl* find_command(std::string_view name);

/// Handlers by command name. A name without a handler answers
/// kNotYetAvailable.
class CommandTable {
 public:
  /// Sets the handler of a declared command; an undeclared name is a
  /// programming error (std::logic_error). A handler may answer either
  /// form; each is reachable in both.
  void set(std::string_view name, CommandFn fn);
  void set(std::string_view name, AnswerFn fn);
  /// The handler answering nlohmann::json (keys sorted), or null when none
  /// is set.
  const CommandFn* get(std::string_view name) const;
  /// The handler answering an Answer (keys as the handler built them), or
  /// null when none is set.
  const AnswerFn* get_answer(std::string_view name) const;
  /// Runs the command's calls on a thread of their own rather than on the
  /// shared workers: for commands that wait on a remote machine, so that a
  /// slow one cannot hold up the others. The handler must be set first.
  void set_own_thread(std::string_view name);
  /// True for a command marked with set_own_thread.
  bool own_thread(std::string_view name) const;

 private:
  struct Handler {
    CommandFn json;
    AnswerFn answer;
    bool own_thread = false;
  };
  std::map<std::string, Handler, std::less<>> fns_;
};

/// Every area's handlers, from the one list in commands.cpp.
void register_all_commands(CommandTable& table);

/// The areas' registration functions (one file app/commands_<area>.cpp each,
/// listed in commands.cpp). An area whose subsystem runs a background thread
/// also defines `register_<area>_starts(BackgroundStarts&)` (app/starts.h).
void register_settings_commands(CommandTable& table);
void register_services_commands(CommandTable& table);
void register_scan_commands(CommandTable& table);
void register_play_commands(CommandTable& table);
void register_watch_commands(CommandTable& table);
void register_update_commands(CommandTable& table);
void register_claude_commands(CommandTable& table);
void register_remote_commands(CommandTable& table);
void register_knowledge_commands(CommandTable& table);
void register_server_commands(CommandTable& table);
void register_antigravity_commands(CommandTable& table);
void register_kilo_commands(CommandTable& table);
void register_codex_commands(CommandTable& table);
void register_limits_commands(CommandTable& table);
void register_chat_commands(CommandTable& table);
void register_accounts_commands(CommandTable& table);
void register_whatsapp_commands(CommandTable& table);
void register_chatlist_commands(CommandTable& table);
void register_agents_commands(CommandTable& table);
/// "orq_run", "orq_stop".
void register_orq_commands(CommandTable& table);

}  // namespace qox
