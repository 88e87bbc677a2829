/*
 * Appends stamped lines to one log file and records uncaught exceptions there before the process
 * ends. set_log_path publishes the path once, and write_log opens, writes and closes the file for
 * each line, so no descriptor is shared between threads. The terminate handler reaches the same
 * write_log through log_fatal, so its line appears only if the path was set earlier.
 */
#include "platform/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/version.h"

namespace qox {
namespace {

std::once_flag g_path_once;
// Goes from null to a string that is never changed or freed, so any thread can read it without a
// lock, even while the process is exiting.
std::atomic<const std::string*> g_path{nullptr};
thread_local std::string t_name;
// The default id matches no running thread, so none is labelled "main" until mark_main_thread is
// called.
std::atomic<std::thread::id> g_main_id{};
std::terminate_handler g_previous = nullptr;

}  // namespace

void set_log_path(const std::filesystem::path& path) {
  std::call_once(g_path_once, [&] { g_path.store(new std::string(path.string())); });
}

std::filesystem::path log_path() {
  const std::string* p = g_path.load();
  return p ? std::filesystem::path(*p) : std::filesystem::path();
}

void write_log(const std::string& text) {
  const std::string* p = g_path.load();
  if (!p) return;
  // A link planted at the log's name is never appended through, and a FIFO
  // or a device there never holds the writer up.
  const int fd = ::open(p->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return;
  struct stat st {};
  // Checks the opened descriptor rather than the name, which could come to mean another file in
  // between.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  std::string line = utc_stamp(now_secs());
  line += ' ';
  line += text;
  line += '\n';
  // One write call so that lines from several threads do not interleave.
  const char* data = line.data();
  size_t left = line.size();
  // A short write carries on with the remaining bytes; an error drops the rest of the line.
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n <= 0) break;
    data += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

void rotate_log(const std::filesystem::path& data_dir) {
  std::error_code ec;
  const auto log = data_dir / "qox-util.log";
  const auto size = std::filesystem::file_size(log, ec);
  if (ec) return;
  // The rename replaces an earlier .old file, so one previous log is kept.
  if (size >= 262145) std::filesystem::rename(log, data_dir / "qox-util.log.old", ec);
}

std::string first_log_line() {
  return std::string("Qox Util ") + kVersion + " iniciado (" + executable_path().string() + ")";
}

void set_thread_name(const std::string& name) { t_name = name; }

void mark_main_thread() { g_main_id.store(std::this_thread::get_id()); }

std::string current_thread_label() {
  if (!t_name.empty()) return t_name;
  if (std::this_thread::get_id() == g_main_id.load()) return "main";
  return "sem nome";
}

void log_fatal(const std::string& description) {
  write_log("ERRO FATAL na thread \"" + current_thread_label() + "\": " + description);
}

void install_fatal_hook() {
  // Install this once: a second call would make the handler its own predecessor.
  g_previous = std::set_terminate([] {
    std::string what = "término inesperado";
    // Rethrowing is how the exception's message is reached. With no active exception, as when
    // std::terminate is called directly, the default text stays.
    if (auto e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        what = ex.what();
      } catch (...) {
        what = "exceção desconhecida";
      }
    }
    log_fatal(what);
    if (g_previous) g_previous();
    std::abort();
  });
}

}  // namespace qox
