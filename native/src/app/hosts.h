#pragma once
// The interfaces through which the feature subsystems call back into the
// running application. The application handle implements every one of them;
// a subsystem holds only its own interface (never AppState), so that it can be
// built and tested alone with a fake. Each subsystem adds the operations it
// calls to its own interface.
#include <nlohmann/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "launch/launch.h"
#include "records/args.h"
#include "records/enums.h"
#include "records/mcp_server_entry.h"
#include "records/remote_records.h"

#include "platform/result.h"
#include "agents/agents_host.h"

namespace qox {

/// What every host offers: emitting a named event to the open pages.
class HostBase {
 public:
  virtual ~HostBase() = default;
  /// Delivers the event to every open page; dropped when none is open.
  virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;
};

/// What the other busy chats of a folder are doing: their kind and one line
/// of what their running message asks, in kind-name order.
using BusyPeers = std::vector<std::pair<AgentKind, std::string>>;

/// The project memory block of a turn and how many of its items are new.
struct MemoryBlock {
  std::string text;
  std::uint64_t news = 0;
};

/// Chat sessions reaching the application (held by the session table).
/// No method may take the session table's lock: several are called while
/// the session code holds it. None reports a failure to the session code.
class SessionHost : public HostBase {
 public:
  /// True only while the main window exists and has the keyboard focus;
  /// phone notices are sent only when this is false.
  virtual bool main_window_focused() = 0;

  /// Hands a chat line to the page ("chat" event), paired phones and the
  /// person's attention.
  virtual void relay_line(const std::string& key, const std::string& line) = 0;
  /// Appends a line to the chat's log ("chats" follows a person's line).
  virtual void record_chat_line(const std::string& key, const std::string& line) = 0;
  /// The last lines of the chat's log, in file order.
  virtual std::vector<std::string> read_chat_log(const std::string& key) = 0;
  /// Removes the chat's log, its stored conversation id and its Stat.
  virtual void delete_chat_log(const std::string& key) = 0;
  /// The agent's own conversation id stored for the chat.
  virtual std::optional<std::string> agent_session_id_of(const std::string& key) = 0;
  /// Stores (or, without an id, forgets) the agent's conversation id.
  virtual void store_agent_session_id(const std::string& key, const std::optional<std::string>& id) = 0;
  /// A "rate_limit_event" line for the usage-limit store.
  virtual void record_limits(const nlohmann::json& line) = 0;
  /// Hands the tasks of a delegating answer to the orchestration.
  virtual void start_delegation(const std::string& key, const Message& msg, const std::string& answer) = 0;
  /// The project memory block for a turn (none when the folder has none).
  virtual std::optional<MemoryBlock> build_project_memory(const Message& msg, bool fresh, bool outside,
                                                          const BusyPeers& peers) = 0;
  /// The WhatsApp tool server handed to the agents when WhatsApp is linked.
  virtual std::vector<McpServerEntry> whatsapp_mcp_server() = 0;
  /// The settings switch: read-only commands pass without asking.
  virtual bool free_reads_enabled() = 0;
  /// Records an ended turn in the project's journal (and tells paired phones).
  virtual void record_turn_journal(const std::string& key, const Message& msg, bool outside,
                                   const std::string& summary, const std::vector<std::string>& files) = 0;
  /// The context text offered to agents in a folder, with the account tokens
  /// for the agent's environment. Without `with_tokens` (a turn nobody
  /// watches, or one driven from a phone or WhatsApp) no token is given and
  /// the text names none.
  virtual AssistantContext build_assistant_context(const std::string& folder, bool with_tokens) = 0;
};

/// A model named in free text ("gpt 5.1 codex alta"), resolved against an
/// assistant's model list.
struct ModelMention {
  std::string model;   ///< the ModelOption id
  std::string effort;  ///< an effort id; may be empty
  std::string label;   ///< for showing: "GPT-5.1 Codex · força alta", or the model's label alone

  bool operator==(const ModelMention&) const = default;
};

/// Remote access, the WhatsApp assistant and the orchestrations driving the
/// assistants (held by the orchestration registry). Methods in their fixed
/// order; callers run on their own threads, never on the window's, and hold
/// none of the application's locks. The first four chat methods behave as
/// AgentsHost's.
class AssistantsHost : public HostBase {
 public:
  /// The assistants usable now, in kind order: found and, for Claude Code
  /// and Codex, signed in. The four status probes run side by side; a probe
  /// that fails counts as unusable. Never fails.
  virtual std::vector<AgentKind> probe_assistants() = 0;
  /// Percent left of the kind's first usage window (100 once that window
  /// renewed), after a fresh look at Codex's logs; none without a reading
  /// that has windows (Kilo never has one).
  virtual std::optional<double> limits_report(AgentKind kind) = 0;
  /// Runs a turn in the chat from outside the page, handing each line of it
  /// to `on_line`, and waits until it ends: nothing, or the error text.
  virtual std::optional<std::string> send_message(const std::string& key, const Message& msg,
                                                  const TurnLineFn& on_line) = 0;
  /// Interrupts the chat's running turn.
  virtual void interrupt_turn(const std::string& key) = 0;
  /// Ends the chat's agent process.
  virtual void halt_chat(const std::string& key) = 0;
  /// Forgets the chat: session, log and stored agent conversation id.
  virtual void forget_chat(const std::string& key) = 0;
  /// Relays a line as the chat relay does (page, paired phones, attention).
  virtual void forward_chat_line(const std::string& key, const std::string& line) = 0;
  /// Appends a line to the chat's log.
  virtual void log_outside_message(const std::string& key, const std::string& line) = 0;
  /// Starts the chat's queued messages, if any.
  virtual void run_next_turn(const std::string& key) = 0;
  /// The model (and effort) that `text` names among the kind's models; the
  /// explicit `effort_word` wins over an effort in the text. None when the
  /// list is empty or no option has every word kept.
  virtual std::optional<ModelMention> resolve_model_mention(AgentKind kind, const std::string& text,
                                                            const std::string& effort_word) = 0;
};

// Automations reach the application through AgentsHost (agents/agents_host.h).

/// Remote access reaching the application (held by RemoteAccess).
class RemoteHost : public HostBase {
 public:
  /// Runs one remote operation for a paired device: its JSON result or its
  /// Portuguese error text. Called on a worker thread of the relay link.
  virtual Result<nlohmann::json> remote_host_call(const std::string& cmd, const nlohmann::json& args) = 0;
  /// As `remote_host_call`, for the paired device of id `device`: what a
  /// device began (an upload) stays its own.
  virtual Result<nlohmann::json> remote_device_call(const std::string& device, const std::string& cmd,
                                                    const nlohmann::json& args) {
    return remote_host_call(cmd, args);
  }
  /// Emits the "remote" event (no payload) so the page reads the status
  /// again; a failed emit is ignored.
  virtual void emit_remote() = 0;
};

/// The server panel reaching the application (held by ServerPanel).
class ServerHost : public HostBase {
 public:
  /// One output line of the running deploy ("server-line", a JSON string).
  virtual void emit_server_line(const std::string& line) { emit("server-line", line); }
  /// The deploy started or ended ("server", null): the page asks again.
  virtual void emit_server() { emit("server", nullptr); }
};

// The WhatsApp bridge reaches the application through WhatsappHost
// (whatsapp/bridge.h).

/// Tokens kept by the system's secret store (stateless): deploy account
/// tokens under the account's id, the WhatsApp data key under
/// "whatsapp-chave". Each id lives at the target name `credential_target(id)`
/// (platform/credential_store.h). Secrets never reach the program's own
/// files, the log or an error text. Safe to call from any thread; a call may
/// block on the system's secret service.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  /// Stores `secret` under `id`, replacing what was there. The error is
  /// "o sistema não deixou guardar o token" (also for a secret that is not
  /// UTF-8); callers pass it on unchanged.
  virtual Status write_token(const std::string& id, const std::string& secret) = 0;
  /// The secret stored under `id`; nothing when there is none, the store
  /// cannot be reached, or the stored bytes are not UTF-8. Never fails.
  virtual std::optional<std::string> read_token(const std::string& id) = 0;
  /// Removes the secret stored under `id`; nothing visible when none is.
  virtual void delete_token(const std::string& id) = 0;
};

/// What a provider reported for a token: whose it is and its projects.
struct AccountInfo {
  std::string who;
  std::vector<Project> projects;
};

/// Fetching a deploy account's identity and projects (stateless). Called
/// from command tasks and the background refresh, never under the accounts
/// lock; blocks until the provider answered. The token never reaches the
/// log or an error text.
class AccountsFetcher {
 public:
  virtual ~AccountsFetcher() = default;
  /// The account behind `token`, or the provider's error in Portuguese.
  virtual Result<AccountInfo> fetch_accounts(Provider kind, const std::string& token) = 0;
};

}  // namespace qox
