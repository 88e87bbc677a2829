/*
 * Delivers named events to registered sinks, which come in two kinds: those taking the payload as
 * a JSON value and those taking compact text. Registration and removal change two maps under one
 * mutex and publish a fresh immutable snapshot; each emit takes that snapshot and calls the sinks
 * unlocked, on its own thread. Conversion between value and text happens at most once per event,
 * and only if a sink needs the other form.
 */
#include "app/events.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "json/value.h"
#include "platform/log.h"

namespace qox {
namespace {

// An empty typed member means the sink gets typed text as an ordinary chat event through text.
struct TextSinks {
  EventTextSink text;
  TypedTextSink typed;
};

struct Sinks {
  std::vector<std::shared_ptr<EventSink>> payload;
  std::vector<std::shared_ptr<TextSinks>> text;
};

// Guards both maps, the snapshot pointer and the id counter.
std::mutex g_mutex;
std::map<int, std::shared_ptr<EventSink>> g_sinks;
std::map<int, std::shared_ptr<TextSinks>> g_text_sinks;
// The sinks as emit_event walks them, rebuilt on each change: an event then
// costs one shared handle, not a copy of the list (a chat streams thousands).
std::shared_ptr<const Sinks> g_snapshot = std::make_shared<const Sinks>();
int g_next = 1;

// Call with g_mutex held. It builds a new list and swaps the pointer instead of editing the old
// one, so an emit already walking the previous snapshot is undisturbed. Sinks are listed by id,
// which is registration order.
void rebuild_snapshot() {
  auto sinks = std::make_shared<Sinks>();
  for (auto& [id, s] : g_sinks) sinks->payload.push_back(s);
  for (auto& [id, s] : g_text_sinks) sinks->text.push_back(s);
  g_snapshot = std::move(sinks);
}

std::shared_ptr<const Sinks> current_sinks() {
  std::lock_guard lock(g_mutex);
  return g_snapshot;
}

}  // namespace

int add_event_sink(EventSink sink) {
  std::lock_guard lock(g_mutex);
  const int id = g_next++;
  g_sinks.emplace(id, std::make_shared<EventSink>(std::move(sink)));
  rebuild_snapshot();
  return id;
}

int add_event_text_sink(EventTextSink sink, TypedTextSink typed) {
  std::lock_guard lock(g_mutex);
  const int id = g_next++;
  g_text_sinks.emplace(id, std::make_shared<TextSinks>(TextSinks{std::move(sink), std::move(typed)}));
  rebuild_snapshot();
  return id;
}

void remove_event_sink(int id) {
  // Both kinds draw ids from one counter, so an id is in at most one map and erasing it from both
  // is harmless.
  std::lock_guard lock(g_mutex);
  g_sinks.erase(id);
  g_text_sinks.erase(id);
  rebuild_snapshot();
}

bool valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void emit_event(const std::string& name, const EventPayload& payload) {
  if (!valid_event_name(name)) {
    write_log("evento com nome inválido descartado: " + name);
    return;
  }
  // Sinks run outside the lock so that one may remove itself or emit again.
  const auto sinks = current_sinks();
  for (const auto& s : sinks->payload) (*s)(name, payload);
  if (sinks->text.empty()) return;
  const std::string text = json::write_value(payload, json::Style::compact);
  for (const auto& s : sinks->text) s->text(name, text);
}

void emit_event_text(const std::string& name, const std::string& payload_text) {
  if (!valid_event_name(name)) {
    write_log("evento com nome inválido descartado: " + name);
    return;
  }
  const auto sinks = current_sinks();
  for (const auto& s : sinks->text) s->text(name, payload_text);
  if (sinks->payload.empty()) return;
  // Parsing with exceptions off gives a discarded value for malformed text instead of throwing
  // into the emitter.
  const EventPayload payload = EventPayload::parse(payload_text, nullptr, false);
  for (const auto& s : sinks->payload) (*s)(name, payload);
}

void emit_chat_typed(const TypedText& typed, const std::function<std::string()>& payload_text) {
  static const std::string chat = "chat";
  const auto sinks = current_sinks();
  // Filled by the first sink that needs the full payload and reused after that. If every sink
  // takes typed text, payload_text is not called at all.
  std::optional<std::string> text;
  for (const auto& s : sinks->text) {
    if (s->typed) {
      s->typed(typed);
      continue;
    }
    if (!text) text = payload_text();
    s->text(chat, *text);
  }
  if (sinks->payload.empty()) return;
  if (!text) text = payload_text();
  const EventPayload payload = EventPayload::parse(*text, nullptr, false);
  for (const auto& s : sinks->payload) (*s)(chat, payload);
}

}  // namespace qox
