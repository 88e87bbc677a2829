#include "launch/child.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

#include "proc/pidfd.h"
#include "proc/spawn.h"

namespace qox {

void Fd::reset(int fd) {
  fd_.reset(fd);
  end_watch_.reset();
}

ssize_t read_agent_output(int fd, int end_watch, std::optional<std::chrono::steady_clock::time_point>& ended,
                          char* buf, std::size_t n) {
  if (end_watch < 0) return ::read(fd, buf, n);
  for (;;) {
    int timeout = -1;
    if (ended) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*ended + kAgentOutputGrace -
                                                                              std::chrono::steady_clock::now());
      if (left.count() <= 0) return 0;  // the agent is gone: its output ends with it
      timeout = static_cast<int>(left.count()) + 1;
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {end_watch, POLLIN, 0}};
    const int r = ::poll(p, ended ? 1 : 2, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return ::read(fd, buf, n);
    }
    if (!ended && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) ended = std::chrono::steady_clock::now();
    // Data, the writers' end, or an error: read says which.
    if (p[0].revents) return ::read(fd, buf, n);
  }
}

std::string system_error_text(int err) {
  switch (err) {
    case EPIPE: return "o programa fechou a entrada";
    case ETIMEDOUT: return "tempo esgotado esperando que ele lesse a entrada";
    case ENOENT: return "arquivo ou pasta não encontrado";
    case EACCES: return "permissão negada";
    case ENOEXEC: return "o arquivo não é um programa";
    case ENOTDIR: return "um caminho não é uma pasta";
    case EISDIR: return "é uma pasta";
    case E2BIG: return "argumentos longos demais";
    case ENOMEM: return "memória insuficiente";
    case EMFILE:
    case ENFILE: return "arquivos abertos demais";
    default: {
      char buf[256];
      return ::strerror_r(err, buf, sizeof buf);
    }
  }
}

namespace {

// Writing to an agent that has ended answers EPIPE instead of ending us.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

struct Pipe {
  Fd read;
  Fd write;
};

bool make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  return true;
}

}  // namespace

Result<StartedChild> AgentChild::start(const SpawnSpec& spec) {
  ignore_sigpipe();
  Pipe in, out, err;
  if (!make_pipe(in) || !make_pipe(out) || !make_pipe(err)) return fail(system_error_text(errno));
  // Room for a long first message: the write then finishes at once even
  // before the agent starts reading.
  ::fcntl(in.write.get(), F_SETPIPE_SZ, 1 << 20);

  proc::SpawnOptions options;
  options.argv.push_back(spec.program);
  options.argv.insert(options.argv.end(), spec.args.begin(), spec.args.end());
  options.env = spec.env;
  if (spec.cwd) options.cwd = *spec.cwd;
  options.in = in.read.get();
  options.out = out.write.get();
  options.err = err.write.get();
  options.grouping = proc::Grouping::OwnGroup;
  // An agent and all it starts end with this program, however it ends.
  options.ends_with_program = true;
  const proc::Spawned started = proc::spawn(options);
  if (!started) return fail(system_error_text(started.error));
  // The keeper: ours to reap, and what the pidfd watches (it ends as the
  // program ends; SIGKILL to it ends the program).
  const pid_t pid = started.pid;

  const int pidfd = proc::open_pidfd(pid);
  // Opened while the keeper holds the program unreaped: it names that
  // process and no later one.
  const int program_pidfd = started.program != pid ? proc::open_pidfd(started.program) : -1;
  StartedChild s;
  s.in = std::move(in.write);
  s.out = std::move(out.read);
  s.err = std::move(err.read);
  // The readers of both streams stop waiting soon after the program ends,
  // even when something it left behind still holds them.
  if (pidfd >= 0) {
    s.out.set_end_watch(::fcntl(pidfd, F_DUPFD_CLOEXEC, 0));
    s.err.set_end_watch(::fcntl(pidfd, F_DUPFD_CLOEXEC, 0));
  }
  s.child = std::shared_ptr<AgentChild>(new AgentChild(pid, started.program, pidfd, program_pidfd));
  return s;
}

void AgentChild::kill_program() {
  if (program_pidfd_) {
    proc::send_pidfd_signal(program_pidfd_.get(), SIGKILL);
  } else if (pidfd_) {
    proc::send_pidfd_signal(pidfd_.get(), SIGKILL);
  } else {
    ::kill(pid_, SIGKILL);
  }
}

AgentChild::~AgentChild() {
  std::lock_guard<std::mutex> lock(wait_mutex_);
  if (reaped_) return;
  kill_program();
  (void)proc::reap(pid_);
}

void AgentChild::kill() {
  if (program_pidfd_ || pidfd_) {
    kill_program();
    return;
  }
  // Without a pidfd the pid is ours only until it is reaped.
  std::unique_lock<std::mutex> lock(wait_mutex_, std::try_to_lock);
  if (lock.owns_lock() && !reaped_) ::kill(pid_, SIGKILL);
}

bool AgentChild::exited() const {
  std::lock_guard<std::mutex> lock(wait_mutex_);
  if (reaped_) return true;
  siginfo_t info{};
  info.si_pid = 0;
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid != 0;
}

std::optional<int> AgentChild::wait() {
  std::lock_guard<std::mutex> lock(wait_mutex_);
  if (reaped_) return code_;
  const auto st = proc::reap(pid_);
  reaped_ = true;
  if (st && WIFEXITED(*st)) code_ = WEXITSTATUS(*st);
  return code_;
}

bool AgentChild::reaped() const {
  std::lock_guard<std::mutex> lock(wait_mutex_);
  return reaped_;
}

AgentInput::AgentInput(Fd fd) : fd_(std::move(fd)) {
  if (fd_) {
    const int fl = ::fcntl(fd_.get(), F_GETFL);
    if (fl >= 0) ::fcntl(fd_.get(), F_SETFL, fl | O_NONBLOCK);
  }
}

Status AgentInput::write_all(std::string_view text, std::chrono::milliseconds limit) {
  ignore_sigpipe();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!fd_) return fail(system_error_text(EPIPE));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd_.get(), text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        fd_.reset();
        return fail(system_error_text(ETIMEDOUT));
      }
      pollfd p{fd_.get(), POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
      continue;
    }
    const int e = n < 0 ? errno : EPIPE;
    fd_.reset();
    return fail(system_error_text(e));
  }
  return {};
}

void AgentInput::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  fd_.reset();
}

}  // namespace qox
