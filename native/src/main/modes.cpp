#include "main/modes.h"

#include "services/units.h"

namespace qox {

int run_stop_service(const std::vector<std::string>& names) { return services::stop_service_mode(names); }

int run_scan_json(std::FILE* out) {
  const char text[] = "[]\n";
  if (std::fwrite(text, 1, sizeof text - 1, out) != sizeof text - 1 || std::fflush(out) != 0) return 1;
  return 0;
}

}  // namespace qox
