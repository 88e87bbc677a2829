#pragma once
// The tray status thread: keeps the tray tooltip current and, while the main
// window is on screen, scans once a second and feeds the page a snapshot
// whenever what it shows changed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "gui/host.h"
#include "records/args.h"

namespace qox::gui {

/// The four numbers the tooltip shows.
struct TrayCounts {
  uint64_t dev = 0;
  uint64_t db = 0;
  uint64_t answering = 0;
  uint64_t waiting = 0;
  bool operator==(const TrayCounts&) const = default;
};

/// "Qox Util — 2 dev, 1 bancos · 1 chat respondendo, 1 esperando sua permissão".
std::string tray_tooltip(const TrayCounts& counts);

/// Unprotected entries of category "dev" and "db" in a ProcessSnapshot.
void count_processes(const nlohmann::ordered_json& snapshot, TrayCounts& counts);

/// What a snapshot shows the person: two snapshots with the same text look
/// the same. Running times are left out (the page counts them on between
/// snapshots), and so are the groups marked new (not drawn before the next
/// scan). Without `view` (the page has not told what it shows) every row
/// counts, with memory in whole megabytes. With it, a row counts in full
/// only where the page draws it, and memory only at the precision drawn;
/// what the page shows of every row (counts, sums, ports, what the other
/// views match) always counts; the history's revision and count count only
/// while its list is on screen.
std::string visible_signature(const nlohmann::ordered_json& snapshot, const ProcessView* view = nullptr);

/// What one pass of the thread reaches; every member is called on the status
/// thread and must hand GTK work to the main thread itself.
struct StatusHooks {
  std::function<bool()> on_screen;
  std::function<std::optional<nlohmann::ordered_json>()> scan;
  std::function<ChatActivity()> chats;
  std::function<void(const std::string&)> set_tooltip;
  std::function<void(const nlohmann::ordered_json&)> emit_processes;
  /// What the page last told it shows; none until it tells.
  std::function<std::optional<ProcessView>()> page_view;
};

/// The state kept between passes.
class StatusLoop {
 public:
  using Clock = std::chrono::steady_clock;
  explicit StatusLoop(StatusHooks hooks, Clock::time_point start = Clock::now());

  /// One pass at `now` (steps 1 to 8); true when it did the work.
  bool pass(Clock::time_point now);

  /// Runs passes every 200 ms forever.
  [[noreturn]] void run();

 private:
  StatusHooks hooks_;
  Clock::time_point last_work_;
  std::optional<TrayCounts> shown_;
  std::optional<std::string> sent_;  // visible signature of the last snapshot the page got
  std::optional<std::set<std::string>> last_groups_;  // the groups of the last scan
};

}  // namespace qox::gui
