/*
 * Stops systemd units by running systemctl as a child process and judging its exit status, its
 * error text and the ActiveState it prints. stop_service handles one unit under a single deadline:
 * it checks the name, asks for state and dependents, issues the stop and polls until the unit is
 * down. stop_group_services does this for each unit, then retries the system units that were
 * denied through one pkexec call and reads their states again. Outcomes travel as integer codes
 * until service_stop_error turns them into text.
 */
#include "services/units.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <sstream>
#include <thread>

#include "proc/run.h"

namespace qox::services {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// systemctl speaks English here so that its failures can be told apart.
const std::map<std::string, std::string>& plain_locale() {
  static const std::map<std::string, std::string> env{{"LC_ALL", "C"}, {"LANG", "C"}, {"SYSTEMD_PAGER", ""}};
  return env;
}

// With --no-ask-password a call that lacks rights fails instead of waiting for a password;
// failure_code can then report kAccessDenied, which is what leads to the pkexec attempt.
std::vector<std::string> systemctl(bool user, std::initializer_list<std::string> tail) {
  std::vector<std::string> argv{"systemctl"};
  if (user) argv.push_back("--user");
  argv.push_back("--no-ask-password");
  argv.insert(argv.end(), tail.begin(), tail.end());
  return argv;
}

// Clamped at zero, so a deadline already passed never yields a negative limit or sleep.
milliseconds left_until(Clock::time_point deadline) {
  return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

// The unsigned char parameter matters: std::tolower is undefined for negative values, which plain
// char can hold for non-ASCII bytes.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool contains(const std::string& hay, const char* needle) { return hay.find(needle) != std::string::npos; }

// The outcome of a systemctl call that failed.
int failure_code(const proc::ChildRun& run) {
  if (!run.started) return kNoSuchService;  // no systemctl: no services here
  // Bus failures are tested before access failures, so "Failed to connect to bus: Permission
  // denied" means there is no service manager to talk to and does not lead to a request for
  // administrator rights.
  const std::string err = lower(run.err);
  if (contains(err, "not been booted with systemd") || contains(err, "failed to connect to bus") ||
      contains(err, "failed to connect to system scope bus") || contains(err, "failed to connect to user scope bus") ||
      contains(err, "host is down"))
    return kNoSuchService;
  if (run.status == 4 || contains(err, "access denied") || contains(err, "authentication required") ||
      contains(err, "permission denied"))
    return kAccessDenied;
  // Exit status 5 has to be translated here: passed on as it is, it would equal kAccessDenied.
  if (run.status == 5 || contains(err, "not loaded") || contains(err, "not found"))
    return kNoSuchService;
  // A failed call without a positive status becomes 1, because 0 would read as kStopped.
  return run.status > 0 ? run.status : 1;
}

// "Key=value" lines of systemctl show.
std::map<std::string, std::string> properties(const std::string& out) {
  std::map<std::string, std::string> props;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Only the first "=" splits, so a value may contain more of them; if a key repeats, emplace
    // keeps its first value.
    props.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return props;
}

std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// A unit in "deactivating" is not down yet, so polling goes on; "failed" counts as down.
bool is_down(const std::string& active_state) { return active_state == "inactive" || active_state == "failed"; }

// The unit's ActiveState, or nothing when systemctl could not tell.
std::optional<std::string> active_state(const std::string& name, bool user, milliseconds limit, milliseconds poll) {
  std::vector<std::string> argv = systemctl(user, {"show", "--property=ActiveState", "--", name});
  const proc::ChildRun run = proc::run_child(argv, limit, poll, plain_locale());
  // Nothing means "unknown", not "down": stop_service keeps polling on it, and stop_group_services
  // leaves the earlier code in place.
  if (!run.finished || run.status != 0) return std::nullopt;
  const auto props = properties(run.out);
  const auto it = props.find("ActiveState");
  if (it == props.end()) return std::nullopt;
  return it->second;
}

// Units that would be stopped along with this one and are running now.
bool has_running_dependents(const std::vector<std::string>& dependents, bool user, milliseconds limit,
                            milliseconds poll) {
  if (dependents.empty()) return false;
  std::vector<std::string> argv = systemctl(user, {"is-active", "--"});
  argv.insert(argv.end(), dependents.begin(), dependents.end());
  const proc::ChildRun run = proc::run_child(argv, limit, poll, plain_locale());
  // The printed states are read rather than the exit status, so a dependent that is still starting
  // counts too: "inactive" then "activating" gives true at the second word.
  for (const auto& state : words(run.out)) {
    if (state == "active" || state == "activating" || state == "reloading" || state == "refreshing") return true;
  }
  return false;
}

}  // namespace

bool valid_unit_name(const std::string& name) {
  if (name.empty() || name.size() > 255 || name[0] == '-' || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '-' ||
           c == '_' || c == '.' || c == '\\' || c == '@';
  });
}

int stop_service(const std::string& name, bool user, const ServiceOptions& options) {
  if (!valid_unit_name(name)) return kNoSuchService;
  // One deadline covers every step: with a limit of 30 s, if the queries take 4 s, the stop and
  // the polling share the remaining 26 s.
  const auto deadline = Clock::now() + options.limit;

  // What the unit is, and which units a stop would take down with it.
  proc::ChildRun show = proc::run_child(
      systemctl(user, {"show", "--property=LoadState,ActiveState,RequiredBy,RequisiteOf,BoundBy,ConsistsOf", "--", name}),
      left_until(deadline), options.poll, plain_locale());
  // The order of these checks matters: the exit status is used only once the child has both
  // started and finished.
  if (!show.started) return failure_code(show);
  if (!show.finished) return kTimedOut;
  if (show.status != 0) return failure_code(show);
  const auto props = properties(show.out);
  // A unit whose file is gone stays known to its manager while it runs, and
  // a stop still ends it.
  if (props.count("LoadState") && props.at("LoadState") == "not-found" &&
      (!props.count("ActiveState") || is_down(props.at("ActiveState"))))
    return kNoSuchService;
  std::vector<std::string> dependents;
  for (const char* key : {"RequiredBy", "RequisiteOf", "BoundBy", "ConsistsOf"}) {
    const auto it = props.find(key);
    if (it == props.end()) continue;
    // A unit may appear under several of these properties, so each name is kept once; names that
    // fail the check are not passed to the next systemctl call.
    for (auto& unit : words(it->second)) {
      if (valid_unit_name(unit) && std::find(dependents.begin(), dependents.end(), unit) == dependents.end())
        dependents.push_back(unit);
    }
  }
  // This must come before the stop, which would take the running dependents down with the unit.
  if (has_running_dependents(dependents, user, left_until(deadline), options.poll)) return kDependentsRunning;

  const proc::ChildRun stop = proc::run_child(systemctl(user, {"stop", "--", name}), left_until(deadline), options.poll, plain_locale());
  if (!stop.started) return failure_code(stop);
  if (!stop.finished) return kTimedOut;
  if (stop.status != 0) return failure_code(stop);

  // A successful stop call is not enough: the unit must also report being down. The deadline is
  // checked again after the query because the query itself takes time, and the sleep is cut to
  // what is left.
  for (;;) {
    if (Clock::now() >= deadline) return kTimedOut;
    const auto state = active_state(name, user, left_until(deadline), options.poll);
    if (state && is_down(*state)) return kStopped;
    if (Clock::now() >= deadline) return kTimedOut;
    std::this_thread::sleep_for(std::min(options.poll, left_until(deadline)));
  }
}

std::string service_stop_error(int code) {
  switch (code) {
    case kAccessDenied:
      return "o sistema não deixou parar o serviço sem permissão de administrador";
    case kDependentsRunning:
      return "outros serviços dependem dele e estão rodando; pare-os antes";
    case kNoSuchService:
      return "esse serviço não existe mais";
    case kTimedOut:
      return "o serviço não parou em 30 segundos";
    default:
      return "o sistema recusou parar o serviço (erro " + std::to_string(code) + ")";
  }
}

std::vector<std::optional<std::string>> stop_group_services(const std::vector<UnitRef>& units,
                                                            const ServiceOptions& options) {
  // codes runs parallel to units; the indexes in denied and the returned vector rely on that
  // order.
  std::vector<int> codes;
  codes.reserve(units.size());
  for (const auto& u : units) codes.push_back(stop_service(u.name, u.user, options));

  // Only the system manager is reached through pkexec; the person's own
  // manager never asks for an administrator.
  std::vector<size_t> denied;
  for (size_t i = 0; i < units.size(); ++i) {
    if (codes[i] == kAccessDenied && !units[i].user) denied.push_back(i);
  }
  std::optional<std::string> elevation_error;
  if (!denied.empty()) {
    std::vector<std::string> argv{"pkexec", "systemctl", "stop", "--"};
    for (size_t i : denied) argv.push_back(units[i].name);
    // Two denied units with the default options give 2 × 30 s + 5 s = 65 s for the single call.
    const auto limit = options.limit * static_cast<long>(denied.size()) + options.elevation_extra;
    const proc::ChildRun run = proc::run_child(argv, limit, options.poll, {}, proc::OnTimeout::Leave);
    // pkexec itself exits with 127 when authorization could not be obtained or an error occurred,
    // and with 126 when the dialog was dismissed; other statuses are taken as a failed stop.
    if (!run.started || (run.finished && run.status == 127)) {
      elevation_error = "não consegui pedir permissão de administrador";
    } else if (run.finished && run.status == 126) {
      elevation_error = "você não autorizou a permissão de administrador";
    } else if (!run.finished || run.status != 0) {
      elevation_error = "o serviço não parou";
    }
    // One exit status stands for all the units, so each is asked for its own state: some may be
    // down even though the joint call failed.
    for (size_t i : denied) {
      const auto state = active_state(units[i].name, false, options.limit, options.poll);
      if (state && is_down(*state)) codes[i] = kStopped;
    }
  }

  std::vector<std::optional<std::string>> out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    // The elevation text replaces only a code that is still kAccessDenied on a system unit; a unit
    // that failed for another reason keeps its own text.
    if (codes[i] == kStopped) out.emplace_back(std::nullopt);
    else if (codes[i] == kAccessDenied && !units[i].user && elevation_error) out.emplace_back(*elevation_error);
    else out.emplace_back(service_stop_error(codes[i]));
  }
  return out;
}

int stop_service_mode(const std::vector<std::string>& names, const ServiceOptions& options) {
  bool failed = false;
  for (const auto& name : names) {
    // A failure does not end the loop, so the remaining names are still tried.
    if (stop_service(name, false, options) != kStopped) failed = true;
  }
  return failed ? 1 : 0;
}

// The UNC prefix is tested first because it also begins with the shorter one: "\\?\UNC\srv\a"
// becomes "\\srv\a", while "\\?\C:\x" becomes "C:\x".
std::string display_path(const std::string& path) {
  if (path.rfind("\\\\?\\UNC\\", 0) == 0) return "\\\\" + path.substr(8);
  if (path.rfind("\\\\?\\", 0) == 0) return path.substr(4);
  return path;
}

}  // namespace qox::services
