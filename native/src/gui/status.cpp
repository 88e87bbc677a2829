#include "gui/status.h"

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
    double open_mb = 0;
    for (auto& e : seen["entries"]) {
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
  // A window back on screen gets the current one at once.
  if (!on_screen) {
    sent_.reset();
  } else if (snapshot && hooks_.emit_processes) {
    std::string seen = visible_signature(*snapshot);
    if (!sent_ || *sent_ != seen) {
      nlohmann::ordered_json out = *snapshot;
      if (out.is_object()) out["on_change"] = true;  // tells the page that quiet means unchanged
      hooks_.emit_processes(out);
      sent_ = std::move(seen);
    }
  }
  return true;
}

void StatusLoop::run() {
  for (;;) {
    pass(Clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace qox::gui
