#pragma once
// What the page, paired phones, automations and the WhatsApp assistant do to
// a chat: open it, leave it, stop, interrupt or clear it, drop or hurry its
// queue, run a message from outside the page and wait for its end, and end
// every agent at exit. Each operation takes the table lock for its reads and
// writes and applies actions, ends processes and writes files only after
// releasing it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "session/session.h"

namespace qox {

/// What "chat_open" answers.
struct SessionStatus {
  std::vector<std::string> lines;       ///< the log's lines when a replay was asked
  bool busy = false;
  std::vector<nlohmann::json> pending;  ///< held requests, as relayed
  bool orq = false;                     ///< an orchestration plays in the chat
  std::vector<std::string> live;        ///< the orchestration's own lines
  std::vector<std::string> queued;      ///< texts of the waiting messages, in order
};

/// {"lines", "busy", "pending", "orq", "live", "queued"} in that order.
nlohmann::ordered_json session_status_json(const SessionStatus& status);

/// Finds or creates the chat's session for `kind`, marks it on screen and
/// answers its state (the log's lines with `replay`).
SessionStatus open_session(const std::shared_ptr<SessionTable>& table, const std::string& key, AgentKind kind,
                           bool replay);

/// The chat leaves the screen; an idle chat's process ends now, a busy one's
/// when its turn ends.
void leave_chat(const std::shared_ptr<SessionTable>& table, const std::string& key);
/// Ends the chat's process; a running turn ends as stopped.
void stop_chat(const std::shared_ptr<SessionTable>& table, const std::string& key);
/// Starts the chat over: a fresh session (late lines of the old process are
/// ignored), its process ended, its log and stored conversation removed.
/// A chats folder that cannot be written refuses it before anything ends;
/// a log, a conversation id or a Stat that could not be removed is the
/// error (the page then shows what the disk still holds).
Status clear_chat(const std::shared_ptr<SessionTable>& table, const std::string& key);
/// Interrupts the running turn: Claude Code is asked to stop and answers
/// with its result; the other agents' processes are ended. Either way the
/// turn ends as stopped.
void interrupt_chat(const std::shared_ptr<SessionTable>& table, const std::string& key);
/// Gives up the waiting messages.
void unqueue_chat(const std::shared_ptr<SessionTable>& table, const std::string& key);
/// Interrupts the running turn so that the waiting messages start at once.
void hurry_chat(const std::shared_ptr<SessionTable>& table, const std::string& key);

/// Receives each parsed line of an outside turn, with its text.
using OutsideLineFn = std::function<void(const std::string& line, const nlohmann::json& parsed)>;

/// Runs `msg` in the chat from outside the page and waits for its turn's
/// end, handing its lines to `on_line` instead of the page. A busy chat
/// refuses it ("o {} ainda está respondendo"). Answers the error of the start
/// or of the turn, or nothing (also when the chat was cleared meanwhile).
/// With `show_request` the chat's views are shown the person's line too, once
/// the log holds it (a request that no view drew). Blocks its thread: never
/// call it from the window's thread.
std::optional<std::string> send_from_outside(const std::shared_ptr<SessionTable>& table, const std::string& key,
                                             Message msg, const OutsideLineFn& on_line, bool show_request = false);

/// What ending a turn after a stop leaves to do once the lock is released.
struct StopOutcome {
  SessionActions actions;
  std::vector<TakenChild> children;
};
/// With the table lock held: forgets the kept Claude Code settings and takes
/// the chat's processes out of their maps (the turn then ends through the
/// process's exit); when none ran, closes the turn at once.
StopOutcome end_turn_after_stop(SessionTable& table, const std::string& key, Session& s);

/// Ends every agent process of every chat, and the watch for silent ones
/// (exit, before an update); the next turn starts the watch again.
void stop_all_agents(SessionTable& table);

/// The main window closed: no chat is on screen any more, and the idle
/// chats' processes end.
void chats_off_screen(SessionTable& table);

/// Chats with a running turn, and those of them holding a request.
struct ChatActivityCount {
  std::uint64_t answering = 0;
  std::uint64_t waiting = 0;
};
ChatActivityCount count_chat_activity(SessionTable& table);

/// One chat's activity: busy, and busy holding a request.
struct ChatActivityFlags {
  bool busy = false;
  bool waiting = false;
};
ChatActivityFlags chat_activity_of(SessionTable& table, const std::string& key);

}  // namespace qox
