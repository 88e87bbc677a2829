/*
 * Turns a named command call into a result. A call is looked up by name, its arguments are checked
 * against the declaration, and the matching handler runs with the shared state; handler exceptions
 * become error results. invoke runs this as a task on a growing worker pool, or on a thread of its
 * own for commands whose table entry asks for one, and hands the result to the reply. Shutdown
 * drains the pool first and then waits for the separate threads, which a counter tracks.
 */
#include "app/dispatcher.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "app/arg_readers.h"
#include "json/value.h"
#include "platform/log.h"
#include "platform/threads.h"

namespace qox {

std::string unknown_command_text(const std::string& name) { return "Command " + name + " not found"; }

std::string compact_json(const nlohmann::json& value) { return json::write_value(value, json::Style::compact); }

std::string compact_json(const Answer& value) { return json::write_value(value, json::Style::compact); }

std::string reply_json_text(const Result<Answer>& result) {
  Answer out = Answer::object();
  if (result) {
    out["ok"] = *result;
  } else {
    out["err"] = result.error();
  }
  return compact_json(out);
}

// Goes through the Answer overload so that both value types get the same envelope from one writer.
std::string reply_json_text(const Result<nlohmann::json>& result) {
  if (!result) return reply_json_text(Result<Answer>(fail(result.error())));
  return reply_json_text(Result<Answer>(Answer(*result)));
}

// Walks the declared arguments in order and stops at the first failure. Keys the command does not
// declare are ignored.
std::optional<std::string> check_args(const CommandDecl& decl, const nlohmann::json& args) {
  static const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json& obj = args.is_object() ? args : empty;
  const std::string name(decl.name);
  for (const auto& a : decl.args) {
    const std::string key(a.key);
    auto it = obj.find(key);
    const bool optional = a.kind == ArgKind::OptText || a.kind == ArgKind::OptBool || a.kind == ArgKind::OptJson;
    if (it == obj.end()) {
      if (optional) continue;
      return "command " + name + " missing required key " + key;
    }
    // For an optional argument an explicit null counts as absent; for a required one null goes on
    // to the kind check below.
    if (optional && it->is_null()) continue;
    if (auto reason = arg_kind_error(a.kind, *it)) {
      return "invalid args `" + key + "` for command `" + name + "`: " + *reason;
    }
  }
  return std::nullopt;
}

namespace {

// Workers for the commands. Many commands wait (a step's check, an ending's
// grace, a service stop, a network round trip) without using a core, so
// waiting ones must never take every worker: when a task finds none idle, a
// new worker starts, up to a high cap; the extra ones leave after a minute
// without work.
class WorkerPool {
 public:
  // The cap is never below the base: asking for 300 workers with a cap of 256 gives a cap of 300.
  WorkerPool(std::size_t base, std::size_t cap) : base_(base), cap_(std::max(base, cap)) {}
  ~WorkerPool() { join(); }

  void post(std::function<void()> task) {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      tasks_.push_back(std::move(task));
      // A notified worker stays counted in idle_ until it wakes and retakes the lock, so the queue
      // length is compared with idle_ instead of testing idle_ for zero. With one idle worker, a
      // first task notifies it (1 > 1 is false), and a second posted before it wakes starts a new
      // worker (2 > 1).
      if (tasks_.size() > idle_ && live_ < cap_) {
        start_worker();
      } else {
        cv_.notify_one();
      }
      done.swap(retired_);
    }
    // Retired threads are joined after mu_ is released, so other posts and workers are not held up
    // meanwhile.
    for (auto& t : done) t.join();
  }

  /// Runs what is queued to its end, then stops every worker.
  void join() {
    // Both lists are swapped out under the lock and joined outside it, because workers need mu_ to
    // drain the queue and leave. A second call finds both lists empty and returns, so the
    // destructor may follow an explicit shutdown.
    std::list<std::thread> threads;
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
      threads.swap(threads_);
      done.swap(retired_);
    }
    for (auto& t : threads)
      if (t.joinable()) t.join();
    for (auto& t : done) t.join();
  }

 private:
  // Called with mu_ held; the worker finds its own entry to retire itself.
  void start_worker() {
    ++live_;
    threads_.emplace_back();
    // A list keeps this iterator valid while other workers come and go. The new thread first locks
    // mu_, which the caller still holds, so it cannot touch its entry before the assignment below
    // is done.
    auto self = std::prev(threads_.end());
    *self = std::thread([this, self] { run(self); });
  }

  void run(std::list<std::thread>::iterator self) {
    std::unique_lock lock(mu_);
    for (;;) {
      while (tasks_.empty() && !stopping_) {
        ++idle_;
        const bool timed_out = cv_.wait_for(lock, std::chrono::seconds(60)) == std::cv_status::timeout;
        --idle_;
        // A timeout alone is not enough to leave: a task may have arrived just as the wait ended,
        // and the base workers stay however long they idle.
        if (timed_out && tasks_.empty() && !stopping_ && live_ > base_) {
          --live_;
          // A thread cannot join itself, so it leaves its handle in retired_ for the next post or
          // join to collect.
          retired_.push_back(std::move(*self));
          threads_.erase(self);
          return;
        }
      }
      if (tasks_.empty()) break;  // stopping, nothing left
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      // The task runs unlocked, so other workers can take tasks and a command may itself post.
      lock.unlock();
      task();
      lock.lock();
    }
    --live_;
  }

  const std::size_t base_;
  const std::size_t cap_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::list<std::thread> threads_;
  std::vector<std::thread> retired_;
  std::size_t idle_ = 0;
  std::size_t live_ = 0;
  bool stopping_ = false;
};

// Zero asks for the default: twice the hardware threads, but at least 8. A machine with 16 gives
// 32; one with 2, or where the count is unknown and reported as 0, gives 8.
std::size_t pool_size(std::size_t asked) {
  if (asked) return asked;
  const std::size_t hw = std::thread::hardware_concurrency();
  return std::max<std::size_t>(8, 2 * hw);
}

// Beyond this many commands at once, new ones wait for a worker.
constexpr std::size_t kMaxWorkers = 256;

}  // namespace

// Commands on several threads read the table without a lock, so it must stay unchanged after
// construction.
struct Dispatcher::Impl {
  std::shared_ptr<AppState> state;
  CommandTable table;
  WorkerPool pool;
  // Calls running on threads of their own; shutdown waits for them.
  std::mutex own_mutex;
  std::condition_variable own_done;
  std::size_t own_running = 0;

  Impl(std::shared_ptr<AppState> s, CommandTable t, std::size_t threads)
      : state(std::move(s)), table(std::move(t)), pool(threads, kMaxWorkers) {}
};

Dispatcher::Dispatcher(std::shared_ptr<AppState> state, CommandTable table, std::size_t threads)
    : impl_(std::make_unique<Impl>(std::move(state), std::move(table), pool_size(threads))) {}

Dispatcher::~Dispatcher() { shutdown(); }

// Must be called from outside a command: on a pool worker the thread would be joining itself, and
// on a separate thread it would wait for its own count to drop.
void Dispatcher::shutdown() {
  if (!impl_) return;
  impl_->pool.join();
  std::unique_lock lock(impl_->own_mutex);
  impl_->own_done.wait(lock, [this] { return impl_->own_running == 0; });
}

Result<nlohmann::json> Dispatcher::run(const std::string& name, const nlohmann::json& args) {
  auto r = answer(name, args);
  if (!r) return fail(r.error());
  return nlohmann::json(std::move(*r));
}

// The checks run in a fixed order, so a call with bad arguments gets the argument error even when
// its handler or the state is not available.
Result<Answer> Dispatcher::answer(const std::string& name, const nlohmann::json& args) {
  const CommandDecl* decl = find_command(name);
  if (!decl) return fail(unknown_command_text(name));
  if (auto err = check_args(*decl, args)) return fail(*err);
  const AnswerFn* fn = impl_->table.get_answer(name);
  if (!fn) return fail(kNotYetAvailable);
  if (!impl_->state) return fail(kNotYetAvailable);
  try {
    static const nlohmann::json empty = nlohmann::json::object();
    return (*fn)(*impl_->state, args.is_object() ? args : empty);
  } catch (const std::exception& e) {
    log_fatal(e.what());
  } catch (...) {
    log_fatal("exceção desconhecida");
  }
  return fail("erro inesperado no comando " + name + "; veja o log do Qox Util");
}

bool Dispatcher::invoke(const std::string& name, nlohmann::json args, Reply reply) {
  // Naming AnswerReply selects the other overload; the wrapper converts the value just before the
  // caller's reply sees it.
  return invoke(name, std::move(args), AnswerReply([reply = std::move(reply)](const Result<Answer>& r) {
                  if (!r) return reply(Result<nlohmann::json>(fail(r.error())));
                  reply(Result<nlohmann::json>(nlohmann::json(*r)));
                }));
}

// False is returned for an unknown name alone. Bad arguments and handler errors still return true
// and arrive through the reply.
bool Dispatcher::invoke(const std::string& name, nlohmann::json args, AnswerReply reply) {
  if (!find_command(name)) return false;
  auto task = [this, name, args = std::move(args), reply = std::move(reply)] {
    Result<Answer> result = answer(name, args);
    try {
      reply(result);
    } catch (const std::exception& e) {
      log_fatal(e.what());
    } catch (...) {
      log_fatal("exceção desconhecida");
    }
  };
  if (impl_->table.own_thread(name)) {
    {
      std::lock_guard lock(impl_->own_mutex);
      // Counted before the thread starts, so a shutdown in between cannot see zero and return
      // while the call is about to run.
      ++impl_->own_running;
    }
    // Held by shared handle because the task must survive a failed thread start: the pool then
    // runs the same one.
    auto shared = std::make_shared<decltype(task)>(std::move(task));
    const bool started = spawn_thread([this, shared] {
      (*shared)();
      std::lock_guard lock(impl_->own_mutex);
      // Notified with the mutex still held, so the waiting shutdown cannot return, and Impl cannot
      // be destroyed, before the notification is finished.
      if (--impl_->own_running == 0) impl_->own_done.notify_all();
    }, name);
    if (started) return true;
    {
      std::lock_guard lock(impl_->own_mutex);
      --impl_->own_running;
    }
    impl_->pool.post([shared] { (*shared)(); });
    return true;
  }
  impl_->pool.post(std::move(task));
  return true;
}

}  // namespace qox
