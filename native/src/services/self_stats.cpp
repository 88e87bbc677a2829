/*
 * Adds up the private memory of this process and of the descendants it counts as its own, and
 * reports it in MiB with the number of processes. self_stats keeps the process table while
 * own_processes walks it from the current pid, then sums private_bytes over each process's
 * smaps_rollup text.
 */
#include "services/self_stats.h"

#include <unistd.h>

#include <cmath>
#include <string>

#include "platform/files.h"
#include "scan/process_table.h"
#include "scan/scan.h"

namespace qox::services {

uint64_t private_bytes(std::string_view text) {
  uint64_t kib = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    for (std::string_view key : {"Private_Clean:", "Private_Dirty:", "Private_Hugetlb:"}) {
      if (line.substr(0, key.size()) != key) continue;
      uint64_t v = 0;
      for (char c : line.substr(key.size())) {
        // Blanks before the number are passed over and the first other character after it ends it:
        // "   12 kB" gives 1, then 12, then stops.
        if (c >= '0' && c <= '9') v = v * 10 + static_cast<uint64_t>(c - '0');
        else if (v) break;
      }
      kib += v;
    }
  }
  return kib * 1024;
}

double mib_one_decimal(uint64_t bytes) {
  return std::round(static_cast<double>(bytes) / 1048576.0 * 10.0) / 10.0;
}

std::vector<uint32_t> own_processes(const scan::ProcessMap& procs, uint32_t self) {
  const auto children = scan::child_map(procs);
  const auto me = procs.find(self);
  const int32_t session = me == procs.end() ? 0 : me->second.session;
  std::vector<uint32_t> out{self};
  // The result doubles as the work queue, so it is walked by index: push_back may move the
  // elements. A child skipped below is not queued, which leaves out its whole subtree.
  for (size_t i = 0; i < out.size(); ++i) {
    const auto it = children.find(out[i]);
    if (it == children.end()) continue;
    for (const uint32_t c : it->second) {
      const auto p = procs.find(c);
      // A child that leads a session of its own is a server the person
      // started from here (a favourite's steps, "Religar"): theirs, not ours.
      if (p != procs.end() && p->second.session == static_cast<int32_t>(c) && p->second.session != session) continue;
      out.push_back(c);
    }
  }
  return out;
}

SelfStats self_stats() {
  auto table = scan::lock_process_table();
  const auto tree = own_processes(table->processes(), static_cast<uint32_t>(::getpid()));
  uint64_t bytes = 0;
  for (uint32_t pid : tree) {
    if (const auto text = read_file("/proc/" + std::to_string(pid) + "/smaps_rollup")) bytes += private_bytes(*text);
  }
  // A process whose file could not be read adds no bytes but is still counted here.
  return SelfStats{mib_one_decimal(bytes), tree.size()};
}

nlohmann::json self_stats_to_json(const SelfStats& stats) { return {{"mb", stats.mb}, {"procs", stats.procs}}; }

}  // namespace qox::services
