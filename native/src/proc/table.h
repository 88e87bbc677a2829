#pragma once
// Low-level reading of the Linux process table and socket tables from /proc.
// Everything here is raw: texts are bytes as the kernel gives them, and every
// reader returns nothing (never throws) when a process vanished or cannot be
// read. A process is identified by (pid, start ticks); a /proc/PID directory
// handle opened once stays bound to that one process, so details read through
// it can never belong to a later process that reuses the pid.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qox::proc {

/// The fields of /proc/PID/stat the program uses.
struct Stat {
  uint32_t pid = 0;
  std::string comm;  // at most 15 bytes: the kernel cuts longer names
  char state = '?';
  uint32_t ppid = 0;
  int32_t pgrp = 0;
  int32_t session = 0;
  int32_t tty_nr = 0;  // device number of the controlling terminal; 0 when none
  int32_t tpgid = -1;  // foreground process group of that terminal; -1 when none
  uint32_t flags = 0;
  uint64_t start_ticks = 0;  // clock ticks after boot
  uint64_t rss_pages = 0;

  /// Kernel threads carry PF_KTHREAD.
  bool kernel_thread() const { return (flags & 0x00200000u) != 0; }
};

/// Parses the text of /proc/PID/stat (the name may hold blanks and ")").
std::optional<Stat> parse_stat(std::string_view text);

/// Seconds since 1970 at boot, read once per run so that start times stay
/// stable while the wall clock is adjusted.
uint64_t boot_time_secs();
/// Clock ticks per second (the unit of start_ticks).
uint64_t ticks_per_sec();
/// Bytes per memory page (the unit of rss_pages).
uint64_t page_size();
/// Whole seconds since 1970 at which a process with these start ticks began.
uint64_t start_secs_of(uint64_t start_ticks);

/// The numeric entries of /proc, ascending.
std::vector<uint32_t> list_pids();

/// The pid the kernel handed out last in this process's pid namespace (the
/// last field of /proc/loadavg); nothing when it cannot be read.
std::optional<uint32_t> last_pid();

/// Whether /proc shows this process's own pid namespace (its pids are the
/// ones this process's calls take).
bool proc_is_own_namespace();

/// /proc/PID/stat read directly (the cheap path for a pid already known).
std::optional<Stat> read_stat(uint32_t pid);

/// An open /proc/PID/stat, bound to the one process it was opened for (a
/// later process with the same pid is another file): read again and again
/// without looking the path up each time. Nothing once that process is gone.
class StatHandle {
 public:
  StatHandle() = default;
  explicit StatHandle(int fd) : fd_(fd) {}
  ~StatHandle();
  StatHandle(StatHandle&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  StatHandle& operator=(StatHandle&& o) noexcept;
  StatHandle(const StatHandle&) = delete;
  StatHandle& operator=(const StatHandle&) = delete;
  bool ok() const { return fd_ >= 0; }
  std::optional<Stat> read() const;

 private:
  int fd_ = -1;
};

/// Every living process below `root` (not `root` itself), each with its
/// start ticks, from one look at the table.
std::vector<std::pair<uint32_t, uint64_t>> descendants_of(uint32_t root);

/// The process's start time in whole seconds since 1970, or nothing when it
/// is gone.
std::optional<uint64_t> process_start_secs(uint32_t pid);

/// The systemd unit a process runs in, from its cgroup path.
struct Unit {
  std::string name;   // e.g. "nginx.service"
  bool user = false;  // a unit of a user's service manager (systemctl --user)
};
/// The unit named by the text of /proc/PID/cgroup: the last component of the
/// unified ("0::") path, else of the "name=systemd" path, when it ends in
/// ".service"; a unit below "user@UID.service" belongs to that user's manager.
std::optional<Unit> parse_cgroup_unit(std::string_view text);

/// Details read once in a process's life.
struct Details {
  std::string cmdline;                // raw /proc/PID/cmdline; empty when unreadable
  std::optional<std::string> exe;     // full path of the program file
  std::optional<std::string> cwd;     // current folder
  std::optional<std::string> script;  // real path of argument 1, resolved from cwd when relative
  std::optional<Unit> unit;
  uint32_t uid = 0;
  bool denied = false;  // the system refused the executable, folder or descriptors
  bool namespace_init = false;  // pid 1 of its own pid namespace
};

/// Whether the text of /proc/PID/status says the process is the first one
/// (pid 1) of the innermost pid namespace it belongs to: the last number of
/// its "NSpid:" line.
bool parse_namespace_init(std::string_view status);

/// A link read from /proc (a folder, a program file) without the
/// " (deleted)" the kernel adds once its target was removed; a path that
/// really ends so (it exists as written) is kept.
std::string without_deleted_mark(std::string path);

/// A handle on one /proc/PID directory.
class ProcDir {
 public:
  explicit ProcDir(uint32_t pid);
  ~ProcDir();
  ProcDir(const ProcDir&) = delete;
  ProcDir& operator=(const ProcDir&) = delete;
  bool ok() const { return fd_ >= 0; }
  uint32_t pid() const { return pid_; }

  std::optional<Stat> stat() const;
  /// Its stat file held open, to be read at every scan of the process's life.
  StatHandle stat_handle() const;
  /// The program file alone (cheap: every process's is read on every new
  /// sighting); `denied` tells whether the system refused it.
  std::optional<std::string> exe(bool* denied = nullptr) const;
  /// The NUL-separated environment the process started with.
  std::optional<std::string> environ() const;
  /// Command line, paths, unit and owner; `with_script` resolves argument 1.
  Details details(bool with_script) const;
  /// Every descriptor that is a socket: (descriptor number, socket inode).
  /// Nothing when the descriptor folder cannot be read; `denied` tells why.
  std::vector<std::pair<int, uint64_t>> socket_fds(bool* denied = nullptr) const;

 private:
  uint32_t pid_;
  int fd_ = -1;
};

/// Whether descriptor `fd` of process `pid` is still the socket `inode`.
bool fd_is_socket(uint32_t pid, int fd, uint64_t inode);

/// One listening TCP socket.
struct ListenSocket {
  uint64_t inode = 0;  // 0: a socket the kernel itself holds
  uint16_t port = 0;
  uint32_t uid = 0;
  bool operator==(const ListenSocket&) const = default;
};
/// The rows of a /proc/net/tcp or tcp6 text in state LISTEN (0A). Malformed
/// rows are skipped.
std::vector<ListenSocket> parse_net_tcp(std::string_view text);
/// IPv4 then IPv6 listening sockets of this network namespace, asked of the
/// kernel's socket diagnostics (NETLINK_SOCK_DIAG) with the kernel keeping
/// only those in LISTEN; nothing when that interface is refused or missing.
std::optional<std::vector<ListenSocket>> read_listen_sockets_netlink();
/// The same from /proc/net/tcp and tcp6, whose reading walks every socket of
/// the machine (TIME_WAIT included).
std::vector<ListenSocket> read_listen_sockets_proc();
/// Netlink, else /proc.
std::vector<ListenSocket> read_listen_sockets();

/// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view bytes);

}  // namespace qox::proc
