// The tray tooltip text and the status thread's periods.
#include "gui/status.h"

#include <gtest/gtest.h>

using namespace qox::gui;
using nlohmann::json;
using namespace std::chrono_literals;

TEST(TrayTooltip, Texts) {
  struct Case {
    TrayCounts counts;
    const char* text;
  };
  const Case cases[] = {
      {{2, 1, 0, 0}, "Qox Util — 2 dev, 1 bancos"},
      {{2, 1, 1, 0}, "Qox Util — 2 dev, 1 bancos · 1 chat respondendo"},
      {{0, 0, 3, 1}, "Qox Util — 0 dev, 0 bancos · 3 chats respondendo, 1 esperando sua permissão"},
      {{1, 0, 1, 1}, "Qox Util — 1 dev, 0 bancos · 1 chat respondendo, 1 esperando sua permissão"},
      {{0, 0, 0, 2}, "Qox Util — 0 dev, 0 bancos"},  // waiting never shows without answering
      {{10, 12, 0, 0}, "Qox Util — 10 dev, 12 bancos"},
  };
  for (const auto& c : cases) EXPECT_EQ(tray_tooltip(c.counts), c.text);
}

TEST(TrayTooltip, CountsUnprotectedDevAndDbEntries) {
  json snap = {{"rev", 3},
               {"entries",
                {{{"category", "dev"}, {"protected", false}},
                 {{"category", "dev"}, {"protected", true}},
                 {{"category", "dev"}, {"protected", false}},
                 {{"category", "db"}, {"protected", false}},
                 {{"category", "db"}, {"protected", true}},
                 {{"category", "infra"}, {"protected", false}},
                 {{"category", "other"}, {"protected", false}}}}};
  TrayCounts c;
  count_processes(snap, c);
  EXPECT_EQ(c.dev, 2u);
  EXPECT_EQ(c.db, 1u);
}

namespace {

struct Probe {
  bool on_screen = false;
  int scans = 0;
  std::vector<std::string> tooltips;
  std::vector<json> emitted;
  ChatActivity chats;
  json snapshot = {{"rev", 1}, {"entries", json::array({{{"category", "dev"}, {"protected", false}}})}};

  StatusHooks hooks() {
    StatusHooks h;
    h.on_screen = [this] { return on_screen; };
    h.scan = [this]() -> std::optional<json> {
      ++scans;
      return snapshot;
    };
    h.chats = [this] { return chats; };
    h.set_tooltip = [this](const std::string& t) { tooltips.push_back(t); };
    h.emit_processes = [this](const json& s) { emitted.push_back(s); };
    return h;
  }
};

}  // namespace

TEST(StatusLoop, FirstPassWorksAtOnceThenFollowsTheWindowsPeriod) {
  Probe p;
  const auto t0 = StatusLoop::Clock::now();
  StatusLoop loop(p.hooks(), t0);

  EXPECT_TRUE(loop.pass(t0));  // hidden window, but the first pass works at once
  EXPECT_EQ(p.scans, 1);
  EXPECT_TRUE(p.emitted.empty());
  ASSERT_EQ(p.tooltips.size(), 1u);
  EXPECT_EQ(p.tooltips[0], "Qox Util — 1 dev, 0 bancos");

  EXPECT_FALSE(loop.pass(t0 + 14s));  // 15 s while hidden
  EXPECT_TRUE(loop.pass(t0 + 15s));
  EXPECT_EQ(p.tooltips.size(), 1u);  // the counts did not change
  EXPECT_TRUE(p.emitted.empty());

  p.on_screen = true;  // restored: 1 s period, and the page is fed
  EXPECT_TRUE(loop.pass(t0 + 16s));
  EXPECT_FALSE(loop.pass(t0 + 16s + 900ms));
  EXPECT_TRUE(loop.pass(t0 + 17s));
  EXPECT_EQ(p.scans, 4);
  EXPECT_EQ(p.emitted.size(), 1u) << "an unchanged scan sends nothing";
  json sent = p.snapshot;
  sent["on_change"] = true;
  EXPECT_EQ(p.emitted.back(), sent);

  p.chats = {2, 1};
  p.snapshot["entries"] = json::array();
  EXPECT_TRUE(loop.pass(t0 + 18s));
  ASSERT_EQ(p.tooltips.size(), 2u);
  EXPECT_EQ(p.tooltips[1], "Qox Util — 0 dev, 0 bancos · 2 chats respondendo, 1 esperando sua permissão");
}

TEST(StatusLoop, WithoutAScanTheTooltipCountsTheChats) {
  Probe p;
  p.on_screen = true;
  p.chats = {1, 0};
  auto hooks = p.hooks();
  hooks.scan = [] { return std::optional<json>(); };
  const auto t0 = StatusLoop::Clock::now();
  StatusLoop loop(hooks, t0);
  EXPECT_TRUE(loop.pass(t0));
  ASSERT_EQ(p.tooltips.size(), 1u);
  EXPECT_EQ(p.tooltips[0], "Qox Util — 0 dev, 0 bancos · 1 chat respondendo");
  EXPECT_TRUE(p.emitted.empty());
}

// Only what the page shows makes a scan worth sending: running times are
// counted on by the page, memory shows in whole megabytes, and a group is
// news from its second scan on.
TEST(StatusLoop, SendsTheSnapshotOnlyWhenWhatItShowsChanged) {
  Probe p;
  p.on_screen = true;
  const auto entry = [](uint64_t root, double mem, uint64_t uptime, std::vector<int> ports) {
    return json{{"root", root}, {"category", "dev"}, {"ports", ports}, {"mem_mb", mem}, {"uptime", uptime},
                {"procs", 2}, {"protected", false}};
  };
  const auto t0 = StatusLoop::Clock::now();
  StatusLoop loop(p.hooks(), t0);
  struct Step {
    json entries;
    int rev;
    bool sent;
    const char* what;
  };
  const std::vector<Step> steps = {
      {json::array({entry(10, 100.2, 5, {3000})}), 1, true, "the first snapshot"},
      {json::array({entry(10, 100.2, 6, {3000})}), 1, false, "a second later"},
      {json::array({entry(10, 100.4, 7, {3000})}), 1, false, "memory within the same megabyte"},
      {json::array({entry(10, 100.6, 8, {3000})}), 1, true, "memory shown one megabyte more"},
      {json::array({entry(10, 100.6, 9, {3000, 3001})}), 1, true, "a port opened"},
      {json::array({entry(10, 100.6, 10, {3000, 3001}), entry(20, 5, 0, {})}), 1, false, "a group came"},
      {json::array({entry(10, 100.6, 11, {3000, 3001}), entry(20, 5, 1, {})}), 1, true, "the group stayed"},
      {json::array({entry(10, 100.6, 11, {3000, 3001})}), 1, true, "a group left"},
      {json::array({entry(10, 100.6, 11, {3000, 3001}), entry(30, 5, 0, {4000})}), 1, false,
       "a group that one scan saw"},
      {json::array({entry(10, 100.6, 11, {3000, 3001})}), 1, false, "and the next did not"},
      {json::array({entry(10, 100.6, 12, {3000, 3001})}), 2, true, "favourites changed"},
      {json::array({entry(10, 100.6, 13, {3000, 3001})}), 2, false, "nothing"},
  };
  auto at = t0;
  size_t sent = 0;
  for (const auto& s : steps) {
    p.snapshot = {{"rev", s.rev}, {"entries", s.entries}};
    ASSERT_TRUE(loop.pass(at)) << s.what;
    at += 1s;
    if (s.sent) ++sent;
    ASSERT_EQ(p.emitted.size(), sent) << s.what;
    if (s.sent) EXPECT_EQ(p.emitted.back()["entries"], s.entries) << s.what;
  }

  // A group that comes while another change is sent is marked new: the page
  // draws it from the next scan on.
  p.snapshot = {{"rev", 3}, {"entries", json::array({entry(10, 100.6, 14, {3000, 3001}), entry(40, 5, 0, {5000})})}};
  ASSERT_TRUE(loop.pass(at));
  at += 1s;
  ASSERT_EQ(p.emitted.size(), ++sent);
  EXPECT_FALSE(p.emitted.back()["entries"][0].contains("new"));
  EXPECT_EQ(p.emitted.back()["entries"][1]["new"], true);

  // Hidden and shown again: the page gets the current snapshot at once.
  p.on_screen = false;
  EXPECT_TRUE(loop.pass(at + 20s));
  EXPECT_EQ(p.emitted.size(), sent);
  p.on_screen = true;
  EXPECT_TRUE(loop.pass(at + 40s));
  EXPECT_EQ(p.emitted.size(), sent + 1);
}

// Once the page told what it shows, a change in a row it does not draw, or
// below the precision it draws, or of the history while its list is not on
// screen, is not sent; a change it shows (a row drawn,
// a count, a sum, a group coming or going) still goes at once. Until it
// tells, every row counts.
TEST(StatusLoop, SendsOnlyWhatThePageToldItShows) {
  Probe p;
  p.on_screen = true;
  std::optional<qox::ProcessView> view;
  auto hooks = p.hooks();
  hooks.page_view = [&view] { return view; };
  const auto row = [](uint64_t root, const char* category, std::vector<int> ports, double mem, bool prot) {
    return json{{"root", root}, {"pid", root}, {"name", "node"}, {"category", category}, {"ports", ports},
                {"cmd", "node a.js"}, {"command", "node a.js"}, {"cwd", "/p"}, {"mem_mb", mem}, {"uptime", 1},
                {"procs", 1}, {"protected", prot}};
  };
  // A dev server on screen, a port-less program, another user's protected
  // database and another user's port-less program.
  json rows = json::array({row(10, "dev", {3000}, 100.1, false), row(20, "idle", {}, 50.1, false),
                           row(30, "db", {6379}, 10, true), row(40, "other", {}, 300, true)});
  qox::ProcessView dev;
  dev.live = true;
  dev.categories = {"dev"};
  dev.mem = {{0, 1}, {1024, 102.4}};
  auto focused = dev;
  focused.rows = {"10"};
  auto elsewhere = dev;  // another section: only what every section shows
  elsewhere.live = false;
  auto history = elsewhere;  // the history's list
  history.history = true;
  // The store's revisions and the history's count, beside the rows.
  json meta = {{"rev", 1}, {"history_rev", 1}, {"history_count", 3}};
  const auto set = [&meta](const char* key, int v) { return [&meta, key, v](json&) { meta[key] = v; }; };

  struct Step {
    std::function<void(json&)> change;
    std::optional<qox::ProcessView> view;
    bool sent;
    const char* what;
  };
  const auto mem = [](size_t i, double mb) { return [=](json& r) { r[i]["mem_mb"] = mb; }; };
  const auto churn = [](size_t i) {
    return [=](json& r) {
      r[i]["procs"] = r[i]["procs"].get<int>() + 1;
      r[i]["cmd"] = "node a.js --turn " + r[i]["procs"].dump();
    };
  };
  const auto none = [](json&) {};
  const std::vector<Step> steps = {
      {none, std::nullopt, true, "the first snapshot"},
      {churn(1), std::nullopt, true, "not told yet: a port-less row's change is sent as it always was"},
      {none, dev, true, "told: the page gets a snapshot for what it shows"},
      {[](json& r) { for (auto& e : r) e["uptime"] = e["uptime"].get<int>() + 1; }, dev, false, "running times"},
      {churn(1), dev, false, "a port-less row not shown changes its processes"},
      {mem(1, 50.2), dev, false, "its memory, within the megabyte of the sum under the list"},
      {churn(2), dev, false, "another user's database, not shown"},
      {mem(2, 500), dev, false, "its memory, which no sum holds"},
      {churn(3), dev, false, "another user's port-less program"},
      {mem(0, 100.2), dev, false, "the shown server's memory, which the list does not draw"},
      {mem(1, 60), dev, true, "memory the sum under the list shows"},
      {churn(0), dev, true, "a shown row's command line"},
      {[](json& r) { r[1]["ports"] = {5173}; r[1]["category"] = "dev"; }, dev, true, "a port-less row opens a port"},
      {[](json& r) { r.push_back(r[3]); r.back()["root"] = 41; }, dev, false, "a row that one scan saw"},
      {none, dev, true, "it stayed: the chips count it"},
      {[](json& r) { r.erase(r.size() - 1); }, dev, true, "it left"},
      {none, focused, true, "a row opened in the pane"},
      {mem(0, 100.4), focused, false, "its memory within the megabyte"},
      {mem(0, 101.2), focused, true, "its memory a megabyte more"},
      {none, elsewhere, true, "another section"},
      {churn(0), elsewhere, false, "a row's command line, which only the process view draws"},
      {mem(0, 900), elsewhere, false, "memory, which only the process view draws"},
      {[](json& r) { r[0]["ports"] = {3000, 3001}; }, elsewhere, true, "a port, which the other views look for"},
      {[](json& r) { r.push_back(r[3]); r.back()["root"] = 42; r.back()["protected"] = false; }, elsewhere, false,
       "a program that one scan saw"},
      {none, elsewhere, true, "it stayed: the count beside the section's name"},
      {set("history_rev", 2), elsewhere, false, "the history records an end, its list not shown"},
      {set("history_count", 4), elsewhere, false, "it holds one more: its count is drawn only in its own section"},
      {none, dev, true, "the process view"},
      {set("history_rev", 3), dev, false, "the history changes while the process view is open"},
      {none, history, true, "the history's list opened"},
      {set("history_rev", 4), history, true, "a change of the history on screen"},
      {set("history_count", 5), history, true, "its count, drawn beside its name while it is open"},
      {set("rev", 2), history, true, "a favourite saved: every section shows which groups are saved"},
  };
  const auto t0 = StatusLoop::Clock::now();
  StatusLoop loop(hooks, t0);
  auto at = t0;
  size_t sent = 0;
  for (const auto& s : steps) {
    s.change(rows);
    view = s.view;
    p.snapshot = meta;
    p.snapshot["entries"] = rows;
    ASSERT_TRUE(loop.pass(at)) << s.what;
    at += 1s;
    if (s.sent) ++sent;
    ASSERT_EQ(p.emitted.size(), sent) << s.what;
  }
}

// The sums the page draws in tenths of a gigabyte from 1,024 MB on: a change
// within the tenth is not sent.
TEST(StatusLoop, MemoryIsComparedAtThePrecisionDrawn) {
  qox::ProcessView v;
  v.live = true;
  v.categories = {"dev"};
  v.rows = {"10"};
  v.mem = {{0, 1}, {1024, 102.4}};
  const auto snap = [](double mb) {
    return json{{"rev", 1},
                {"entries", {{{"root", 10}, {"category", "dev"}, {"ports", {3000}}, {"mem_mb", mb}, {"protected", false}}}}};
  };
  struct Case {
    double a, b;
    bool same;
  };
  const Case cases[] = {{100.2, 100.4, true},   {100.4, 100.6, false}, {1030, 1070, true},
                        {1030, 1090, false},    {1023.4, 1023.2, true}, {1023.4, 1030, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(visible_signature(snap(c.a), &v) == visible_signature(snap(c.b), &v), c.same) << c.a << " " << c.b;
  }
  // Without a precision told, memory is exact.
  v.mem.clear();
  EXPECT_NE(visible_signature(snap(100.2), &v), visible_signature(snap(100.4), &v));
}
