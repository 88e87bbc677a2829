#pragma once
// The machine's process table, kept between scans and refreshed from /proc.
// A process is the pair (pid, start time): every cached detail belongs to one
// pair and is read again when the pair (or the program it runs) changes.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "proc/pidfd.h"
#include "proc/table.h"

namespace qox::scan {

/// One process as the scan sees it. Every text is valid UTF-8.
struct Process {
  uint32_t pid = 0;
  uint32_t ppid = 0;  // the parent the system reports; 0 when none
  std::string comm;   // the kernel's own name (changes when the process runs another program)
  std::string name;   // the kernel's name, completed from argument 0 when cut
  std::vector<std::string> args;      // empty when they could not be read
  std::optional<std::string> exe;     // program file
  std::optional<std::string> cwd;     // current folder
  std::optional<std::string> script;  // real path of argument 1 (how node-run launchers are known)
  uint64_t memory = 0;                // resident bytes
  uint64_t start_ticks = 0;           // clock ticks after boot: identity together with pid
  uint64_t started = 0;               // whole seconds since 1970
  bool kernel_thread = false;
  bool zombie = false;      // ended, waiting for its parent to collect it
  bool unreadable = false;  // the system refused its details: another user's process
  uint32_t uid = 0;
  int32_t pgrp = 0;     // process group
  int32_t session = 0;  // session id
  int32_t tty = 0;      // controlling terminal device number; 0 when none
  int32_t tpgid = -1;   // foreground process group of that terminal
  std::optional<std::string> unit;  // systemd service the process runs in
  bool user_unit = false;           // that unit belongs to the user's manager
  /// The command line is a title the program wrote over its arguments
  /// ("redis-server 127.0.0.1:6379", node's process.title): not a command.
  bool title = false;
  /// The first process of its pid namespace (a container's "sh -c …").
  bool namespace_init = false;
  /// Arguments, folder, script, unit and owner were read (or cannot be). The
  /// table reads them only for the processes a scan groups.
  bool detailed = false;
};

/// pid → process, ascending by pid.
using ProcessMap = std::map<uint32_t, Process>;

/// pid → the distinct TCP ports it listens on, ascending.
using PortMap = std::map<uint32_t, std::vector<uint16_t>>;

/// Listening ports no readable process holds (another user's processes),
/// by the socket owner's user.
struct UnownedPorts {
  uint32_t uid = 0;
  std::string user;  // the account name, or the number as text
  std::vector<uint16_t> ports;
};

/// The listening-port map of one scan.
struct Ports {
  PortMap by_pid;
  std::vector<UnownedPorts> unowned;
};

/// Splits the raw text of /proc/PID/cmdline into arguments. A process that
/// rewrote its title (one blank-separated text padded with NULs, or with no
/// terminating NUL) gives that title split at blanks, unless the text names
/// the program file itself (`exe`). `title`, when given, tells whether the
/// text was such a title: one with blanks, or one word padded with NULs that
/// is not the program file's name.
std::vector<std::string> split_cmdline(const std::string& raw, const std::optional<std::string>& exe,
                                       bool* title = nullptr);

/// The name shown for a process: the kernel's name; its first word when a
/// title with blanks was set; argument 0's file name when the kernel cut the
/// name at 15 characters and that file name continues it.
std::string complete_name(const std::string& comm, const std::vector<std::string>& args);

/// How much of the table a refresh reads again.
enum class Reading {
  /// Every known process: for scans that act on what they find.
  all,
  /// What can change the list: processes that ended, the children of those,
  /// a pid handed out again that the table held without a pidfd (every such
  /// process when the pids handed out cannot be told), and the others in
  /// turns (`ProcessTable::kTurns` refreshes for a round). The processes the
  /// grouping looks at are read before it (`listening_ports`).
  in_turns,
};

class ProcessTable {
 public:
  ProcessTable();
  /// Lists all processes (in turns, once a round: see `listings`), drops the
  /// ended ones and re-reads memory, parent,
  /// group and terminal of each, or of those `how` names (through its stat
  /// file, opened once in its life). A pair not seen before (or a process that
  /// ran another program since) has its name and program file read, and its
  /// descriptors when its parent may have handed it a listening socket;
  /// arguments, folders and unit wait until a scan groups it.
  void refresh(Reading how = Reading::all);
  /// Refreshes in turns: a process that runs another program without
  /// starting a new one (an exec) and that nothing shown includes is seen
  /// within this many refreshes.
  static constexpr uint64_t kTurns = 5;
  const ProcessMap& processes() const { return procs_; }
  /// The process with this pid, when it is in the table.
  const Process* find(uint32_t pid) const;

  /// The listening TCP ports (IPv4 and IPv6) as the last refresh read them
  /// (read fresh when none came since the last call), joined to the table's
  /// processes. Every process the grouping of these ports looks at was read
  /// in the last refresh, or is read now. Descriptor folders are walked only when a listening socket
  /// appears whose holder is not known yet: those not looked through yet
  /// first, then the newest, then everyone;
  /// known holders are checked with one look at their descriptor. Then every process the grouping of these
  /// ports looks at has its details read.
  Ports listening_ports();

  /// How many times a new listening socket was looked for in everyone's
  /// descriptors (its holder was none of the processes looked through first).
  std::size_t walks_over_everyone() const { return walks_over_everyone_; }

  /// How many refreshes listed all of /proc. In turns, a refresh finds its
  /// newcomers among the pids handed out since the last one, and lists
  /// everything once a round, or when it cannot tell what those pids were.
  std::size_t listings() const { return listings_; }

  /// How many stat files refreshes read (a known process read again, or a
  /// newcomer's first sight).
  std::size_t stat_reads() const { return stat_reads_; }

  /// The environment a process in the table started with, read once per
  /// pair (pid, start time); nothing when it cannot be read.
  std::optional<std::string> environ_of(uint32_t pid);

 private:
  struct Holder {
    uint32_t pid;
    uint64_t start_ticks;
    int fd;
  };
  /// Looks through the descriptors of `todo` for the sockets `wanted`.
  void walk(const std::unordered_set<uint64_t>& wanted, std::vector<const Process*> todo);
  void read_details_for(const Ports& ports);
  /// Reads a known process's stat again: a process that ran another program
  /// is taken as first seen.
  void read_again(Process& p);
  /// The process's stat through its file held open, else by path.
  std::optional<proc::Stat> stat_of(uint32_t pid) const;
  /// The pids whose pidfd says their process ended.
  std::unordered_set<uint32_t> ended();
  /// Keeps a newcomer's pidfd (watched for its end) and stat file.
  void keep_descriptors(uint32_t pid, proc::OwnedFd pidfd, proc::StatHandle stat);
  /// The processes (not threads) among the pids handed out after `from` up
  /// to `to`, ascending; nothing when they cannot be told (the pids went
  /// round or were set back, too many, a pidfd refused).
  static std::optional<std::vector<uint32_t>> handed_out(uint32_t from, uint32_t to);

  /// At most this many pids are looked at one by one; more are listed.
  static constexpr uint32_t kHandedOutMost = 4096;

  /// Processes looked through again, newest first, before everyone.
  static constexpr std::size_t kNewestFirst = 64;

  ProcessMap procs_;
  std::optional<std::vector<proc::ListenSocket>> sockets_;  // read by refresh, taken by listening_ports
  std::unordered_map<uint64_t, std::vector<Holder>> holders_;  // socket inode → holders
  std::unordered_set<uint64_t> searched_;  // inodes that a walk over everyone did not find
  std::set<std::pair<uint32_t, uint64_t>> walked_;  // pairs whose descriptors were looked through
  std::unordered_map<uint32_t, proc::StatHandle> stats_;  // pid → its stat file, open for its life
  // pid → a pidfd of its process, watched by `exits_`: a process known so is
  // the same one until its pidfd turns readable.
  std::unordered_map<uint32_t, proc::OwnedFd> pidfds_;
  proc::OwnedFd exits_;  // epoll over the pidfds; none when the system gave none
  std::unordered_set<uint32_t> read_now_;  // pids read since the last refresh began
  uint64_t pass_ = 0;                      // refreshes so far
  std::optional<uint32_t> last_pid_;       // the kernel's last pid as the last refresh began
  const bool own_namespace_;               // /proc's pids are this process's
  std::size_t listings_ = 0;
  std::size_t stat_reads_ = 0;
  // Pids to read at the next refresh: found gone or another process when
  // read for the grouping, or handed out again while the table held them
  // without a pidfd.
  std::unordered_set<uint32_t> recheck_;
  std::map<uint32_t, std::string> user_names_;
  std::unordered_map<uint32_t, std::pair<uint64_t, std::string>> environs_;  // pid → (start ticks, environment)
  std::size_t walks_over_everyone_ = 0;
};

/// The shared table, locked for the holder's lifetime.
class LockedTable {
 public:
  LockedTable(std::unique_lock<std::mutex> lock, ProcessTable& table) : lock_(std::move(lock)), table_(&table) {}
  ProcessTable& operator*() const { return *table_; }
  ProcessTable* operator->() const { return table_; }

 private:
  std::unique_lock<std::mutex> lock_;
  ProcessTable* table_;
};

/// Locks the program's one process table (created empty on first use) and,
/// unless told otherwise, refreshes it. Lock order: process table before the
/// store and any other table.
LockedTable lock_process_table(bool refresh = true);
/// Locks the table and refreshes it as `how` says.
LockedTable lock_process_table(Reading how);

}  // namespace qox::scan
