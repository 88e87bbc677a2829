#pragma once
// Ending what the process scan found: one group, a chosen set, or every
// unprotected group of a category. Graceful first (SIGINT as from the
// group's terminal, else SIGTERM), then SIGKILL children first for what is
// still running after the grace. A group that runs as a system service is
// stopped through its service manager instead.
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "scan/scan.h"
#include "services/units.h"

namespace qox::services {

/// One group as the scan reports it.
using ScanEntry = std::decay_t<decltype(scan::scan_processes())>::value_type;

/// (root pid, start time in seconds since 1970): a group across scans.
using RootPair = std::pair<uint32_t, uint64_t>;

/// The outcome of one stop request.
struct KillReport {
  uint64_t killed = 0;              // groups ended, services stopped included
  std::vector<std::string> failed;  // one text per group that was not ended
  std::vector<RootPair> stopped;    // every group ended, for killed_roots
  /// One text per group whose processes ended: its name and every process
  /// ended with it ("python3: bash (pid 10), python3 (pid 11)"); for a
  /// service, the unit stopped.
  std::vector<std::string> ended;
};

/// Grace periods and limits; tests shorten them.
struct KillOptions {
  std::chrono::milliseconds grace{3000};     // after a graceful signal
  std::chrono::milliseconds db_grace{6000};  // when a "db" group got one
  std::chrono::milliseconds poll{100};       // checks during the grace
  /// Once every process of the ended groups is gone, how long their ports
  /// are watched for a program that still holds them or opens them again (a
  /// supervisor above the group that starts its server anew); whatever such
  /// a supervisor starts since is waited for longer. A terminal's shell
  /// above the group is watched only for a glance of at most 500 ms.
  std::chrono::milliseconds settle{2000};
  ServiceOptions services;
  /// Narrows the groups a category stop may pick (nothing narrows when
  /// empty); the tests keep to their own processes with it.
  std::function<bool(const ScanEntry&)> eligible;
};

/// Ends the groups with these roots (the page's `root` values). Never fails as
/// a whole: each group's trouble becomes a text of `failed`. A group counts
/// as ended only when what it held is gone: every process of its tree, the
/// ones it started during the end included, has left, and a port of it that
/// another process still holds, or opens again while the ports are watched,
/// is told in `failed` with that process, and the group is not counted. So
/// is a group whose root's parent outside it (no terminal's shell at its
/// prompt) still runs once the ports were watched: it may start the server
/// again after a pause of its own, and the text names it.
KillReport kill_groups(const std::vector<uint32_t>& roots, const KillOptions& options = {});

/// Every unprotected group of "dev" or "db"; any other category ends nothing
/// and gives the single failure "categoria não permitida: <category>".
KillReport kill_category_groups(const std::string& category, const KillOptions& options = {});

/// Ends the process and all its descendants at once (SIGKILL, children
/// first). A pid no longer in the process table ends nothing.
void kill_tree(uint32_t pid);

/// Whether a process with this pid and exactly this start time (seconds since
/// 1970) is running now; a reused pid or an ended (zombie) process is not.
bool process_still_running(uint32_t pid, uint64_t start_time);

/// Adds each pair to the set of ended groups (the store's killed_roots, locked
/// by the caller); a pair already there stays once.
void add_roots(std::set<RootPair>& killed_roots, const std::vector<RootPair>& pairs);

/// The body of the tray's "Encerrar todos os dev servers" thread: ends every
/// unprotected "dev" group and hands the ended pairs to `record` (which adds
/// them to killed_roots under the store lock). The report is dropped.
void tray_kill_dev_thread(const std::function<void(const std::vector<RootPair>&)>& record,
                          const KillOptions& options = {});

}  // namespace qox::services
