/*
 * Makes one process per runtime folder, and one per data folder, the running instance, and carries
 * a later start's working folder and arguments to it. An flock decides who wins; the winner
 * replaces the socket file, binds it and serves connections on one detached thread, where a
 * connection brings one line of JSON and gets "ok" back before the callback runs. The losing side
 * connects, sends its line and waits for that answer within a time limit. The data folder's lock
 * file also carries the winner's socket path, which a start with another runtime folder reads to
 * reach it.
 */
#include "gui/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "platform/threads.h"

namespace qox::gui {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kLockName = "qox-util.lock";
constexpr const char* kSocketName = "qox-util.sock";
// Limit on input without a newline, 1,048,576 bytes. Both readers test it after looking for the
// newline, so a line completed by the last read may pass slightly above it.
constexpr size_t kMaxMessage = 1 << 20;

// Reads errno, so nothing that can change errno may run first; callers that must close a
// descriptor save errno or build this text beforehand.
std::string sys_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// False when the path and its terminating null do not fit: sun_path holds 108 bytes on Linux, so
// 107 is the longest path taken. A path cut short would name another socket.
bool fill_address(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

// Reads until "\n" or the deadline; false on timeout, error or oversize.
bool read_line(int fd, std::string& out, std::chrono::steady_clock::time_point deadline) {
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so 0.9 ms left counts as expired. The test also keeps a negative
    // value from poll, which would take it as no time limit.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that the peer closed before its newline came.
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
    if (auto nl = out.find('\n'); nl != std::string::npos) {
      out.resize(nl);
      return true;
    }
    if (out.size() > kMaxMessage) return false;
  }
}

// send may take only part of the data, so the loop goes on from `done`. MSG_NOSIGNAL turns a
// closed peer into a false return instead of a SIGPIPE, which by default ends the process.
bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads a finished hand-off line; false when it is not one.
bool parse_handoff(const std::string& line, Handoff& h) {
  // With exceptions off, broken JSON gives a discarded value, which is not an object. Fields that
  // are missing or of the wrong type stay empty and non-string arguments are skipped:
  // {"args":["a",1]} passes with one argument and an empty cwd.
  json msg = json::parse(line, nullptr, false);
  if (!msg.is_object()) return false;
  if (msg.contains("cwd") && msg["cwd"].is_string()) h.cwd = msg["cwd"];
  if (msg.contains("args") && msg["args"].is_array()) {
    for (const auto& a : msg["args"])
      if (a.is_string()) h.args.push_back(a);
  }
  return true;
}

// One connection being read: what came so far and until when it may talk.
struct Client {
  int fd;
  std::string in;
  std::chrono::steady_clock::time_point deadline;
};

// A client that says nothing is dropped after this; a real second start
// writes its line at once.
constexpr auto kClientDeadline = std::chrono::seconds(2);
// Beyond this many silent clients the oldest is dropped for a new one.
constexpr size_t kMaxClients = 32;

// Serves every connection at once from one thread, so that clients that
// connect and say nothing never hold up a real hand-off.
void serve(int listen_fd, const std::function<void(Handoff)>& on_handoff) {
  std::vector<Client> clients;
  std::vector<pollfd> fds;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // A deadline is set once, at accept, and received bytes do not extend it, so a client that
    // sends its line too slowly is dropped as well.
    std::erase_if(clients, [&](const Client& c) {
      if (c.deadline > now) return false;
      ::close(c.fd);
      return true;
    });
    fds.assign(1, pollfd{listen_fd, POLLIN, 0});
    int wait_ms = -1;
    for (const auto& c : clients) {
      fds.push_back(pollfd{c.fd, POLLIN, 0});
      // One is added because the cast rounds down: with 1.4 ms left poll waits 2 ms and wakes
      // after the deadline, instead of spinning with a zero wait just before it.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now).count() + 1;
      if (wait_ms < 0 || left < wait_ms) wait_ms = static_cast<int>(left);
    }
    const int r = ::poll(fds.data(), fds.size(), wait_ms);
    if (r < 0) {
      // The pause keeps a lasting poll error from turning the loop into a busy one.
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // Clients first (their indexes match `fds` from 1 on), then new ones.
    std::vector<Client> kept;
    for (size_t i = 0; i < clients.size(); ++i) {
      Client& c = clients[i];
      const short ev = fds[i + 1].revents;
      // Any event leads to the read, a hang-up or error included, since the read then reports the
      // end and the descriptor gets closed.
      if (!ev) {
        kept.push_back(std::move(c));
        continue;
      }
      char buf[4096];
      const ssize_t n = ::read(c.fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        kept.push_back(std::move(c));
        continue;
      }
      if (n <= 0) {
        ::close(c.fd);
        continue;
      }
      c.in.append(buf, static_cast<size_t>(n));
      const auto nl = c.in.find('\n');
      if (nl == std::string::npos) {
        if (c.in.size() > kMaxMessage) {
          ::close(c.fd);
        } else {
          kept.push_back(std::move(c));
        }
        continue;
      }
      Handoff h;
      const bool ok = parse_handoff(c.in.substr(0, nl), h);
      // The answer goes out and the connection closes before the callback runs, so the second
      // start does not wait for its work. The callback runs on this thread, and no other client is
      // served until it returns.
      if (ok) write_all(c.fd, "ok\n");
      ::close(c.fd);
      if (ok) on_handoff(std::move(h));
    }
    clients = std::move(kept);
    // Takes one connection per round; further ones stay in the backlog and make the next poll
    // return at once.
    if (fds[0].revents) {
      const int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) {
        if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      // Only the same user may make this instance act.
      ucred peer{};
      socklen_t len = sizeof peer;
      if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) {
        ::close(c);
        continue;
      }
      // New clients go to the end and `kept` preserves their order, so the front one is the
      // oldest.
      if (clients.size() >= kMaxClients) {
        ::close(clients.front().fd);
        clients.erase(clients.begin());
      }
      clients.push_back(Client{c, {}, std::chrono::steady_clock::now() + kClientDeadline});
    }
  }
}

}  // namespace

Result<fs::path> instance_dir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) {
    std::error_code ec;
    if (fs::is_directory(xdg, ec)) return fs::path(xdg);
  }
  fs::path dir = temp_dir() / ("qox-util-" + std::to_string(::getuid()));
  // A folder that already exists is accepted here and judged by the checks below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(sys_error("mkdir"));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(sys_error("stat"));
  // lstat does not follow links, so a symbolic link fails the folder test. The mask refuses any
  // permission for group or others: 0755 & 077 is 055, refused, while 0700 gives 0.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return fail("a pasta " + dir.string() + " não é privada deste usuário");
  return dir;
}

InstanceGuard::~InstanceGuard() {
  // The accepting thread is detached and lives as long as the process; only a
  // guard that never listened closes its descriptors.
  if (listen_fd_ < 0 && lock_fd_ >= 0) ::close(lock_fd_);
}

// A null guard with no error means that another process holds the lock. On failures after the
// guard exists, its destructor closes the lock descriptor and so frees the lock for a later start.
Result<std::unique_ptr<InstanceGuard>> InstanceGuard::acquire(const fs::path& dir) {
  const fs::path lock_path = dir / kLockName;
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return fail(sys_error("open lock"));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved because close may overwrite errno, which both the test and sys_error need.
    const int err = errno;
    ::close(lock_fd);
    if (err == EWOULDBLOCK) return std::unique_ptr<InstanceGuard>();
    errno = err;
    return fail(sys_error("flock"));
  }
  std::unique_ptr<InstanceGuard> guard(new InstanceGuard());
  guard->lock_fd_ = lock_fd;
  guard->socket_path_ = dir / kSocketName;

  sockaddr_un addr{};
  if (!fill_address(guard->socket_path_, addr)) return fail("caminho do soquete longo demais");
  // Holding the lock, any socket left here is a previous run's.
  ::unlink(guard->socket_path_.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(sys_error("socket"));
  // bind creates the socket file with permissions cut by the umask, so it is closed to other users
  // from the start. The umask belongs to the whole process, hence the restore right after.
  const mode_t old = ::umask(077);
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (bound != 0 || ::listen(fd, 64) != 0) {
    auto e = sys_error("bind");
    ::close(fd);
    return fail(e);
  }
  // From here on the destructor leaves both descriptors open, so the lock stays held until the
  // process ends even if the guard is destroyed. Connections made before listen() runs wait in the
  // kernel's backlog.
  guard->listen_fd_ = fd;
  return guard;
}

void InstanceGuard::listen(std::function<void(Handoff)> on_handoff) {
  // The thread gets a copy of the descriptor and not `this`, so it does not depend on the guard's
  // lifetime.
  const int fd = listen_fd_;
  spawn_thread_or_log([fd, on_handoff = std::move(on_handoff)] { serve(fd, on_handoff); }, "instância única",
                      ThreadLife::Program);
}

Status hand_off(const fs::path& dir, const Handoff& handoff, std::chrono::milliseconds limit) {
  return hand_off_to(dir / kSocketName, handoff, limit);
}

fs::path instance_socket(const fs::path& dir) { return dir / kSocketName; }

DataFolderLock::~DataFolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<DataFolderLock>> DataFolderLock::acquire(const fs::path& data_dir, const fs::path& socket) {
  const fs::path lock_path = data_dir / kLockName;
  // O_NONBLOCK keeps the open from hanging if a FIFO lies at this path; the fstat check below then
  // refuses whatever is not a regular file.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return fail(sys_error("open lock"));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("o arquivo de trava da pasta de dados não é um arquivo: " + lock_path.string());
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::unique_ptr<DataFolderLock>();
    errno = err;
    return fail(sys_error("flock"));
  }
  // Where a second program finds this one, whatever its runtime folder.
  const std::string text = socket.string() + "\n";
  // Truncating first leaves no tail of a longer, older path. The newline in `text` marks the path
  // as complete for holder_socket.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    const auto e = sys_error("write lock");
    ::close(fd);
    return fail(e);
  }
  std::unique_ptr<DataFolderLock> lock(new DataFolderLock());
  lock->fd_ = fd;
  return lock;
}

Result<fs::path> DataFolderLock::holder_socket(const fs::path& data_dir, std::chrono::milliseconds limit) {
  const fs::path lock_path = data_dir / kLockName;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The holder writes its socket's path just after taking the lock.
  for (;;) {
    std::string text;
    const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd >= 0) {
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) text.assign(buf, static_cast<size_t>(n));
      ::close(fd);
    }
    // Only a complete line with an absolute path counts. A missing, empty or half-written file
    // leads to another try every 50 ms, and at least one try is made even with a zero limit.
    if (const auto nl = text.find('\n'); nl != std::string::npos && nl > 0 && text[0] == '/')
      return fs::path(text.substr(0, nl));
    if (std::chrono::steady_clock::now() >= deadline) return fail("a trava não diz onde ele está");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Status hand_off_to(const fs::path& socket, const Handoff& handoff, std::chrono::milliseconds limit) {
  sockaddr_un addr{};
  if (!fill_address(socket, addr)) return fail("caminho do soquete longo demais");
  // dump throws by default on text that is not valid UTF-8, which paths and arguments may contain;
  // `replace` substitutes those bytes. JSON escapes newlines inside strings, so the one added here
  // is the only raw newline.
  const std::string message = json{{"cwd", handoff.cwd}, {"args", handoff.args}}.dump(
                                  -1, ' ', false, json::error_handler_t::replace) +
                              "\n";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Returned only when the limit is zero or negative and the loop never runs.
  std::string last = "sem resposta";
  // The running instance may still be between taking the lock and listening.
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(sys_error("socket"));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      last = sys_error("connect");
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    std::string answer;
    const bool ok = write_all(fd, message) && read_line(fd, answer, deadline) && answer == "ok";
    ::close(fd);
    if (ok) return {};
    // Only connecting is retried. Once connected, the instance may have taken the line already,
    // and sending it again could run the same hand-off twice.
    return fail("a instância em execução não respondeu");
  }
  return fail(last);
}

}  // namespace qox::gui
