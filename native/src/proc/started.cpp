#include "proc/started.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "platform/files.h"
#include "platform/log.h"
#include "proc/signals.h"
#include "proc/table.h"

namespace qox::proc {
namespace {

std::uint64_t ticks_of(pid_t pid) {
  const auto st = read_stat(static_cast<std::uint32_t>(pid));
  return st ? st->start_ticks : 0;
}

// The environment a process was started with, as "NAME=value" entries.
std::vector<std::string> environment_of(std::uint32_t pid) {
  std::vector<std::string> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  for (std::string entry; std::getline(in, entry, '\0');) out.push_back(std::move(entry));
  return out;
}

bool plain_boot_id(const std::string& v) {
  return !v.empty() && v.size() <= 40 &&
         std::all_of(v.begin(), v.end(), [](char c) { return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "<pid>-<ticks>-<boot id>": digits, a dash, digits, a dash, the boot id.
bool plain_identity(const std::string& v) {
  const auto a = v.find('-');
  if (a == std::string::npos || a == 0) return false;
  const auto b = v.find('-', a + 1);
  if (b == std::string::npos || b == a + 1 || b - a > 21) return false;
  const auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return a <= 10 && digits(std::string_view(v).substr(0, a)) && digits(std::string_view(v).substr(a + 1, b - a - 1)) &&
         plain_boot_id(v.substr(b + 1));
}

struct Run {
  std::uint32_t pid;
  std::uint64_t ticks;
};

// The runs `text` names when it is a record of this boot; nothing else.
std::vector<Run> runs_of_this_boot(const std::string& text) {
  std::vector<Run> runs;
  std::istringstream in(text);
  std::string boot;
  if (!std::getline(in, boot) || boot_id().empty() || boot != boot_id()) return runs;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::uint64_t pid = 0, ticks = 0;
    std::string rest;
    if (!(fields >> pid >> ticks) || (fields >> rest) || pid < 2 || pid > 0x7fffffff || ticks == 0) continue;
    runs.push_back(Run{static_cast<std::uint32_t>(pid), ticks});
  }
  return runs;
}

bool runs_now(const Run& r) {
  const auto st = read_stat(r.pid);
  return st && st->start_ticks == r.ticks;
}

}  // namespace

std::string program_identity() { return writer_mark(); }

namespace {

// The process a mark of this boot names; nothing for another boot's or for
// what is not a mark.
std::optional<Run> run_of(const std::string& mark) {
  if (!plain_identity(mark)) return std::nullopt;
  const auto a = mark.find('-');
  const auto b = mark.find('-', a + 1);
  if (boot_id().empty() || mark.substr(b + 1) != boot_id()) return std::nullopt;
  std::uint64_t pid = 0, ticks = 0;
  if (std::from_chars(mark.data(), mark.data() + a, pid).ec != std::errc() ||
      std::from_chars(mark.data() + a + 1, mark.data() + b, ticks).ec != std::errc() || pid < 2 || pid > 0x7fffffff ||
      ticks == 0)
    return std::nullopt;
  return Run{static_cast<std::uint32_t>(pid), ticks};
}

}  // namespace

bool mark_runs_now(const std::string& mark) {
  const auto run = run_of(mark);
  return run && runs_now(*run);
}

std::optional<std::string> starting_program() {
  if (const char* v = std::getenv(kProgramVariable); v && plain_identity(v)) return std::string(v);
  const std::string prefix = std::string(kProgramVariable) + "=";
  std::uint32_t pid = static_cast<std::uint32_t>(::getppid());
  for (int depth = 0; depth < 64 && pid > 1; ++depth) {
    for (const auto& entry : environment_of(pid))
      if (entry.starts_with(prefix) && plain_identity(entry.substr(prefix.size()))) return entry.substr(prefix.size());
    const auto st = read_stat(pid);
    if (!st) break;
    pid = st->ppid;
  }
  return std::nullopt;
}

std::optional<std::string> mark_carried_by(std::uint32_t pid) {
  // Another user's process is never ours, whatever it carries.
  struct stat owner {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &owner) != 0 || owner.st_uid != ::geteuid()) return std::nullopt;
  const std::string prefix = std::string(kProgramVariable) + "=";
  std::optional<std::string> mark;
  // The last one counts, as for the program reading its environment.
  for (auto& entry : environment_of(pid))
    if (entry.starts_with(prefix)) mark = entry.substr(prefix.size());
  if (mark && !plain_identity(*mark)) mark.reset();
  return mark;
}

namespace {

// The record of the runs of this boot still running (a line each), this run
// among them when `self` names it, but for the run `dropped` names; what
// `old` held of another boot is dropped.
std::string runs_still_running(const std::optional<std::string>& old, const Run* self, std::uint32_t dropped = 0) {
  std::string text = boot_id() + "\n";
  if (old)
    for (const Run& r : runs_of_this_boot(*old))
      if ((!self || r.pid != self->pid) && r.pid != dropped && runs_now(r))
        text += std::to_string(r.pid) + " " + std::to_string(r.ticks) + "\n";
  if (self) text += std::to_string(self->pid) + " " + std::to_string(self->ticks) + "\n";
  return text;
}

// Writes `text` as the record, or takes the record away when it names no run.
void keep_record(const std::filesystem::path& file, const std::string& text, const std::optional<std::string>& old) {
  std::error_code ec;
  if (text == boot_id() + "\n" || boot_id().empty()) std::filesystem::remove(file, ec);
  else if (!old || text != *old) (void)write_file_atomic(file, text);
}

// What the folder beside the record names as left running on purpose and
// still runs, pid to start ticks; an entry of what has ended, of another
// boot or that names nothing goes.
std::map<std::uint32_t, std::uint64_t> left_on_purpose(const std::filesystem::path& folder) {
  std::map<std::uint32_t, std::uint64_t> left;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const auto run = run_of(it->path().filename().string());
    if (run && runs_now(*run)) {
      left[run->pid] = run->ticks;
      continue;
    }
    std::error_code gone;
    std::filesystem::remove(it->path(), gone);
  }
  // Only once empty.
  if (left.empty()) std::filesystem::remove(folder, ec);
  return left;
}

// Whether `pid`, or a process it runs below, is one `left` names.
bool below_left_on_purpose(std::uint32_t pid, const std::map<std::uint32_t, std::uint64_t>& left) {
  if (left.empty()) return false;
  for (int depth = 0; depth < 64 && pid > 1; ++depth) {
    const auto st = read_stat(pid);
    if (!st) return false;
    if (const auto it = left.find(pid); it != left.end() && it->second == st->start_ticks) return true;
    pid = st->ppid;
  }
  return false;
}

struct RecordOfThisRun {
  std::mutex mutex;
  std::filesystem::path file;
  bool written = false;
  bool told = false;  // a failed write is logged once
};
RecordOfThisRun& this_run() {
  static RecordOfThisRun* r = new RecordOfThisRun();  // agents may start at exit
  return *r;
}

}  // namespace

bool record_started_in(const std::filesystem::path& file) {
  if (boot_id().empty()) {
    write_log("não consegui ler a identificação desta inicialização do sistema: os agentes não serão anotados, e se o "
              "Qox Util for encerrado à força junto com eles, a próxima abertura não encerrará o que deixarem rodando");
    return false;
  }
  const Run self{static_cast<std::uint32_t>(::getpid()), ticks_of(::getpid())};
  // Another run on the same data folder still running keeps its line.
  if (auto st = write_file_atomic(file, runs_still_running(read_file(file), &self)); !st) {
    // The agents still start: their keepers end them with this program
    // however it ends, but for a SIGKILL of the keepers too; only what that
    // leaves goes unfound by the next start.
    write_log("não consegui anotar os agentes iniciados: " + st.error() +
              "; se o Qox Util for encerrado à força junto com eles, a próxima abertura não encerrará o que deixarem "
              "rodando");
    return false;
  }
  return true;
}

void record_runs_in(const std::filesystem::path& file) {
  RecordOfThisRun& r = this_run();
  std::lock_guard lock(r.mutex);
  r.file = file;
  r.written = false;
  r.told = false;
}

std::filesystem::path left_running_folder() {
  RecordOfThisRun& r = this_run();
  std::lock_guard lock(r.mutex);
  if (r.file.empty()) return {};
  return r.file.parent_path() / kLeftRunningFolderName;
}

void forget_this_run() {
  RecordOfThisRun& r = this_run();
  std::lock_guard lock(r.mutex);
  if (r.file.empty() || boot_id().empty()) return;
  const auto text = read_file(r.file);
  if (!text) return;
  keep_record(r.file, runs_still_running(text, nullptr, static_cast<std::uint32_t>(::getpid())), text);
  // A program started after this (at exit) writes the run in again.
  r.written = false;
}

void note_started() {
  RecordOfThisRun& r = this_run();
  std::lock_guard lock(r.mutex);
  if (r.written || r.file.empty()) return;
  if (!r.told) {
    r.written = record_started_in(r.file);
    r.told = !r.written;
  } else if (!boot_id().empty()) {
    // Failed before (and said so): once more, quietly, as the disk may have
    // room again.
    const Run self{static_cast<std::uint32_t>(::getpid()), ticks_of(::getpid())};
    r.written = static_cast<bool>(write_file_atomic(r.file, runs_still_running(read_file(r.file), &self)));
  }
}

std::size_t end_left_over(const std::filesystem::path& file) {
  // Read whether or not a run died, so that what has ended since leaves it.
  const auto left = left_on_purpose(file.parent_path() / kLeftRunningFolderName);
  const auto text = read_file(file);
  if (!text) return 0;
  std::set<std::string> dead;
  for (const Run& r : runs_of_this_boot(*text))
    if (!runs_now(r) && r.pid != static_cast<std::uint32_t>(::getpid())) dead.insert(mark_of(static_cast<pid_t>(r.pid), r.ticks));
  // Once what the dead runs left is ended, the record keeps only the runs
  // still running, and goes when none is left (or it is another boot's).
  const auto keep_live = [&] { keep_record(file, runs_still_running(text, nullptr), text); };
  if (dead.empty()) {
    keep_live();
    return 0;
  }
  // Everything found is held still before anything is killed, walking again
  // until a walk finds nothing new, so that none of it forks a process the
  // walks never see; each is named by pid and start ticks.
  std::map<std::uint32_t, std::uint64_t> stopped;
  for (int walk = 0; walk < 100; ++walk) {
    bool fresh = false;
    for (const std::uint32_t pid : list_pids()) {
      if (pid == static_cast<std::uint32_t>(::getpid()) || stopped.count(pid)) continue;
      const auto st = read_stat(pid);
      if (!st) continue;
      const auto mark = mark_carried_by(pid);
      if (!mark || !dead.count(*mark)) continue;
      // A server the run left on purpose, and what it started, go on.
      if (below_left_on_purpose(pid, left)) continue;
      // A pid taken by another process since the walk read it fails here.
      if (signal_process(pid, st->start_ticks, SIGSTOP) != SignalOutcome::Sent) continue;
      stopped[pid] = st->start_ticks;
      fresh = true;
    }
    if (!fresh) break;
  }
  std::size_t ended = 0;
  for (const auto& [pid, ticks] : stopped) {
    // One gone meanwhile (a hang-up to its orphaned group) ended all the same.
    const auto sent = signal_process(pid, ticks, SIGKILL);
    if (sent == SignalOutcome::Sent || sent == SignalOutcome::Gone) ++ended;
  }
  if (ended > 0)
    write_log("processos deixados rodando por uma execução anterior encerrados: " + std::to_string(ended));
  keep_live();
  return ended;
}

}  // namespace qox::proc
