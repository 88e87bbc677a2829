/*
 * Thin one-shot modes that delegate their work and return an exit status.
 */
#include "main/modes.h"

#include <string>

#include "scan/scan.h"

#include "services/units.h"

namespace qox {

int run_stop_service(const std::vector<std::string>& names) { return services::stop_service_mode(names); }

int run_scan_json(std::FILE* out) {
  const std::string text = scan::groups_to_pretty_json(scan::scan_processes());
  // Flushing exposes write errors that buffering hid from fwrite.
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) return 1;
  return 0;
}

}  // namespace qox
