#include "play/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

extern char** environ;

namespace qox::play {

Result<pid_t> start_detached(const std::string& command, const std::filesystem::path& cwd, int out_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);

  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
  // Descriptors of other parts of the program that missed close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());

  // The program ignores SIGPIPE; an ignored signal would be inherited across
  // exec, so every signal goes back to its default.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::string sh = "/bin/sh", dash_c = "-c", cmd = command;
  char* argv[] = {sh.data(), dash_c.data(), cmd.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/bin/sh", &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(std::strerror(rc));
  return pid;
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
