#include "proc/reaper.h"

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/threads.h"
#include "proc/pidfd.h"

namespace qox::proc {
namespace {

// One thread looks at the waiting children a few times a second and sleeps
// while there are none. Its state is never destroyed: the thread may still
// be waiting when the program ends, and it must not find its lock gone.
struct Reaper {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<pid_t> pids;
  bool started = false;

  void loop() {
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return !pids.empty(); });
      std::erase_if(pids, [](pid_t pid) {
        int status;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        return r == pid || (r < 0 && errno != EINTR);
      });
      lk.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      lk.lock();
    }
  }
};

Reaper& reaper() {
  static Reaper* r = new Reaper();
  return *r;
}

}  // namespace

void reap_later(pid_t pid) {
  Reaper& r = reaper();
  {
    std::lock_guard lk(r.mu);
    if (!r.started) r.started = spawn_thread([&r] { r.loop(); }, "reaper", ThreadLife::Program);
    if (r.started) {
      r.pids.push_back(pid);
      r.cv.notify_all();
      return;
    }
  }
  // No thread to hand it to: the caller waits, as it would without a reaper.
  (void)reap(pid);
}

}  // namespace qox::proc
