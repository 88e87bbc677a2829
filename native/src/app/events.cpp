#include "app/events.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/log.h"

namespace qox {
namespace {

std::mutex g_mutex;
std::map<int, std::shared_ptr<EventSink>> g_sinks;
int g_next = 1;

}  // namespace

int add_event_sink(EventSink sink) {
  std::lock_guard lock(g_mutex);
  const int id = g_next++;
  g_sinks.emplace(id, std::make_shared<EventSink>(std::move(sink)));
  return id;
}

void remove_event_sink(int id) {
  std::lock_guard lock(g_mutex);
  g_sinks.erase(id);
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
  std::vector<std::shared_ptr<EventSink>> sinks;
  {
    std::lock_guard lock(g_mutex);
    sinks.reserve(g_sinks.size());
    for (auto& [id, s] : g_sinks) sinks.push_back(s);
  }
  for (auto& s : sinks) (*s)(name, payload);
}

}  // namespace qox
