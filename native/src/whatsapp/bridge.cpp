/*
 * Switches the WhatsApp link on and off, keeps config.json in step with the bridge's memory, and
 * talks to the running service in JSON commands of one line each. Connecting and disconnecting
 * write the file first and change memory only after that, while the assistant's settings change in
 * memory first and are rolled back when the write fails. Shared state is copied or changed under
 * the bridge's mutex, which is released before a file, the process or the host is touched. The
 * page's view is built from such a copy, with the pairing code drawn from it afterwards.
 */
#include "whatsapp/bridge.h"

#include <algorithm>

#include "json/record.h"
#include "launch/child.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "qr/qr_svg.h"
#include "store/settings_files.h"
#include "store/stored_file.h"
#include "text/text.h"
#include "whatsapp/service.h"

namespace qox {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kUserSuffix = "@s.whatsapp.net";
constexpr std::string_view kGroupSuffix = "@g.us";
constexpr int kQrMinSize = 260;

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

// Replaces the whole status, so waiting sends and the speech model's state are cleared too, until
// new events fill them again.
void reset_whatsapp_state(WhatsappBridge& bridge) { bridge.status = WhatsappStatus{}; }

// A key that is missing, negative or not an integer leaves the old count standing, so a partial
// event never zeroes what is already known.
void update_whatsapp_counts(WhatsappStatus& status, const Json& event) {
  if (!event.is_object()) return;
  const std::pair<const char*, std::uint64_t*> fields[] = {
      {"chats", &status.chats},   {"messages", &status.messages}, {"contacts", &status.contacts},
      {"oldest", &status.oldest}, {"newest", &status.newest},
  };
  for (const auto& [key, slot] : fields) {
    const auto it = event.find(key);
    if (it == event.end()) continue;
    // Unsigned is tested first because is_number_integer is true for both kinds, and a value above
    // the signed range would not survive the int64 read below.
    if (it->is_number_unsigned()) {
      *slot = it->get<std::uint64_t>();
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      *slot = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
  }
}

std::string phone_from_jid(const std::string& jid) {
  const auto at = jid.find(kUserSuffix);
  if (at == std::string::npos) return "";
  std::string user = jid.substr(0, at);
  // Drops what follows the colon in the user part: "123:12" is cut at index 3 and becomes "+123".
  if (const auto colon = user.find(':'); colon != std::string::npos) user.resize(colon);
  return "+" + user;
}

bool is_group_jid(const std::string& jid) { return ends_with(jid, kGroupSuffix); }

std::string qox_notice_text(const std::string& label, const std::string& text) {
  return "> ⚡ Qox · " + label + ":\n\n" + trim_text(text);
}

// Fails at once when no service runs. The person's text may be inside the command, so the dump
// must neither break the line nor throw.
Status send_service_command(WhatsappBridge& bridge, const Json& command) {
  std::shared_ptr<AgentInput> input;
  {
    std::lock_guard lock(bridge.mutex);
    if (!bridge.child || !bridge.input) return fail("o WhatsApp não está ligado");
    // The copied pointer keeps the input alive after the lock is released, even if the service
    // ends and the bridge drops its own pointer during the write.
    input = bridge.input;
  }
  // Lines never interleave: the input serialises whole writes under its own
  // lock, which no reader of the service ever waits for.
  if (auto st = input->write_all(command.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n",
                                 bridge.write_limit);
      !st) {
    return fail("o serviço do WhatsApp não respondeu: " + st.error());
  }
  return {};
}

Status request_speech_model(WhatsappBridge& bridge) { return send_service_command(bridge, {{"cmd", "speech"}}); }

// The switch is read in its own block because whatsapp_linked takes the same non-recursive mutex;
// calling it with the lock held would deadlock.
void say_to_self(WhatsappBridge& bridge, const std::string& text) {
  {
    std::lock_guard lock(bridge.mutex);
    if (!bridge.assistant.on) return;
  }
  if (!whatsapp_linked(bridge)) return;
  (void)send_service_command(bridge, {{"cmd", "say"}, {"text", text}});
}

bool whatsapp_linked(WhatsappBridge& bridge) {
  std::lock_guard lock(bridge.mutex);
  return bridge.enabled && bridge.child &&
         (bridge.status.state == "open" || bridge.status.state == "connecting");
}

std::optional<WhatsappToolCommand> whatsapp_tool_command(WhatsappBridge& bridge) {
  if (!whatsapp_linked(bridge)) return std::nullopt;
  const NodeInfo node = find_node(bridge);
  if (!node.ok) return std::nullopt;
  return WhatsappToolCommand{node.path, (bridge.service_dir / "mcp.mjs").string(), bridge.data_dir.string()};
}

// The switch is a parameter and not read from the bridge, because connecting and disconnecting
// save the new value before memory holds it.
Status write_whatsapp_config(WhatsappBridge& bridge, bool enabled) {
  WhatsappConfig config;
  config.enabled = enabled;
  {
    std::lock_guard lock(bridge.mutex);
    config.qox = bridge.assistant;
  }
  // The data folder keeps the service's databases: private like the rest.
  (void)ensure_private_dir(bridge.data_dir);
  const fs::path file = bridge.data_dir / "config.json";
  if (auto st = write_whatsapp_config(file, config); !st) return save_failed(file, st.error());
  return {};
}

fs::path whatsapp_media_dir(const WhatsappBridge& bridge) {
  if (auto profile = profile_dir()) return *profile / ".qox-util" / "whatsapp-midia";
  return bridge.data_dir / ".qox-util" / "whatsapp-midia";
}

// Run after the service has been stopped, since it deletes the databases that process works on.
// One shared error code absorbs every file failure, so a file that is already gone does not stop
// the rest.
void forget_whatsapp_data(WhatsappBridge& bridge) {
  std::error_code ec;
  const fs::path media = whatsapp_media_dir(bridge);
  // A link in place of the folder is removed itself, never followed.
  if (fs::is_symlink(media, ec)) {
    fs::remove(media, ec);
  } else {
    fs::remove_all(media, ec);
  }
  for (const char* name : {"mensagens.db", "auth.db", "api.json"}) {
    for (const char* tail : {"", "-wal", "-shm"}) fs::remove(bridge.data_dir / (std::string(name) + tail), ec);
  }
  if (bridge.credentials) bridge.credentials->delete_token(kWhatsappKeyName);
}

// Only the size attributes are rewritten, and only where equal width and height stand side by
// side. A drawing 240 wide gets 260 for both; one of 260 or more is returned as drawn.
std::string whatsapp_qr_svg(const std::string& code) {
  auto svg = qr_svg(code);
  if (!svg) return "";
  std::string s = std::move(*svg);
  // The drawing is at least 240 wide; the page wants 260 at the least.
  const std::string open = "width=\"";
  const auto w = s.find(open);
  if (w != std::string::npos) {
    const auto end = s.find('"', w + open.size());
    const int width = std::stoi(s.substr(w + open.size(), end - w - open.size()));
    if (width < kQrMinSize) {
      const std::string old_attr = "width=\"" + std::to_string(width) + "\" height=\"" + std::to_string(width) + "\"";
      const std::string new_attr =
          "width=\"" + std::to_string(kQrMinSize) + "\" height=\"" + std::to_string(kQrMinSize) + "\"";
      if (const auto at = s.find(old_attr); at != std::string::npos) s.replace(at, old_attr.size(), new_attr);
    }
  }
  return s;
}

// Copies everything under one lock, so the state, counts and waiting sends belong to the same
// moment. Node.js is looked up before that, as the lookup may have to run a program.
WhatsappState whatsapp_view(WhatsappBridge& bridge) {
  const NodeInfo node = find_node(bridge);
  WhatsappState v;
  std::string qr;
  {
    std::lock_guard lock(bridge.mutex);
    const WhatsappStatus& s = bridge.status;
    v.state = s.state;
    v.name = s.name;
    v.phone = s.phone;
    v.chats = s.chats;
    v.messages = s.messages;
    v.contacts = s.contacts;
    v.oldest = s.oldest;
    v.newest = s.newest;
    v.progress = s.progress;
    v.error = s.error;
    for (const auto& p : s.pending) v.pending.push_back(PendingApproval{p.id, p.name, p.phone, p.group, p.text, p.via});
    v.speech = SpeechState{s.speech.ready,  s.speech.preparing, s.speech.progress,
                           s.speech.error,  s.speech.ffmpeg,    s.speech.bytes};
    v.enabled = bridge.enabled;
    v.qox = bridge.assistant;
    qr = s.qr;
  }
  v.node = NodeView{node.found, node.version, node.ok};
  // Drawn outside the lock: the encoder is the slowest part of the view.
  if (!qr.empty()) v.qr = whatsapp_qr_svg(qr);
  return v;
}

// Memory changes first because write_whatsapp_config takes the assistant's settings from the
// bridge. The old settings are kept aside so that a failed write can put them back.
Result<WhatsappState> set_qox_assistant(WhatsappBridge& bridge, bool on, AgentKind who, const std::string& mode) {
  bool enabled = false;
  AssistantSettings before;
  {
    std::lock_guard lock(bridge.mutex);
    before = bridge.assistant;
    bridge.assistant.on = on;
    bridge.assistant.who = who;
    bridge.assistant.mode = mode == "read" ? "read" : "write";
    enabled = bridge.enabled;
  }
  const Status saved = write_whatsapp_config(bridge, enabled);
  if (!saved) {
    // What config.json refused is not kept: the assistant answers as the
    // next start would have it.
    std::lock_guard lock(bridge.mutex);
    bridge.assistant = std::move(before);
  }
  // Emitted after a failed write too, so the page shows the restored settings again.
  if (bridge.host) bridge.host->emit_whatsapp();
  if (!saved) return fail(saved.error());
  return whatsapp_view(bridge);
}

Result<WhatsappState> whatsapp_connect(const std::shared_ptr<WhatsappBridge>& bridge) {
  {
    std::lock_guard lock(bridge->mutex);
    // Forgets the cached lookup, so a Node.js installed or updated since the last attempt is
    // found.
    bridge->node.reset();
  }
  // Switched on in config.json first: a link the file does not hold would
  // not come back at the next start, so it does not start now either.
  if (auto st = write_whatsapp_config(*bridge, true); !st) return fail(st.error());
  if (auto st = start_whatsapp_service(bridge); !st) {
    // Memory still holds the value from before this call, so a link that was already on stays on
    // in the file and one that was off goes back to off.
    bool enabled = false;
    {
      std::lock_guard lock(bridge->mutex);
      enabled = bridge->enabled;
    }
    // Back to what memory says (the writer logs a failure of that too).
    if (auto back = write_whatsapp_config(*bridge, enabled); !back) {
    }
    return fail(st.error());
  }
  {
    std::lock_guard lock(bridge->mutex);
    // Set only once the service has started; until then whatsapp_linked answers false and no tool
    // command is offered.
    bridge->enabled = true;
  }
  return whatsapp_view(*bridge);
}

Result<WhatsappState> whatsapp_disconnect(const std::shared_ptr<WhatsappBridge>& bridge) {
  // Switched off in config.json before anything ends: when the file cannot
  // take it, the link stays as it is (the next start would bring it back).
  if (auto st = write_whatsapp_config(*bridge, false); !st) return fail(st.error());
  // Stopped before the status is reset and the data erased, so the process is no longer using
  // either one.
  stop_whatsapp_service(*bridge, "logout");
  {
    std::lock_guard lock(bridge->mutex);
    bridge->enabled = false;
    reset_whatsapp_state(*bridge);
    // Cleared so that the next time the link opens, the tool server is registered with Antigravity
    // again.
    bridge->antigravity_registered = false;
  }
  forget_whatsapp_data(*bridge);
  spawn_agy_whatsapp_mcp(bridge, false);
  if (bridge->host) bridge->host->emit_whatsapp();
  return whatsapp_view(*bridge);
}

// Refuses an id that is no longer waiting, such as one already sent or lost when the service
// ended. The entry is not removed here: the service's "sent" event does that in
// apply_service_event.
Status whatsapp_answer(WhatsappBridge& bridge, const std::string& id, bool allow) {
  {
    std::lock_guard lock(bridge.mutex);
    const auto& pending = bridge.status.pending;
    if (std::none_of(pending.begin(), pending.end(), [&](const PendingSend& p) { return p.id == id; })) {
      return fail("essa mensagem não está mais esperando resposta");
    }
  }
  return send_service_command(bridge, {{"cmd", "approve"}, {"id", id}, {"allow", allow}});
}

}  // namespace qox
