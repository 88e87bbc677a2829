/*
 * Keeps agents and runs in memory and writes them to agents.json, either at once or coalesced. The
 * save functions, agents_snapshot and next_agent_id expect the caller to hold the store's mutex,
 * while agents_view, flush_agents, stop_agent_run, delete_agent, agents_noticed and
 * update_agent_switches lock it themselves. Calling one of the latter with the lock held would
 * lock a non-recursive mutex twice. Changes a person is answered about follow one path: snapshot,
 * change, save or restore, release the lock, then emit through the host.
 */
#include "agents/agents_store.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "agents/schedule.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/threads.h"
#include "store/agents_file.h"
#include "store/stored_file.h"

namespace qox {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kWriteGap{250};

// The dirty mark and the time are updated before the save is tried, so a failed write also counts
// towards the 250 ms gap and is not retried until something asks for another save. An empty path
// means memory only and succeeds.
Status write_now(AgentsStore& store) {
  store.dirty = false;
  store.last_write = std::chrono::steady_clock::now();
  if (store.path.empty()) return {};
  if (auto st = save_agents_file(store.path, AgentsFile{store.agents, store.runs}); !st)
    return save_failed(store.path, st.error());
  return {};
}

// A copy of agents.json beside it, before agents it holds are refused, so
// what the next save drops is not lost.
void keep_copy(const fs::path& path) {
  if (const auto copy = keep_copy_aside(path)) write_log("cópia de agents.json guardada como " + copy->filename().string());
}

}  // namespace

// Leaving out dots and slashes means an id such as "../x" cannot lead out of the agents folder; 64
// characters pass, 65 do not.
bool safe_agent_id(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::shared_ptr<AgentsStore> load_agents_runtime(const fs::path& agents_path, const fs::path& agents_folder,
                                                 std::shared_ptr<AgentsHost> host) {
  AgentsFile loaded = load_agents_file(agents_path);
  auto store = std::make_shared<AgentsStore>();
  store->path = agents_path;
  store->home = agents_folder;
  store->host = std::move(host);
  std::vector<Agent> kept;
  bool refused = false;
  for (auto& a : loaded.agents) {
    if (safe_agent_id(a.id)) {
      kept.push_back(std::move(a));
      continue;
    }
    // Copied once, before the first refusal is logged, however many agents are refused. The file
    // itself still holds them until the next save.
    if (!refused) keep_copy(agents_path);
    refused = true;
    write_log("agents.json: agente recusado, id inválido para uma pasta");
  }
  store->agents = std::move(kept);
  store->runs = std::move(loaded.runs);
  return store;
}

Status save_agents(AgentsStore& store) { return write_now(store); }

AgentsSnapshot agents_snapshot(const AgentsStore& store) { return AgentsSnapshot{store.agents, store.runs}; }

// `before` must be taken under the same hold of the lock as the change, or a restore would also
// undo what others did in between.
Status save_agents_or_restore(AgentsStore& store, AgentsSnapshot before) {
  auto st = write_now(store);
  if (!st) {
    store.agents = std::move(before.agents);
    store.runs = std::move(before.runs);
  }
  return st;
}

// If the last write was 100 ms ago, the change is marked dirty and a thread sleeps the remaining
// 150 ms. Calls made meanwhile return at flush_pending, and that one write takes the whole state
// as it is by then.
void save_agents_soon(AgentsStore& store) {
  const auto now = std::chrono::steady_clock::now();
  if (now - store.last_write >= kWriteGap) {
    (void)write_now(store);
    return;
  }
  store.dirty = true;
  if (store.flush_pending) return;
  store.flush_pending = true;
  const auto wait = kWriteGap - (now - store.last_write);
  // A weak pointer, so the sleeping thread does not keep the store alive; if the store is gone,
  // nothing is written.
  std::weak_ptr<AgentsStore> weak = store.weak_from_this();
  const bool started = spawn_thread(
      [weak, wait] {
        std::this_thread::sleep_for(wait);
        if (auto s = weak.lock()) {
          std::lock_guard lock(s->mutex);
          s->flush_pending = false;
          // A direct save during the sleep has already cleared dirty, and a second write would be
          // needless.
          if (s->dirty) (void)write_now(*s);
        }
      },
      "agents.json");
  if (!started) {
    store.flush_pending = false;
    (void)write_now(store);
  }
}

void flush_agents(AgentsStore& store) {
  std::lock_guard lock(store.mutex);
  if (store.dirty) (void)write_now(store);
}

// With prefix "a", 1700000000 seconds and counter 1 the id is "a17000000001". The counter restarts
// with the program, so ids from the file can collide; each collision raises it and tries again.
// Folders are checked only for prefix "a", as they belong to agents.
std::string next_agent_id(AgentsStore& store, const std::string& prefix, std::uint64_t secs) {
  for (;;) {
    ++store.counter;
    std::string id = prefix + std::to_string(secs) + std::to_string(store.counter);
    const bool taken =
        std::any_of(store.agents.begin(), store.agents.end(), [&](const Agent& a) { return a.id == id; }) ||
        std::any_of(store.runs.begin(), store.runs.end(), [&](const Run& r) { return r.id == id; });
    std::error_code ec;
    if (!taken && !(prefix == "a" && !store.home.empty() && fs::exists(store.home / id, ec))) return id;
  }
}

AgentsView agents_view(AgentsStore& store) {
  std::lock_guard lock(store.mutex);
  AgentsView view;
  view.agents = store.agents;
  view.runs.assign(store.runs.rbegin(), store.runs.rend());
  for (const auto& [id, _] : store.live) view.live.push_back(id);
  view.notices = store.notices;
  return view;
}

// Queued firings go under the same lock that sets the stop flag. The chat key is copied out so
// that the host is called after the lock is released, and the wake-up lets a run waiting in a gate
// see the flag.
void stop_agent_run(AgentsStore& store, const std::string& id) {
  std::optional<std::string> key;
  {
    std::lock_guard lock(store.mutex);
    store.queued.erase(id);
    auto it = store.live.find(id);
    if (it != store.live.end()) {
      it->second.stop = true;
      key = it->second.session_key;
      store.wake.notify_all();
    }
  }
  if (key && store.host) store.host->interrupt_turn(*key);
}

// The run is stopped first and outside the lock, since stop_agent_run takes it. A failed save
// brings back the agent and its runs, but not the stopped run or the dropped firings.
Status delete_agent(AgentsStore& store, const std::string& id) {
  stop_agent_run(store, id);
  Status saved;
  {
    std::lock_guard lock(store.mutex);
    auto before = agents_snapshot(store);
    std::erase_if(store.agents, [&](const Agent& a) { return a.id == id; });
    std::erase_if(store.runs, [&](const Run& r) { return r.agent == id; });
    store.queued.erase(id);
    saved = save_agents_or_restore(store, std::move(before));
  }
  if (store.host) store.host->emit_agents();
  return saved;
}

// Ids are collected under the lock and deleted after it, because delete_agent locks again. An
// agent that is enabled or has a live run is spared, and clearing the set means it is not
// considered again at the next call.
void agents_noticed(AgentsStore& store) {
  std::vector<std::string> doomed;
  {
    std::lock_guard lock(store.mutex);
    store.notices.clear();
    for (const auto& id : store.delete_when_seen) {
      auto it = std::find_if(store.agents.begin(), store.agents.end(), [&](const Agent& a) { return a.id == id; });
      if (it != store.agents.end() && !it->enabled && !store.live.contains(id)) doomed.push_back(id);
    }
    store.delete_when_seen.clear();
  }
  // An agent agents.json does not let go of stays (off) as the file has
  // it; the writer logs why.
  for (const auto& id : doomed) {
    if (auto st = delete_agent(store, id); !st) {
    }
  }
  if (store.host) store.host->emit_agents();
}

Status update_agent_switches(AgentsStore& store, const std::string& id, std::optional<bool> enabled,
                             std::optional<bool> trusted) {
  // Read before locking, because host calls are not made under the store's mutex.
  const LocalNow now = store.host ? store.host->local_now() : local_now();
  Status saved;
  {
    std::lock_guard lock(store.mutex);
    auto it = std::find_if(store.agents.begin(), store.agents.end(), [&](const Agent& a) { return a.id == id; });
    if (it == store.agents.end()) return fail(kAgentGone);
    auto before = agents_snapshot(store);
    if (enabled && !*enabled) it->enabled = false;
    if (enabled && *enabled) {
      // Armed only when going from off to on; switching on an agent that is already on must keep
      // its fired marks, though it still clears pending.
      if (!it->enabled) std::tie(it->fired, it->fired_day) = arm_today(it->trigger, now);
      it->enabled = true;
      it->pending = false;
    }
    if (trusted) it->trusted = *trusted;
    saved = save_agents_or_restore(store, std::move(before));
  }
  if (store.host) store.host->emit_agents();
  return saved;
}

// An agent without steps also passes, as all_of is true for an empty list.
bool assistant_may_change(const Agent& agent) {
  if (agent.pending) return true;
  return std::all_of(agent.steps.begin(), agent.steps.end(), [](const Step& s) { return s.kind == "notice"; });
}

}  // namespace qox
