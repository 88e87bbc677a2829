#include "remote/relay_frames.h"

#include "platform/clock.h"
#include "platform/log.h"
#include "remote/pairing.h"
#include "remote/session_keys.h"
#include "remote/settings.h"

namespace qox {

namespace {
using Json = nlohmann::json;

const Json* member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

Json parse_or_discarded(std::string_view text) { return Json::parse(text, nullptr, false); }

/// One log line for a refused or forged frame, as often as the guard lets.
void note(RelayGuard* guard, const std::string& kind, const std::string& detail) {
  if (!guard) return;
  const std::string line = guard->log.line(kind, detail, std::chrono::steady_clock::now());
  if (line.empty()) return;
  if (guard->write) {
    guard->write("acesso remoto: " + line);
  } else {
    write_log("acesso remoto: " + line);
  }
}

/// A refusal, unless the guard has sent its share for now.
void refuse(RelayOutcome& out, RelayGuard* guard, std::uint64_t n, std::string_view why) {
  if (guard && !guard->refusals.take(std::chrono::steady_clock::now())) return;
  out.frames.push_back(refuse_device(n, why));
}

/// Whether the hello names a device removed since the program started.
bool names_removed_device(RemoteAccess& access, const Json& inner) {
  const Json* dev = member(inner, "dev");
  if (!dev || !dev->is_string()) return false;
  std::lock_guard lock(access.settings_mutex);
  return access.removed_devices.count(dev->get_ref<const std::string&>()) > 0;
}

/// The refusal of a hello that names a removed device: always on its first
/// hello on a connection, whatever strangers or its own earlier frames took
/// of the allowance (else the device waits for an answer that never comes);
/// past that, within the allowance.
void refuse_removed(RelayOutcome& out, RelayGuard* guard, std::uint64_t n) {
  if (guard) {
    // Connection numbers only grow: the oldest go first.
    if (guard->told_removed.size() >= 4096) guard->told_removed.erase(guard->told_removed.begin());
    if (!guard->told_removed.insert(n).second) {
      refuse(out, guard, n, kNotPairedText);
      return;
    }
  }
  out.frames.push_back(refuse_device(n, kNotPairedText));
}

/// A device id as the log may show it: what a device sends is only shown
/// when it has the form of an id.
std::string shown_id(const Json* dev) {
  if (!dev || !dev->is_string()) return "?";
  const auto& s = dev->get_ref<const std::string&>();
  if (s.size() != 16) return "?";
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "?";
  }
  return s;
}

/// A whole number of milliseconds within kLongestWaitMs.
std::optional<std::uint64_t> millis(const Json* v) {
  if (!v || !v->is_number_unsigned()) return std::nullopt;
  const auto ms = v->get<std::uint64_t>();
  if (ms > kLongestWaitMs) return std::nullopt;
  return ms;
}

}  // namespace

std::string relay_json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string refuse_device(std::uint64_t connection, std::string_view why) {
  return Json{{"d", relay_json_text(Json{{"t", "no"}, {"why", std::string(why)}})}, {"to", connection}}.dump();
}

std::string reply_or_refuse(std::uint64_t connection, const Result<Json>& value) {
  if (!value) return refuse_device(connection, value.error());
  return Json{{"d", relay_json_text(*value)}, {"to", connection}}.dump();
}

std::optional<DeviceSession> take_device_session(DeviceSession opened, std::size_t held) {
  if (held >= kMaxDeviceSessions) return std::nullopt;
  return opened;
}

std::string reply_plaintext(const Json& id, const Result<Json>& result) {
  std::string text = result ? relay_json_text(Json{{"id", id}, {"ok", true}, {"result", *result}})
                            : relay_json_text(Json{{"error", result.error()}, {"id", id}, {"ok", false}});
  if (text.size() > kMaxRelayPlaintext) {
    text = relay_json_text(Json{{"error", kReplyTooLargeText}, {"id", id}, {"ok", false}});
  }
  return text;
}

std::string chat_event_text(std::string_view key, std::string_view line) {
  std::string out = "{\"ev\":\"chat\",\"key\":";
  out += relay_json_text(Json(std::string(key)));
  out += ",\"line\":";
  out += line;
  out += '}';
  return out;
}

void touch_device(RemoteAccess& access, const std::string& device_id) {
  {
    std::lock_guard lock(access.devices_mutex);
    ++access.connected_devices[device_id];
  }
  ++access.live_sessions;
  {
    std::lock_guard lock(access.settings_mutex);
    for (auto& d : access.settings.devices) {
      if (d.id == device_id) d.last_seen = now_secs();
    }
    // Only when the device was last seen: a time remote.json refused stays
    // in memory and goes out with the next write (the writer logs it).
    if (auto st = write_remote_settings(access); !st) {
    }
  }
  emit_remote(access);
}

void device_gone(RemoteAccess& access, DeviceSessions& sessions, std::uint64_t connection,
                 std::vector<std::string>& chats_to_leave) {
  auto it = sessions.find(connection);
  if (it == sessions.end()) return;
  DeviceSession gone = std::move(it->second);
  sessions.erase(it);
  if (!gone.touched) return;
  {
    std::lock_guard lock(access.devices_mutex);
    if (auto d = access.connected_devices.find(gone.device_id); d != access.connected_devices.end()) {
      if (--d->second == 0) access.connected_devices.erase(d);
    }
  }
  // Lowered only when above 0: a restart may have reset the count meanwhile.
  auto live = access.live_sessions.load();
  while (live > 0 && !access.live_sessions.compare_exchange_weak(live, live - 1)) {
  }
  emit_remote(access);
  for (const auto& key : gone.watched) {
    bool still_watched = false;
    for (const auto& [n, s] : sessions) {
      if (s.touched && s.watched.count(key)) still_watched = true;
    }
    if (!still_watched) chats_to_leave.push_back(key);
  }
}

/// Whether an opening would cost key agreement: a hello naming a paired
/// device, or a pairing while a code waits.
static bool opening_costs(RemoteAccess& access, const std::string& kind, const Json& inner) {
  if (kind == "pair") {
    std::lock_guard lock(access.pairing_mutex);
    return access.pending_pairing && now_secs() < access.pending_pairing->expires;
  }
  const Json* dev = member(inner, "dev");
  return dev && dev->is_string() && device_paired(access, dev->get_ref<const std::string&>());
}

RelayOutcome handle_relay_frame(RemoteAccess& access, DeviceSessions& sessions, std::string_view text,
                                RelayGuard* guard) {
  RelayOutcome out;
  const Json frame = parse_or_discarded(text);
  const Json* from = member(frame, "from");
  if (!from || !from->is_number_unsigned()) return out;
  const std::uint64_t n = from->get<std::uint64_t>();

  if (const Json* gone = member(frame, "gone"); gone && gone->is_boolean() && gone->get<bool>()) {
    device_gone(access, sessions, n, out.chats_to_leave);
    return out;
  }
  const Json* d = member(frame, "d");
  if (!d || !d->is_string()) return out;
  const Json inner = parse_or_discarded(d->get_ref<const std::string&>());
  const Json* t = member(inner, "t");
  if (!t || !t->is_string()) return out;
  const std::string& kind = t->get_ref<const std::string&>();

  // Openings cost key agreement and anyone who knows the host id can send
  // them: past the guard's rate they get no answer at all. Only those that
  // would do that work count: a hello naming no paired device and a pairing
  // with no code waiting are refused without it, so a flood of them never
  // takes a paired phone's turn.
  if ((kind == "pair" || kind == "hello") && guard && opening_costs(access, kind, inner) &&
      !guard->opens.take(std::chrono::steady_clock::now())) {
    note(guard, kind == "pair" ? "pareamento ignorado (tentativas demais)" : "hello ignorado (tentativas demais)",
         "conexão " + std::to_string(n));
    return out;
  }
  if (kind == "pair") {
    auto paired = pair_device(access, inner);
    if (paired) {
      out.frames.push_back(reply_or_refuse(n, paired));
    } else {
      note(guard, "pareamento recusado", paired.error());
      refuse(out, guard, n, paired.error());
    }
  } else if (kind == "hello") {
    device_gone(access, sessions, n, out.chats_to_leave);
    auto opened = open_device_session(access, inner);
    if (!opened) {
      note(guard, "hello recusado", "aparelho " + shown_id(member(inner, "dev")));
      if (names_removed_device(access, inner)) {
        refuse_removed(out, guard, n);
      } else {
        refuse(out, guard, n, kNotPairedText);
      }
      return out;
    }
    std::size_t live = 0, pending = 0;
    for (const auto& [c, s] : sessions) (s.touched ? live : pending) += 1;
    // A full table is no reason to forget the pairing: the device is told
    // to come back later.
    auto taken = take_device_session(std::move(opened->first), live);
    if (!taken) {
      out.frames.push_back(refuse_device(n, kBusyText));
      return out;
    }
    if (pending >= kMaxPendingSessions) {
      auto oldest = sessions.end();
      for (auto it = sessions.begin(); it != sessions.end(); ++it) {
        if (!it->second.touched && (oldest == sessions.end() || it->second.opened < oldest->second.opened)) oldest = it;
      }
      const std::uint64_t c = oldest->first;
      device_gone(access, sessions, c, out.chats_to_leave);
      out.frames.push_back(Json{{"drop", true}, {"to", c}}.dump());
    }
    taken->opened = std::chrono::steady_clock::now();
    taken->welcomed = device_clock::now();
    sessions.emplace(n, std::move(*taken));
    out.frames.push_back(wrap_for_relay(n, opened->second));
  } else if (kind == "m") {
    auto it = sessions.find(n);
    auto plain = open_device_frame(it == sessions.end() ? nullptr : &it->second, inner);
    if (!plain) {
      note(guard, "quadro cifrado que não abriu", "conexão " + std::to_string(n));
      device_gone(access, sessions, n, out.chats_to_leave);
      refuse(out, guard, n, kSessionEndedText);
      return out;
    }
    DeviceSession& session = it->second;
    if (!session.touched) {
      session.touched = true;
      touch_device(access, session.device_id);
      // The relay lets a device send more than small frames only from here.
      out.frames.push_back(accept_frame(n));
    }
    const Json request = parse_or_discarded(*plain);
    if (request.is_discarded()) return out;
    DeviceRequest req;
    req.connection = n;
    req.device = session.device_id;
    if (const Json* cmd = member(request, "cmd"); cmd && cmd->is_string()) req.cmd = cmd->get<std::string>();
    if (const Json* args = member(request, "args")) req.args = *args;
    if (const Json* id = member(request, "id")) req.id = *id;
    // The frame counter already refuses a repeated frame; an id that was
    // taken is refused too, whatever frame carries it.
    std::string id_text = req.id.is_null() ? std::string() : relay_json_text(req.id);
    if (!id_text.empty() && session.ran_id_set.count(id_text)) {
      note(guard, "pedido repetido não foi feito", req.cmd.substr(0, 40));
      // Said at once, so the device never waits its whole limit for it.
      if (auto f = seal_for_device(n, session, reply_plaintext(req.id, fail(kAlreadyDoneText)))) {
        out.frames.push_back(std::move(*f));
      }
      return out;
    }
    // The device's deadline, counted from the welcome: "at" is when it sent
    // the request and "wait" how long it still waits, both by its own clock.
    // A late request is not taken, so its id may come again in time.
    const auto at = millis(member(request, "at"));
    const auto wait = millis(member(request, "wait"));
    if (at && wait) {
      req.deadline = session.welcomed + std::chrono::milliseconds(*at + *wait);
      if (device_clock::now() > *req.deadline) {
        note(guard, "pedido atrasado não foi feito", req.cmd.substr(0, 40));
        if (auto f = seal_for_device(n, session, reply_plaintext(req.id, fail(kLateText)))) {
          out.frames.push_back(std::move(*f));
        }
        return out;
      }
    }
    if (!id_text.empty()) {
      session.ran_id_set.insert(id_text);
      session.ran_ids.push_back(std::move(id_text));
      if (session.ran_ids.size() > kRememberedIds) {
        session.ran_id_set.erase(session.ran_ids.front());
        session.ran_ids.pop_front();
      }
    }
    if (const Json* key = member(req.args, "key"); key && key->is_string()) {
      const std::string& k = key->get_ref<const std::string&>();
      if (req.cmd == "chat_open" && session.watched.size() < kMaxWatchedChats) session.watched.insert(k);
      if (req.cmd == "chat_leave") session.watched.erase(k);
    }
    out.request = std::move(req);
  }
  return out;
}

std::optional<std::string> handle_reply(DeviceSessions& sessions, const RelayReply& reply) {
  auto it = sessions.find(reply.connection);
  if (it == sessions.end() || !it->second.touched) return std::nullopt;
  return seal_for_device(reply.connection, it->second, reply_plaintext(reply.id, reply.result));
}

RelayOutcome handle_forget(RemoteAccess& access, DeviceSessions& sessions, const RelayForget& forget) {
  RelayOutcome out;
  std::vector<std::uint64_t> connections;
  for (const auto& [n, s] : sessions) {
    if (s.device_id == forget.device_id) connections.push_back(n);
  }
  for (auto n : connections) device_gone(access, sessions, n, out.chats_to_leave);
  for (auto n : connections) out.frames.push_back(Json{{"drop", true}, {"to", n}}.dump());
  return out;
}

RelayOutcome expire_pending_sessions(RemoteAccess& access, DeviceSessions& sessions,
                                     std::chrono::steady_clock::time_point now,
                                     std::chrono::steady_clock::duration limit) {
  RelayOutcome out;
  std::vector<std::uint64_t> expired;
  for (const auto& [n, s] : sessions) {
    if (!s.touched && now - s.opened >= limit) expired.push_back(n);
  }
  for (auto n : expired) {
    device_gone(access, sessions, n, out.chats_to_leave);
    out.frames.push_back(Json{{"drop", true}, {"to", n}}.dump());
  }
  return out;
}

std::optional<std::chrono::steady_clock::time_point> next_pending_expiry(const DeviceSessions& sessions,
                                                                        std::chrono::steady_clock::duration limit) {
  std::optional<std::chrono::steady_clock::time_point> next;
  for (const auto& [n, s] : sessions) {
    if (!s.touched && (!next || s.opened + limit < *next)) next = s.opened + limit;
  }
  return next;
}

namespace {

/// One text sealed for every live session watching `key`.
std::vector<std::string> seal_for_watchers(DeviceSessions& sessions, const std::string& key,
                                           const std::function<std::string()>& make_text) {
  std::vector<std::string> frames;
  std::optional<std::string> text;
  for (auto& [n, s] : sessions) {
    if (!s.touched || s.watched.empty() || !s.watched.count(key)) continue;
    if (!text) text = make_text();
    if (auto frame = seal_for_device(n, s, *text)) frames.push_back(std::move(*frame));
  }
  return frames;
}

}  // namespace

std::vector<std::string> send_chat_event_to_devices(DeviceSessions& sessions, const RelayChatEvent& event) {
  if (event.line.size() > kMaxRelayPlaintext) return {};
  return seal_for_watchers(sessions, event.key, [&] { return chat_event_text(event.key, event.line); });
}

std::string chat_lines_event_text(std::string_view key, const std::vector<std::string>& lines) {
  std::string out = "{\"ev\":\"chat\",\"key\":";
  out += relay_json_text(Json(std::string(key)));
  out += ",\"lines\":[";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += ',';
    out += lines[i];
  }
  out += "]}";
  return out;
}

std::vector<std::string> send_chat_lines_to_devices(DeviceSessions& sessions, const std::string& key,
                                                    const std::vector<std::string>& lines) {
  if (lines.size() == 1) return send_chat_event_to_devices(sessions, RelayChatEvent{key, lines.front()});
  return seal_for_watchers(sessions, key, [&] { return chat_lines_event_text(key, lines); });
}

std::vector<std::string> send_chat_reload_to_devices(DeviceSessions& sessions, const RelayChatReload& reload) {
  return seal_for_watchers(sessions, reload.key,
                           [&] { return relay_json_text(Json{{"ev", "reload"}, {"key", reload.key}}); });
}

std::string accept_frame(std::uint64_t connection) { return Json{{"accept", true}, {"to", connection}}.dump(); }

}  // namespace qox
