#pragma once
// What the chat sessions need of the running application. The application
// handle implements it; tests use a fake.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "launch/launch.h"
#include "platform/host_base.h"
#include "platform/result.h"
#include "records/args.h"
#include "records/enums.h"
#include "records/mcp_server_entry.h"
#include "session/stream.h"
#include "session/text.h"

namespace qox {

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
  /// The same two for a line a reader has already looked at (`facts` are
  /// its facts, `typing` what a page that draws typing may take instead);
  /// the text is only borrowed for the call.
  virtual void relay_stream_line(const std::string& key, std::string_view line, const LineFacts& facts,
                                 const LineTyping& typing) {
    (void)facts;
    (void)typing;
    relay_line(key, std::string(line));
  }
  virtual void record_stream_line(const std::string& key, std::string_view line, const LineFacts& facts) {
    (void)facts;
    record_chat_line(key, std::string(line));
  }
  /// Writes the chat's gathered lines before they are shown; the note of a
  /// refused write to show first, once (flush_chat_log).
  virtual std::optional<std::string> flush_chat_log(const std::string& key);
  /// The last lines of the chat's log, in file order.
  virtual std::vector<std::string> read_chat_log(const std::string& key) = 0;
  /// Keeps, while a turn runs, the note (a chat line) its chat tells if the
  /// program dies before the turn ends; nullopt at the turn's end. A note
  /// some earlier run of the program kept joins the chat's log before the
  /// log is read.
  virtual void keep_cut_turn_note(const std::string& key, const std::optional<std::string>& note) {
    (void)key;
    (void)note;
  }
  /// Keeps how many of the chat's messages wait in its queue (0 when none
  /// does): if the program dies before they are sent, the chat's log is
  /// told, with the cut turn's note, that they were not.
  virtual void keep_waiting_count(const std::string& key, std::size_t waiting) {
    (void)key;
    (void)waiting;
  }
  /// Whether the chat's log could be removed now (its folder takes a
  /// change); asked before a chat is started over, so that one the disk
  /// refuses ends nothing.
  virtual Status chat_log_removable(const std::string& key) { return {}; }
  /// Removes the chat's log, its stored conversation id and its Stat, in
  /// that order; the first that fails stops it and is the error.
  virtual Status delete_chat_log(const std::string& key) = 0;
  /// The agent's own conversation id stored for the chat.
  virtual std::optional<std::string> agent_session_id_of(const std::string& key) = 0;
  /// Stores (or, without an id, forgets) the agent's conversation id.
  virtual void store_agent_session_id(const std::string& key, const std::optional<std::string>& id) = 0;
  /// The digest of the rules the chat's stored conversation last received.
  virtual std::optional<std::string> agent_rules_of(const std::string& key) {
    (void)key;
    return std::nullopt;
  }
  /// Keeps (or, without one, forgets) that digest with the chat.
  virtual void store_agent_rules(const std::string& key, const std::optional<std::string>& digest) {
    (void)key;
    (void)digest;
  }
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

}  // namespace qox
