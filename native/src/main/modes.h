#pragma once
#include <cstdio>
#include <string>
#include <vector>

namespace qox {

/// "--stop-service NAME…": stops each named system service in order; 0 when
/// every stop succeeded (or no name was given), else 1. Writes nothing.
int run_stop_service(const std::vector<std::string>& names);

/// "--scan-json": one process scan as a pretty JSON array plus "\n". Returns
/// a failure status when the output cannot be written.
int run_scan_json(std::FILE* out);

}  // namespace qox
