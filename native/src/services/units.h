#pragma once
// System services: systemd units stopped through systemctl, with one pkexec
// elevation for the units the manager refuses to stop without it.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qox::services {

/// Outcomes of stopping one unit. The failure codes keep the numbers their
/// texts have always been keyed by; any other code is shown as a number.
inline constexpr int kStopped = 0;
inline constexpr int kAccessDenied = 5;
inline constexpr int kDependentsRunning = 1051;
inline constexpr int kNoSuchService = 1060;
inline constexpr int kTimedOut = 1460;

/// One unit as the scan names it: its full name and the manager it belongs to.
struct UnitRef {
  std::string name;
  bool user = false;  // the person's own service manager (systemctl --user)
};

/// Time limits of a stop; tests shorten them.
struct ServiceOptions {
  std::chrono::milliseconds limit{30000};          // per unit, waiting for it to stop
  std::chrono::milliseconds poll{200};             // state checks while waiting
  std::chrono::milliseconds elevation_extra{5000};  // added to n × limit for pkexec
};

/// Whether `name` can be a unit name: letters, digits and ":-_.\@", at most
/// 255 characters, not starting with "-" or ".". Anything else is refused
/// before a helper program starts.
bool valid_unit_name(const std::string& name);

/// Stops one unit and waits (polling its state) until it is inactive:
/// kStopped, or a failure code. A unit that was not running counts as
/// stopped; active units that depend on it refuse the stop
/// (kDependentsRunning) before anything is stopped; an invalid name, an
/// unknown unit and a machine without systemd give kNoSuchService.
int stop_service(const std::string& name, bool user = false, const ServiceOptions& options = {});

/// The person's text for a failure code.
std::string service_stop_error(int code);

/// Stops every unit in order; the system units refused for lack of rights are
/// then stopped together by one "pkexec systemctl stop -- UNIT…" and checked
/// again. Per unit: nothing for success, else the failure text.
std::vector<std::optional<std::string>> stop_group_services(const std::vector<UnitRef>& units,
                                                            const ServiceOptions& options = {});

/// The "--stop-service NAME…" mode: stops each name (system units) in order;
/// 0 when all stopped (or none was named), else 1.
int stop_service_mode(const std::vector<std::string>& names, const ServiceOptions& options = {});

/// A path as shown to the person: the extended-length prefixes "\\?\UNC\"
/// (becoming "\\") and "\\?\" (dropped) are removed; any other path is
/// returned unchanged.
std::string display_path(const std::string& path);

}  // namespace qox::services
