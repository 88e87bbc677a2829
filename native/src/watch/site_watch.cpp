/*
 * Probes a list of web addresses, merges the results into the shared list and announces the ones
 * whose state flipped. check_watched_sites lets one caller per list through a gate into run_pass,
 * while callers arriving meanwhile sleep and take that pass's result. The gate's mutex and the
 * list's mutex are separate, and neither is held while the hooks run. site_watch_loop supplies the
 * timing and knows nothing of the list.
 */
#include "watch/site_watch.h"

#include <condition_variable>
#include <exception>
#include <map>
#include <memory>

#include "json/record.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/threads.h"
#include "watch/probe.h"

namespace qox::watch {
namespace {

// The one-pass-at-a-time state of a list. It holds no reference to the list,
// so a gate outliving its list is harmless.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;
  uint64_t finished = 0;  // passes ended so far
  std::vector<WatchedSite> last;
  unsigned waiting = 0;
};

// The key is the address of the underlying vector, so two SiteList values that refer to the same
// vector share one gate. Entries are never erased, which keeps the returned reference valid after
// the map's lock is released.
Gate& gate_of(const SiteList& list) {
  static std::mutex mu;
  static auto* gates = new std::map<const void*, std::unique_ptr<Gate>>();  // lives as long as threads use it
  std::lock_guard lk(mu);
  auto& g = (*gates)[&list.sites];
  if (!g) g = std::make_unique<Gate>();
  return *g;
}

std::vector<WatchedSite> run_pass(const SiteList& list, const WatchHooks& hooks) {
  const std::vector<std::string> urls = hooks.addresses ? hooks.addresses() : std::vector<std::string>{};
  // One look after another, no lock held: a pass takes at most the time
  // limit per address.
  std::vector<Look> looks;
  looks.reserve(urls.size());
  for (const auto& url : urls) looks.push_back(hooks.probe ? hooks.probe(url) : probe_site(url));
  const uint64_t now = now_secs();

  Merged merged;
  {
    // The merge starts from the list as it is now, after the slow probes, and replaces it under
    // the same lock, so no other holder of the mutex can slip a change in between.
    std::lock_guard lk(list.mutex);
    merged = merge_looks(list.sites, urls, looks, now);
    list.sites = merged.sites;
  }

  for (const auto& site : merged.changed) {
    const std::string line = site.up ? site.url + " voltou a responder" : site.url + " saiu do ar: " + site.error;
    if (hooks.log) {
      hooks.log(line);
    } else {
      write_log(line);
    }
    if (hooks.notify_devices) {
      hooks.notify_devices(site.url + (site.up ? " voltou ao ar" : " saiu do ar"), site.error, "site:" + site.url);
    }
    if (hooks.site_changed) hooks.site_changed(site.up ? "site_up" : "site_down", site.url, site.error);
  }
  if (hooks.emit) {
    // The sites keep their keys in declared order, like every other event.
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    // watch_snapshot locks the list's mutex again, so this must stay outside the locked block
    // above; std::mutex is not recursive.
    payload["sites"] = json::to_ordered_value(watch_snapshot(list));
    payload["changed"] = json::to_ordered_value(merged.changed);
    hooks.emit("watch", payload);
  }
  if (!merged.changed.empty() && hooks.request_attention) hooks.request_attention();
  return merged.sites;
}

}  // namespace

nlohmann::json watched_sites_to_json(const std::vector<WatchedSite>& sites) { return json::to_value(sites); }

Merged merge_looks(const std::vector<WatchedSite>& before, const std::vector<std::string>& urls,
                   const std::vector<Look>& looks, uint64_t now) {
  Merged out;
  for (size_t i = 0; i < urls.size() && i < looks.size(); ++i) {
    WatchedSite site;
    bool known = false;
    for (const auto& old : before) {
      if (old.url == urls[i]) {
        site = old;
        known = true;
        break;
      }
    }
    // A new address starts as up, so a first good look announces nothing and a first bad one is
    // not yet an outage.
    if (!known) site = WatchedSite{urls[i], true, now, 0, 0, {}};
    site.checked = now;
    if (!looks[i]) {
      site.fails = 0;
      site.error.clear();
      if (!site.up) {
        site.up = true;
        site.since = now;
        out.changed.push_back(site);
      }
    } else {
      if (site.fails < UINT32_MAX) ++site.fails;
      site.error = *looks[i];
      // With kDownAfter at 2, the first failure only sets fails to 1, the second marks the site
      // down and reports it, and a third reports nothing because up is already false.
      if (site.up && site.fails >= kDownAfter) {
        site.up = false;
        site.since = now;
        out.changed.push_back(site);
      }
    }
    out.sites.push_back(std::move(site));
  }
  return out;
}

std::vector<WatchedSite> watch_snapshot(const SiteList& list) {
  std::lock_guard lk(list.mutex);
  return list.sites;
}

unsigned waiting_checks(const SiteList& list) {
  Gate& g = gate_of(list);
  std::lock_guard lk(g.mu);
  return g.waiting;
}

std::vector<WatchedSite> check_watched_sites(const SiteList& list, const WatchHooks& hooks) {
  Gate& g = gate_of(list);
  std::unique_lock lk(g.mu);
  if (g.running) {
    // Waiting on a count rather than on running matters because another pass may start before this
    // thread wakes. With 4 passes finished the target is 5, and a later count satisfies it too.
    const uint64_t target = g.finished + 1;
    ++g.waiting;
    g.cv.wait(lk, [&] { return g.finished >= target; });
    --g.waiting;
    return g.last;
  }
  g.running = true;
  lk.unlock();
  std::vector<WatchedSite> result;
  std::exception_ptr failure;
  try {
    result = run_pass(list, hooks);
  } catch (...) {
    failure = std::current_exception();
  }
  // The gate is reopened whether the pass succeeded or threw; otherwise running would stay true
  // and later callers would wait forever.
  lk.lock();
  g.running = false;
  ++g.finished;
  g.last = failure ? std::vector<WatchedSite>{} : result;
  g.cv.notify_all();
  lk.unlock();
  if (failure) std::rethrow_exception(failure);
  return result;
}

void site_watch_loop(const std::function<void()>& pass, const WatchTiming& timing, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  auto pause = [&](std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    // The predicate is constantly false, so a spurious wakeup cannot shorten the pause; only the
    // timeout or a stop request ends it.
    cv.wait_for(lk, stop, d, [] { return false; });
    return !stop.stop_requested();
  };
  if (!pause(timing.first)) return;
  for (;;) {
    run_guarded(pass);
    if (!pause(timing.period)) return;
  }
}

bool start_site_watch_thread(std::function<void()> pass) {
  // A default-constructed stop_token can never be asked to stop, so this loop has no exit.
  return spawn_thread([pass = std::move(pass)] { site_watch_loop(pass, WatchTiming{}, std::stop_token{}); },
                      "vigia", ThreadLife::Program);
}

}  // namespace qox::watch
