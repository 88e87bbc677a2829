#pragma once
// Where a chat turn becomes a running agent program: the text the agent
// receives, the reuse of a living Claude Code process, the command line of
// the chat's kind, the child itself, and the four running-process maps with
// the operations that end, query and write to their children.
//
// The chat side (the session table and its sessions) reaches this module
// through `LaunchSide` and `LaunchState`; this module never sees the session
// table itself. Lock order: session table → a process map → the process
// table. A map's lock is held only for a lookup, an insert or a removal;
// children are ended and written to after it is released.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "launch/child.h"
#include "launch/project_writes.h"
#include "platform/result.h"
#include "records/args.h"
#include "records/enums.h"
#include "records/mcp_server_entry.h"
#include "records/results.h"

namespace qox {

/// What a chat's Claude Code process was started with. A message whose
/// signature differs needs a new process.
struct ClaudeSignature {
  std::string mode;
  std::string model;
  std::string extra;  ///< the assistant context, with the full-access note when it applies
  /// The environment pairs of the context: a changed token needs a new
  /// process even when the text stays the same.
  std::vector<std::pair<std::string, std::string>> env;
  /// Started without the shell tools (they are fixed for the process's life).
  bool no_shell = false;
  bool operator==(const ClaudeSignature&) const = default;
};

/// The fields of a chat session that launches read and write. The session
/// record derives from it, so these are the session's own members.
struct LaunchState {
  /// Absent when no reusable Claude Code process is kept.
  std::optional<ClaudeSignature> claude_signature;
  /// Raised by every launch that starts (or may start) a new process; the
  /// readers' events carry the value of their launch.
  std::uint64_t generation = 0;
  /// The agent's init line was seen; cleared when a new Claude Code process starts.
  bool started = false;
  /// The digest of the rules the chat's agent conversation last received:
  /// as Claude Code's system prompt, with a new conversation's first message,
  /// or as a block of a later message. A conversation that goes on keeps
  /// the instructions it began with (every kind does), so rules that differ
  /// from these travel with the next message. Read from what the chat keeps
  /// when absent; none when the conversation got no rules yet.
  std::optional<std::string> rules_memo;
  /// This turn was asked to write without a shell and runs reading only
  /// (Codex always; Kilo where its folders could not be walked whole or
  /// fold case): its reply says so.
  bool reads_only = false;
};

/// What the workbench offers an agent around a folder: account tokens for
/// the child's environment (in order; a later pair of the same name wins) and
/// the text added to the chat's rules.
struct AssistantContext {
  std::vector<std::pair<std::string, std::string>> env;
  std::string text;
};

/// One registered agent process.
struct RunningChild {
  std::shared_ptr<AgentChild> child;
  std::shared_ptr<AgentInput> input;  ///< Claude Code only: kept open for later messages
  std::uint64_t run = 0;              ///< the map's run counter after this child's registration
};

/// The running agent processes of one agent kind, by chat key.
class ProcessMap {
 public:
  /// Registers a child under `key` with the next run number and answers that
  /// number (the first is 1). A child still registered under the key is
  /// replaced: it is killed and reaped after the lock is released.
  std::uint64_t add(const std::string& key, std::shared_ptr<AgentChild> child,
                    std::shared_ptr<AgentInput> input = nullptr);
  /// Removes and answers the key's entry.
  std::optional<RunningChild> take(const std::string& key);
  /// Removes the key's entry only when it still carries `run`.
  std::optional<RunningChild> take_run(const std::string& key, std::uint64_t run);
  /// Whether an entry is registered (not whether the process still lives).
  bool contains(const std::string& key) const;
  /// The standard input of the key's entry, when it has one.
  std::shared_ptr<AgentInput> input_of(const std::string& key) const;
  /// The keys with an entry, in key order.
  std::vector<std::string> keys() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, RunningChild> entries_;
  std::atomic<std::uint64_t> runs_{0};
};

/// The four maps, one per agent kind.
struct AgentProcesses {
  ProcessMap claude;
  ProcessMap codex;
  ProcessMap antigravity;
  ProcessMap kilo;
  ProcessMap& of(AgentKind kind);
};

/// What a launch needs of the chat side. The session table provides it: its
/// maps, the four session-host calls of a launch, and the start of the reader
/// threads (which build the turn handle from the table, the key and the
/// generation). None of these may take the session table's lock: a launch
/// runs under it.
class LaunchSide {
 public:
  virtual ~LaunchSide() = default;
  virtual AgentProcesses& processes() = 0;
  virtual std::optional<std::string> agent_session_id_of(const std::string& key) = 0;
  virtual void store_agent_session_id(const std::string& key, const std::optional<std::string>& id) = 0;
  /// The digest of the rules the chat's stored conversation last received
  /// (kept with the chat across restarts); none when unknown.
  virtual std::optional<std::string> agent_rules_of(const std::string& key) {
    (void)key;
    return std::nullopt;
  }
  /// Keeps that digest with the chat; none forgets it.
  virtual void store_agent_rules(const std::string& key, const std::optional<std::string>& digest) {
    (void)key;
    (void)digest;
  }
  /// The assistant context of a turn of chat `key` running `msg` (its
  /// folder is msg.cwd).
  virtual AssistantContext build_assistant_context(const std::string& key, const Message& msg) = 0;
  virtual std::vector<McpServerEntry> whatsapp_mcp_server() = 0;
  /// The earlier views of the rule's files in `msg`'s folders that a turn
  /// without the shell is judged by as well (see RuleView): none by default.
  virtual RuleViews rule_views(const Message& msg) {
    (void)msg;
    return {};
  }
  /// Starts the two reader threads of a child just registered in `kind`'s map
  /// under `run`: `out` is its standard output (the kind's reader), `err` its
  /// standard error. `generation` is the session's after this launch. False
  /// when a reader could not start: nobody would read the turn, and the
  /// launch ends the child.
  virtual bool start_readers(AgentKind kind, const std::string& key, std::uint64_t generation,
                             std::uint64_t run, Fd out, Fd err) = 0;
};

/// How the per-turn kinds' programs and Antigravity's models are found. The
/// backends install their own at start-up; until then Codex, Antigravity
/// ("agy") and Kilo are looked up on PATH and in the per-user program
/// folders, and Antigravity runs its model as typed. Claude Code is always
/// found by `find_claude`.
struct AgentLookups {
  std::function<std::optional<std::string>(AgentKind)> find_program;
  std::function<std::vector<ModelOption>()> antigravity_models;
  /// One kind's own lookup; a set one wins over `find_program` for its kind,
  /// so each backend can install its own without replacing the others'.
  std::function<std::optional<std::string>()> find_codex;
  std::function<std::optional<std::string>()> find_agy;
  std::function<std::optional<std::string>()> find_kilo;
};
/// Replaces the lookups that are set (an empty function keeps what was there).
void set_agent_lookups(AgentLookups lookups);

/// The question rule that chats of Codex, Antigravity and Kilo carry in their
/// rules.
extern const std::string_view other_agents_question_rule;

/// The mark of the block that brings a continuing conversation (of any
/// kind) the chat's current rules.
extern const std::string_view current_rules_mark;

/// The digest kept of a rules text (lower-case hexadecimal SHA-256).
std::string rules_digest(std::string_view rules);

/// The note added to the rules when the person gave the agent full access.
extern const std::string_view full_access_note;

/// Starts (or, for a Claude Code process with the same signature, reuses)
/// the chat's agent program for one turn of `msg` and hands it the turn's
/// text. `fresh` forgets the stored agent conversation (and what it
/// received of the rules) first;
/// `memory_block` is the project memory block of this turn. The caller holds
/// the session table's lock for the whole call, so `context`, when given, is
/// the turn's context built before it was taken (the keyring may take
/// seconds to answer); none builds it here. The error is the text the
/// person sees; a failed launch leaves no map entry.
Status launch_agent(LaunchSide& table, const std::string& key, LaunchState& session, const Message& msg,
                    bool fresh, const std::optional<std::string>& memory_block,
                    const AssistantContext* context = nullptr);

/// Ends the chat's Claude Code process and its descendants, sparing the
/// subtrees of processes that listen on a TCP port and are not tool servers
/// (a dev server the agent started outlives the chat). No entry: nothing.
void kill_claude_child(ProcessMap& claude, const std::string& key);
/// Ends the chat's Codex, Antigravity or Kilo process and its whole tree.
void kill_agent_child(ProcessMap& map, const std::string& key);
/// Ends the chat's processes in all four maps.
void drop_agent_child(AgentProcesses& maps, const std::string& key);
/// A child taken out of its map, still to be ended.
struct TakenChild {
  AgentKind kind;
  RunningChild entry;
};
/// Takes the chat's entries out of all four maps without ending them: a
/// caller that holds a lock others wait on takes them under it and ends
/// them with `end_taken_children` after releasing it.
std::vector<TakenChild> take_agent_children(AgentProcesses& maps, const std::string& key);
/// Ends taken children as `kill_claude_child` and `kill_agent_child` do.
void end_taken_children(std::vector<TakenChild> taken);
/// Ends every registered child of every map (program exit).
void kill_all_agent_children(AgentProcesses& maps);

/// Whether the map holds an entry for the key.
bool claude_child_running(const ProcessMap& claude, const std::string& key);
bool agent_child_running(const ProcessMap& map, const std::string& key);

/// The end of a child's standard output, for its reader: removes the entry
/// only when it still carries `run` and then waits for the process. The exit
/// code when the entry was this reader's and the wait gave one.
std::optional<int> finish_child(ProcessMap& map, const std::string& key, std::uint64_t run);

/// Writes `value` as one compact JSON line (keys sorted) to the chat's Claude
/// Code process. Errors: "essa conversa não está ativa", "o Claude Code não
/// respondeu: …". The write waits at most `limit` and holds no map lock.
Status write_claude_stdin(ProcessMap& claude, const std::string& key, const nlohmann::json& value,
                          std::chrono::milliseconds limit = std::chrono::seconds(5));

/// Answers a permission request of the chat's Claude Code process: allowed
/// with `updated_input`, or denied with `message` ("Negado no Qox Util." when
/// none).
Status send_control_response(ProcessMap& claude, const std::string& key, const std::string& request_id,
                             bool allow, const nlohmann::json& updated_input,
                             const std::optional<std::string>& message);

}  // namespace qox
