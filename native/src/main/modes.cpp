#include "main/modes.h"

namespace qox {

int run_stop_service(const std::vector<std::string>& names) {
  // Service stopping arrives with the services module; until then any named
  // service fails.
  return names.empty() ? 0 : 1;
}

int run_scan_json(std::FILE* out) {
  const char text[] = "[]\n";
  if (std::fwrite(text, 1, sizeof text - 1, out) != sizeof text - 1 || std::fflush(out) != 0) return 1;
  return 0;
}

}  // namespace qox
