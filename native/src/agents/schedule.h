#pragma once
// Schedule triggers and the reminder thread that fires them, the wording of
// triggers, trigger equality, and the site watch's panel triggers.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "agents/agents_host.h"
#include "records/agents_records.h"

namespace qox {

struct AgentsStore;

/// "HH:MM" (a leading "+" allowed on the hours, blanks trimmed) as the
/// minute of the day; nothing unless hours < 24 and minutes < 60.
std::optional<std::uint32_t> parse_hhmm(const std::string& text);

/// (fired, fired_day) for an agent switched on, saved or made now: the
/// seconds, and today only for a daily or weekly time already reached.
std::pair<std::uint64_t, std::uint32_t> arm_today(const Trigger& trigger, const LocalNow& now);

/// Whether the agent's own schedule is due now. Disabled agents and other
/// triggers never are.
bool schedule_due(const Agent& agent, const LocalNow& now);

/// Walks the agents in order and yields, marking each (fired, fired_day; a
/// single date also switches off), the ids of those due now.
std::vector<std::string> next_due_agent(std::vector<Agent>& agents, const LocalNow& now);

/// The ids of the enabled agents whose panel trigger waits for `what`
/// ("site_down" or "site_up") at `address` (an empty target matches every
/// address), each marked as fired.
std::vector<std::string> next_panel_agent(std::vector<Agent>& agents, const std::string& what,
                                          const std::string& address, const LocalNow& now);

/// "dom", "seg", "ter", "qua", "qui", "sex", "sáb" for 0 to 6.
std::string weekday_short_name(std::uint8_t day);

/// A YYYYMMDD number as DD/MM/YYYY.
std::string format_day(std::uint32_t day);

/// The trigger in words, for people and assistants.
std::string describe_trigger(const Trigger& trigger);

/// Same kind and the same fields (lists in the same order).
bool same_trigger(const Trigger& a, const Trigger& b);

/// One check of the reminder thread: marks and saves the due agents under
/// the lock, then starts a run of each (cause "chegou o horário"), in store
/// order. Answers their ids.
std::vector<std::string> reminder_tick(AgentsStore& store);

/// The site watch saw `address` go down ("site_down") or come back
/// ("site_up"): starts the agents waiting for it with the watch's cause and
/// the site's error as payload. Answers their ids.
std::vector<std::string> fire_panel_agents(AgentsStore& store, const std::string& what, const std::string& address,
                                           const std::string& error);

/// The reminder thread's pauses: before the first check and between checks.
struct ReminderTiming {
  std::chrono::milliseconds first{15000};
  std::chrono::milliseconds period{15000};
};

/// The reminder thread's body: checks until `stop` is requested; a check
/// that throws is logged and the loop goes on.
void reminder_loop(const std::shared_ptr<AgentsStore>& store, const ReminderTiming& timing, std::stop_token stop);

/// Starts the reminder thread for the life of the program (every 15 s, the
/// first check 15 s after start). False when it could not start.
bool reminder_ticker_thread(std::shared_ptr<AgentsStore> store);

}  // namespace qox
