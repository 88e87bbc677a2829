#include "app/events.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "json/value.h"
#include "platform/log.h"

namespace qox {
namespace {

struct Sinks {
  std::vector<std::shared_ptr<EventSink>> payload;
  std::vector<std::shared_ptr<EventTextSink>> text;
};

std::mutex g_mutex;
std::map<int, std::shared_ptr<EventSink>> g_sinks;
std::map<int, std::shared_ptr<EventTextSink>> g_text_sinks;
// The sinks as emit_event walks them, rebuilt on each change: an event then
// costs one shared handle, not a copy of the list (a chat streams thousands).
std::shared_ptr<const Sinks> g_snapshot = std::make_shared<const Sinks>();
int g_next = 1;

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

int add_event_text_sink(EventTextSink sink) {
  std::lock_guard lock(g_mutex);
  const int id = g_next++;
  g_text_sinks.emplace(id, std::make_shared<EventTextSink>(std::move(sink)));
  rebuild_snapshot();
  return id;
}

void remove_event_sink(int id) {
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
  for (const auto& s : sinks->text) (*s)(name, text);
}

void emit_event_text(const std::string& name, const std::string& payload_text) {
  if (!valid_event_name(name)) {
    write_log("evento com nome inválido descartado: " + name);
    return;
  }
  const auto sinks = current_sinks();
  for (const auto& s : sinks->text) (*s)(name, payload_text);
  if (sinks->payload.empty()) return;
  const EventPayload payload = EventPayload::parse(payload_text, nullptr, false);
  for (const auto& s : sinks->payload) (*s)(name, payload);
}

}  // namespace qox
