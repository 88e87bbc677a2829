/*
 * Builds a text mark from a process's pid, its start ticks and the boot id, and later tells
 * whether that same process still runs. Both directions read the ticks from /proc through one
 * helper, so equal values mean the same process. The boot id is read once per process, the mark
 * once per thread and again after a fork.
 */
#include "platform/writer_mark.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "platform/files.h"

namespace qox {
namespace {

// The start ticks of `pid` (field 22 of its stat, counted after the name's
// closing parenthesis), 0 when it does not run.
std::uint64_t start_ticks(long pid) {
  const auto stat = read_file_bounded("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return 0;
  // The name may itself hold spaces and ")", as in "12 (a) b) S 1", so only the last ")" ends it.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return 0;
  std::size_t at = close + 2;  // the state's field
  // Field 3 starts two bytes past the ")"; 19 steps over a space lead from there to field 22.
  for (int field = 3; field < 22 && at < stat->size(); ++field) {
    at = stat->find(' ', at);
    if (at == std::string::npos) return 0;
    ++at;
  }
  std::uint64_t ticks = 0;
  if (at >= stat->size() || std::from_chars(stat->data() + at, stat->data() + stat->size(), ticks).ec != std::errc())
    return 0;
  return ticks;
}

bool digits(std::string_view v) {
  // Twenty digits hold the largest 64-bit number; a larger one of that length fails later in
  // from_chars.
  return !v.empty() && v.size() <= 20 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

const std::string& boot_id() {
  static const std::string id = [] {
    std::string v = read_file("/proc/sys/kernel/random/boot_id").value_or("");
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
    const bool plain = v.size() <= 40 && std::all_of(v.begin(), v.end(), [](char c) {
      return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
    return plain ? v : std::string();
  }();
  return id;
}

std::string mark_of(long pid, std::uint64_t start_ticks) {
  return std::to_string(pid) + "-" + std::to_string(start_ticks) + "-" + boot_id();
}

std::string writer_mark() {
  // Asked again after a fork: the child is another writer.
  thread_local long pid = 0;
  thread_local std::string mark;
  if (pid != ::getpid()) {
    pid = ::getpid();
    mark = mark_of(pid, start_ticks(pid));
  }
  return mark;
}

std::optional<std::string_view> mark_in(std::string_view text, int rest_dash) {
  std::string_view mark = text;
  // The boot id has dashes of its own, so the extra fields come off the end: "12-345-ab-cd-7" with
  // `rest_dash` 1 gives "12-345-ab-cd".
  for (int i = 0; i < rest_dash; ++i) {
    const auto dash = mark.rfind('-');
    if (dash == std::string_view::npos || !digits(mark.substr(dash + 1))) return std::nullopt;
    mark = mark.substr(0, dash);
  }
  const auto a = mark.find('-');
  if (a == std::string_view::npos) return std::nullopt;
  const auto b = mark.find('-', a + 1);
  if (b == std::string_view::npos || !digits(mark.substr(0, a)) || !digits(mark.substr(a + 1, b - a - 1)))
    return std::nullopt;
  const auto boot = mark.substr(b + 1);
  if (boot.size() > 40 || !std::all_of(boot.begin(), boot.end(), [](char c) {
        return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      }))
    return std::nullopt;
  return mark;
}

bool writer_runs_now(std::string_view mark) {
  if (!mark_in(mark)) return false;
  const auto a = mark.find('-');
  const auto b = mark.find('-', a + 1);
  if (mark.substr(b + 1) != boot_id()) return false;
  long pid = 0;
  std::uint64_t ticks = 0;
  // Ticks of 0 are refused because start_ticks gives 0 for a pid that does not run, and the two
  // would match.
  if (std::from_chars(mark.data(), mark.data() + a, pid).ec != std::errc() || pid < 1 ||
      std::from_chars(mark.data() + a + 1, mark.data() + b, ticks).ec != std::errc() || ticks == 0)
    return false;
  return start_ticks(pid) == ticks;
}

}  // namespace qox
