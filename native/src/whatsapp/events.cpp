/*
 * Turns the service's JSON events, and its end, into changes of the bridge's state plus a list of
 * effects for the caller to carry out. Nothing here locks, writes to the service or calls the
 * host, so the caller holds the bridge's mutex during the call and acts on the effects after
 * releasing it. The two halves share the count of unexpected ends: an open link sets it to zero,
 * and each unexplained end raises it until restarts stop.
 */
#include "whatsapp/events.h"

#include <algorithm>

#include "text/text.h"

namespace qox {
using Json = nlohmann::json;

namespace {

// A missing key or a value of another type reads as empty, so a malformed event cannot throw here.
std::string text_of(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool bool_of(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// Nothing is returned for a missing, negative or fractional value, which lets callers tell that
// apart from a real 0.
std::optional<std::uint64_t> count_of(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

// An unknown event name changes no field itself but still reaches the checks at the end.
EventEffects apply_service_event(WhatsappBridge& b, const Json& event) {
  EventEffects fx;
  if (!event.is_object()) return fx;
  const std::string name = text_of(event, "event");
  WhatsappStatus& s = b.status;

  // The person's own messages and other chats' messages change nothing here.
  if (name == "self") {
    if (b.assistant.on) fx.worker = std::make_pair(text_of(event, "text"), text_of(event, "id"));
    return fx;
  }
  if (name == "message") {
    fx.incoming = IncomingMessage{text_of(event, "chat"), text_of(event, "jid"), text_of(event, "from"),
                                  text_of(event, "text"), bool_of(event, "group")};
    return fx;
  }

  // Taken before the branches, because a "speech" event replaces the whole speech state and the
  // end of a download shows only as a change from true to false.
  const bool was_preparing = s.speech.preparing;
  if (name == "log") {
    fx.log_line = "whatsapp: " + first_line(text_of(event, "error"));
  } else if (name == "state") {
    const auto st = event.find("state");
    s.state = st != event.end() && st->is_string() ? st->get<std::string>() : "starting";
    // The code is kept only in state "qr", so any other state removes an old one from the page.
    s.qr = s.state == "qr" ? text_of(event, "qr") : "";
    s.error = text_of(event, "error");
    const auto me = event.find("me");
    const Json none = Json::object();
    const Json& who = me != event.end() && me->is_object() ? *me : none;
    s.name = text_of(who, "name");
    s.phone = phone_from_jid(text_of(who, "jid"));
    if (s.state != "open") s.progress.reset();
    update_whatsapp_counts(s, event);
    fx.emit = true;
  } else if (name == "sync") {
    const auto p = count_of(event, "progress");
    // Only 0 to 99 counts as running: 99 is kept, while 100 or a missing value clears the
    // progress.
    s.progress = p && *p < 100 ? p : std::nullopt;
    update_whatsapp_counts(s, event);
    fx.emit = true;
  } else if (name == "speech") {
    SpeechStatus next;
    next.ready = bool_of(event, "ready");
    next.preparing = bool_of(event, "preparing");
    next.progress = count_of(event, "progress").value_or(0);
    next.error = text_of(event, "error");
    next.ffmpeg = bool_of(event, "ffmpeg");
    next.bytes = count_of(event, "bytes").value_or(0);
    // Compared before the move below, so a repeated identical report does not redraw the page.
    fx.emit = next != s.speech;
    s.speech = std::move(next);
  } else if (name == "approval") {
    const std::string id = text_of(event, "id");
    // Without an id the person's answer could not be matched to the request, and with 8 already
    // waiting a ninth is not queued.
    if (!id.empty() && s.pending.size() < kPendingSendsMax) {
      const std::string jid = text_of(event, "jid");
      s.pending.push_back(PendingSend{id, text_of(event, "name"), phone_from_jid(jid), text_of(event, "text"),
                                      text_of(event, "via"), is_group_jid(jid)});
      fx.emit = true;
      fx.attention = true;
    }
  } else if (name == "sent") {
    const std::string id = text_of(event, "id");
    const auto before = s.pending.size();
    std::erase_if(s.pending, [&](const PendingSend& p) { return p.id == id; });
    // Emits only if an entry was removed; a message sent without waiting here leaves the page
    // alone.
    fx.emit = s.pending.size() != before;
  }

  if (was_preparing && !s.speech.preparing) {
    // The model's download ended: one notice instead of the usual checks.
    const std::string notice = s.speech.ready ? "Pronta neste PC. Pode pedir de novo o áudio que você queria."
                                              : "Não deu para preparar: " + s.speech.error + ".";
    EventEffects out;
    if (b.assistant.on) {
      out.command = Json{{"cmd", "say"}, {"text", qox_notice_text("transcrição de áudios", notice)}};
    }
    out.emit = true;
    return out;
  }
  // Tested after every event that gets this far, not just "state". The flag is set together with
  // the effect, so registration is asked for once until a disconnect clears it.
  if (s.state == "open") {
    b.unexpected_ends = 0;
    if (!b.antigravity_registered) {
      b.antigravity_registered = true;
      fx.register_antigravity = true;
    }
  }
  return fx;
}

// Takes the first line that looks like an error, else the oldest line kept. With "node:internal"
// followed by "Error: x", the second is reported, cut to 240 characters.
std::string service_end_reason(const std::deque<std::string>& lines) {
  const std::string* chosen = nullptr;
  for (const auto& line : lines) {
    const std::string t = trim_text(line);
    if (t.find("Error") != std::string::npos || t.rfind("code:", 0) == 0) {
      chosen = &line;
      break;
    }
  }
  if (!chosen && !lines.empty()) chosen = &lines.front();
  if (!chosen || chosen->empty()) return "o serviço do WhatsApp parou sem dizer por quê";
  return "o serviço do WhatsApp parou: " + first_chars(*chosen, 240);
}

EndEffects end_of_service(WhatsappBridge& b) {
  EndEffects fx;
  // Ownership passes to the caller, so the process and its input can be released outside the lock.
  fx.child = std::move(b.child);
  fx.input = std::move(b.input);
  b.child.reset();
  b.input.reset();
  // The process that asked for these sends is gone, so an answer could no longer reach it.
  b.status.pending.clear();
  b.status.qr.clear();
  const std::string& st = b.status.state;
  if (st == "failed" || st == "expired" || st == "logged_out") {
    // The service said why it ended: the link stays off.
    b.enabled = false;
    // Only a logout asks for the local data to be erased; "failed" and "expired" leave it in
    // place.
    fx.forget = st == "logged_out";
  } else {
    b.status.state = "failed";
    b.status.error = service_end_reason(b.stderr_lines);
    b.unexpected_ends += 1;
    // The first, second and third unexpected ends in a row restart the service; the fourth does
    // not, unless the link opened in between and reset the count.
    fx.restart = b.unexpected_ends < 4 && b.enabled;
  }
  fx.enabled = b.enabled;
  return fx;
}

}  // namespace qox
