#include "gui/status.h"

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
  if (on_screen && snapshot && hooks_.emit_processes) hooks_.emit_processes(*snapshot);
  return true;
}

void StatusLoop::run() {
  for (;;) {
    pass(Clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace qox::gui
