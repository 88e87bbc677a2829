#include "proc/started.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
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

struct Started {
  pid_t keeper;
  std::uint64_t keeper_ticks;
  pid_t program;
  std::uint64_t program_ticks;
};

struct Record {
  std::mutex mutex;
  std::optional<std::filesystem::path> file;
  std::vector<Started> live;
};
Record& record() {
  static Record* r = new Record();  // never destroyed: a keeper may be reaped at exit
  return *r;
}

std::uint64_t ticks_of(pid_t pid) {
  const auto st = read_stat(static_cast<std::uint32_t>(pid));
  return st ? st->start_ticks : 0;
}

// Written whole through a sibling; a failure is logged, the next change
// tries again.
void write_record(const Record& r) {
  if (!r.file) return;
  std::string text;
  for (const auto& s : r.live) {
    text += std::to_string(s.keeper) + " " + std::to_string(s.keeper_ticks) + "\n";
    if (s.program > 0)
      text += std::to_string(s.program) + " " + std::to_string(s.program_ticks) + "\n";
  }
  if (auto st = write_file_atomic(*r.file, text); !st)
    write_log("não consegui anotar os agentes iniciados: " + st.error());
}

// The environment a process was started with, as "NAME=value" entries.
std::vector<std::string> environment_of(std::uint32_t pid) {
  std::vector<std::string> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  for (std::string entry; std::getline(in, entry, '\0');) out.push_back(std::move(entry));
  return out;
}

bool plain_identity(const std::string& v) {
  const auto dash = v.find('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 == v.size() || v.size() > 41) return false;
  return std::all_of(v.begin(), v.end(), [](char c) { return c == '-' || (c >= '0' && c <= '9'); });
}

}  // namespace

std::string program_identity() {
  const pid_t self = ::getpid();
  return std::to_string(self) + "-" + std::to_string(ticks_of(self));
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

void record_started_in(const std::filesystem::path& file) {
  Record& r = record();
  std::lock_guard lock(r.mutex);
  r.file = file;
  // What a run that died left there was just ended: the record starts over.
  std::error_code ec;
  if (!r.live.empty() || std::filesystem::exists(file, ec)) write_record(r);
}

void note_started(pid_t keeper, pid_t program) {
  Record& r = record();
  const Started s{keeper, ticks_of(keeper), program, program > 0 ? ticks_of(program) : 0};
  std::lock_guard lock(r.mutex);
  r.live.push_back(s);
  write_record(r);
}

void forget_started(pid_t keeper) {
  Record& r = record();
  std::lock_guard lock(r.mutex);
  const auto before = r.live.size();
  std::erase_if(r.live, [&](const Started& s) { return s.keeper == keeper; });
  if (r.live.size() != before) write_record(r);
}

std::size_t end_left_over(const std::filesystem::path& file) {
  const auto text = read_file(file);
  if (!text) return 0;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> named;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::uint64_t pid = 0, ticks = 0;
    if (!(fields >> pid >> ticks) || pid < 2 || pid > 0x7fffffff || ticks == 0) continue;
    named.emplace_back(static_cast<std::uint32_t>(pid), ticks);
  }
  if (named.empty()) return 0;
  const std::uint64_t self_ticks = ticks_of(::getpid());
  std::map<std::uint32_t, std::uint64_t> stopped, ended;
  // Each group is stopped before it is killed, so that none of it forks
  // away meanwhile; members are always named by pid and start ticks.
  for (int sig : {SIGSTOP, SIGKILL}) {
    // Which recorded leaders run now as recorded; a pid that runs with other
    // start ticks is another process, and its group is not the one recorded.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> groups;
    std::vector<bool> leader_runs;
    for (const auto& [leader, ticks] : named) {
      const auto st = read_stat(leader);
      if (st && st->start_ticks != ticks) continue;
      groups.emplace_back(leader, ticks);
      leader_runs.push_back(st.has_value());
    }
    for (const std::uint32_t pid : list_pids()) {
      const auto st = read_stat(pid);
      if (!st || static_cast<pid_t>(pid) == ::getpid()) continue;
      for (std::size_t g = 0; g < groups.size(); ++g) {
        const auto [leader, ticks] = groups[g];
        // A member begun after the leader: while any member lives the
        // group's id is given to no other process, so with the leader gone
        // it is still the recorded group when it began before this run.
        const bool member = st->pgrp == static_cast<std::int32_t>(leader) && st->start_ticks >= ticks &&
                            (leader_runs[g] || st->start_ticks <= self_ticks);
        if (!member) continue;
        if (signal_process(pid, st->start_ticks, sig) == SignalOutcome::Sent) {
          (sig == SIGKILL ? ended : stopped)[pid] = st->start_ticks;
        }
        break;
      }
    }
  }
  // A stopped member whose group is orphaned by a kill gets the hang-up the
  // system sends such groups and may be gone before its own kill: it ended
  // here all the same.
  for (const auto& [pid, ticks] : stopped) {
    if (!ended.count(pid) && !running_as(pid, ticks)) ended[pid] = ticks;
  }
  if (!ended.empty())
    write_log("agentes deixados rodando por uma execução anterior encerrados: " + std::to_string(ended.size()));
  return ended.size();
}

}  // namespace qox::proc
