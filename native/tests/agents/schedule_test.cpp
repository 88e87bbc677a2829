/*
 * Checks when agents fire, by the clock and by site events. The first tests call the rule
 * functions directly with hand-made LocalNow values, so neither a store nor the real clock is
 * involved. The Firing tests then run the same rules through an AgentsStore in a temporary folder:
 * the fake host supplies the time, reminder_tick, reminder_loop or fire_panel_agents picks and
 * stamps agents, and a recording start_run shows what was launched. The stamps fired and fired_day
 * carry state from one check to the next, so the order of checks matters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include "agents/agents_store.h"
#include "agents/schedule.h"
#include "fake_host.h"
#include "platform/files.h"
#include "store/agents_file.h"
#include "support/test_support.h"

namespace qox {
namespace fs = std::filesystem;

namespace {

// The fields are time, weekdays, interval in minutes and single date. Zero in the last two leaves
// the time of day in charge, and an empty weekday list means every day.
trigger::Schedule daily(std::string at, std::vector<std::uint8_t> days = {}) {
  return trigger::Schedule{std::move(at), std::move(days), 0, 0};
}
// The date is a yyyymmdd number, as in kDay; any value above 0 turns the time into a single
// firing.
trigger::Schedule once(std::string at, std::uint32_t on) { return trigger::Schedule{std::move(at), {}, 0, on}; }
trigger::Schedule every(std::uint32_t minutes) { return trigger::Schedule{"", {}, minutes, 0}; }

// fired holds seconds and fired_day a yyyymmdd date; the zero defaults stand for an agent that has
// not fired. The name is built from a.id because the parameter has already been moved from.
Agent agent(std::string id, Trigger t, bool enabled = true, std::uint64_t fired = 0, std::uint32_t fired_day = 0) {
  Agent a;
  a.id = std::move(id);
  a.name = "agente " + a.id;
  a.enabled = enabled;
  a.trigger = std::move(t);
  a.fired = fired;
  a.fired_day = fired_day;
  a.steps.push_back(Step{"notice", "Aviso", AgentKind::claude, "", "", "", "oi"});
  return a;
}

// The local clock under a given time zone.
class TimeZone {
 public:
  // The old value is copied into a string before setenv, since the pointer from getenv may not
  // survive the change. tzset makes the C library reread TZ, which is shared by the whole process.
  explicit TimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, so the destructor can tell that from a TZ set to an empty
  // string.
  std::optional<std::string> old_;
};

constexpr std::uint32_t kDay = 20240315;  // a Friday
// The minute counts from midnight, so 480 is 08:00, and weekday 0 is Sunday. The default secs is
// not derived from day and minute; rows about intervals pass their own.
LocalNow at(std::uint32_t day, std::uint32_t minute, std::uint8_t weekday, std::uint64_t secs = 1'710'500'000) {
  return LocalNow{secs, day, minute, weekday};
}

}  // namespace

// The result is hour * 60 + minute: "8:05" gives 8 * 60 + 5 = 485. Outer blanks, one plus before
// the hour and leading zeros are accepted. A missing part, a minus, an inner blank, an hour of 24,
// a minute of 60 or a number too large to hold gives no value.
TEST(ParseHhmm, Table) {
  const struct {
    const char* text;
    std::optional<std::uint32_t> minute;
  } cases[] = {
      {"8:05", 485},  {"08:00", 480},   {" 23:59\t", 1439}, {"+8:00", 480},    {"0:0", 0},
      {"8:", {}},     {":30", {}},      {"24:00", {}},      {"12:60", {}},     {"08:00:00", {}},
      {"8h", {}},     {"+:30", {}},     {"-1:00", {}},      {"8 :00", {}},     {"", {}},
      {"99999999999999999999:00", {}},  {"00000000000000000008:05", 485},      {"8:+05", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hhmm(c.text), c.minute) << c.text;
}

// Each row is judged twice, by schedule_due alone and by next_due_agent on a list of one. Daily
// rows need the minute reached, an allowed weekday and a fired_day other than today. A single date
// stays due on later days, even at minute 0, until it has fired. Five minutes are 300 seconds, so
// 299 is too early. The largest interval is 4294967295 * 60 = 257698037700 seconds, far beyond the
// 1710500000 elapsed since a stamp of 0.
TEST(DueRules, Table) {
  const std::uint64_t secs = 1'710'500'000;
  const struct {
    const char* what;
    Agent agent;
    LocalNow now;
    bool due;
  } cases[] = {
      {"daily before its time", agent("a", daily("08:00")), at(kDay, 479, 5), false},
      {"daily at its time", agent("a", daily("08:00")), at(kDay, 480, 5), true},
      {"daily already fired today", agent("a", daily("08:00"), true, 0, kDay), at(kDay, 900, 5), false},
      {"daily, the next day after its time", agent("a", daily("08:00"), true, 0, kDay), at(kDay + 1, 481, 6), true},
      {"daily, the next day before its time", agent("a", daily("08:00"), true, 0, kDay), at(kDay + 1, 10, 6), false},
      {"daily switched off", agent("a", daily("08:00"), false), at(kDay, 900, 5), false},
      {"daily with a time that does not read", agent("a", daily("8h")), at(kDay, 900, 5), false},
      {"weekly never on a Sunday", agent("a", daily("08:00", {1, 3, 5})), at(kDay + 2, 900, 0), false},
      {"weekly on a Monday", agent("a", daily("08:00", {1, 3, 5})), at(kDay + 3, 900, 1), true},
      {"single date before its time", agent("a", once("08:00", kDay)), at(kDay, 470, 5), false},
      {"single date at its time", agent("a", once("08:00", kDay)), at(kDay, 480, 5), true},
      {"single date missed days ago", agent("a", once("08:00", kDay)), at(kDay + 3, 0, 1), true},
      {"single date already fired", agent("a", once("08:00", kDay), true, 0, kDay), at(kDay + 3, 0, 1), false},
      {"single date in the future", agent("a", once("08:00", kDay + 1)), at(kDay, 900, 5), false},
      {"every 5 min, 299 s after", agent("a", every(5), true, secs - 299), at(kDay, 0, 5, secs), false},
      {"every 5 min, 300 s after", agent("a", every(5), true, secs - 300), at(kDay, 0, 5, secs), true},
      // The clock set back: the later stamp counts as no firing.
      {"every, fired in the future", agent("a", every(5), true, secs + 1000), at(kDay, 0, 5, secs), true},
      {"every, clock set back three hours", agent("a", every(5), true, secs + 3 * 3600), at(kDay, 0, 5, secs), true},
      {"every, the largest interval", agent("a", every(4294967295u), true, 0), at(kDay, 0, 5, secs), false},
      {"manual never", agent("a", trigger::Manual{}), at(kDay, 900, 5), false},
      {"panel never", agent("a", trigger::Panel{"site_down", ""}), at(kDay, 900, 5), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(schedule_due(c.agent, c.now), c.due) << c.what;
    // next_due_agent changes the agents it is given, so it works on a copy and c.agent stays as
    // the reference.
    std::vector<Agent> agents{c.agent};
    const auto ids = next_due_agent(agents, c.now);
    EXPECT_EQ(ids.size(), c.due ? 1u : 0u) << c.what;
    if (!c.due) {
      // Checks run again and again, so one that finds nothing due must leave the agent exactly as
      // it was.
      EXPECT_EQ(agents[0], c.agent) << c.what << ": nothing changes";
      continue;
    }
    EXPECT_EQ(agents[0].fired, c.now.secs) << c.what;
    EXPECT_EQ(agents[0].fired_day, c.now.day) << c.what;
    const auto& s = std::get<trigger::Schedule>(agents[0].trigger);
    // Interval 0 with a date above 0 is what marks a single date. Daily and interval agents must
    // stay enabled to fire again.
    EXPECT_EQ(agents[0].enabled, !(s.every == 0 && s.on > 0)) << c.what << ": only a single date switches off";
  }
}

// Checks every 15 s across the spring and autumn clock changes of Berlin: a
// daily "02:30" fires once each day, at the first check at or after it.
TEST(DueRules, AcrossClockChanges) {
  // Must be set before the first local_now_at call, because the expected minutes hold only for
  // Berlin time.
  TimeZone tz("Europe/Berlin");
  // One list lives through the whole window, so the stamps of each firing decide the later checks.
  // Building the agent anew at every step would make it fire again and again.
  auto fire_times = [](Agent a, std::uint64_t from, std::uint64_t to) {
    std::vector<Agent> agents{std::move(a)};
    std::vector<std::uint64_t> fired;
    for (std::uint64_t t = from; t <= to; t += 15)
      if (!next_due_agent(agents, local_now_at(t)).empty()) fired.push_back(t);
    return fired;
  };
  // 2024-03-31: 02:00 CET becomes 03:00 CEST at 01:00 UTC; 02:30 never shows.
  const std::uint64_t spring = 1711846800;
  // The last check before the change reads 01:59, minute 119, and the next reads 03:00, minute
  // 180. A rule that waited for minute 150 exactly would miss this day; one that asks for 150 or
  // later fires at 180.
  EXPECT_EQ(local_now_at(spring - 15).minute, 119u);
  EXPECT_EQ(local_now_at(spring).minute, 180u);
  EXPECT_EQ(fire_times(agent("a", daily("02:30")), spring - 3600, spring + 3600), std::vector<std::uint64_t>{spring});
  // 2024-10-27: 03:00 CEST becomes 02:00 CET at 01:00 UTC; 02:30 shows twice.
  const std::uint64_t autumn_first_0230 = 1729989000;
  // The window runs two hours past the first 02:30, so it includes the second one, 3600 seconds
  // later. That one falls on the same local date, and fired_day already holds it.
  EXPECT_EQ(fire_times(agent("a", daily("02:30")), autumn_first_0230 - 3600, autumn_first_0230 + 7200),
            std::vector<std::uint64_t>{autumn_first_0230});
  // An interval counts seconds, not the wall clock.
  auto hourly = fire_times(agent("a", every(60), true, spring - 7200), spring - 7200 + 15, spring + 7200);
  // The stamp starts two hours before the change, and firings come 3600 seconds apart. On the wall
  // they read 01:00, 03:00, 04:00 and 05:00, so the skipped hour neither delays nor doubles one.
  EXPECT_EQ(hourly, (std::vector<std::uint64_t>{spring - 3600, spring, spring + 3600, spring + 7200}));
  // The day and weekday follow the local date.
  const LocalNow n = local_now_at(spring);
  EXPECT_EQ(n.day, 20240331u);
  EXPECT_EQ(n.weekday, 0);
}

// arm_today gives the fired and fired_day marks for an agent being switched on; now is 09:00,
// minute 540. The seconds are set to now in each case, so an interval starts counting from the
// switch. The day is set to today only for a daily time that is already reached, 09:00 itself
// included.
TEST(ArmToday, Table) {
  const LocalNow now = at(kDay, 540, 5);
  EXPECT_EQ(arm_today(daily("08:00"), now), std::make_pair(now.secs, kDay)) << "daily time already passed";
  EXPECT_EQ(arm_today(daily("09:00"), now), std::make_pair(now.secs, kDay)) << "daily time right now";
  EXPECT_EQ(arm_today(daily("10:00"), now), std::make_pair(now.secs, 0u)) << "daily time still to come";
  EXPECT_EQ(arm_today(daily("nada"), now), std::make_pair(now.secs, 0u));
  EXPECT_EQ(arm_today(every(5), now), std::make_pair(now.secs, 0u));
  // A single date keeps day 0 although 08:00 has passed: a mark of today would count as having
  // fired, and the date would be lost.
  EXPECT_EQ(arm_today(once("08:00", kDay), now), std::make_pair(now.secs, 0u));
  EXPECT_EQ(arm_today(trigger::Manual{}, now), std::make_pair(now.secs, 0u));
  // Switched on after its time, a daily agent waits for tomorrow.
  Agent a = agent("a", daily("08:00"));
  // The pair is unpacked in the order fired, fired_day; swapping them would put seconds where a
  // date belongs.
  std::tie(a.fired, a.fired_day) = arm_today(a.trigger, now);
  EXPECT_FALSE(schedule_due(a, now));
  EXPECT_TRUE(schedule_due(a, at(kDay + 1, 480, 6)));
}

// Weekday numbers outside 0 to 6 are dropped, as the 9 shows, and all seven days read the same as
// an empty list. Groups are joined by commas and words by "ou". A blank panel address gives the
// general phrase, and others are trimmed before they are shown.
TEST(DescribeTrigger, Table) {
  const struct {
    Trigger trigger;
    const char* text;
  } cases[] = {
      {trigger::Manual{}, "quando a pessoa manda rodar"},
      {every(90), "a cada 90 min"},
      {once("08:30", 20250105), "uma vez só, em 05/01/2025 às 08:30"},
      {daily("07:00", {6}), "às 07:00 (sáb)"},
      {daily("07:00", {1, 2, 3, 4, 5, 9}), "às 07:00 (seg, ter, qua, qui, sex)"},
      {daily("07:00", {0, 1, 2, 3, 4, 5, 6}), "todo dia às 07:00"},
      {daily("07:00"), "todo dia às 07:00"},
      {trigger::Whatsapp{{"Demandas", "João"}, {}}, "mensagem no WhatsApp em Demandas, João"},
      {trigger::Whatsapp{{}, {"urgente", "pix"}}, "mensagem no WhatsApp com “urgente” ou “pix”"},
      {trigger::Whatsapp{{"Grupo"}, {"deploy"}}, "mensagem no WhatsApp em Grupo com “deploy”"},
      {trigger::Panel{"site_down", " "}, "um endereço vigiado sai do ar"},
      {trigger::Panel{"site_up", " loja.com "}, "loja.com volta ao ar"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_trigger(c.trigger), c.text);
  EXPECT_EQ(weekday_short_name(6), "sáb");
  EXPECT_EQ(format_day(20240105), "05/01/2024");
}

// The comparison is literal, not by meaning: weekdays in another order, or "8:00" against "08:00",
// count as different although they fire at the same moments.
TEST(SameTrigger, Table) {
  EXPECT_TRUE(same_trigger(trigger::Manual{}, trigger::Manual{}));
  EXPECT_TRUE(same_trigger(daily("08:00", {1, 2}), daily("08:00", {1, 2})));
  EXPECT_FALSE(same_trigger(daily("08:00", {1, 2}), daily("08:00", {2, 1})));
  EXPECT_FALSE(same_trigger(daily("08:00"), daily("8:00")));
  EXPECT_FALSE(same_trigger(every(5), every(6)));
  EXPECT_FALSE(same_trigger(once("08:00", 20240101), once("08:00", 20240102)));
  EXPECT_FALSE(same_trigger(trigger::Whatsapp{{"a"}, {}}, trigger::Whatsapp{{}, {"a"}}));
  EXPECT_FALSE(same_trigger(trigger::Panel{"site_up", ""}, trigger::Panel{"site_down", ""}));
  EXPECT_FALSE(same_trigger(trigger::Manual{}, every(5)));
}

namespace {

// Gives each test a store with no agents, a settable clock and a record of the runs that were
// asked for.
class Firing : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    host = std::make_shared<test::FakeAgentsHost>();
    store = load_agents_runtime(dir() / "agents.json", dir() / "agentes", host);
    // Each start is written as id|cause|payload|flags, where the flags are p or - for by_person,
    // then t or - for by_trigger. A clock firing thus ends in "-t". The lambda holds a bare this,
    // so the fixture must outlive every thread that uses the store.
    store->start_run = [this](const std::string& id, const std::string& cause, const std::string& payload, bool by_person,
                              bool by_trigger) -> Result<std::string> {
      std::lock_guard lock(mu);
      started.push_back(id + "|" + cause + "|" + payload + "|" + (by_person ? "p" : "-") + (by_trigger ? "t" : "-"));
      return std::string("r1");
    };
  }
  // Empties the record under the same lock that reads it, so a later check sees only newer starts
  // and loses none.
  std::vector<std::string> take_started() {
    std::lock_guard lock(mu);
    return std::exchange(started, {});
  }
  std::shared_ptr<test::FakeAgentsHost> host;
  std::shared_ptr<AgentsStore> store;
  // Guards started, which the reminder thread fills while the test thread reads it.
  std::mutex mu;
  std::vector<std::string> started;
};

}  // namespace

TEST_F(Firing, TickStartsDueAgentsInStoreOrderAndSaves) {
  // a2 stands before a1 although its time is earlier only by chance of the list; the result must
  // follow the list. a4 is off and must not appear.
  store->agents = {agent("a2", daily("08:00")), agent("a1", daily("09:00")), agent("a3", once("08:00", kDay)),
                   agent("a4", daily("08:00"), false)};
  host->set_now(at(kDay, 470, 5));
  EXPECT_TRUE(reminder_tick(*store).empty());
  EXPECT_FALSE(fs::exists(store->path)) << "nothing due, nothing written";
  host->set_now(at(kDay, 600, 5));
  EXPECT_EQ(reminder_tick(*store), (std::vector<std::string>{"a2", "a1", "a3"}));
  EXPECT_EQ(take_started(), (std::vector<std::string>{"a2|chegou o horário||-t", "a1|chegou o horário||-t",
                                                      "a3|chegou o horário||-t"}));
  // Read back from disk, so the marks are shown to be saved and not just changed in memory.
  const auto file = load_agents_file(store->path);
  ASSERT_EQ(file.agents.size(), 4u);
  EXPECT_EQ(file.agents[0].fired_day, kDay);
  EXPECT_FALSE(file.agents[2].enabled) << "a single date switches itself off";
  EXPECT_TRUE(reminder_tick(*store).empty()) << "a daily time fires once a day";
}

TEST_F(Firing, RealReminderThreadFires) {
  store->agents = {agent("a1", daily("08:00"))};
  host->set_now(at(kDay, 480, 5));
  // The lambda takes its own shared pointer to the store, and jthread hands it the stop token. The
  // short timings let the test finish quickly.
  std::jthread thread([s = store](std::stop_token stop) {
    reminder_loop(s, ReminderTiming{std::chrono::milliseconds(1), std::chrono::milliseconds(5)}, stop);
  });
  std::vector<std::string> seen;
  // Waits at most about 2000 * 5 ms = 10 seconds, and ends as soon as a start is recorded.
  for (int i = 0; i < 2000 && seen.empty(); ++i) {
    seen = take_started();
    if (seen.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(seen, std::vector<std::string>{"a1|chegou o horário||-t"});
  // The next day at the same time it fires again.
  host->set_now(at(kDay + 1, 480, 6));
  // Without this the second loop would end at once on the first day's result.
  seen.clear();
  for (int i = 0; i < 2000 && seen.empty(); ++i) {
    seen = take_started();
    if (seen.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(seen, std::vector<std::string>{"a1|chegou o horário||-t"});
  // The jthread joins when it goes out of scope, before the fixture's members are destroyed; the
  // loop must see the stop for that join to return.
  thread.request_stop();
}

// A blank address matches any site, and "loja.com" matches the full https address. The match is
// case-sensitive, so "LOJA.com" stays quiet. Agents that are off, wait for the other event or run
// on a schedule are passed over, even with 08:00 already gone.
TEST_F(Firing, PanelTriggersOfTheSiteWatch) {
  store->agents = {agent("any", trigger::Panel{"site_down", " "}), agent("host", trigger::Panel{"site_down", "loja.com"}),
                   agent("other", trigger::Panel{"site_down", "outro.com"}),
                   agent("case", trigger::Panel{"site_down", "LOJA.com"}), agent("up", trigger::Panel{"site_up", ""}),
                   agent("off", trigger::Panel{"site_down", ""}, false), agent("sched", daily("08:00"))};
  host->set_now(at(kDay, 600, 5, 1234));
  EXPECT_EQ(fire_panel_agents(*store, "site_down", "https://loja.com/", "respondeu 502"),
            (std::vector<std::string>{"any", "host"}));
  EXPECT_EQ(take_started(), (std::vector<std::string>{"any|https://loja.com/ saiu do ar|respondeu 502|-t",
                                                      "host|https://loja.com/ saiu do ar|respondeu 502|-t"}));
  EXPECT_EQ(store->agents[0].fired, 1234u);
  EXPECT_EQ(store->agents[0].fired_day, kDay);
  // A panel agent stays on after firing, unlike a single date, so it can answer the next outage.
  EXPECT_TRUE(store->agents[0].enabled);
  EXPECT_EQ(load_agents_file(store->path).agents[1].fired, 1234u);
  EXPECT_EQ(fire_panel_agents(*store, "site_up", "https://loja.com/", ""), std::vector<std::string>{"up"});
  EXPECT_EQ(take_started(), std::vector<std::string>{"up|https://loja.com/ voltou a responder||-t"});
}

// With no start_run set, the tick must not call it, yet it still reports the id and stamps the
// day.
TEST_F(Firing, WithoutRunsAFiringIsOnlyMarked) {
  store->start_run = nullptr;
  store->agents = {agent("a1", daily("08:00"))};
  host->set_now(at(kDay, 480, 5));
  EXPECT_EQ(reminder_tick(*store), std::vector<std::string>{"a1"});
  EXPECT_EQ(store->agents[0].fired_day, kDay);
}

}  // namespace qox
