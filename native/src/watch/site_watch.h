#pragma once
// The site watch: looks at the configured web addresses now and then, keeps
// whether each answers, and announces the ones that go down or come back.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/results.h"

namespace qox::watch {

/// The watched sites as the application keeps them: a list behind its own
/// mutex (held only to copy it or to put a pass's result in place).
struct SiteList {
  std::mutex& mutex;
  std::vector<WatchedSite>& sites;
};

/// The outcome of one look: nothing when good, else the failure's text.
using Look = std::optional<std::string>;

/// Failed looks in a row after which an address counts as down.
inline constexpr uint32_t kDownAfter = 2;

/// The list after merging one pass's looks (one per address, in order) into
/// the list as it was, and copies of the sites that changed, in list order.
/// Addresses no longer configured are dropped.
struct Merged {
  std::vector<WatchedSite> sites;
  std::vector<WatchedSite> changed;
};
Merged merge_looks(const std::vector<WatchedSite>& before, const std::vector<std::string>& urls,
                   const std::vector<Look>& looks, uint64_t now);

/// What a pass reaches outside the watch. Every member may be left empty;
/// `probe` defaults to `probe_site` and `log` to the program's log.
struct WatchHooks {
  std::function<std::vector<std::string>()> addresses;  // the configured watch list, in order
  std::function<Look(const std::string& url)> probe;
  std::function<void(const std::string& line)> log;
  std::function<void(const std::string& event, const nlohmann::ordered_json& payload)> emit;
  /// A notice to the paired devices: title, body, tag.
  std::function<void(const std::string&, const std::string&, const std::string&)> notify_devices;
  /// Starts the automations waiting for this: kind "site_down" or "site_up",
  /// the address and the site's error.
  std::function<void(const std::string& kind, const std::string& url, const std::string& error)> site_changed;
  /// Asks for the person's attention on the main window.
  std::function<void()> request_attention;
};

/// A copy of the list.
std::vector<WatchedSite> watch_snapshot(const SiteList& list);

/// The list as the page reads it: [{"url", "up", "since", "checked", "fails", "error"}].
nlohmann::json watched_sites_to_json(const std::vector<WatchedSite>& sites);

/// One pass: looks at every configured address in turn (no lock held), merges
/// the looks into the list, announces each change (log line, device notice,
/// automations), emits "watch" {sites, changed}, asks for attention when
/// something changed, and returns the list after the pass.
///
/// Only one pass runs at a time per list: a call made while another pass runs
/// does not look again but waits for that pass and answers its list, so one
/// failure is never counted twice. Throws what the hooks throw; the callers
/// waiting on that pass then get an empty list.
std::vector<WatchedSite> check_watched_sites(const SiteList& list, const WatchHooks& hooks);

/// How many callers are waiting for the list's running pass.
unsigned waiting_checks(const SiteList& list);

/// The watch thread's pauses: before the first pass, and after each pass ends.
struct WatchTiming {
  std::chrono::milliseconds first{30000};
  std::chrono::milliseconds period{180000};
};

/// The watch thread's body: waits `first`, then runs `pass` (one that throws
/// is logged and the loop goes on) and waits `period`, until `stop` is
/// requested.
void site_watch_loop(const std::function<void()>& pass, const WatchTiming& timing, std::stop_token stop);

/// Starts the watch thread for the life of the program with the usual pauses
/// (30 s, then 180 s after each pass ends). Returns false when the thread
/// could not be started.
bool start_site_watch_thread(std::function<void()> pass);

}  // namespace qox::watch
