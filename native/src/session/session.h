#pragma once
// Chat sessions: one Session per chat key in the SessionTable, one turn at a
// time per chat with at most five messages waiting behind it, the readers of
// each agent process turning its lines into actions, and the actions carried
// out through the SessionHost after the table lock is released.
//
// Lock order: session table → a process map (launch) → the process table.
// Host methods never take the table lock; lines are recorded and relayed
// after it is released, except the person's own line of a starting turn,
// which is recorded before the readers of that turn can run.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "session/folder_changes.h"
#include "session/session_host.h"
#include "session/text.h"
#include "launch/launch.h"
#include "platform/result.h"
#include "records/args.h"
#include "records/enums.h"
#include "session/stream.h"

namespace qox {

/// Receives the lines of a turn driven from outside the page instead of the
/// page and the phones.
class SessionObserver {
 public:
  virtual ~SessionObserver() = default;
  virtual void on_line(const std::string& line) = 0;
  /// The chat dropped the observer before its turn ended (it was cleared):
  /// no more lines come.
  virtual void on_closed() {}
  /// Whether the chat's views show the person's line of the observed turn
  /// (once its log holds it): a request made away from the window, which
  /// drew no bubble of its own.
  virtual bool shows_request() const { return false; }
};

/// Everything a chat keeps between and during turns.
struct Session : LaunchState {
  explicit Session(AgentKind k) : kind(k) {}

  Policy policy;                         ///< the running message's, taken at turn start
  std::set<std::string> always_tools;    ///< tools allowed "always" in this chat
  std::set<std::string> always_kinds;    ///< command kinds allowed "always" in this chat
  std::set<std::string> always_watches;  ///< exact Monitor commands allowed "always" in this chat
  std::vector<nlohmann::json> pending;   ///< permission requests held for the person
  std::deque<std::string> stderr_tail;   ///< the agent's last standard-error lines
  std::optional<Message> running;        ///< the running (or last) turn's message
  std::shared_ptr<SessionObserver> observer;
  std::string answer_text;               ///< text blocks of the latest main-agent answer
  std::vector<std::string> edited_files; ///< files named by the turn's edit tools
  std::vector<Message> queue;            ///< messages waiting behind the turn
  bool busy = false;
  /// The main agent typed part of an answer whose line has not come yet: a
  /// message queued now is drawn below that answer.
  bool typing = false;
  /// An agent program said, before its first line, that the conversation
  /// it was to resume no longer exists.
  bool lost = false;
  bool relaunched = false;
  /// The queue waits for the ended turn's process to leave the process
  /// table: its reader starts the queue once it has taken it out.
  bool queue_after_exit = false;
  bool stopped = false;
  bool live = true;
  bool hurry = false;
  AgentKind kind;
  /// When the running turn's agent last gave a line on either stream (or
  /// the turn started, or a request of its waited for the person).
  std::chrono::steady_clock::time_point heard{};
};

/// How many messages may wait behind a running turn.
inline constexpr std::size_t kQueueCap = 5;
/// How many standard-error lines a session keeps.
inline constexpr std::size_t kStderrTail = 6;
/// How many attachments a turn keeps.
inline constexpr std::size_t kMaxAttachments = 12;

/// The rule texts added to a chat's context.
extern const std::string_view claude_question_rule;
extern const std::string_view delegation_rule;
/// The question rule for `kind` (Claude Code's, or the others').
std::string_view question_rule_for(AgentKind kind);

// ---------------------------------------------------------------- actions --

namespace action {
struct Line { std::string text; };
struct Log { std::string text; };
/// A line of the reader's batch being handled, referred to rather than
/// copied (the batch outlives its actions): logged first when `log`, then
/// shown, as a Log and a Line of the same text would be.
struct StreamLine {
  std::string_view text;
  LineFacts facts;
  bool log = false;
  LineTyping typing;
};
struct ControlResponse {
  std::string request_id;
  bool allow = false;
  nlohmann::json input;
  std::string message;
};
struct StoreSessionId { std::string id; };
struct RecordLimits { nlohmann::json line; };
struct ReleaseChild {};
struct Relaunch {};
struct Delegate { std::string answer; };
struct StartQueued {};
struct TurnEnded {
  std::string summary;
  std::vector<std::string> files;
  bool outside = false;
  /// The folder a turn without a shell ran in: compared with how it was
  /// before the turn once the turn has ended.
  std::string shellless_folder;
  /// Its added folders, compared the same way.
  std::vector<std::string> shellless_added;
};
}  // namespace action

/// What a handled event asks to be done once the table lock is released.
using SessionAction = std::variant<action::Line, action::Log, action::ControlResponse, action::StoreSessionId,
                                   action::RecordLimits, action::ReleaseChild, action::Relaunch, action::Delegate,
                                   action::StartQueued, action::TurnEnded, action::StreamLine>;
using SessionActions = std::vector<SessionAction>;

/// What an agent process's readers hand the session.
namespace event {
struct StdoutLine { std::string text; };
struct StderrLine { std::string text; };
struct Exit {
  std::optional<int> code;
  /// The process was no longer registered under its run: something ended or
  /// replaced it (a stop, a clear, a new process, the program's exit).
  bool ended_by_us = false;
};
}  // namespace event
using SessionEvent = std::variant<event::StdoutLine, event::StderrLine, event::Exit>;

class SessionTable;

/// Set by a standard-error reader at the end of its stream; the exit of the
/// process waits for it (a little), so that what the agent wrote there
/// before it ended is known when its turn ends.
class StreamEnd {
 public:
  void done();
  /// True when the stream ended within `limit`.
  bool wait(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
};

/// What the readers of one process share: the table, the chat key, the
/// session's generation as it stood after the launch, and the end of its
/// standard error.
struct TurnHandle {
  std::shared_ptr<SessionTable> table;
  std::string key;
  std::uint64_t generation = 0;
  std::shared_ptr<StreamEnd> stderr_end;
};

/// Decides a "can_use_tool" request of an agent under the table lock: the
/// session, the parsed line and its text in; the actions out.
using PermissionDecider =
    std::function<SessionActions(Session& s, const std::string& key, const nlohmann::json& line, const std::string& text)>;

/// Reads a non-Claude agent's standard output and feeds the session (each
/// kind's translating reader); it ends with the Exit event.
using OutputReader = std::function<void(TurnHandle handle, ProcessMap& map, std::uint64_t run, Fd out)>;

/// Starts the readers of both streams of a process (for a kind whose two
/// readers share state, such as Kilo's); each stream is read to its end and
/// the standard output's reader ends with the Exit event. False when either
/// reader could not start.
using ProcessReaders = std::function<bool(TurnHandle handle, ProcessMap& map, std::uint64_t run, Fd out, Fd err)>;

/// The table of every chat's session, its process maps and its host.
class SessionTable : public LaunchSide, public std::enable_shared_from_this<SessionTable> {
 public:
  explicit SessionTable(std::shared_ptr<SessionHost> h) : host(std::move(h)) {}
  /// Ends the silence watch with the table.
  ~SessionTable() override { end_silence_watch(); }

  std::shared_ptr<SessionHost> host;
  AgentProcesses procs;
  /// The table lock: every Session is read and written under it.
  std::mutex mutex;
  std::map<std::string, Session> sessions;

  /// The permission decision of "can_use_tool" requests. Until one is set,
  /// every request is held for the person.
  PermissionDecider decide_permission;
  /// What turns without a shell changed in each folder (see ShelllessChanges).
  ShelllessChanges shellless;
  /// The translating readers of Codex, Antigravity and Kilo output (index by
  /// kind); an empty one reads the output as stream lines.
  OutputReader readers[4];
  /// Readers of both streams by kind; when set they replace the two above.
  ProcessReaders process_readers[4];
  /// How long a turn's agent may stay silent on both streams (a request
  /// waiting for the person does not count) before its turn is ended with
  /// an error: an agent with no network may wait for it for ever.
  std::chrono::milliseconds silence_limit{std::chrono::minutes(10)};
  /// The thread that watches for silent agents sleeps on this between its
  /// looks; set (under the table lock) while it runs. A turn starts it when
  /// none runs; the table's end or stopping every agent ends it at once.
  struct SilenceWatch {
    std::mutex mutex;
    std::condition_variable wake;
    bool ended = false;
  };
  std::shared_ptr<SilenceWatch> silence_watch;
  /// Ends the silence watch, if one runs (takes the table lock).
  void end_silence_watch();

  // LaunchSide
  AgentProcesses& processes() override { return procs; }
  std::optional<std::string> agent_session_id_of(const std::string& key) override;
  void store_agent_session_id(const std::string& key, const std::optional<std::string>& id) override;
  std::optional<std::string> agent_rules_of(const std::string& key) override;
  void store_agent_rules(const std::string& key, const std::optional<std::string>& digest) override;
  AssistantContext build_assistant_context(const std::string& key, const Message& msg) override;
  /// The context of a turn of `msg` (`outside`: driven through an observer),
  /// built without the table lock: its accounts' tokens come from the
  /// keyring, which may take seconds to answer, and the lock is every chat's.
  AssistantContext turn_context(const Message& msg, bool outside);
  std::vector<McpServerEntry> whatsapp_mcp_server() override;
  RuleViews rule_views(const Message& msg) override;
  bool start_readers(AgentKind kind, const std::string& key, std::uint64_t generation, std::uint64_t run, Fd out,
                     Fd err) override;

  /// The session of `key`, created for `kind` when missing (table lock held).
  Session& session_for(const std::string& key, AgentKind kind);
};

// ------------------------------------------------------------------ turns --

/// Starts a turn of `msg` in the chat, or queues it behind a running turn.
/// With an observer the message is driven from outside the page: it is
/// never queued (a busy chat refuses it), gets no rule texts, and the
/// observer is installed only when the turn starts, atomically with it; a
/// page message clears an observer left behind by an ended outside turn.
Status start_turn(const std::shared_ptr<SessionTable>& table, const std::string& key, Message msg,
                  std::shared_ptr<SessionObserver> observer = nullptr);

/// When the chat is idle and messages wait, sends them all as one turn,
/// once the process of the turn before has left the process table (for
/// every kind, this is where a queued turn waits for the one before it).
/// A start that fails is logged and relayed as a note that marks the
/// messages as not sent.
void start_queued_turn(const std::shared_ptr<SessionTable>& table, const std::string& key);

/// Tells the host how many messages of the chat wait now (takes the table
/// lock; called once a change of the queue is saved in the chat's log).
void keep_waiting_count(SessionTable& table, const std::string& key);

/// Closes the running turn of `s` (table lock held) and answers what to do.
/// `signed_out` marks an error the agent reported as a refused sign-in even
/// when its text does not say so.
SessionActions finish_turn(Session& s, const std::optional<std::string>& error, bool signed_out = false);

/// Closes the running turn of `s` (table lock held) because the program
/// itself ended it (it is closing, or ended the agent's process): `why`, in
/// the program's own words, is logged and shown as a note, and the messages
/// waiting behind it are noted as not sent because of `unsent_why`.
SessionActions end_turn_by_program(Session& s, const std::string& why, const std::string& unsent_why);

/// The program's words for a turn whose agent process it ended: because it
/// is closing (`closing`), or for another reason of its own.
std::string closed_by_program_text(AgentKind kind, bool closing);

/// The note of a turn the program's sudden end cut (a kill, a power cut),
/// told when the chat is read again.
std::string cut_by_death_text(AgentKind kind);

/// The note, with its count, that `waiting` messages of a chat were not sent
/// because the program ended suddenly before their turn.
std::string unsent_by_death_line(std::uint64_t waiting);

/// What the other busy chats of `folder` do (table lock held).
BusyPeers busy_peers(const std::map<std::string, Session>& sessions, const std::string& key,
                     const std::string& folder);

/// One line of what a running message asks.
std::string handoff_summary(const Message& msg, bool outside);

/// The text without the three rule texts, trimmed.
std::string strip_chat_rules(std::string_view text);

/// Ends, with an error that names the likely cause, every running turn
/// whose agent stayed silent longer than the table's limit (table lock
/// taken here). Called by the watch thread; answers how many it ended.
std::size_t end_silent_turns(const std::shared_ptr<SessionTable>& table);

/// An agent program's error as the person reads it: terminal escapes and
/// the program's backtrace gone, no "Error:" before it, and the failures we
/// know of said in our words.
std::string agent_error_text(AgentKind kind, std::string_view raw);

/// Whether an agent's error text says it is not signed in.
bool is_signed_out_text(std::string_view text);

/// A deep copy of a message, every member included.
Message clone_message(const Message& msg);

// ----------------------------------------------------------------- events --

/// Reads a Claude Code process's standard output to its end (the reader
/// thread's body): every non-blank line to the session, then the exit.
void claude_reader_thread(TurnHandle handle, ProcessMap& claude, std::uint64_t run, Fd out);

/// Reads an agent's standard error to its end: every non-blank line to the
/// session (kept in its tail, never shown).
void agent_stderr_thread(TurnHandle handle, Fd err);

/// Handles one event of a reader and applies its actions.
void on_session_event(const TurnHandle& handle, SessionEvent ev);

/// Handles the lines of one read of a Claude Code process's standard output
/// as on_session_event would one by one, taking the table lock once for as
/// many of them as only ask to be logged and shown (a line asking more is
/// applied before the next one is handled). Blank lines are skipped.
void on_session_lines(const TurnHandle& handle, const std::vector<ReadLine>& lines);

/// Handles one event under the table lock and answers its actions without
/// applying them (the part of on_session_event the tests drive directly).
SessionActions handle_session_event(SessionTable& table, const std::string& key, std::uint64_t generation,
                                    const SessionEvent& ev);

/// Logs a line and shows it once the log holds it (after the note of a
/// refused write, when there is one): the way for a line made outside the
/// actions of a reader, which may run inside that reader's batch.
void log_and_show_line(SessionHost& host, const std::string& key, const std::string& line);

/// Applies actions in order, without the table lock. `observer` is the
/// chat's observer as it stood when the actions were made (null: the page);
/// without it the observer is looked up as each line is applied. Passing it
/// keeps a turn's lines with the turn that made them even when another turn
/// starts before they are applied.
void apply_session_actions(const std::shared_ptr<SessionTable>& table, const std::string& key,
                           SessionActions actions,
                           std::optional<std::shared_ptr<SessionObserver>> observer = std::nullopt);

}  // namespace qox
