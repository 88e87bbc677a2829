// The chat operations behind the page's chat commands and the other senders.
#include "session/chat_commands.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "session/chat_key.h"
#include "session/stream.h"

namespace qox {
namespace {

using nlohmann::json;

// How long an interrupt may wait for Claude Code to take it; a process that
// does not read its input in that time is ended instead.
constexpr auto kInterruptWrite = std::chrono::seconds(2);

// The lines of an outside turn, from the threads that apply the turn's
// actions to the sender's thread.
class OutsideChannel : public SessionObserver {
 public:
  explicit OutsideChannel(bool shows_request) : shows_request_(shows_request) {}
  bool shows_request() const override { return shows_request_; }
  void on_line(const std::string& line) override {
    std::lock_guard lock(mu_);
    lines_.push_back(line);
    cv_.notify_one();
  }
  void on_closed() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_one();
  }
  /// The next line; none once the chat dropped the channel and it is empty.
  std::optional<std::string> next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !lines_.empty() || closed_; });
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool closed_ = false;
  const bool shows_request_;
};

// Everything a locked step leaves to do after the lock is released.
struct Deferred {
  SessionActions actions;
  std::vector<TakenChild> children;
  std::shared_ptr<SessionObserver> observer;

  void add(StopOutcome&& o) {
    actions.insert(actions.end(), std::make_move_iterator(o.actions.begin()),
                   std::make_move_iterator(o.actions.end()));
    children.insert(children.end(), std::make_move_iterator(o.children.begin()),
                    std::make_move_iterator(o.children.end()));
  }
  void run(const std::shared_ptr<SessionTable>& table, const std::string& key) {
    end_taken_children(std::move(children));
    if (!actions.empty()) apply_session_actions(table, key, std::move(actions), observer);
  }
};

Session* find(SessionTable& table, const std::string& key) {
  const auto it = table.sessions.find(key);
  return it == table.sessions.end() ? nullptr : &it->second;
}

}  // namespace

nlohmann::ordered_json session_status_json(const SessionStatus& st) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["lines"] = st.lines;
  out["busy"] = st.busy;
  auto pending = nlohmann::ordered_json::array();
  for (const auto& p : st.pending) pending.push_back(nlohmann::ordered_json::parse(p.dump()));
  out["pending"] = std::move(pending);
  out["orq"] = st.orq;
  out["live"] = st.live;
  out["queued"] = st.queued;
  return out;
}

SessionStatus open_session(const std::shared_ptr<SessionTable>& table, const std::string& key, AgentKind kind,
                           bool replay) {
  SessionStatus st;
  if (replay) st.lines = table->host->read_chat_log(key);
  std::lock_guard lock(table->mutex);
  Session& s = table->session_for(key, kind);
  s.live = true;
  st.busy = s.busy;
  st.pending = s.pending;
  for (const auto& m : s.queue) st.queued.push_back(m.text);
  return st;
}

void leave_chat(const std::shared_ptr<SessionTable>& table, const std::string& key) {
  std::vector<TakenChild> taken;
  {
    std::lock_guard lock(table->mutex);
    Session* s = find(*table, key);
    if (!s) return;
    s->live = false;
    if (!s->busy) {
      s->claude_signature.reset();
      taken = take_agent_children(table->procs, key);
    }
  }
  end_taken_children(std::move(taken));
}

StopOutcome end_turn_after_stop(SessionTable& table, const std::string& key, Session& s) {
  StopOutcome out;
  s.claude_signature.reset();
  out.children = take_agent_children(table.procs, key);
  if (out.children.empty()) out.actions = finish_turn(s, std::nullopt);
  return out;
}

void stop_chat(const std::shared_ptr<SessionTable>& table, const std::string& key) {
  Deferred later;
  {
    std::lock_guard lock(table->mutex);
    Session* s = find(*table, key);
    if (!s) return;
    later.observer = s->observer;
    if (s->busy) {
      // A stop ends the turn as the person's, whatever the agent: no error,
      // no start over, and the queue waits only when hurried.
      s->stopped = true;
      later.add(end_turn_after_stop(*table, key, *s));
    } else {
      s->claude_signature.reset();
      later.children = take_agent_children(table->procs, key);
    }
  }
  later.run(table, key);
}

void interrupt_chat(const std::shared_ptr<SessionTable>& table, const std::string& key) {
  Deferred later;
  std::uint64_t generation = 0;
  bool ask_claude = false;
  {
    std::lock_guard lock(table->mutex);
    Session* s = find(*table, key);
    if (!s || !s->busy) return;
    later.observer = s->observer;
    // Set before the request goes out, so that however soon the agent's
    // answer arrives the turn ends as stopped.
    s->stopped = true;
    generation = s->generation;
    ask_claude = s->kind == AgentKind::claude && table->procs.claude.contains(key);
    if (!ask_claude) later.add(end_turn_after_stop(*table, key, *s));
  }
  if (!ask_claude) return later.run(table, key);
  // Written without the table lock and bounded in time: a Claude Code that
  // does not read its input must not hold up the other chats.
  if (write_claude_stdin(table->procs.claude, key, interrupt_request(now_millis()), kInterruptWrite)) return;
  {
    std::lock_guard lock(table->mutex);
    Session* s = find(*table, key);
    if (!s || !s->busy || s->generation != generation) return;
    later.observer = s->observer;
    later.add(end_turn_after_stop(*table, key, *s));
  }
  later.run(table, key);
}

Status clear_chat(const std::shared_ptr<SessionTable>& table, const std::string& key) {
  if (auto st = table->host->chat_log_removable(key); !st) return st;
  std::vector<TakenChild> taken;
  std::shared_ptr<SessionObserver> dropped;
  {
    std::lock_guard lock(table->mutex);
    if (Session* s = find(*table, key)) {
      Session fresh(s->kind);
      fresh.live = s->live;
      fresh.generation = s->generation + 1;
      dropped = std::move(s->observer);
      *s = std::move(fresh);
    }
    taken = take_agent_children(table->procs, key);
  }
  end_taken_children(std::move(taken));
  if (dropped) dropped->on_closed();
  return table->host->delete_chat_log(key);
}

void unqueue_chat(const std::shared_ptr<SessionTable>& table, const std::string& key) {
  std::size_t n = 0;
  bool idle = false;
  {
    std::lock_guard lock(table->mutex);
    Session* s = find(*table, key);
    if (!s) return;
    n = s->queue.size();
    s->queue.clear();
    idle = !s->busy;
  }
  if (n == 0) return;
  // Told now as on reopening.
  const std::string dropped = qox_dropped_note_line(n);
  table->host->record_chat_line(key, dropped);
  keep_waiting_count(*table, key);
  if (auto note = table->host->flush_chat_log(key)) table->host->relay_line(key, *note);
  table->host->relay_line(key, dropped);
  table->host->relay_line(key, qox_queue_line(n, false, {}));
  // What waited for the last answer's process to leave was the page's next
  // turn: given up, there is none.
  if (idle) table->host->relay_line(key, qox_turn_line(std::nullopt, false, false));
}

void hurry_chat(const std::shared_ptr<SessionTable>& table, const std::string& key) {
  {
    std::lock_guard lock(table->mutex);
    Session* s = find(*table, key);
    if (s && s->busy && !s->queue.empty()) s->hurry = true;
  }
  interrupt_chat(table, key);
}

std::optional<std::string> send_from_outside(const std::shared_ptr<SessionTable>& table, const std::string& key,
                                             Message msg, const OutsideLineFn& on_line, bool show_request) {
  {
    std::lock_guard lock(table->mutex);
    if (Session* s = find(*table, key); s && s->busy)
      return "o " + std::string(agent_short_name(s->kind)) + " ainda está respondendo";
  }
  auto channel = std::make_shared<OutsideChannel>(show_request);
  if (auto st = start_turn(table, key, std::move(msg), channel); !st) return st.error();

  std::optional<std::string> result;
  while (auto line = channel->next()) {
    const auto parsed = parse_stream_line(*line);
    if (!parsed) continue;
    if (on_line) on_line(*line, *parsed);
    if (stream_line_type(*parsed) != "qox_turn") continue;
    if (const auto it = parsed->find("error"); it != parsed->end() && it->is_string()) result = it->get<std::string>();
    break;
  }

  std::lock_guard lock(table->mutex);
  if (Session* s = find(*table, key); s && s->observer == channel) s->observer.reset();
  return result;
}

void stop_all_agents(SessionTable& table) {
  // Turns still running end first, in the program's own words, so that their
  // chats say so even when the program is gone before their readers report
  // the exits (which then belong to an older generation).
  std::vector<std::pair<std::string, SessionActions>> ended;
  {
    std::lock_guard lock(table.mutex);
    for (auto& [key, s] : table.sessions) {
      if (!s.busy) {
        // Messages that waited for an answered turn's process to leave: not
        // sent either, and said so as for those behind a running turn.
        if (s.queue.empty()) continue;
        const std::string dropped = qox_dropped_note_line(s.queue.size(), "o Qox Util foi fechado antes");
        ended.emplace_back(key, SessionActions{action::Log{dropped}, action::Line{dropped},
                                               action::Line{qox_queue_line(s.queue.size(), false, {})}});
        s.queue.clear();
        s.queue_after_exit = false;
        continue;
      }
      ++s.generation;
      SessionActions actions = end_turn_by_program(s, closed_by_program_text(s.kind, true), "o Qox Util foi fechado antes");
      // Nothing starts again while the program closes.
      std::erase_if(actions, [](const SessionAction& a) {
        return std::holds_alternative<action::StartQueued>(a) || std::holds_alternative<action::Relaunch>(a) ||
               std::holds_alternative<action::Delegate>(a);
      });
      ended.emplace_back(key, std::move(actions));
    }
  }
  for (auto& [key, actions] : ended) {
    apply_session_actions(table.shared_from_this(), key, std::move(actions));
    keep_waiting_count(table, key);
  }
  kill_all_agent_children(table.procs);
  table.end_silence_watch();
}

void chats_off_screen(SessionTable& table) {
  std::vector<TakenChild> taken;
  {
    std::lock_guard lock(table.mutex);
    for (auto& [key, s] : table.sessions) {
      s.live = false;
      if (s.busy) continue;
      s.claude_signature.reset();
      auto mine = take_agent_children(table.procs, key);
      taken.insert(taken.end(), std::make_move_iterator(mine.begin()), std::make_move_iterator(mine.end()));
    }
  }
  end_taken_children(std::move(taken));
}

ChatActivityCount count_chat_activity(SessionTable& table) {
  ChatActivityCount out;
  std::lock_guard lock(table.mutex);
  for (const auto& [key, s] : table.sessions) {
    if (!s.busy) continue;
    ++out.answering;
    if (!s.pending.empty()) ++out.waiting;
  }
  return out;
}

ChatActivityFlags chat_activity_of(SessionTable& table, const std::string& key) {
  std::lock_guard lock(table.mutex);
  const auto it = table.sessions.find(key);
  if (it == table.sessions.end() || !it->second.busy) return {};
  return {true, !it->second.pending.empty()};
}

}  // namespace qox
