#pragma once
// The process scan: every process that listens on a TCP port or is a language
// runtime, climbed up through the launchers that started it to the process
// the developer started, reported as one group per tree.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "records/results.h"
#include "scan/process_table.h"

namespace qox::scan {


/// One group of a scan (a `ProcessEntry`).
using Group = ProcessEntry;

/// Everything one grouping needs; the grouping itself reads nothing else.
struct ScanInput {
  const ProcessMap& procs;
  const Ports& ports;
  uint32_t self_pid = 0;  // this program's own process
  uint64_t now = 0;       // seconds since 1970
  /// The NUL-separated environment of a process, when it can be read; none
  /// given reads nothing.
  std::function<std::optional<std::string>(uint32_t pid)> read_environ;
  /// The user this program runs as: another user's groups are shown, never
  /// touched, even where their details can be read (run as root). None
  /// judges by readability alone.
  std::optional<uint32_t> self_uid;
};

/// /proc/PID/environ, when readable (the same user's processes).
std::optional<std::string> read_proc_environ(uint32_t pid);

/// Root → the pids of its group, root first, every process after its parent.
using GroupMembers = std::unordered_map<uint32_t, std::vector<uint32_t>>;

/// The scan proper over a table the caller holds: the groups, sorted. With
/// `members`, also the processes of each group (what ending it reaches).
std::vector<ProcessEntry> scan_groups(const ScanInput& in, GroupMembers* members = nullptr);

/// The processes whose details (arguments, folders, unit) the grouping of
/// these ports reads and that `known` says are not read yet: every listener,
/// the candidates, the parents their climb looks at, and every member of a
/// group. A climb
/// stops at a parent not known yet, to be taken on once it is: ask again
/// after reading them until nothing is wanted. A climb never goes into
/// `self_pid` or the processes above it.
std::vector<uint32_t> details_wanted(const ProcessMap& procs, const Ports& ports,
                                     const std::function<bool(const Process&)>& known, uint32_t self_pid = 0);

/// Locks and refreshes the shared process table (as `how` says), reads the
/// listening ports and groups. Cheap enough to call every second in turns.
/// Never fails.
std::vector<ProcessEntry> scan_processes(Reading how = Reading::all);

/// The list printed by "--scan-json": two-space indent and a final "\n".
std::string groups_to_pretty_json(const std::vector<ProcessEntry>& groups);

// ---- Helpers of the scan, also used by the ending of groups. ----

/// Parent -> children, through `parent_of`.
using ChildMap = std::unordered_map<uint32_t, std::vector<uint32_t>>;

/// The parent's record when the process names one that is in the table, did
/// not start after it, and is not itself.
const Process* parent_of(const ProcessMap& procs, const Process& p);
ChildMap child_map(const ProcessMap& procs);
/// The pid itself, then breadth first its children, their children...; each
/// pid once and every process after its parent.
std::vector<uint32_t> descendants(const ChildMap& children, uint32_t pid);
/// The processes of the group rooted at `root`: its descendants without the
/// trees of the other `roots` below it (the groups of their own that a
/// terminal's servers form), and, below a launcher that is no server, only
/// what it runs for the row: servers, launchers and runtimes, never an
/// editor, a terminal emulator, a multiplexer or a terminal's shell, nor
/// what runs in them.
std::vector<uint32_t> group_members(const ProcessMap& procs, const Ports& ports, const ChildMap& children,
                                    uint32_t root, const std::set<uint32_t>& roots);

/// Lower case, every trailing ".exe" removed.
std::string name_stem(const std::string& name);
/// The stem as the name tables know it: nodejs is node, python3 and
/// python3.N are python.
std::string table_stem(const std::string& name);

/// pid below 5, a kernel thread, or a session/system process by name.
bool is_protected_process(const Process& p);
/// The process belongs to Claude Code.
bool is_claude_code(const Process& p);
/// A language runtime by name (node, bun, deno, python).
bool is_runtime(const Process& p);
/// A process the climb passes through to reach what the developer started.
bool is_launcher(const Process& p);
/// A program that starts its server again when files change: a runtime's
/// watch mode (node/bun/deno --watch), a Python server's --reload, nodemon
/// and the like.
bool is_watcher(const Process& p);
/// A shell as a terminal runs it (no -c text, no script file): below a
/// root, the boundary of what the root takes in.
bool is_session_shell(const Process& p);

/// Arguments joined with single blanks.
std::string join_args(const std::vector<std::string>& args);
/// Arguments quoted for POSIX sh and joined with single blanks: plain words
/// as they are, anything else in single quotes ('' for an empty argument).
std::string quote_args(const std::vector<std::string>& args, size_t from = 0);
/// The index of the command text of a shell started with -c, if any.
std::optional<size_t> shell_command_index(const std::vector<std::string>& args);

/// The index of the script file a shell runs (bash ./dev.sh, sh -e start),
/// if any: none for a login shell, -c, -i or -s.
std::optional<size_t> shell_script_index(const std::vector<std::string>& args);

/// The command that starts a process again (root's arguments).
std::string restart_command(const Process& p);
/// The command that starts a group again: its root's, except for an npm root
/// whose title lost the "--" before the script's arguments, which is rebuilt
/// from the script's shell child (npm's lifecycle environment when it can be
/// read, else the child's own command).
std::string group_restart_command(const Process& root, const ScanInput& in, const ChildMap& children);
/// The project of a group from its main process; nothing when none.
std::optional<std::string> project_of(const Process& main);
/// A command line as shown: more than 220 characters become 220 and "…".
std::string cut_line(const std::string& line);
/// Sort rank of a category: dev, db, infra, idle, the rest.
int category_rank(const std::string& category);
/// Whether `a` sorts before `b`.
bool category_order(const ProcessEntry& a, const ProcessEntry& b);

}  // namespace qox::scan
