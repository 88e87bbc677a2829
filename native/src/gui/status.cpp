#include "gui/status.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace qox::gui {

std::string tray_tooltip(const TrayCounts& c) {
  std::string text = "Qox Util — " + std::to_string(c.dev) + " dev, " + std::to_string(c.db) + " bancos";
  if (c.answering > 0) {
    text += " · " + std::to_string(c.answering) + (c.answering == 1 ? " chat" : " chats") + " respondendo";
    if (c.waiting > 0) text += ", " + std::to_string(c.waiting) + " esperando sua permissão";
  }
  return text;
}

void count_processes(const nlohmann::ordered_json& snapshot, TrayCounts& counts) {
  counts.dev = 0;
  counts.db = 0;
  if (!snapshot.is_object() || !snapshot.contains("entries") || !snapshot["entries"].is_array()) return;
  for (const auto& e : snapshot["entries"]) {
    if (!e.is_object()) continue;
    if (e.contains("protected") && e["protected"] == true) continue;
    if (!e.contains("category") || !e["category"].is_string()) continue;
    const auto& cat = e["category"].get_ref<const std::string&>();
    if (cat == "dev") ++counts.dev;
    if (cat == "db") ++counts.db;
  }
}

std::string visible_signature(const nlohmann::ordered_json& snapshot) {
  nlohmann::ordered_json seen = snapshot;
  if (seen.is_object() && seen.contains("entries") && seen["entries"].is_array()) {
    // A group marked new is not drawn yet.
    auto& list = seen["entries"];
    list.erase(std::remove_if(list.begin(), list.end(),
                              [](const nlohmann::ordered_json& e) { return e.is_object() && e.contains("new"); }),
               list.end());
    double open_mb = 0;
    for (auto& e : list) {
      if (!e.is_object()) continue;
      e.erase("uptime");
      if (e.contains("mem_mb") && e["mem_mb"].is_number()) {
        const double mb = e["mem_mb"].get<double>();
        if (!(e.contains("protected") && e["protected"] == true)) open_mb += mb;
        e["mem_mb"] = std::llround(mb);
      }
    }
    // The sum under the list moves on its own when many small drifts add up.
    seen["open_mb"] = std::llround(open_mb);
  }
  return seen.dump();
}

namespace {

// What names a group from one scan to the next: its root process and start,
// or (ports of no known process) its name and ports.
std::string group_key(const nlohmann::ordered_json& e) {
  if (e.contains("root") && !e["root"].is_null()) return "r" + e["root"].dump() + "/" + e.value("started", nlohmann::ordered_json()).dump();
  return "p" + e.value("name", nlohmann::ordered_json()).dump() + e.value("ports", nlohmann::ordered_json()).dump();
}

}  // namespace

StatusLoop::StatusLoop(StatusHooks hooks, Clock::time_point start)
    : hooks_(std::move(hooks)), last_work_(start - std::chrono::seconds(60)) {}

bool StatusLoop::pass(Clock::time_point now) {
  const bool on_screen = hooks_.on_screen && hooks_.on_screen();
  const auto period = std::chrono::seconds(on_screen ? 1 : 15);
  if (std::chrono::duration_cast<std::chrono::seconds>(now - last_work_) < period) return false;
  last_work_ = now;

  std::optional<nlohmann::ordered_json> snapshot;
  if (hooks_.scan) snapshot = hooks_.scan();
  TrayCounts counts;
  if (snapshot) count_processes(*snapshot, counts);
  if (hooks_.chats) {
    auto a = hooks_.chats();
    counts.answering = a.answering;
    counts.waiting = a.waiting;
  }
  if (!shown_ || !(*shown_ == counts)) {
    if (hooks_.set_tooltip) hooks_.set_tooltip(tray_tooltip(counts));
    shown_ = counts;
  }
  // The page is sent a snapshot only when what it shows changed: a busy
  // machine's churn that changes nothing on screen costs the page nothing.
  // A group this scan sees for the first time is marked "new" and is not yet
  // news: one that comes and goes between two scans (a busy machine's short
  // servers and tools) never makes the list blink, and one that stays is
  // sent with the next scan.
  std::set<std::string> groups;
  nlohmann::ordered_json out;
  if (snapshot) {
    out = *snapshot;
    if (out.is_object() && out.contains("entries") && out["entries"].is_array()) {
      for (auto& e : out["entries"]) {
        if (!e.is_object()) continue;
        std::string key = group_key(e);
        if (last_groups_ && !last_groups_->count(key)) e["new"] = true;
        groups.insert(std::move(key));
      }
    }
  }
  if (!on_screen) {
    sent_.reset();
  } else if (snapshot && hooks_.emit_processes) {
    std::string seen = visible_signature(out);
    // A window back on screen gets the current snapshot at once.
    if (!sent_ || *sent_ != seen) {
      if (out.is_object()) out["on_change"] = true;  // tells the page that quiet means unchanged
      hooks_.emit_processes(out);
      sent_ = std::move(seen);
    }
  }
  if (snapshot) last_groups_ = std::move(groups);
  return true;
}

void StatusLoop::run() {
  for (;;) {
    pass(Clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace qox::gui
