/*
 * Turns schedule and panel triggers into agent runs. On each pass of the loop, the due agents are
 * picked and marked as fired under the store's mutex, the store is saved, and then the lock is
 * dropped and the runs are started. The fired and fired_day marks are the state that keeps one
 * time from firing twice, so marking has to come before starting. The functions that decide what
 * is due take the time as an argument, and only the entry points read a clock. Wording for people
 * is built apart from that path.
 */
#include "agents/schedule.h"

#include <condition_variable>
#include <mutex>

#include "agents/agents_store.h"
#include "platform/log.h"
#include "platform/threads.h"
#include "text/text.h"

namespace qox {

namespace {

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The value of a run of digits, saturating well above any valid field.
std::uint32_t digits_value(const std::string& s) {
  std::uint32_t v = 0;
  for (char c : s) {
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 100000) return 100000;
  }
  return v;
}

void start_fired(AgentsStore& store, const std::vector<std::string>& ids, const std::string& cause,
                 const std::string& payload) {
  for (const auto& id : ids) {
    // Tested for each agent rather than once, so every id that could not start gets its own log
    // line.
    if (!store.start_run) {
      write_log("agente " + id + " disparou, mas as execuções ainda não estão disponíveis nesta versão");
      continue;
    }
    // A refusal (gone, already running) is not reported.
    (void)store.start_run(id, cause, payload, false, true);
  }
}

}  // namespace

std::optional<std::uint32_t> parse_hhmm(const std::string& text) {
  const std::string t = trim_text(text);
  const auto colon = t.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string hours = t.substr(0, colon);
  const std::string minutes = t.substr(colon + 1);
  // Only one sign is dropped: "+8:05" gives 485, while "++8:05" still holds a "+" and fails the
  // digit test.
  if (!hours.empty() && hours[0] == '+') hours.erase(0, 1);
  // An empty side fails too, so "8:" and ":30" are refused. A single digit passes: "8:5" is 485.
  if (!all_digits(hours) || !all_digits(minutes)) return std::nullopt;
  const std::uint32_t h = digits_value(hours), m = digits_value(minutes);
  if (h >= 24 || m >= 60) return std::nullopt;
  return h * 60 + m;
}

// Keeps a freshly armed agent from firing for a time that has already gone by. With a daily
// "08:00" (480) armed at minute 500, today is returned as fired_day and the first firing is
// tomorrow; armed at minute 400 it returns 0 and fires today. Intervals count from the returned
// seconds, so the first firing comes one whole interval later.
std::pair<std::uint64_t, std::uint32_t> arm_today(const Trigger& trigger, const LocalNow& now) {
  std::uint32_t day = 0;
  if (const auto* s = std::get_if<trigger::Schedule>(&trigger); s && s->every == 0 && s->on == 0) {
    const auto at = parse_hhmm(s->at);
    if (at && *at <= now.minute) day = now.day;
  }
  return {now.secs, day};
}

bool schedule_due(const Agent& agent, const LocalNow& now) {
  if (!agent.enabled) return false;
  const auto* s = std::get_if<trigger::Schedule>(&agent.trigger);
  if (!s) return false;
  if (s->every > 0) {
    // A firing stamped later than now (the clock was set back) counts as no
    // firing: waiting for the clock to catch up would silence the agent.
    const std::uint64_t fired = agent.fired > now.secs ? 0 : agent.fired;
    // Minutes become seconds: with every at 30 and fired at 1000, the agent is due from 2800 on.
    // The subtraction is unsigned and relies on fired never being above now.secs.
    return now.secs - fired >= static_cast<std::uint64_t>(s->every) * 60;
  }
  const auto at = parse_hhmm(s->at);
  if (!at) return false;
  // A date that was missed is still due on later days: for 20250310 at 09:00, a check on 20250311
  // at 00:05 fires at once. A firing stamped on or after the date rules out another.
  if (s->on > 0) return agent.fired_day < s->on && (s->on < now.day || (s->on == now.day && now.minute >= *at));
  // An empty list of days means every day.
  if (!s->days.empty()) {
    bool today = false;
    for (auto d : s->days) today = today || d == now.weekday;
    if (!today) return false;
  }
  // The test is "at or after" because checks don't land on every exact minute; fired_day then
  // limits it to one firing a day.
  return now.minute >= *at && agent.fired_day != now.day;
}

// Changes the agents in place, so the caller must hold the lock that guards them.
std::vector<std::string> next_due_agent(std::vector<Agent>& agents, const LocalNow& now) {
  std::vector<std::string> due;
  for (auto& a : agents) {
    if (!schedule_due(a, now)) continue;
    a.fired = now.secs;
    a.fired_day = now.day;
    // std::get cannot throw here, since schedule_due answers true only for a Schedule trigger.
    const auto& s = std::get<trigger::Schedule>(a.trigger);
    if (s.every == 0 && s.on > 0) a.enabled = false;
    due.push_back(a.id);
  }
  return due;
}

std::vector<std::string> next_panel_agent(std::vector<Agent>& agents, const std::string& what,
                                          const std::string& address, const LocalNow& now) {
  std::vector<std::string> out;
  for (auto& a : agents) {
    const auto* p = std::get_if<trigger::Panel>(&a.trigger);
    if (!a.enabled || !p || p->what != what) continue;
    const std::string target = trim_text(p->target);
    // The target may be any part of the address, compared with case and after trimming.
    if (!target.empty() && address.find(target) == std::string::npos) continue;
    a.fired = now.secs;
    a.fired_day = now.day;
    out.push_back(a.id);
  }
  return out;
}

std::string weekday_short_name(std::uint8_t day) {
  static const char* names[] = {"dom", "seg", "ter", "qua", "qui", "sex", "sáb"};
  return day < 7 ? names[day] : "";
}

std::string format_day(std::uint32_t day) {
  auto two = [](std::uint32_t v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  // 20250307 splits into 7, 3 and 2025, giving "07/03/2025".
  return two(day % 100) + "/" + two(day / 100 % 100) + "/" + std::to_string(day / 10000);
}

std::string describe_trigger(const Trigger& trigger) {
  struct Describe {
    std::string operator()(const trigger::Manual&) const { return "quando a pessoa manda rodar"; }
    std::string operator()(const trigger::Schedule& s) const {
      if (s.every > 0) return "a cada " + std::to_string(s.every) + " min";
      if (s.on > 0) return "uma vez só, em " + format_day(s.on) + " às " + s.at;
      // Seven or more entries are worded as every day, the same as an empty list.
      if (!s.days.empty() && s.days.size() <= 6) {
        std::string names;
        for (auto d : s.days) {
          if (d > 6) continue;
          if (!names.empty()) names += ", ";
          names += weekday_short_name(d);
        }
        return "às " + s.at + " (" + names + ")";
      }
      return "todo dia às " + s.at;
    }
    std::string operator()(const trigger::Whatsapp& w) const {
      std::string out = "mensagem no WhatsApp";
      if (!w.chats.empty()) {
        out += " em ";
        for (std::size_t i = 0; i < w.chats.size(); ++i) out += (i ? ", " : "") + w.chats[i];
      }
      if (!w.words.empty()) {
        out += " com ";
        // Two words a and b come out as “a” ou “b”.
        for (std::size_t i = 0; i < w.words.size(); ++i) out += (i ? " ou “" : "“") + w.words[i] + "”";
      }
      return out;
    }
    std::string operator()(const trigger::Panel& p) const {
      const std::string target = trim_text(p.target);
      return (target.empty() ? std::string("um endereço vigiado") : target) +
             (p.what == "site_up" ? " volta ao ar" : " sai do ar");
    }
  };
  return std::visit(Describe{}, trigger);
}

// Variant equality compares the kind first, then the fields of that kind.
bool same_trigger(const Trigger& a, const Trigger& b) { return a == b; }

std::vector<std::string> reminder_tick(AgentsStore& store) {
  const LocalNow now = store.host ? store.host->local_now() : local_now();
  std::vector<std::string> due;
  {
    std::lock_guard lock(store.mutex);
    due = next_due_agent(store.agents, now);
    // Nothing due means nothing was marked, so the store is not saved on an idle check.
    if (due.empty()) return due;
    // The fired marks stay in memory even when agents.json refuses them, so
    // nothing fires twice in this run (the writer logs the failure).
    if (auto st = save_agents(store); !st) {
    }
  }
  // Called after the lock's scope has ended, so start_run never runs with store.mutex held by this
  // thread.
  start_fired(store, due, "chegou o horário", "");
  return due;
}

std::vector<std::string> fire_panel_agents(AgentsStore& store, const std::string& what, const std::string& address,
                                           const std::string& error) {
  const LocalNow now = store.host ? store.host->local_now() : local_now();
  std::vector<std::string> ids;
  {
    std::lock_guard lock(store.mutex);
    ids = next_panel_agent(store.agents, what, address, now);
    if (ids.empty()) return ids;
    // The fired marks stay in memory even when agents.json refuses them, so
    // nothing fires twice in this run (the writer logs the failure).
    if (auto st = save_agents(store); !st) {
    }
  }
  start_fired(store, ids, address + (what == "site_up" ? " voltou a responder" : " saiu do ar"), error);
  return ids;
}

void reminder_loop(const std::shared_ptr<AgentsStore>& store, const ReminderTiming& timing, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  auto pause = [&](std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    // The predicate is always false, so a stray wakeup doesn't cut the pause short; only the
    // timeout or a stop request ends it.
    cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
  };
  if (!pause(timing.first)) return;
  while (!stop.stop_requested()) {
    run_guarded([&] { reminder_tick(*store); });
    if (!pause(timing.period)) return;
  }
}

bool reminder_ticker_thread(std::shared_ptr<AgentsStore> store) {
  // The lambda owns a share of the store, which keeps it alive for the thread. A default
  // stop_token can never be asked to stop, so this loop runs until the process ends.
  return spawn_thread([store = std::move(store)] { reminder_loop(store, ReminderTiming{}, std::stop_token{}); },
                      "lembretes", ThreadLife::Program);
}

}  // namespace qox
