#pragma once
// The records that arrive as command arguments: a chat message, an
// orchestration request, the permission flags and per-agent preferences
// inside them, and the page's notes on chat folders. They are only read
// (from parsed arguments); the writer exists for tests and diagnostics.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "records/enums.h"

namespace qox {

/// The permission flags of a turn.
struct Policy {
  // JSON form: allowAll, allowEdits, denyAll, hold (each absent: false).
  bool allow_all = false;
  bool allow_edits = false;
  bool deny_all = false;  // wins over allow_all
  bool hold = false;
  // In memory only; the chat session fills these for its turns.
  std::vector<std::string> allowed_tools;  // tool-name prefixes that pass
  std::vector<std::string> edit_folders;   // folders inside which paths count as inside
  bool unattended = false;                 // nobody answers questions or requests
  bool free_reads = false;                 // read-only commands pass without asking
  bool from_device = false;                // driven from a paired phone: no account tokens
  bool no_shell = false;                   // no shell command runs (a WhatsApp request)
};
const json::RecordDesc<Policy>& json_record(json::Tag<Policy>);

/// How one agent program is set.
struct Pref {
  std::string mode;
  std::string model;
  std::string effort;
};
const json::RecordDesc<Pref>& json_record(json::Tag<Pref>);

/// One message of the person to a chat ("chat_send" argument `msg`).
struct Message {
  AgentKind provider = AgentKind::claude;
  std::string cwd;
  std::vector<std::string> add_dirs;
  std::string context;
  std::string mode;
  std::string model;
  std::string effort;
  Policy policy;
  std::string text;
  std::vector<std::string> files;
  std::map<AgentKind, Pref> team;
  // In memory only: formed from the messages that waited in the chat's queue.
  bool from_queue = false;
  // In memory only: the mark a phone gave the message, kept with it in the
  // chat's log so the phone can ask later whether it arrived.
  std::string sent_mark;
};
const json::RecordDesc<Message>& json_record(json::Tag<Message>);

/// One task of a delegation block: what `who` is to do, with an optional
/// model and effort named by the delegating assistant.
struct DelegatedTask {
  std::string task;
  std::string model;
  std::string effort;
  AgentKind who = AgentKind::claude;

  bool operator==(const DelegatedTask&) const = default;
};

/// One request to the orchestration ("orq_run" argument `req`).
struct Request {
  AgentKind provider = AgentKind::claude;
  std::string cwd;
  std::vector<std::string> add_dirs;
  std::string folder;
  std::string context;
  std::string turn_hint;
  std::string no_ask_hint;
  std::string text;
  std::vector<std::string> files;
  std::string choice;
  bool no_ask = false;
  std::map<AgentKind, Pref> prefs;
  // In memory only, never read from JSON: a delegation's tasks (at most 4)
  // and the delegating chat's message; the tools participants may use
  // without asking and whether nobody will answer them (the WhatsApp
  // assistant sets both), and whether they run without the shell (a
  // WhatsApp request's delegation).
  std::vector<DelegatedTask> tasks;
  std::optional<Message> message;
  std::vector<std::string> allowed_tools;
  bool unattended = false;
  bool from_device = false;  // started from a paired phone: its turns get no account tokens
  bool no_shell = false;
};
const json::RecordDesc<Request>& json_record(json::Tag<Request>);

/// What the page knows of one chat's folder (items of "chats_note" `notes`).
struct ChatNote {
  std::string cwd;
  std::string title;
  std::string context;
  std::uint64_t at = 0;  // 0 when the page kept no time
};
const json::RecordDesc<ChatNote>& json_record(json::Tag<ChatNote>);

/// One step of the memory figures the page draws: from `from` MB on, two
/// amounts within the same `step` MB read the same.
struct MemStep {
  double from = 0;
  double step = 1;
};
const json::RecordDesc<MemStep>& json_record(json::Tag<MemStep>);

/// What the process view shows the person, told by the page when it changes
/// ("processes_view"): a change elsewhere is not worth a snapshot.
struct ProcessView {
  bool live = false;                    ///< the process view is on screen
  std::vector<std::string> categories;  ///< the categories whose rows are drawn
  bool protected_rows = false;          ///< JSON "protected": protected rows are drawn
  bool portless = false;                ///< rows without a port are drawn
  std::vector<std::string> rows;        ///< rows shown in detail (memory, processes), by the page's key
  std::vector<MemStep> mem;             ///< the memory figures' precision; none: exact
  bool history = false;                 ///< the history's list is on screen
};
const json::RecordDesc<ProcessView>& json_record(json::Tag<ProcessView>);

}  // namespace qox
