#pragma once
// The program's own footprint: its private memory and that of every process
// it started (the webview's included), and how many processes that tree holds.
#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "scan/process_table.h"

namespace qox::services {

struct SelfStats {
  double mb = 0;      // MiB with one decimal
  uint64_t procs = 0;  // this program included
};

/// This program and the processes it started, root first: its descendants,
/// without the trees that lead a session of their own (the servers the
/// person starts from here, with a favourite's steps or "Religar").
std::vector<uint32_t> own_processes(const scan::ProcessMap& procs, uint32_t self);

/// Private memory of `own_processes`, from /proc; a process that cannot be
/// read counts 0.
SelfStats self_stats();

/// {"mb": number, "procs": integer}.
nlohmann::json self_stats_to_json(const SelfStats& stats);

/// Private bytes of one process from the text of /proc/PID/smaps_rollup
/// (Private_Clean + Private_Dirty + Private_Hugetlb); 0 when absent.
uint64_t private_bytes(std::string_view smaps_rollup);

/// Bytes as MiB rounded to one decimal, halves away from zero.
double mib_one_decimal(uint64_t bytes);

}  // namespace qox::services
