#include "app/events.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/log.h"

namespace qox {
namespace {

using Sinks = std::vector<std::shared_ptr<EventSink>>;

std::mutex g_mutex;
std::map<int, std::shared_ptr<EventSink>> g_sinks;
// The sinks as emit_event walks them, rebuilt on each change: an event then
// costs one shared handle, not a copy of the list (a chat streams thousands).
std::shared_ptr<const Sinks> g_snapshot = std::make_shared<const Sinks>();
int g_next = 1;

void rebuild_snapshot() {
  auto sinks = std::make_shared<Sinks>();
  for (auto& [id, s] : g_sinks) sinks->push_back(s);
  g_snapshot = std::move(sinks);
}

}  // namespace

int add_event_sink(EventSink sink) {
  std::lock_guard lock(g_mutex);
  const int id = g_next++;
  g_sinks.emplace(id, std::make_shared<EventSink>(std::move(sink)));
  rebuild_snapshot();
  return id;
}

void remove_event_sink(int id) {
  std::lock_guard lock(g_mutex);
  g_sinks.erase(id);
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
  std::shared_ptr<const Sinks> sinks;
  {
    std::lock_guard lock(g_mutex);
    sinks = g_snapshot;
  }
  for (const auto& s : *sinks) (*s)(name, payload);
}

}  // namespace qox
