#pragma once
// The program's own footprint: its private memory and that of every process
// it started (the webview's included), and how many processes that tree holds.
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qox::services {

struct SelfStats {
  double mb = 0;      // MiB with one decimal
  uint64_t procs = 0;  // this program included
};

/// Private memory of this program and its descendants, from /proc; a process
/// that cannot be read counts 0.
SelfStats self_stats();

/// {"mb": number, "procs": integer}.
nlohmann::json self_stats_to_json(const SelfStats& stats);

/// Private bytes of one process from the text of /proc/PID/smaps_rollup
/// (Private_Clean + Private_Dirty + Private_Hugetlb); 0 when absent.
uint64_t private_bytes(std::string_view smaps_rollup);

/// Bytes as MiB rounded to one decimal, halves away from zero.
double mib_one_decimal(uint64_t bytes);

}  // namespace qox::services
