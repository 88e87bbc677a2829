#include "play/launch.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/threads.h"
#include "proc/spawn.h"

namespace qox::play {

Result<pid_t> start_detached(const std::string& command, const std::filesystem::path& cwd, int out_fd) {
  proc::SpawnOptions options{.argv = {"/bin/sh", "-c", command}};
  options.cwd = cwd;
  options.out = out_fd;
  options.err = out_fd;
  options.grouping = proc::Grouping::OwnSession;
  options.runtime_on_path = true;  // "npm run dev" where nvm's Node.js is not on PATH
  const proc::Spawned child = proc::spawn(options);
  if (!child) return fail(std::strerror(child.error));
  return child.pid;
}

namespace {

// One thread reaps every step still running after its check: it looks at the
// waiting children a few times a second and sleeps while there are none.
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
  static Reaper* r = new Reaper();  // never destroyed: its thread outlives main
  return *r;
}

}  // namespace

void reap_in_background(pid_t pid) {
  Reaper& r = reaper();
  std::lock_guard lk(r.mu);
  r.pids.push_back(pid);
  if (!r.started) r.started = spawn_thread([&r] { r.loop(); }, "reaper");
  r.cv.notify_all();
}

}  // namespace qox::play
