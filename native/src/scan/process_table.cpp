#include "scan/process_table.h"

#include <pwd.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <thread>

#include "proc/table.h"
#include "platform/threads.h"
#include "scan/scan.h"

namespace qox::scan {
namespace {

bool all_nul(const std::string& s, size_t from) {
  for (size_t i = from; i < s.size(); ++i)
    if (s[i] != '\0') return false;
  return true;
}

std::vector<std::string> split_blanks(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    const size_t b = i;
    while (i < s.size() && s[i] != ' ') ++i;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

bool is_node_like(const std::string& comm) {
  std::string c;
  for (char ch : comm) c.push_back(static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch));
  return c == "node" || c == "nodejs" || c == "deno" || c == "bun";
}

std::string user_name(uint32_t uid) {
  struct passwd pw{};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name)
    return proc::valid_utf8(found->pw_name);
  return std::to_string(uid);
}

void apply_stat(Process& p, const proc::Stat& st) {
  p.ppid = st.ppid;
  p.zombie = st.state == 'Z' || st.state == 'X';
  p.memory = st.rss_pages * proc::page_size();
  p.pgrp = st.pgrp;
  p.session = st.session;
  p.tty = st.tty_nr;
  p.tpgid = st.tpgid;
}

}  // namespace

std::vector<std::string> split_cmdline(const std::string& raw, const std::optional<std::string>& exe, bool* title) {
  std::vector<std::string> args;
  if (title) *title = false;
  if (raw.empty()) return args;
  const size_t nul = raw.find('\0');
  const std::string first = raw.substr(0, nul);
  const bool title_shaped = nul == std::string::npos || all_nul(raw, nul + 1);
  if (title_shaped) {
    // A rewritten process title ("npm run dev", node's process.title =
    // 'vite') is padded with NULs: its words are the arguments, and the
    // padding is none.
    if (first.find(' ') != std::string::npos && !(exe && first == *exe)) {
      for (auto& a : split_blanks(first)) args.push_back(proc::valid_utf8(a));
      if (title) *title = true;
    } else {
      args.push_back(proc::valid_utf8(first));
      // One word: a title only when padded (a lone argument ends with one
      // NUL) and not the program's own name ("x\0\0" may be "x" and "").
      const bool padded = nul == std::string::npos || raw.size() > nul + 1;
      if (title && padded && exe) {
        const auto base = [](const std::string& path) {
          const size_t slash = path.rfind('/');
          return slash == std::string::npos ? path : path.substr(slash + 1);
        };
        *title = base(first) != base(*exe);
      }
    }
    return args;
  }
  // Arguments are NUL-terminated: the final NUL ends the last one.
  size_t i = 0;
  const size_t end = raw.back() == '\0' ? raw.size() - 1 : raw.size();
  while (i <= end) {
    size_t e = raw.find('\0', i);
    if (e == std::string::npos || e > end) e = end;
    args.push_back(proc::valid_utf8(std::string_view(raw).substr(i, e - i)));
    if (e >= end) break;
    i = e + 1;
  }
  return args;
}

std::string complete_name(const std::string& comm, const std::vector<std::string>& args) {
  std::string name = proc::valid_utf8(comm);
  const size_t blank = name.find(' ');
  if (blank != std::string::npos && blank > 0) return name.substr(0, blank);
  if (comm.size() == 15 && !args.empty()) {
    const std::string& a0 = args[0];
    const size_t slash = a0.rfind('/');
    const std::string base = slash == std::string::npos ? a0 : a0.substr(slash + 1);
    if (base.size() > name.size() && base.compare(0, name.size(), name) == 0) return base;
  }
  return name;
}

const Process* ProcessTable::find(uint32_t pid) const {
  const auto it = procs_.find(pid);
  return it == procs_.end() ? nullptr : &it->second;
}

namespace {

// Runs work(i) for i in [0, n): on a few threads when n is large (the first
// scan reads every process's descriptors, a walk looks through many), else
// here. The scan runs under the process table's lock: its threads end before
// this returns.
template <class F>
void spread(std::size_t n, F&& work) {
  constexpr std::size_t kMinPerThread = 64;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t threads = std::min<std::size_t>({4, cores, n / kMinPerThread});
  if (threads <= 1) {
    for (std::size_t i = 0; i < n; ++i) work(i);
    return;
  }
  run_spread(n, threads - 1, work);
}

// A pair not seen before, or a process that now runs another program: what
// every process needs (the kernel's name, program file), and as asked a pidfd
// and its stat file, to be held for the rest of its life.
struct Sighting {
  std::optional<Process> process;
  proc::OwnedFd pidfd;
  proc::StatHandle stat;
};

Sighting first_sight(uint32_t pid, bool pidfd, bool stat) {
  Sighting out;
  // The pidfd first: opened after the reads, it could name a later process
  // on the same pid. Opened before, a process that ended in between only
  // leaves a pidfd that is readable at once, and is read again.
  if (pidfd) out.pidfd.reset(proc::open_pidfd(static_cast<pid_t>(pid)));
  proc::ProcDir dir(pid);
  const auto st = dir.stat();
  if (!st) return out;
  Process p;
  p.pid = pid;
  p.comm = st->comm;
  p.start_ticks = st->start_ticks;
  p.started = proc::start_secs_of(st->start_ticks);
  p.kernel_thread = st->kernel_thread();
  apply_stat(p, *st);
  p.name = complete_name(st->comm, {});
  if (p.kernel_thread) {
    p.detailed = true;  // nothing more to read
  } else {
    // Read after the name: a program run in between shows as a new name at
    // the next refresh, which reads the process again.
    bool denied = false;
    if (const auto exe = dir.exe(&denied)) p.exe = proc::valid_utf8(*exe);
    p.unreadable = denied;
  }
  if (stat) out.stat = dir.stat_handle();
  out.process = std::move(p);
  return out;
}

// How many descriptors (pidfds and stat files) the table holds open: a share
// of those this program may have. A process without a pidfd is read at every
// refresh when the pids handed out cannot be told, one without a stat file
// by path.
std::size_t descriptor_cap() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 341;
  return std::min<std::size_t>(static_cast<std::size_t>(r.rlim_cur) / 3, 16384);
}

// Arguments, paths, unit and owner of a known process, read through one
// handle on /proc/PID so that they cannot mix two processes sharing the pid.
// False when the process is gone, is another one now, or was caught in the
// middle of running another program.
bool read_details(Process& p) {
  proc::ProcDir dir(p.pid);
  const auto st = dir.stat();
  if (!st || st->start_ticks != p.start_ticks || st->comm != p.comm) return false;
  const proc::Details d = dir.details(is_node_like(st->comm));
  // An exec between the two reads would pair one program's name with
  // another's arguments: the next refresh sees the new name and starts over.
  const auto again = dir.stat();
  if (!again || again->comm != st->comm || again->start_ticks != st->start_ticks) return false;
  p.args = split_cmdline(d.cmdline, d.exe, &p.title);
  p.namespace_init = d.namespace_init;
  p.exe = d.exe ? std::optional<std::string>(proc::valid_utf8(*d.exe)) : std::nullopt;
  p.cwd = d.cwd ? std::optional<std::string>(proc::valid_utf8(*d.cwd)) : std::nullopt;
  p.script = d.script ? std::optional<std::string>(proc::valid_utf8(*d.script)) : std::nullopt;
  // Desktop-launched apps run as "app-…" units; a terminal among them
  // would otherwise pass itself off as the service of everything started in it.
  p.unit.reset();
  p.user_unit = false;
  if (d.unit && d.unit->name.compare(0, 4, "app-") != 0) {
    p.unit = proc::valid_utf8(d.unit->name);
    p.user_unit = d.unit->user;
  }
  p.uid = d.uid;
  p.unreadable = d.denied;
  p.name = complete_name(st->comm, p.args);
  // A process caught in its exec already carries the new program's name but
  // not yet its arguments: read it again when it is next wanted.
  return !p.args.empty() || p.unreadable;
}

}  // namespace

std::unordered_set<uint32_t> ProcessTable::ended() {
  std::unordered_set<uint32_t> out;
  if (!exits_ || pidfds_.empty()) return out;
  // Room for every pidfd: a readable one stays readable, so one call tells all.
  std::vector<epoll_event> events(pidfds_.size());
  int n;
  do {
    n = ::epoll_wait(exits_.get(), events.data(), static_cast<int>(events.size()), 0);
  } while (n < 0 && errno == EINTR);
  for (int i = 0; i < n; ++i) out.insert(static_cast<uint32_t>(events[static_cast<std::size_t>(i)].data.u64));
  return out;
}

void ProcessTable::keep_descriptors(uint32_t pid, proc::OwnedFd pidfd, proc::StatHandle stat) {
  if (pidfd && exits_) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = pid;
    if (::epoll_ctl(exits_.get(), EPOLL_CTL_ADD, pidfd.get(), &ev) == 0) pidfds_.emplace(pid, std::move(pidfd));
  }
  if (stat.ok()) stats_.emplace(pid, std::move(stat));
}

ProcessTable::ProcessTable()
    : exits_(::epoll_create1(EPOLL_CLOEXEC)), own_namespace_(proc::proc_is_own_namespace()) {}

std::optional<std::vector<uint32_t>> ProcessTable::handed_out(uint32_t from, uint32_t to) {
  // The kernel hands pids out upwards from the last one, and goes round to
  // the low ones past its highest: one lower than before went round or was
  // set back, and the new ones may be anywhere.
  if (to < from || to - from > kHandedOutMost) return std::nullopt;
  std::vector<uint32_t> out;
  for (uint32_t pid = from + 1; pid <= to && pid != 0; ++pid) {
    // A pidfd is given for a process, not for one of its threads, whose ids
    // come from the same count: a thread is refused with EINVAL (ENOENT on
    // newer kernels), a pid nobody has with ESRCH.
    const proc::OwnedFd fd(proc::open_pidfd(static_cast<pid_t>(pid)));
    if (fd) {
      out.push_back(pid);
    } else if (errno != ESRCH && errno != EINVAL && errno != ENOENT) {
      return std::nullopt;  // no descriptor left, or no pidfds here: cannot tell
    }
  }
  return out;
}

std::optional<proc::Stat> ProcessTable::stat_of(uint32_t pid) const {
  const auto handle = stats_.find(pid);
  auto st = handle != stats_.end() ? handle->second.read() : std::nullopt;
  // Its own file answers nothing once it ended; the pid may be another's.
  return st ? st : proc::read_stat(pid);
}

void ProcessTable::read_again(Process& p) {
  const auto st = stat_of(p.pid);
  // Gone, or another process on its pid: it leaves at the next refresh.
  if (!st || st->start_ticks != p.start_ticks) {
    recheck_.insert(p.pid);
    return;
  }
  if (st->comm == p.comm) {
    apply_stat(p, *st);
    return;
  }
  // Another program: read as if first seen, in the descriptors it has.
  auto seen = first_sight(p.pid, false, false);
  if (seen.process && seen.process->start_ticks == p.start_ticks) p = std::move(*seen.process);
}

void ProcessTable::refresh(Reading how) {
  ++pass_;
  read_now_.clear();
  sockets_ = proc::read_listen_sockets();
  std::unordered_set<uint64_t> wanted;
  for (const auto& s : *sockets_)
    if (s.inode != 0) wanted.insert(s.inode);

  // The table is updated in place: ended processes leave, known ones get
  // their changing fields from one read of their stat, through the file held
  // open since they were first seen.
  std::vector<Process*> known;
  std::vector<uint32_t> fresh;
  known.reserve(procs_.size());
  // Processes gone since the last refresh, or ended now: their children were
  // handed to another parent.
  std::unordered_set<uint32_t> departed = how == Reading::in_turns ? ended() : std::unordered_set<uint32_t>{};
  const auto forget = [&](ProcessMap::iterator at) {
    stats_.erase(at->first);
    pidfds_.erase(at->first);
    departed.insert(at->first);
    return procs_.erase(at);
  };
  // In turns, the newcomers are the processes among the pids handed out
  // since the last refresh; one the table held without a pidfd is read
  // again, as it may be another process on the same pid. A process that left
  // is known by its pidfd, else at its turn, or by the listing of the whole
  // of /proc, made once a round and whenever the pids handed out cannot be
  // told (then every process without a pidfd is read). The last pid is read
  // first: one handed out during the refresh is the next one's.
  const auto last = own_namespace_ ? proc::last_pid() : std::nullopt;
  std::optional<std::vector<uint32_t>> since;
  if (how == Reading::in_turns && exits_ && last && last_pid_) since = handed_out(*last_pid_, *last);
  last_pid_ = last;
  std::unordered_set<uint32_t> recheck = std::move(recheck_);
  recheck_.clear();
  std::vector<uint32_t> unknown;
  if (since) {
    for (const uint32_t pid : *since) {
      if (!procs_.count(pid)) unknown.push_back(pid);
      else if (!pidfds_.count(pid)) recheck.insert(pid);
    }
  }
  if (since && pass_ % kTurns != 0) {
    for (auto& [pid, p] : procs_) known.push_back(&p);
    fresh = std::move(unknown);
  } else {
    ++listings_;
    const std::vector<uint32_t> pids = proc::list_pids();
    auto it = procs_.begin();
    for (const uint32_t pid : pids) {
      while (it != procs_.end() && it->first < pid) it = forget(it);
      if (it != procs_.end() && it->first == pid) {
        known.push_back(&it->second);
        ++it;
      } else {
        fresh.push_back(pid);
      }
    }
    while (it != procs_.end()) it = forget(it);
  }

  // In turns, a process known by its pidfd that has not ended is the same
  // process: only a program it runs (exec) or a new parent can have changed
  // what the list takes from it, and it is read at its turn, or at once
  // when its parent left. One without a pidfd (beyond the budget) is the
  // same process or gone while its pid was not handed out again: read at
  // its turn too, its end is seen then or at the round's listing; one the
  // grouping looks at is read for it, and leaves at the next refresh when
  // it ended.
  const auto due = [&](const Process& p) {
    if (how == Reading::all || departed.count(p.pid) || recheck.count(p.pid)) return true;
    if (!since && !pidfds_.count(p.pid)) return true;
    if ((p.pid + pass_) % kTurns == 0) return true;
    return p.ppid != 0 && (departed.count(p.ppid) || !procs_.count(p.ppid));
  };

  // Known processes are read here, not spread over helper threads: this is
  // the scan of every second, where threads started for a few milliseconds'
  // reads cost more CPU than they save time.
  std::vector<uint32_t> left;
  for (Process* known_process : known) {
    Process& p = *known_process;
    if (!due(p)) continue;
    ++stat_reads_;
    const auto st = stat_of(p.pid);
    if (!st) {
      left.push_back(p.pid);  // ended since the listing
    } else if (st->start_ticks != p.start_ticks || st->comm != p.comm) {
      left.push_back(p.pid);  // another process, or another program: read anew
      fresh.push_back(p.pid);
    } else {
      apply_stat(p, *st);
      read_now_.insert(p.pid);
    }
  }
  for (const uint32_t pid : left) forget(procs_.find(pid));

  // Descriptors are shared out before they are opened, within the budget:
  // pidfds first, and stat files only while every process can still have
  // its pidfd. Without a pidfd a process is read again when its pid is
  // handed out again (or at every refresh when that cannot be told), without
  // a stat file by path.
  const std::size_t cap = descriptor_cap();
  const std::size_t held = pidfds_.size() + stats_.size();
  const std::size_t pidfd_room = exits_ && cap > held ? cap - held : 0;
  const std::size_t everyone = procs_.size() + fresh.size() + stats_.size();
  const std::size_t stat_room = cap > everyone ? cap - everyone : 0;
  std::vector<Sighting> seen(fresh.size());
  spread(fresh.size(), [&](std::size_t i) { seen[i] = first_sight(fresh[i], i < pidfd_room, i < stat_room); });
  stat_reads_ += fresh.size();
  std::unordered_map<uint32_t, const Process*> newcomers;
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    if (!seen[i].process) continue;
    const Process& p = procs_.emplace(fresh[i], std::move(*seen[i].process)).first->second;
    newcomers.emplace(p.pid, &p);
    read_now_.insert(p.pid);
    keep_descriptors(p.pid, std::move(seen[i].pidfd), std::move(seen[i].stat));
  }

  // A newcomer can hold a listening socket it did not open only when it was
  // handed one at its start: its parent holds one, or may (another user's
  // process, one no longer here, a newcomer that may). Those have their
  // descriptors looked through now; the others (a compiler of a build) only
  // when a socket appears that nobody known holds.
  std::unordered_set<uint32_t> holding;
  for (const auto& [inode, list] : holders_)
    for (const auto& h : list) holding.insert(h.pid);
  std::unordered_map<uint32_t, bool> inherits;
  const std::function<bool(const Process&, int)> may_inherit = [&](const Process& p, int depth) -> bool {
    if (p.ppid == 0 || p.kernel_thread) return false;
    if (const auto memo = inherits.find(p.pid); memo != inherits.end()) return memo->second;
    bool out;
    const Process* parent = find(p.ppid);
    if (!parent || parent->start_ticks > p.start_ticks) out = true;
    else if (holding.count(parent->pid) || parent->unreadable) out = true;
    else if (newcomers.count(parent->pid)) out = depth >= 16 || may_inherit(*parent, depth + 1);
    else out = false;
    inherits[p.pid] = out;
    return out;
  };
  std::vector<const Process*> handed;
  for (const auto& [pid, p] : newcomers)
    if (!p->kernel_thread && may_inherit(*p, 0)) handed.push_back(p);
  if (!wanted.empty() && !handed.empty()) walk(wanted, handed);

  for (auto e = environs_.begin(); e != environs_.end();) {
    const Process* p = find(e->first);
    e = p && p->start_ticks == e->second.first ? std::next(e) : environs_.erase(e);
  }
}

void ProcessTable::walk(const std::unordered_set<uint64_t>& wanted, std::vector<const Process*> todo) {
  std::sort(todo.begin(), todo.end(), [](const Process* a, const Process* b) { return a->pid < b->pid; });
  // Walked apart, gathered in the table's order.
  std::vector<std::vector<std::pair<uint64_t, int>>> found(todo.size());
  std::vector<char> walked(todo.size(), 0);
  spread(todo.size(), [&](std::size_t i) {
    const Process& p = *todo[i];
    proc::ProcDir dir(p.pid);
    const auto st = dir.stat();
    if (!st || st->start_ticks != p.start_ticks) return;
    for (const auto& [fd, inode] : dir.socket_fds())
      if (wanted.count(inode)) found[i].emplace_back(inode, fd);
    walked[i] = 1;
  });
  for (std::size_t i = 0; i < todo.size(); ++i) {
    if (!walked[i]) continue;
    const Process& p = *todo[i];
    for (const auto& [inode, fd] : found[i]) {
      auto& list = holders_[inode];
      // A process that ran another program is walked again with the same pair.
      if (std::none_of(list.begin(), list.end(), [&](const Holder& x) {
            return x.pid == p.pid && x.start_ticks == p.start_ticks && x.fd == fd;
          }))
        list.push_back(Holder{p.pid, p.start_ticks, fd});
    }
    walked_.insert({p.pid, p.start_ticks});
  }
}

Ports ProcessTable::listening_ports() {
  const auto sockets = sockets_ ? std::move(*sockets_) : proc::read_listen_sockets();
  sockets_.reset();
  std::unordered_set<uint64_t> live, need, closed;
  for (const auto& s : sockets) {
    if (s.inode == 0 || !live.insert(s.inode).second) continue;
    const auto h = holders_.find(s.inode);
    if (h != holders_.end()) {
      auto& list = h->second;
      list.erase(std::remove_if(list.begin(), list.end(),
                                [&](const Holder& x) {
                                  const Process* p = find(x.pid);
                                  return !p || p->start_ticks != x.start_ticks ||
                                         !proc::fd_is_socket(x.pid, x.fd, s.inode);
                                }),
                 list.end());
      if (!list.empty()) continue;
      holders_.erase(h);
      searched_.erase(s.inode);  // its holders left: look everywhere again
    }
    // A socket nobody readable held at the last walk over everyone can only
    // have been handed to a newcomer at its start, and those were looked
    // through when first seen.
    if (!searched_.count(s.inode)) need.insert(s.inode);
  }
  if (!need.empty()) {
    // A new socket: most likely opened by a process not looked through yet,
    // or by the parent of one (a server that forks its workers after
    // listening); else by anyone.
    std::set<uint32_t> first;
    for (const auto& [pid, p] : procs_) {
      if (p.kernel_thread || walked_.count({pid, p.start_ticks})) continue;
      first.insert(pid);
      if (const Process* parent = find(p.ppid); parent && !parent->kernel_thread) first.insert(parent->pid);
    }
    std::vector<const Process*> unwalked, rest;
    for (const auto& [pid, p] : procs_) {
      if (p.kernel_thread) continue;
      (first.count(pid) ? unwalked : rest).push_back(&p);
    }
    walk(need, unwalked);
    std::unordered_set<uint64_t> missing;
    for (const uint64_t inode : need)
      if (!holders_.count(inode)) missing.insert(inode);
    const auto newest = rest.begin() + static_cast<std::ptrdiff_t>(std::min(rest.size(), kNewestFirst));
    if (!missing.empty()) {
      // Else most often a process looked through while it was starting
      // (handed nothing yet) that listens now: the newest are looked
      // through again first, then everyone else.
      std::partial_sort(rest.begin(), newest, rest.end(),
                        [](const Process* a, const Process* b) { return a->start_ticks > b->start_ticks; });
      walk(missing, {rest.begin(), newest});
      for (auto m = missing.begin(); m != missing.end();) m = holders_.count(*m) ? missing.erase(m) : std::next(m);
    }
    if (!missing.empty()) {
      // A short-lived server may have ended since the sockets were read:
      // only one still listening is worth looking for in everyone.
      std::unordered_set<uint64_t> listening;
      for (const auto& s : proc::read_listen_sockets()) listening.insert(s.inode);
      for (auto m = missing.begin(); m != missing.end();) {
        if (listening.count(*m)) {
          ++m;
        } else {
          closed.insert(*m);
          m = missing.erase(m);
        }
      }
    }
    if (!missing.empty()) {
      walk(missing, {newest, rest.end()});
      ++walks_over_everyone_;
      for (const uint64_t inode : missing)
        if (!holders_.count(inode)) searched_.insert(inode);
    }
  }
  // Forget sockets that stopped listening and processes that ended.
  for (auto it = holders_.begin(); it != holders_.end();)
    it = live.count(it->first) ? std::next(it) : holders_.erase(it);
  for (auto it = searched_.begin(); it != searched_.end();)
    it = live.count(*it) && !holders_.count(*it) ? std::next(it) : searched_.erase(it);
  for (auto it = walked_.begin(); it != walked_.end();) {
    const Process* p = find(it->first);
    it = p && p->start_ticks == it->second ? std::next(it) : walked_.erase(it);
  }

  Ports out;
  std::map<uint32_t, std::vector<uint16_t>> unowned;
  for (const auto& s : sockets) {
    if (closed.count(s.inode)) continue;  // no longer listening
    const auto h = s.inode ? holders_.find(s.inode) : holders_.end();
    if (h == holders_.end()) {
      unowned[s.uid].push_back(s.port);
      continue;
    }
    for (const auto& x : h->second)
      if (x.pid != 0) out.by_pid[x.pid].push_back(s.port);
  }
  for (auto& [pid, ports] : out.by_pid) {
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  }
  for (auto& [uid, ports] : unowned) {
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    auto name = user_names_.find(uid);
    if (name == user_names_.end()) name = user_names_.emplace(uid, user_name(uid)).first;
    out.unowned.push_back(UnownedPorts{uid, name->second, std::move(ports)});
  }
  read_details_for(out);
  return out;
}

void ProcessTable::read_details_for(const Ports& ports) {
  // The grouping decides from the details of one climb step whether to take
  // the next, so they are asked for until it wants nothing more; a read that
  // failed is not tried again in this scan. A process the grouping looks at
  // that the refresh left for a later turn is read first.
  std::unordered_set<uint32_t> tried;
  const auto known = [&](const Process& p) {
    return read_now_.count(p.pid) != 0 && (p.detailed || tried.count(p.pid) != 0);
  };
  for (;;) {
    const std::vector<uint32_t> wanted = details_wanted(procs_, ports, known, static_cast<uint32_t>(::getpid()));
    if (wanted.empty()) break;
    std::vector<Process*> todo;
    for (const uint32_t pid : wanted) {
      // Its parents too: the climb goes on through them.
      for (Process* up = &procs_.at(pid); up && read_now_.insert(up->pid).second;) {
        read_again(*up);
        const auto parent = up->ppid != up->pid ? procs_.find(up->ppid) : procs_.end();
        up = parent != procs_.end() ? &parent->second : nullptr;
      }
      Process& p = procs_.at(pid);
      if (!p.detailed && tried.insert(pid).second) todo.push_back(&p);
    }
    spread(todo.size(), [&](std::size_t i) { todo[i]->detailed = read_details(*todo[i]); });
  }
}

std::optional<std::string> ProcessTable::environ_of(uint32_t pid) {
  const Process* p = find(pid);
  if (!p) return std::nullopt;
  const auto cached = environs_.find(pid);
  if (cached != environs_.end() && cached->second.first == p->start_ticks) return cached->second.second;
  // Read through a handle checked to be this very process.
  proc::ProcDir dir(pid);
  const auto st = dir.stat();
  if (!st || st->start_ticks != p->start_ticks) return std::nullopt;
  auto text = dir.environ();
  if (text) environs_[pid] = {p->start_ticks, *text};
  return text;
}

namespace {

LockedTable lock_table() {
  // Never destroyed: threads may still scan while the program exits.
  static std::mutex* mutex = new std::mutex;
  static ProcessTable* table = new ProcessTable;
  return LockedTable(std::unique_lock<std::mutex>(*mutex), *table);
}

}  // namespace

LockedTable lock_process_table(bool refresh) {
  LockedTable locked = lock_table();
  if (refresh) locked->refresh();
  return locked;
}

LockedTable lock_process_table(Reading how) {
  LockedTable locked = lock_table();
  locked->refresh(how);
  return locked;
}

}  // namespace qox::scan
