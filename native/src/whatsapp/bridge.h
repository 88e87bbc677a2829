#pragma once
// The WhatsApp bridge: the state the service's events keep current, the
// service process it supervises, and the small helpers every part of the
// bridge uses to talk to the service.
//
// Lock order: the bridge's `mutex` is a leaf. No host call, no write to the
// service, no wait on a process and no file or credential access happens
// while it is held.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/credentials.h"
#include "platform/result.h"
#include "records/results.h"
#include "records/settings_records.h"

namespace qox {

class AgentChild;
class AgentInput;

/// The Node.js found for the service (cached in the bridge until a connect).
struct NodeInfo {
  std::string version;  ///< `node --version`, trimmed; empty when it could not run
  std::string path;     ///< the program found; empty when none
  bool found = false;   ///< a candidate exists
  bool ok = false;      ///< its version is 22.13 or later

  bool operator==(const NodeInfo&) const = default;
};

/// A message an assistant asked to send, waiting for the person's answer.
struct PendingSend {
  std::string id;
  std::string name;
  std::string phone;
  std::string text;
  std::string via;  ///< the assistant that asked
  bool group = false;

  bool operator==(const PendingSend&) const = default;
};

/// The local speech-to-text model.
struct SpeechStatus {
  bool ready = false;
  bool preparing = false;
  std::uint64_t progress = 0;
  std::string error;
  bool ffmpeg = false;
  std::uint64_t bytes = 0;

  bool operator==(const SpeechStatus&) const = default;
};

/// A message that arrived in one of the person's chats (not their own).
struct IncomingMessage {
  std::string chat;  ///< the chat's display name
  std::string jid;   ///< WhatsApp id of the chat
  std::string from;  ///< the sender's display name
  std::string text;
  bool group = false;
};

/// The bridge reaching the application. The application handle implements
/// it; tests use a fake. Never called with the bridge's lock held.
class WhatsappHost {
 public:
  virtual ~WhatsappHost() = default;
  /// The page event "whatsapp" (no payload).
  virtual void emit_whatsapp() = 0;
  /// Brings the main window up and asks for the person's attention (an
  /// assistant wants to send a message and waits for the approval dialog).
  virtual void run_on_main() = 0;
  /// The relay address of remote access as a web address ("" when none).
  virtual std::string relay_web_address() = 0;
  /// Fires the automations whose WhatsApp trigger the message matches.
  virtual void run_whatsapp_triggered_agents(const IncomingMessage& message) = 0;
  /// Starts a thread for the person's own message (the messaging assistant).
  virtual void spawn_worker(const std::string& text, const std::string& id) = 0;
};

/// What the page shows of the link, changed by the service's events.
struct WhatsappStatus {
  std::string state = "off";
  std::optional<std::uint64_t> progress;  ///< history download, 0–99
  std::string qr;                          ///< pairing code text, only in state "qr"
  std::string name;
  std::string phone;
  std::string error;
  std::vector<PendingSend> pending;  ///< at most 8, oldest first
  SpeechStatus speech;
  std::uint64_t chats = 0;
  std::uint64_t messages = 0;
  std::uint64_t contacts = 0;
  std::uint64_t oldest = 0;
  std::uint64_t newest = 0;

  bool operator==(const WhatsappStatus&) const = default;
};

inline constexpr std::size_t kPendingSendsMax = 8;
inline constexpr std::size_t kStderrLinesKept = 8;

/// The one bridge of the application.
struct WhatsappBridge {
  // Fixed at construction, read without the lock.
  std::filesystem::path data_dir;     ///< data folder/whatsapp: the service's folder and config.json
  std::filesystem::path service_dir;  ///< holds service.mjs and mcp.mjs
  std::shared_ptr<CredentialStore> credentials;
  std::shared_ptr<WhatsappHost> host;
  /// Where Node.js is looked for, in order (empty: the system's candidates).
  std::function<std::vector<std::filesystem::path>()> node_candidates;
  /// Asks Antigravity to add or drop the WhatsApp tool server (empty: the
  /// real agy, when found).
  std::function<void(bool add)> antigravity_sync;
  /// Pause before a restart after an unexpected end.
  std::chrono::milliseconds restart_delay{12000};
  /// How long a stopped service may take to exit before it is killed.
  std::chrono::milliseconds stop_grace{6000};
  /// How long one command line may wait for the service to read it.
  std::chrono::milliseconds write_limit{5000};

  std::mutex mutex;
  WhatsappStatus status;
  AssistantSettings assistant;
  bool enabled = false;  ///< the person wants the link (mirrors config.json)
  std::deque<std::string> stderr_lines;
  std::optional<NodeInfo> node;
  std::shared_ptr<AgentChild> child;
  std::shared_ptr<AgentInput> input;  ///< present exactly while child is
  std::uint64_t child_generation = 0;
  std::uint64_t generation = 0;  ///< one more at every start
  std::uint32_t unexpected_ends = 0;
  bool antigravity_registered = false;
  /// A start is between its check and its spawn: a second start waits for
  /// nothing and returns, so only one service ever runs.
  bool starting = false;
  /// One more at every stop, so a start that overlapped a stop drops what it
  /// spawned instead of keeping it.
  std::uint64_t stops = 0;
};

// ---- Helpers of the line protocol -------------------------------------

/// Puts the status back to "off" with nothing known (settings, switch,
/// process and counters untouched). Caller holds the lock.
void reset_whatsapp_state(WhatsappBridge& bridge);

/// Copies chats, messages, contacts, oldest and newest from the event where
/// it holds them as non-negative integers.
void update_whatsapp_counts(WhatsappStatus& status, const nlohmann::json& event);

/// "+" and the number of a user id ("123:12@s.whatsapp.net" → "+123"); ""
/// for a group id or anything else.
std::string phone_from_jid(const std::string& jid);

/// True for a group id (ends with "@g.us").
bool is_group_jid(const std::string& jid);

/// "> ⚡ Qox · {label}:\n\n{text trimmed}".
std::string qox_notice_text(const std::string& label, const std::string& text);

/// Writes one command line to the service. The lock is held only to find
/// the service's input; the write itself happens outside it, serialised by
/// the input's own lock and bounded by `write_limit`, so a service that
/// stops reading cannot freeze the bridge. Errors: "o WhatsApp não está
/// ligado", "o serviço do WhatsApp não respondeu: {error}".
Status send_service_command(WhatsappBridge& bridge, const nlohmann::json& command);

/// {"cmd":"speech"}.
Status request_speech_model(WhatsappBridge& bridge);

/// Sends the text to the person's own chat when the assistant switch is on
/// and the link is up; errors are dropped.
void say_to_self(WhatsappBridge& bridge, const std::string& text);

/// The link is switched on, a service runs, and it is "open" or
/// "connecting". The WhatsApp tool server is offered to assistants only then.
bool whatsapp_linked(WhatsappBridge& bridge);

/// How assistants run the WhatsApp tool server: node, mcp.mjs and the data
/// folder. None while the link is down or no usable Node.js is known.
struct WhatsappToolCommand {
  std::string node;
  std::string script;  ///< the path of mcp.mjs
  std::string data_dir;
};
std::optional<WhatsappToolCommand> whatsapp_tool_command(WhatsappBridge& bridge);

// ---- Settings, view, commands -------------------------------------------

/// Writes config.json with `enabled` and the current assistant settings. A
/// failure is logged and given as "não consegui salvar: <reason>".
Status write_whatsapp_config(WhatsappBridge& bridge, bool enabled);

/// ~/.qox-util/whatsapp-midia (below the data folder when there is no home).
std::filesystem::path whatsapp_media_dir(const WhatsappBridge& bridge);

/// Removes the media folder, the service's databases (with their -wal and
/// -shm files) and the data key. Each failure is ignored.
void forget_whatsapp_data(WhatsappBridge& bridge);

/// The page's view of the bridge, the pairing code drawn as an SVG.
WhatsappState whatsapp_view(WhatsappBridge& bridge);

/// The pairing code as an SVG of at least 260 × 260; "" when it cannot be
/// encoded.
std::string whatsapp_qr_svg(const std::string& code);

/// Stores the assistant's switch, who answers and the access ("read", else
/// "write"), rewrites config.json, emits, and answers the view, or the
/// failed write's error (the settings are then as they were).
Result<WhatsappState> set_qox_assistant(WhatsappBridge& bridge, bool on, AgentKind who, const std::string& mode);

/// "whatsapp_connect": looks for Node.js afresh, writes the link as on,
/// starts the service, and switches the link on. A config.json that refuses
/// the switch starts nothing; a service that does not start puts the file
/// back.
Result<WhatsappState> whatsapp_connect(const std::shared_ptr<WhatsappBridge>& bridge);

/// "whatsapp_disconnect": writes the link as off, tells the service to log
/// out, erases the local data and drops the tool server from Antigravity.
/// A config.json that refuses the switch ends nothing and is the answer.
Result<WhatsappState> whatsapp_disconnect(const std::shared_ptr<WhatsappBridge>& bridge);

/// "whatsapp_answer": the person's yes or no to a waiting send.
Status whatsapp_answer(WhatsappBridge& bridge, const std::string& id, bool allow);

}  // namespace qox
