#include "watch/site_watch.h"

#include <condition_variable>
#include <exception>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/threads.h"
#include "watch/probe.h"

namespace qox::watch {

nlohmann::json watched_site_to_json(const WatchedSite& s) {
  return nlohmann::json{{"url", s.url},         {"up", s.up},       {"since", s.since},
                        {"checked", s.checked}, {"fails", s.fails}, {"error", s.error}};
}

nlohmann::json watched_sites_to_json(const std::vector<WatchedSite>& sites) {
  auto out = nlohmann::json::array();
  for (const auto& s : sites) out.push_back(watched_site_to_json(s));
  return out;
}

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

std::vector<WatchedSite> SiteWatch::snapshot() const {
  std::lock_guard lk(sites_mu_);
  return sites_;
}

unsigned SiteWatch::waiting() const {
  std::lock_guard lk(pass_mu_);
  return waiting_;
}

std::vector<WatchedSite> SiteWatch::check(const WatchHooks& hooks) {
  std::unique_lock lk(pass_mu_);
  if (running_) {
    const uint64_t target = finished_ + 1;
    ++waiting_;
    pass_cv_.wait(lk, [&] { return finished_ >= target; });
    --waiting_;
    return last_;
  }
  running_ = true;
  lk.unlock();
  std::vector<WatchedSite> result;
  std::exception_ptr failure;
  try {
    result = run_pass(hooks);
  } catch (...) {
    failure = std::current_exception();
  }
  lk.lock();
  running_ = false;
  ++finished_;
  last_ = failure ? std::vector<WatchedSite>{} : result;
  pass_cv_.notify_all();
  lk.unlock();
  if (failure) std::rethrow_exception(failure);
  return result;
}

std::vector<WatchedSite> SiteWatch::run_pass(const WatchHooks& hooks) {
  const std::vector<std::string> urls = hooks.addresses ? hooks.addresses() : std::vector<std::string>{};
  // One look after another, no lock held: a pass takes at most the time
  // limit per address.
  std::vector<Look> looks;
  looks.reserve(urls.size());
  for (const auto& url : urls) looks.push_back(hooks.probe ? hooks.probe(url) : probe_site(url));
  const uint64_t now = now_secs();

  Merged merged;
  {
    std::lock_guard lk(sites_mu_);
    merged = merge_looks(sites_, urls, looks, now);
    sites_ = merged.sites;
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
    hooks.emit("watch", nlohmann::json{{"sites", watched_sites_to_json(snapshot())},
                                       {"changed", watched_sites_to_json(merged.changed)}});
  }
  if (!merged.changed.empty() && hooks.request_attention) hooks.request_attention();
  return merged.sites;
}

void site_watch_loop(SiteWatch& watch, const std::function<WatchHooks()>& hooks, const WatchTiming& timing,
                     std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  auto pause = [&](std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, stop, d, [] { return false; });
    return !stop.stop_requested();
  };
  if (!pause(timing.first)) return;
  for (;;) {
    run_guarded([&] { watch.check(hooks()); });
    if (!pause(timing.period)) return;
  }
}

bool start_site_watch_thread(std::shared_ptr<SiteWatch> watch, std::function<WatchHooks()> hooks) {
  return spawn_thread(
      [watch = std::move(watch), hooks = std::move(hooks)] {
        site_watch_loop(*watch, hooks, WatchTiming{}, std::stop_token{});
      },
      "vigia");
}

}  // namespace qox::watch
