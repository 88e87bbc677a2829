#include "platform/threads.h"

#include "platform/log.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/log.h"

namespace qox {

bool run_guarded(const std::function<void()>& body) {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    log_fatal(e.what());
  } catch (...) {
    log_fatal("exceção desconhecida");
  }
  return false;
}

namespace {

// The task threads still running, by name. Never destroyed: a thread may end
// while the program's statics are being destroyed.
struct LiveTasks {
  std::mutex mutex;
  std::condition_variable ended;
  std::multiset<std::string> names;
};
LiveTasks& live_tasks() {
  static LiveTasks* live = new LiveTasks();
  return *live;
}

}  // namespace

std::atomic<int> g_refused_starts{0};

void spawn_thread_or_log(std::function<void()> body, const std::string& name, ThreadLife life) {
  if (!spawn_thread(std::move(body), name, life))
    write_log("não consegui iniciar a tarefa \"" + name + "\": o sistema recusou mais uma linha de execução");
}

void refuse_next_thread_starts(int count) { g_refused_starts = count; }

bool spawn_thread(std::function<void()> body, std::string name, ThreadLife life) {
  for (int left = g_refused_starts.load(); left > 0;)
    if (g_refused_starts.compare_exchange_weak(left, left - 1)) return false;
  const bool task = life == ThreadLife::Task;
  std::string shown = name.empty() ? "sem nome" : name;
  LiveTasks& live = live_tasks();
  if (task) {
    std::lock_guard lock(live.mutex);
    live.names.insert(shown);
  }
  try {
    std::thread t([body = std::move(body), name = std::move(name), shown, task, &live]() mutable {
      if (!name.empty()) set_thread_name(name);
      {
        // The body and what it captured are gone before the thread counts as
        // ended: a waiter may destroy what their destructors still reach.
        auto work = std::move(body);
        run_guarded(work);
        run_guarded([&] { work = nullptr; });
      }
      if (task) {
        std::lock_guard lock(live.mutex);
        live.names.erase(live.names.find(shown));
        live.ended.notify_all();
      }
    });
    t.detach();
    return true;
  } catch (const std::system_error&) {
    if (task) {
      std::lock_guard lock(live.mutex);
      live.names.erase(live.names.find(shown));
    }
    return false;
  }
}

std::vector<std::string> wait_for_task_threads(std::chrono::milliseconds limit) {
  LiveTasks& live = live_tasks();
  std::unique_lock lock(live.mutex);
  live.ended.wait_for(lock, limit, [&] { return live.names.empty(); });
  return {live.names.begin(), live.names.end()};
}

void run_spread(std::size_t n, std::size_t helpers, const std::function<void(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex error_lock;
  std::exception_ptr error;
  // Items are handed out one at a time, so whoever runs takes what a helper
  // that never started would have done.
  auto drain = [&] {
    try {
      for (std::size_t i; !failed.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < n;) work(i);
    } catch (...) {
      const std::lock_guard<std::mutex> hold(error_lock);
      if (!error) error = std::current_exception();
      failed = true;
    }
  };
  std::vector<std::jthread> threads;
  try {
    threads.reserve(helpers);
    for (std::size_t t = 0; t < helpers && t + 1 < n; ++t) threads.emplace_back(drain);
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  drain();
  for (auto& t : threads) t.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace qox
