#pragma once
// The site watch: looks at the configured web addresses now and then, keeps
// whether each answers, and announces the ones that go down or come back.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qox::watch {

/// One watched address and what the watch knows of it.
struct WatchedSite {
  std::string url;
  bool up = true;
  uint64_t since = 0;    // last change of `up` (or the first look)
  uint64_t checked = 0;  // last pass that looked at it
  uint32_t fails = 0;    // failed looks in a row
  std::string error;     // text of the last failed look; empty after a good one
};

nlohmann::json watched_site_to_json(const WatchedSite& site);
nlohmann::json watched_sites_to_json(const std::vector<WatchedSite>& sites);

/// The outcome of one look: nothing when good, else the failure's text.
using Look = std::optional<std::string>;

/// Failed looks in a row after which an address counts as down.
inline constexpr uint32_t kDownAfter = 2;

/// The list after merging one pass's looks (one per address, in order) into
/// the list as it was, and copies of the sites that changed, in list order.
struct Merged {
  std::vector<WatchedSite> sites;
  std::vector<WatchedSite> changed;
};
Merged merge_looks(const std::vector<WatchedSite>& before, const std::vector<std::string>& urls,
                   const std::vector<Look>& looks, uint64_t now);

/// What a pass reaches outside the watch. Every member may be left empty,
/// except `addresses`; `probe` defaults to `probe_site` and `log` to the log.
struct WatchHooks {
  std::function<std::vector<std::string>()> addresses;  // the configured watch list, in order
  std::function<Look(const std::string& url)> probe;
  std::function<void(const std::string& line)> log;
  std::function<void(const std::string& event, const nlohmann::json& payload)> emit;
  /// A notice to the paired devices: title, body, tag.
  std::function<void(const std::string&, const std::string&, const std::string&)> notify_devices;
  /// Starts the automations waiting for this: kind "site_down" or "site_up",
  /// the address and the site's error.
  std::function<void(const std::string& kind, const std::string& url, const std::string& error)> site_changed;
  /// Asks for the person's attention on the main window.
  std::function<void()> request_attention;
};

/// The watched sites behind their own mutex, and the one pass that may run
/// at a time.
class SiteWatch {
 public:
  /// A copy of the list.
  std::vector<WatchedSite> snapshot() const;

  /// Runs one pass and returns the list after it. A call made while another
  /// pass runs does not look again: it waits for that pass and answers its
  /// list, so one failure is never counted twice. Throws what the hooks throw
  /// (the callers waiting on that pass then get an empty list).
  std::vector<WatchedSite> check(const WatchHooks& hooks);

  /// How many callers are waiting for a running pass.
  unsigned waiting() const;

 private:
  std::vector<WatchedSite> run_pass(const WatchHooks& hooks);

  mutable std::mutex sites_mu_;
  std::vector<WatchedSite> sites_;

  mutable std::mutex pass_mu_;
  std::condition_variable pass_cv_;
  bool running_ = false;
  uint64_t finished_ = 0;  // passes ended so far
  std::vector<WatchedSite> last_;
  unsigned waiting_ = 0;
};

/// The watch thread's pauses: before the first pass, and after each pass ends.
struct WatchTiming {
  std::chrono::milliseconds first{30000};
  std::chrono::milliseconds period{180000};
};

/// The watch thread's body: waits `first`, then runs a pass (a failing pass is
/// logged and the loop goes on) and waits `period`, until `stop` is requested.
/// `hooks` is asked for the hooks at each pass.
void site_watch_loop(SiteWatch& watch, const std::function<WatchHooks()>& hooks, const WatchTiming& timing,
                     std::stop_token stop);

/// Starts the watch thread for the life of the program.
bool start_site_watch_thread(std::shared_ptr<SiteWatch> watch, std::function<WatchHooks()> hooks);

}  // namespace qox::watch
