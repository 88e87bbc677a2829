/*
 * Runs a favourite's steps one after another and reports which failed to start or ended early.
 * Each step gets a log file, a detached shell writing to it, a pause and one look at its state. A
 * step still running then counts as started and goes to the reaper, while one that ended badly is
 * reported with the end of its log. Log names come from the favourite's name, reduced to letters,
 * digits and dashes.
 */
#include "play/steps.h"

#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wctype.h>

#include <cstring>
#include <system_error>
#include <thread>

#include "platform/files.h"
#include "platform/private_dirs.h"
#include "play/launch.h"
#include "play/text.h"
#include "proc/reaper.h"

namespace qox::play {
namespace fs = std::filesystem;

namespace {

// File names are at most 255 bytes; leave room for "-<n>.log".
constexpr size_t kMaxSafeName = 200;
constexpr size_t kTailChars = 600;
// Only the end of a log is shown; a chatty server may write a lot in 1.5 s.
constexpr off_t kTailWindow = 1 << 20;

bool is_letter_or_digit(uint32_t cp) {
  // Setting bit 0x20 folds ASCII capitals onto small letters: "A" (0x41) becomes "a" (0x61).
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || ((cp | 0x20) >= 'a' && (cp | 0x20) <= 'z');
  // A fixed UTF-8 locale keeps the answer independent of the process's own locale. It is made once
  // and kept; if it cannot be made, characters beyond ASCII count as neither letter nor digit.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return utf8 && iswalnum_l(static_cast<wint_t>(cp), utf8);
}

std::string read_log_tail(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  std::string data;
  if (::fstat(fd, &st) == 0) {
    // A log of 3 MiB is read from 2 MiB on. That point may fall inside a character, which
    // valid_utf8 repairs below.
    const off_t from = st.st_size > kTailWindow ? st.st_size - kTailWindow : 0;
    if (::lseek(fd, from, SEEK_SET) == from) {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
      }
    }
  }
  ::close(fd);
  // Trimming comes before counting, so blank lines at the end use up none of the 600 characters.
  return last_chars(trim_unicode(valid_utf8(data)), kTailChars);
}

StepResult failed(std::string text) { return StepResult{false, std::move(text)}; }

StepResult run_one(const fs::path& logs_dir, const FavoriteStep& step, const std::string& safe, size_t number,
                   const StepTiming& timing) {
  const fs::path log = logs_dir / (safe + "-" + std::to_string(number) + ".log");
  if (trim_unicode(valid_utf8(step.command)).empty()) return failed("comando vazio");
  std::error_code ec;
  if (step.cwd.empty() || !fs::is_directory(step.cwd, ec)) return failed("a pasta não existe: " + step.cwd);

  // Never writes through a link planted at the logs folder or the log's name.
  const int fd = open_in_private_dir(log, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return failed("não consegui criar o arquivo de log");
  // The child has its own copies of the descriptor, so ours is closed whether or not the start
  // worked.
  auto started = start_detached(step.command, step.cwd, fd);
  ::close(fd);
  if (!started) return failed("não foi possível iniciar: " + started.error());
  const pid_t pid = *started;

  std::this_thread::sleep_for(timing.check);
  int status = 0;
  pid_t r;
  do {
    // WNOHANG makes this a question, not a wait: 0 means still running, and the pid means it ended
    // and is now reaped.
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) {
    // The child outlives this call, and without a later wait it would stay a zombie once it ends.
    proc::reap_later(pid);
    return {};
  }
  // Ended with code 0 (it only opened something), or the question itself
  // failed: nothing to report.
  if (r < 0 || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) return {};

  const std::string tail = read_log_tail(log);
  std::string text = "encerrou logo ao iniciar (" + exit_status_text(status) + ")";
  if (!tail.empty()) text += ":\n" + tail;
  return failed(std::move(text));
}

}  // namespace

nlohmann::ordered_json step_results_to_json(const std::vector<StepResult>& results) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& r : results) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["ok"] = r.ok;
    item["error"] = r.error ? nlohmann::ordered_json(*r.error) : nlohmann::ordered_json(nullptr);
    out.push_back(std::move(item));
  }
  return out;
}

std::string safe_log_name(std::string_view name) {
  const std::string text = valid_utf8(name);
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte alone gives the length, and the bytes after it are read unchecked. Both rely
    // on valid_utf8 having run first.
    const size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    const bool keep = is_letter_or_digit(cp);
    const size_t add = keep ? len : 1;
    // Stops before a character that would not fit whole: at 199 bytes a two-byte letter ends the
    // name. A replaced character adds one byte whatever its length, so "Olá, dev" becomes
    // "Olá--dev".
    if (out.size() + add > kMaxSafeName) break;
    if (keep) {
      out.append(text, i, len);
    } else {
      out += '-';
    }
    i += len;
  }
  return out;
}

std::string exit_status_text(int wait_status) {
  if (WIFSIGNALED(wait_status)) {
    const int sig = WTERMSIG(wait_status);
    std::string text = "signal: " + std::to_string(sig);
    // The abbreviation comes without "SIG" and is null for a number with no name; signal 9 gives
    // "signal: 9 (SIGKILL)".
    if (const char* abbrev = sigabbrev_np(sig)) text += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  return "exit code: " + std::to_string(WEXITSTATUS(wait_status));
}

std::vector<StepResult> run_steps(const fs::path& logs_dir, const std::vector<FavoriteStep>& steps,
                                  std::string_view name, const StepTiming& timing) {
  const std::string safe = safe_log_name(name);
  std::vector<StepResult> results;
  results.reserve(steps.size());
  // A failed step does not stop the later ones. The call blocks throughout: three steps that start
  // take 3 × 1.5 s + 2 × 0.4 s = 5.3 s with the default pauses.
  for (size_t i = 0; i < steps.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(timing.gap);
    results.push_back(run_one(logs_dir, steps[i], safe, i + 1, timing));
  }
  return results;
}

}  // namespace qox::play
