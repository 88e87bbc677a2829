/*
 * Starts child processes for tests and collects their output, and prepares temporary folders,
 * files and mounts. run_process runs a program through three pipes; start_hidden_test starts this
 * same test binary again for one test, and output_of_hidden_test reads what that test writes to
 * descriptor 3. run_in_private_mounts forks instead, runs a function in its own mount namespace
 * and brings its string back through a pipe. In all of them the parent closes its copy of the
 * write end, since the end of the output is seen only when no writer is left.
 */
#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace qox::test {
namespace fs = std::filesystem;

fs::path make_temp_dir(const std::string& prefix) {
  // mkdtemp replaces the six X in place, so the string holds the real name afterwards.
  std::string templ = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  return fs::path(templ);
}

void TempDirTest::SetUp() { dir_ = make_temp_dir(); }

// The given descriptors become 3, 4 and so on in the child, in the order of `fds`. Returns -1 when
// the child could not be started; otherwise the caller must wait for it.
pid_t start_hidden_test(const std::string& test, const std::vector<std::pair<std::string, std::string>>& env,
                        const std::vector<int>& fds) {
  // The link names the running binary whatever the current folder or argv[0] is.
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {exe, "--gtest_filter=" + test, "--gtest_also_run_disabled_tests"};
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    bool replaced = false;
    // Compared with the "=" included, so that replacing PATH leaves a variable such as PATH_EXTRA
    // alone.
    for (const auto& [k, v] : env) replaced = replaced || kv.rfind(k + "=", 0) == 0;
    if (!replaced) vars.push_back(kv);
  }
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  // These point into the strings of `args` and `vars`, which must not change from here until the
  // spawn.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Keeps the child's own test report out of the parent's output.
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // Out of the way first, so that no given descriptor lands on another
  // before that one is taken.
  constexpr int kAside = 1000;
  // With fds {4, 3}, 4 goes to 1000 and 3 to 1001, then 1000 to 3 and 1001 to 4; copying 4
  // straight to 3 would have lost the second one. The copies made by dup2 also drop the
  // close-on-exec flag.
  for (size_t i = 0; i < fds.size(); ++i) posix_spawn_file_actions_adddup2(&fa, fds[i], kAside + static_cast<int>(i));
  for (size_t i = 0; i < fds.size(); ++i)
    posix_spawn_file_actions_adddup2(&fa, kAside + static_cast<int>(i), 3 + static_cast<int>(i));
  // Closes the copies set aside and whatever else was inherited, so a stray write end cannot keep
  // a pipe open.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3 + static_cast<int>(fds.size()));
  pid_t pid = -1;
  // posix_spawn returns the error number itself, with 0 for success.
  const int rc = ::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

RunResult output_of_hidden_test(const std::string& test, const std::vector<std::pair<std::string, std::string>>& env,
                                std::chrono::milliseconds limit) {
  RunResult r;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return r;
  // The write end is closed in the parent right after this; otherwise the read below would not
  // reach the end of the stream.
  const pid_t pid = start_hidden_test(test, env, {fds[1]});
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return r;
  }
  // Ends the child if an exception leaves this function early. After the waitpid below it finds no
  // child and does nothing.
  const EndsAtExit ends{pid};
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    // Worked out again on each pass, so output that trickles in does not extend the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // Kills the child only once the limit has passed; a child that closed the pipe in time is left
  // to finish by itself.
  if (std::chrono::steady_clock::now() >= until) ::kill(pid, SIGKILL);
  int status = 0;
  // An exit code is kept as it is and a signal is added to 128, as shells do: SIGKILL (9) gives
  // 137.
  if (::waitpid(pid, &status, 0) == pid)
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// A write may take just part of the text, so it goes on from where it stopped. An error other than
// an interruption ends it without a report.
void write_all(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::vector<std::string> other_threads() {
  std::vector<std::string> names;
  const std::string self = std::to_string(::gettid());
  std::error_code ec;
  // Each entry is the id of one thread. With the error code, a folder that cannot be opened gives
  // an empty list instead of an exception.
  for (const auto& e : fs::directory_iterator("/proc/self/task", ec)) {
    if (e.path().filename() == self) continue;
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // A thread can end between the listing and the read; its id then stands in for the name.
    names.push_back(name.empty() ? e.path().filename().string() : name);
  }
  return names;
}

EndsAtExit::~EndsAtExit() {
  // waitpid with WNOHANG gives 0 only for a child that is still running, so one already collected
  // is not signalled. The check of pid matters because start_hidden_test returns -1 on failure,
  // and kill(-1) would reach every process it may signal.
  if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

void TempDirTest::TearDown() {
  std::error_code ec;
  // With the error code, a folder that cannot be fully removed does not make the test throw.
  fs::remove_all(dir_, ec);
}

namespace {

// The text goes in a single write, because the kernel takes an id map whole; a short write counts
// as a failure.
bool write_proc(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Empty when the process has its own mount namespace, else what refused it.
std::string enter_private_mounts() {
  // Read before unshare: in a new user namespace without a map, these calls return the overflow id
  // instead of the real one.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  const auto refused = [](const char* step) { return std::string(step) + ": " + std::strerror(errno); };
  // Root may make a mount namespace directly. Another user needs a user namespace along with it,
  // which gives the right to mount inside.
  if (uid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) return refused("unshare(CLONE_NEWNS)");
  } else {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return refused("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
    // Must come before gid_map, which the kernel refuses to an unprivileged process while
    // setgroups is allowed.
    if (!write_proc("/proc/self/setgroups", "deny")) return refused("/proc/self/setgroups");
    // "0 1000 1" makes user 1000 outside appear as 0 inside, for one id.
    if (!write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1")) return refused("/proc/self/uid_map");
    if (!write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) return refused("/proc/self/gid_map");
  }
  // Makes the whole tree private, so that mounts made by the body do not spread to the namespace
  // it came from.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return refused("mount(/, MS_PRIVATE)");
  return {};
}

// The reason of the latest refusal. A later success does not clear it, so it is meaningful right
// after a nullopt.
std::string g_refusal;

}  // namespace

std::string private_mounts_refusal() { return g_refusal; }

// Gives nullopt when the namespace could not be set up, with the reason in g_refusal, and
// otherwise the body's string. The body runs in another process: changes it makes to variables are
// lost, and that string is all that comes back.
std::optional<std::string> run_in_private_mounts(const std::function<std::string()>& body) {
  // The body runs in a fork: with another thread running, a lock it held at
  // the fork (the sanitizers' allocator's) could stay held in the fork for
  // ever. Said now, rather than as a hang now and then.
  if (const auto others = other_threads(); !others.empty()) {
    std::string names;
    for (const auto& n : others) names += (names.empty() ? "" : ", ") + n;
    g_refusal = "o processo do teste tem outras threads (" + names + "): rode o teste num processo novo";
    return std::nullopt;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    g_refusal = "pipe2: " + std::string(std::strerror(errno));
    return std::nullopt;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    g_refusal = "fork: " + std::string(std::strerror(errno));
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = enter_private_mounts();
    const bool refused = !out.empty();
    if (!refused) {
      // An exception must not unwind into the forked copy of the test runner, so its message
      // becomes the result. For the same reason the child leaves through _exit, without running
      // exit handlers or flushing inherited buffers.
      try {
        out = body();
      } catch (const std::exception& e) {
        out = std::string("exceção: ") + e.what();
      }
    }
    const char* p = out.data();
    size_t left = out.size();
    while (left > 0) {
      const ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
    ::_exit(refused ? 77 : 0);
  }
  ::close(fds[1]);
  // Read to the end before waiting: a child with more output than the pipe holds would block in
  // write while the parent blocked in waitpid.
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Exit code 77 marks the text in the pipe as a refusal rather than a result of the body.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
    g_refusal = out;
    return std::nullopt;
  }
  // A crash or another exit code comes back as a text, not as nullopt, so it is not taken for a
  // refusal.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "o processo de teste terminou mal";
  return out;
}

// Needs the right to mount, which the body of run_in_private_mounts has. On failure errno tells
// why.
bool mount_tmpfs(const fs::path& dir, std::size_t bytes) {
  const std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
  return ::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0;
}

void write_text(const fs::path& path, const std::string& text, bool executable) {
  // A bare file name has no parent to create.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  {
    // The inner block closes the file before chmod and the return, so the text is written out and
    // a script can be run at once.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  if (executable) ::chmod(path.c_str(), 0755);
}


RunResult run_process(const std::vector<std::string>& argv, const std::string& input,
                      const std::map<std::string, std::string>& env, std::chrono::milliseconds limit) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the parent's ends out of the child. Holding the write end of its own
  // input, the child would not see that input end.
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);

  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string::npos && env.count(kv.substr(0, eq))) continue;
    envs.push_back(kv);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& s : args) cargv.push_back(s.data());
  cargv.push_back(nullptr);

  pid_t pid;
  // Looks the program up in PATH when its name has no slash.
  const int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
  }
  // Writing to a child that has closed its input then fails with EPIPE instead of ending the
  // tests. It stays in force for the whole process.
  signal(SIGPIPE, SIG_IGN);
  RunResult r;
  size_t written = 0;
  int in_fd = in_pipe[1];
  // Without input the pipe is closed at once, so a child that reads finds the end instead of
  // waiting.
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    // With a blocking write, a large input could stall the parent while the child was stalled on
    // its own full output pipe.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool out_open = true, err_open = true;
  // Runs until both outputs are closed, not until the child exits, so output left in the pipes is
  // still collected.
  while (out_open || err_open) {
    std::vector<pollfd> fds;
    if (out_open) fds.push_back({out_pipe[0], POLLIN, 0});
    if (err_open) fds.push_back({err_pipe[0], POLLIN, 0});
    if (in_fd >= 0) fds.push_back({in_fd, POLLOUT, 0});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds.data(), fds.size(), static_cast<int>(std::min<long>(left.count(), 200))) < 0) continue;
    for (auto& p : fds) {
      if (!p.revents) continue;
      if (p.fd == in_fd) {
        const ssize_t n = ::write(in_fd, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        // A failed write drops the rest of the input, as when the child stops reading early.
        if (n < 0 || written == input.size()) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[8192];
      const ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n <= 0) {
        if (p.fd == out_pipe[0]) out_open = false;
        else err_open = false;
        continue;
      }
      (p.fd == out_pipe[0] ? r.out : r.err).append(buf, static_cast<size_t>(n));
    }
  }
  // Still open when the outputs ended or the limit passed before all the input was taken.
  if (in_fd >= 0) ::close(in_fd);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// Gives a descriptor from which `bytes` can be read, followed by the end of the stream. A thread
// does the writing, because more bytes than the pipe holds would block a writer that has no reader
// yet.
FedPipe fed_pipe(std::string bytes) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  FedPipe p;
  p.fd = fds[0];
  // The bytes are moved into the thread, so they outlive this call. It closes the write end when
  // done, which is what ends the stream for the reader.
  p.writer = std::thread([w = fds[1], bytes = std::move(bytes)] {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(w, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(w);
  });
  return p;
}

}  // namespace qox::test
