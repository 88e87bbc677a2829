#include "app/desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "app/text.h"
#include "platform/paths.h"
#include "platform/trash.h"

extern char** environ;

namespace qox {
namespace fs = std::filesystem;

std::optional<fs::path> find_program(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string all = path;
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    const std::string dir = all.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

namespace {

// What the watching child reports through the pipe: the exec's errno, or how
// the program ended within the watch.
struct SpawnReport {
  int kind;  // 1: exec failed (value = errno); 2: exited (value = code); 3: killed (value = signal)
  int value;
};

}  // namespace

Status spawn_detached(const std::vector<std::string>& argv, std::chrono::milliseconds watch) {
  if (argv.empty()) return fail(std::strerror(EINVAL));
  fs::path program;
  if (argv[0].find('/') != std::string::npos) {
    program = argv[0];
  } else if (auto found = find_program(argv[0])) {
    program = *found;
  } else {
    return fail(std::strerror(ENOENT));
  }
  // Everything the children need is prepared before fork: after it only
  // async-signal-safe calls are made.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string prog = program.string();
  const bool watching = watch.count() > 0;

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail(std::strerror(e));
  }
  if (pid == 0) {
    // The middle child detaches and exits at once, so that the program is
    // adopted by init and never becomes our zombie.
    ::setsid();
    const pid_t grand = ::fork();
    if (grand < 0) {
      const SpawnReport r{1, errno};
      (void)!::write(report[1], &r, sizeof r);
      ::_exit(1);
    }
    if (grand > 0) ::_exit(0);
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      if (null_fd > 2) ::close(null_fd);
    }
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (watching) {
      // Openers such as xdg-open tell their failure only by their exit
      // status: this child waits for the program and passes it on. The
      // caller stops listening after `watch`; a program still running then
      // counts as started.
      const pid_t prog_pid = ::fork();
      if (prog_pid < 0) {
        const SpawnReport r{1, errno};
        (void)!::write(report[1], &r, sizeof r);
        ::_exit(1);
      }
      if (prog_pid > 0) {
        int st = 0;
        pid_t w;
        do {
          w = ::waitpid(prog_pid, &st, 0);
        } while (w < 0 && errno == EINTR);
        if (w == prog_pid) {
          const SpawnReport r = WIFSIGNALED(st) ? SpawnReport{3, WTERMSIG(st)} : SpawnReport{2, WEXITSTATUS(st)};
          (void)!::write(report[1], &r, sizeof r);
        }
        ::_exit(0);
      }
    }
    ::execve(prog.c_str(), args.data(), environ);
    const SpawnReport r{1, errno};
    (void)!::write(report[1], &r, sizeof r);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  SpawnReport got{0, 0};
  size_t have = 0;
  const auto deadline = std::chrono::steady_clock::now() + watch;
  while (have < sizeof got) {
    if (watching) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd pfd{report[0], POLLIN, 0};
      const int pr = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (pr < 0 && errno == EINTR) continue;
      if (pr <= 0) break;
    }
    const ssize_t n = ::read(report[0], reinterpret_cast<char*>(&got) + have, sizeof got - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(report[0]);
  if (have < sizeof got) return {};
  const std::string name = program.filename().string();
  switch (got.kind) {
    case 1:
      return fail(std::strerror(got.value));
    case 2:
      if (got.value == 0) return {};
      return fail("o " + name + " terminou com o código " + std::to_string(got.value));
    case 3:
      return fail("o " + name + " foi encerrado pelo sinal " + std::to_string(got.value));
    default:
      return {};
  }
}

std::optional<fs::path> find_brave() {
  if (auto p = find_program("brave-browser")) return p;
  if (auto p = find_program("brave")) return p;
  const fs::path opt = "/opt/brave.com/brave/brave";
  struct stat st {};
  if (::stat(opt.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return opt;
  return std::nullopt;
}

bool url_openable(const std::string& url) {
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return false;
  if (url.size() > 2048) return false;
  bool valid = true;
  const auto cps = utf8_code_points(url, &valid);
  if (!valid) return false;
  for (char32_t cp : cps) {
    if (cp <= 31 || (cp >= 127 && cp <= 159)) return false;
    if (is_unicode_space(cp)) return false;
    if (cp == U'"' || cp == U'<' || cp == U'>') return false;
  }
  return true;
}

// How long an opener is watched for a failing exit. xdg-open hands the job
// over and ends at once on most desktops; where it runs the browser itself it
// keeps running, which counts as opened.
constexpr std::chrono::milliseconds kOpenerWatch{3000};

Result<std::string> open_url(const std::string& url) {
  if (!url_openable(url)) return fail("só links http:// ou https:// podem ser abertos");
  std::vector<std::string> argv;
  std::string used;
  if (auto brave = find_brave()) {
    argv = {brave->string(), url};
    used = "Brave";
  } else {
    argv = {"xdg-open", url};
    used = "navegador padrão";
  }
  if (auto st = spawn_detached(argv, kOpenerWatch); !st) return fail("não consegui abrir o navegador: " + st.error());
  return used;
}

std::string file_uri(const fs::path& absolute) { return "file://" + percent_encode_path(absolute.string()); }

namespace {

// Asks the desktop's file manager (org.freedesktop.FileManager1) on the
// session bus. A fresh connection each time: the bus may come and go, and no
// display is needed.
bool reveal_over_dbus(const fs::path& target, bool folder) {
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!address) {
    g_clear_error(&err);
    return false;
  }
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_free(address);
  if (!conn) {
    g_clear_error(&err);
    return false;
  }
  const std::string uri = file_uri(target);
  const gchar* uris[] = {uri.c_str(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      conn, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      folder ? "ShowFolders" : "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  const bool ok = reply != nullptr;
  if (reply) g_variant_unref(reply);
  g_clear_error(&err);
  g_dbus_connection_close_sync(conn, nullptr, nullptr);
  g_object_unref(conn);
  return ok;
}

}  // namespace

Status reveal_path(const std::string& given) {
  if (given.empty() || given.find('"') != std::string::npos) return fail("esse caminho não existe mais");
  // Answers name files in the person's home as "~/…"; only that form is expanded.
  std::string path = given;
  if (path == "~" || path.rfind("~/", 0) == 0) {
    const auto home = profile_dir();
    if (!home) return fail("esse caminho não existe mais");
    path = home->string() + path.substr(1);
  }
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return fail("esse caminho não existe mais");
  // Absolute, so that neither the bus nor xdg-open can read it as an option.
  fs::path target = fs::absolute(path, ec);
  if (ec) return fail("esse caminho não existe mais");
  target = target.lexically_normal();
  const bool folder = fs::is_directory(st);
  if (reveal_over_dbus(target, folder)) return {};
  fs::path open_dir = folder ? target : target.parent_path();
  if (open_dir.empty()) open_dir = "/";
  if (auto st2 = spawn_detached({"xdg-open", open_dir.string()}, kOpenerWatch); !st2)
    return fail("não consegui abrir o gerenciador de arquivos: " + st2.error());
  return {};
}

}  // namespace qox
