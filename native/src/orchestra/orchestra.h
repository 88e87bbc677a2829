#pragma once
// Orchestras: one message of a chat played by several assistants under a
// conductor. "reserva" passes the work on when one stops, "revezamento"
// hands it through roles, "comparar" asks all at once side by side, and the
// chat's own assistant may pick among them as maestro; a delegation runs the
// tasks an assistant handed out.
//
// Every participant turn is an ordinary chat turn (under an "orq:" or
// "orq-plan:" key) run through the AssistantsHost; what the orchestra shows
// reaches the chat that plays it as "qox_orq" lines.
//
// Locks: the registry's mutex guards only its map and is never held while
// an orchestra's mutex is taken (take the shared handle, release the
// registry, then lock the orchestra). An orchestra's mutex is held only for
// short list and counter updates and while a stored line goes to the chat
// log; never during a turn or while a line goes to the window.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "orchestra/assistants_host.h"
#include "records/args.h"
#include "records/enums.h"

namespace qox {

// ---------------------------------------------------------------- records

/// The "kind" values of "qox_orq" lines.
namespace orq_kind {
inline constexpr std::string_view plan = "plan";          // stored: the plan
inline constexpr std::string_view note = "note";          // stored or live
inline constexpr std::string_view error = "error";        // live
inline constexpr std::string_view deciding = "deciding";  // live: the maestro thinks
inline constexpr std::string_view begin = "begin";        // live: a step starts
inline constexpr std::string_view line = "line";          // live: one participant line
inline constexpr std::string_view step = "step";          // stored: a step's final text
inline constexpr std::string_view end = "end";            // live, not kept
}  // namespace orq_kind

/// How much line text an orchestra keeps for chats opened while it plays;
/// the oldest lines go first once it is exceeded.
inline constexpr std::size_t kOrchestraLinesBudget = std::size_t{4} << 20;

/// One running orchestra, shared by its conductor, its comparar threads,
/// the stop command and the chat openers.
struct Orchestra {
  explicit Orchestra(std::string chat_key, std::size_t budget = kOrchestraLinesBudget)
      : key(std::move(chat_key)), lines_budget(budget) {}

  /// One kept line and whether it went to the chat log too.
  struct Kept {
    std::string text;
    bool stored = false;
  };

  const std::string key;  ///< the chat that plays it
  const std::size_t lines_budget;

  std::mutex mutex;
  std::deque<Kept> lines;               ///< what it has shown so far (bounded, newest kept)
  std::size_t lines_bytes = 0;          ///< text size of `lines`
  std::vector<std::string> live_keys;   ///< participant keys whose turn runs now
  /// Distinct participant keys whose turn this orchestra started: the only
  /// ones it halts at its end (another orchestra of the same folder may be
  /// using a key this one was refused).
  std::vector<std::string> used_keys;
  /// Why a step's participant never started, by step number.
  std::map<std::uint64_t, std::string> refused_steps;
  std::uint64_t logged_lines = 0;       ///< kept lines that also went to the chat log
  std::uint64_t steps_begun = 0;        ///< the last step number given

  std::atomic<bool> stopped{false};  ///< set once by a stop, never cleared
  std::atomic<bool> closing{false};  ///< stopped by the program's exit, which said so
};

/// The running orchestras, one per chat key, and the host through which
/// all of them reach the chats.
struct OrchestraRegistry {
  explicit OrchestraRegistry(std::shared_ptr<AssistantsHost> h) : host(std::move(h)) {}
  std::shared_ptr<AssistantsHost> host;
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Orchestra>> map;
  std::size_t threads = 0;          ///< orchestra threads not yet finished
  std::condition_variable changed;  ///< a thread finished (under `mutex`)
};

/// What a chat opened while its orchestra plays shows: the kept lines as
/// live lines, and how many of them to leave out of the replayed log.
struct OrchestraView {
  std::vector<std::string> lines;
  std::uint64_t logged_lines = 0;
};

/// The orchestra playing in the chat, read as the lock rules say; nothing
/// when none plays.
std::optional<OrchestraView> orchestra_view(OrchestraRegistry& registry, const std::string& key);

/// Drops the orchestra's stored lines from the end of a replayed log and
/// hands its kept lines as live lines.
void apply_orchestra_view(const OrchestraView& view, std::vector<std::string>& log_lines,
                          std::vector<std::string>& live);

// ---------------------------------------------------------------- lifecycle

/// The refusal of a request whose folder is not an existing absolute one
/// ("a pasta não existe: {cwd}"), checked by every command that starts an
/// orchestra before it starts: its participants would each fail to start,
/// or start in a folder read as an option ("-rf").
std::optional<std::string> request_folder_error(const Request& req);

/// Registers an orchestra for the chat and starts its thread; returns at
/// once. Fails with "já há uma orquestra tocando nesta conversa" while one
/// plays there; a thread that cannot start leaves nothing registered.
std::optional<std::string> start_orchestra(const std::shared_ptr<OrchestraRegistry>& registry, const std::string& key,
                                           Request req);

/// Stops the chat's orchestra: sets its stop flag (the first stop tells the
/// chat "Parando a orquestra…") and interrupts its running turns. Nothing
/// when none plays.
void stop_orchestra(OrchestraRegistry& registry, const std::string& key);

/// The program is closing: every playing orchestra is stopped and its chat
/// told why, in a note stored before the participants' turns are ended, so a
/// reopened chat ends the story with it.
void close_orchestras_at_exit(OrchestraRegistry& registry);

/// Waits until no orchestra plays, at most `limit`; true when none does.
/// For the exit and for tests.
bool wait_orchestras_idle(OrchestraRegistry& registry, std::chrono::milliseconds limit);

/// The body of an orchestra's thread: conducts it, unregisters it, sends
/// the "end" line and starts the chat's queued messages.
void orchestra_thread(const std::shared_ptr<OrchestraRegistry>& registry, const std::shared_ptr<Orchestra>& orq,
                      const Request& req);

// ---------------------------------------------------------------- plans

enum class PlanMode : std::uint8_t { fallback, relay, compare, delegate };

/// "fallback", "relay", "compare" or "delegate".
std::string_view plan_mode_name(PlanMode mode);

struct PlanStep {
  AgentKind who = AgentKind::claude;
  std::string role;  ///< "planejar", "implementar", "revisar", "responder" or "delegado"
  std::string task;  ///< may be empty

  bool operator==(const PlanStep&) const = default;
};

PlanStep new_plan_step(AgentKind who, std::string role);

struct OrchestraPlan {
  PlanMode mode = PlanMode::fallback;
  std::vector<PlanStep> steps;
  std::string why;                     ///< empty: no reason given
  std::optional<AgentKind> decided_by;  ///< the maestro, or the delegating assistant

  bool operator==(const OrchestraPlan&) const = default;
};

/// {"mode","steps":[{"who","role","task"?}],"why"?,"decidedBy"?}.
nlohmann::ordered_json serialize_orchestra_plan(const OrchestraPlan& plan);


/// "planejar" -> "planeja", "implementar" -> "implementa", "revisar" ->
/// "revisa", "responder" -> "responde"; others unchanged.
std::string role_label(std::string_view role);

/// The assistants that can play now: the signed-in ones in kind order, the
/// request's own assistant moved first.
std::vector<AgentKind> connected_assistants(AssistantsHost& host, AgentKind provider);

/// The plan of a mode for the connected assistants (the chat's own first);
/// reserva orders the others by free share of their usage window.
OrchestraPlan default_plan_steps(PlanMode mode, const std::vector<AgentKind>& connected, AssistantsHost& host);

/// The question put to the maestro.
std::string maestro_prompt(const std::vector<AgentKind>& connected, AssistantsHost& host, const std::string& prompt);

/// The maestro's plan out of its answer; nothing when it cannot be read.
std::optional<OrchestraPlan> read_maestro_plan(const std::string& answer, const std::vector<AgentKind>& connected,
                                               AgentKind provider);

/// The request's text, with the attached files listed after it.
std::string orchestra_prompt(const Request& req);

// ---------------------------------------------------------------- conductor

/// Plays the orchestra from its opening to its ending (or hands a
/// delegation to `play_delegation`); returns when it is over.
void conduct_orchestra(Orchestra& orq, AssistantsHost& host, const Request& req);

/// The delegation rounds of a request whose choice is "delegate" and that
/// carries the delegating chat's message. Ends with its own stop note; the
/// conductor then halts the participants.
void play_delegation(Orchestra& orq, AssistantsHost& host, const Request& req);

/// The ending's last part: takes the used participant keys and ends each
/// one's agent process.
void halt_participants(Orchestra& orq, AssistantsHost& host);

// ---------------------------------------------------------------- lines and turns

/// The object with "type":"qox_orq" and "kind" added in front.
nlohmann::ordered_json orchestra_line(std::string_view kind, const nlohmann::ordered_json& fields = {});

/// A stored line: "at" added, kept, counted, appended to the chat log (under
/// the orchestra's lock) and sent to the window.
void push_orchestra_line(Orchestra& orq, AssistantsHost& host, nlohmann::ordered_json line);
/// A live line: kept when `keep`, then sent to the window.
void relay_orchestra_line(Orchestra& orq, AssistantsHost& host, const std::string& line, bool keep);
/// A stored note.
void orchestra_note(Orchestra& orq, AssistantsHost& host, const std::string& text);
/// A live-only note (kept for chats opened meanwhile).
void orchestra_note_now(Orchestra& orq, AssistantsHost& host, const std::string& text);
/// A note's line as a stored note has it, not stored.
std::string orchestra_note_line(std::string_view text);

/// The note of an orchestra the program's close stopped.
inline constexpr std::string_view kOrchestraClosedNote = "A orquestra parou porque o Qox Util foi fechado.";
/// The note of an orchestra the program's sudden end cut (a kill, a power
/// cut), told when its chat is read again.
inline constexpr std::string_view kOrchestraCutNote =
    "O Qox Util parou de repente no meio desta orquestra; os passos que terminaram continuam acima, e o resto se "
    "perdeu.";

/// Column of a comparar step.
struct StepColumn {
  std::size_t col = 0;
  std::size_t cols = 0;
};

/// Takes the next step number and shows the "begin" line.
std::uint64_t begin_orchestra_step(Orchestra& orq, AssistantsHost& host, const Request& req, AgentKind who,
                                   const std::string& role, std::optional<StepColumn> column = std::nullopt);
/// Stores the "step" line with the whole final text.
void end_orchestra_step(Orchestra& orq, AssistantsHost& host, std::uint64_t step, AgentKind who,
                        const std::string& role, const std::string& text, bool ok);

/// The participant key: `prefix` ("orq:" or "orq-plan:") and the
/// assistant's chat key for the request's folder, which is always the
/// normalized `cwd` (never a folder the client names).
std::string prefixed_chat_key(std::string_view prefix, const Request& req, AgentKind who);

/// What a participant turn gave.
struct ParticipantResult {
  std::string text;                  ///< its own text blocks, joined, trimmed
  std::optional<std::string> error;  ///< the turn's error
  /// The turn never started (its chat was busy with another turn, or the
  /// program could not start): nothing of it is this orchestra's.
  bool refused = false;
};

/// Runs one assistant's turn for the orchestra in its participant chat and
/// waits for its end. With a step number its lines are shown inside "line"
/// lines; without one (the maestro) nothing is shown. No turn once stopped.
ParticipantResult run_participant_turn(Orchestra& orq, AssistantsHost& host, const Request& req, AgentKind who,
                                       std::string_view prefix, bool read_only, const std::string& prompt,
                                       std::optional<std::uint64_t> step = std::nullopt);

/// The handler of a participant turn's lines: collects the assistant's own
/// text blocks into `texts` and, with a step number, shows each line.
TurnLineFn participant_line_handler(Orchestra& orq, AssistantsHost& host, std::vector<std::string>& texts,
                                    std::optional<std::uint64_t> step);

/// The handler of the delegating chat's own hand-back turn: its lines are
/// shown as the chat's own lines (not wrapped) and its texts collected.
TurnLineFn orchestra_line_handler(Orchestra& orq, AssistantsHost& host, std::vector<std::string>& texts);

// ---------------------------------------------------------------- permissions

/// The Message of one participant turn: the mode, context and policy the
/// request's preferences, "Sem perguntas" and read-only steps give it.
Message map_orchestra_permissions(const Request& req, AgentKind who, bool read_only, const std::string& prompt);

}  // namespace qox
