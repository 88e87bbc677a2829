#include "gui/status.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <thread>

#include "json/record.h"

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

namespace {

using Json = nlohmann::ordered_json;

bool flag(const Json& e, const char* key) {
  auto it = e.find(key);
  return it != e.end() && *it == true;
}

double mem_of(const Json& e) {
  auto it = e.find("mem_mb");
  return it != e.end() && it->is_number() ? it->get<double>() : 0.0;
}

bool has_ports(const Json& e) {
  auto it = e.find("ports");
  return it != e.end() && it->is_array() && !it->empty();
}

std::string text_of(const Json& e, const char* key) {
  auto it = e.find(key);
  return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The page's key of a row: its root, or for ports of no known process, its
// name and ports.
std::string page_key(const Json& e) {
  auto root = e.find("root");
  if (root != e.end() && root->is_number() && *root != 0) return root->dump();
  std::string key = "portas:" + text_of(e, "name") + ":";
  if (auto ports = e.find("ports"); ports != e.end() && ports->is_array()) {
    bool first = true;
    for (const auto& p : *ports) {
      if (!first) key += ",";
      key += p.dump();
      first = false;
    }
  }
  return key;
}

// An amount of memory as the page draws it: the same text within one step
// of the precision that applies to it; exact when none applies.
std::string mem_text(double mb, const std::vector<MemStep>& steps) {
  const MemStep* at = nullptr;
  for (const auto& s : steps) {
    if (s.step > 0 && mb >= s.from && (!at || s.from >= at->from)) at = &s;
  }
  const double units = at ? mb / at->step : 0;
  if (!at || !std::isfinite(units) || std::fabs(units) > 1e15) return Json(mb).dump();
  return std::to_string(at - steps.data()) + ":" + std::to_string(std::llround(units));
}

bool holds(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// What the page shows, told by it: the rows it draws and the figures it
// reads from every row.
std::string told_signature(const Json& snapshot, const ProcessView& view) {
  Json seen = Json::object();
  for (const auto& [key, value] : snapshot.items()) {
    // The history changes with every server a busy machine starts; its list
    // and its count (beside the section's name, drawn only while the section
    // is open) count only while it is on screen.
    if (key == "entries" || ((key == "history_rev" || key == "history_count") && !view.history)) continue;
    seen[key] = value;
  }
  Json ids = Json::array();
  Json drawn = Json::array();
  Json detail = Json::array();
  Json keys = Json::array();
  std::map<std::string, std::array<uint64_t, 2>> counts;  // per category: unprotected, protected
  uint64_t open = 0;
  double open_mb = 0, servers_mb = 0, detail_mb = 0;
  const auto list = snapshot.find("entries");
  if (list != snapshot.end() && list->is_array()) {
    for (const auto& e : *list) {
      // A group marked new is not drawn yet.
      if (!e.is_object() || e.contains("new")) continue;
      const std::string key = page_key(e);
      const std::string category = text_of(e, "category");
      const bool prot = flag(e, "protected");
      const bool ports = has_ports(e);
      const double mb = mem_of(e);
      // Whatever the section: the count beside "Ao vivo", the ports the
      // other views look for, and what the favourites match a group by.
      if (!prot) {
        ++open;
        ids.push_back(Json::array({key, e.value("name", Json()), e.value("project", Json()), category,
                                   e.value("ports", Json()), e.value("cwd", Json()), e.value("command", Json())}));
      } else if (ports) {
        ids.push_back(Json::array({key, e.value("ports", Json())}));
      }
      if (!view.live) continue;
      // The chips' counts and the sums under the list and in the overview;
      // and which groups run, so that a chip opened shows no group that
      // left for another while it was closed.
      ++counts[category][prot ? 1 : 0];
      keys.push_back(key);
      if (!prot) {
        open_mb += mb;
        if (category == "dev" || category == "db") servers_mb += mb;
      }
      if (holds(view.rows, key)) {
        Json row = e;
        row.erase("uptime");
        row["mem_mb"] = mem_text(mb, view.mem);
        detail.push_back(std::move(row));
        detail_mb += mb;
      } else if (holds(view.categories, category) && (!prot || view.protected_rows) && (ports || view.portless)) {
        // A row of the list shows neither memory nor processes.
        Json row = e;
        row.erase("uptime");
        row.erase("mem_mb");
        row.erase("procs");
        drawn.push_back(std::move(row));
      }
    }
  }
  seen["open"] = open;
  seen["ids"] = std::move(ids);
  if (view.live) {
    Json per = Json::object();
    for (const auto& [category, n] : counts) per[category] = Json::array({n[0], n[1]});
    seen["counts"] = std::move(per);
    seen["keys"] = std::move(keys);
    seen["open_mb"] = mem_text(open_mb, view.mem);
    seen["servers_mb"] = mem_text(servers_mb, view.mem);
    seen["detail_mb"] = mem_text(detail_mb, view.mem);
    seen["drawn"] = std::move(drawn);
    seen["detail"] = std::move(detail);
  }
  // A page that tells a new view gets a snapshot for it.
  seen["view"] = qox::json::to_ordered_value(view);
  return seen.dump();
}

}  // namespace

std::string visible_signature(const nlohmann::ordered_json& snapshot, const ProcessView* view) {
  if (view && snapshot.is_object()) return told_signature(snapshot, *view);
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
    std::optional<ProcessView> view;
    if (hooks_.page_view) view = hooks_.page_view();
    std::string seen = visible_signature(out, view ? &*view : nullptr);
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
