#include "services/ending.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include "platform/clock.h"
#include "proc/table.h"
#include "proc/signals.h"

namespace qox::services {
namespace {

using Clock = std::chrono::steady_clock;

// Shells that may share a group's terminal without keeping it from being
// interrupted there, as a person's Ctrl-C would.
// Known by the program that runs as well as by name: a script run through
// its "#!" line is named after the script.
bool is_shell(const scan::Process& p) {
  static const std::set<std::string> shells{"bash", "sh", "dash", "zsh", "fish", "nu", "pwsh"};
  if (shells.count(scan::name_stem(p.name))) return true;
  if (!p.exe) return false;
  const size_t slash = p.exe->rfind('/');
  return shells.count(scan::name_stem(slash == std::string::npos ? *p.exe : p.exe->substr(slash + 1))) > 0;
}

// One process of a group to end: its pid and the start ticks the kill's own
// scan saw, so that a pid reused since is never signalled.
struct Member {
  uint32_t pid;
  uint64_t ticks;
  std::string name;  // as the answer names it
};

struct Target {
  ScanEntry entry;
  std::vector<Member> members;  // root first, every process after its parent
  bool failed = false;
  std::string left;  // what still holds the group's ports after its end
  // Its root's parent outside the row, which may start it again (a
  // supervisor loop, a program that runs it): its ports are watched a while
  // after the end, and as long as something that parent started since is on
  // its way. A terminal's shell is watched only for a glance: at its prompt
  // it starts nothing, in a loop it starts the loop's next step at once.
  Member supervisor{0, 0, {}};
  bool watch = false;   // the parent is no terminal's shell
  bool coming = false;  // the parent started something since the end began
};

using Pairs = std::set<std::pair<uint32_t, uint64_t>>;

scan::ScanInput input_of(const scan::ProcessTable& table, const scan::Ports& ports) {
  scan::ScanInput in{table.processes(), ports, static_cast<uint32_t>(::getpid()), now_secs()};
  in.self_uid = static_cast<uint32_t>(::geteuid());
  return in;
}

bool has_member(const Target& t, uint32_t pid, uint64_t ticks) {
  return std::any_of(t.members.begin(), t.members.end(), [&](const Member& m) { return m.pid == pid && m.ticks == ticks; });
}

// Processes started during the end by a process of a group being ended (a
// loop's next server, a launcher's new child) belong to that group: they
// are added to it and returned. The groups of their own that ran below it
// before the end stay apart, as they were.
std::vector<Member> adopt_new(const scan::ProcessTable& table, std::vector<Target>& targets, const Pairs& before) {
  std::vector<Member> added;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, p] : table.processes()) {
      if (p.zombie || before.count({pid, p.start_ticks})) continue;
      const scan::Process* parent = scan::parent_of(table.processes(), p);
      if (!parent) continue;
      for (auto& t : targets) {
        if (!has_member(t, parent->pid, parent->start_ticks) || has_member(t, pid, p.start_ticks)) continue;
        const Member m{pid, p.start_ticks, scan::name_stem(p.name)};
        t.members.push_back(m);
        added.push_back(m);
        grew = true;
      }
    }
  }
  return added;
}

// Whether the supervisor started anything since the end began (the group's
// program again, a shell for it, the pause of a loop): a restart on its
// way, which may open the port in a moment.
bool restarting(const scan::ProcessTable& table, const Target& t, const Pairs& before) {
  const Member& supervisor = t.supervisor;
  if (supervisor.pid == 0 || !proc::running_as(supervisor.pid, supervisor.ticks)) return false;
  for (const auto& [pid, p] : table.processes()) {
    if (p.zombie || before.count({pid, p.start_ticks})) continue;
    const scan::Process* cur = &p;
    for (int step = 0; step < 16 && cur; ++step) {
      const scan::Process* parent = scan::parent_of(table.processes(), *cur);
      if (parent && parent->pid == supervisor.pid && parent->start_ticks == supervisor.ticks) return true;
      cur = parent;
    }
  }
  return false;
}

// The graceful signal of each member: SIGINT, as from the terminal, when the
// group's main process sits on a terminal whose other processes are only
// shells; SIGTERM otherwise. Returns whether any signal reached the group.
bool signal_gracefully(const scan::ProcessTable& table, const Target& t) {
  const scan::Process* main = table.find(t.entry.pid);
  const int32_t tty = main ? main->tty : 0;
  bool interrupt = false;
  if (tty != 0) {
    interrupt = true;
    const auto self = static_cast<uint32_t>(::getpid());
    for (const auto& [pid, p] : table.processes()) {
      // An ended job its shell has not collected yet shares nothing.
      if (p.tty != tty || pid == self || p.zombie) continue;
      const bool own = std::any_of(t.members.begin(), t.members.end(), [&](const Member& m) { return m.pid == pid; });
      if (!own && !is_shell(p)) {
        interrupt = false;
        break;
      }
    }
  }
  bool sent = false;
  for (const auto& m : t.members) {
    const scan::Process* p = table.find(m.pid);
    const int sig = interrupt && p && p->tty == tty ? SIGINT : SIGTERM;
    if (proc::signal_process(m.pid, m.ticks, sig) == proc::SignalOutcome::Sent) sent = true;
  }
  return sent;
}

bool any_running(const std::vector<Target>& targets) {
  for (const auto& t : targets)
    for (const auto& m : t.members)
      if (proc::running_as(m.pid, m.ticks)) return true;
  return false;
}

// The unit a service group runs in, with the manager it belongs to.
UnitRef unit_of(const scan::ProcessTable& table, const scan::GroupMembers& members, const ScanEntry& g) {
  UnitRef ref{*g.service, false};
  const auto it = members.find(g.root);
  if (it == members.end()) return ref;
  for (uint32_t pid : it->second) {
    const scan::Process* p = table.find(pid);
    if (p && p->unit && *p->unit == *g.service) {
      ref.user = p->user_unit;
      break;
    }
  }
  return ref;
}

// Who holds a port now, in words: the program and its pid, and for one
// that started during the end, the program that started it.
std::string holder_text(const scan::ProcessTable& table, uint32_t pid, bool anew) {
  const scan::Process* p = table.find(pid);
  if (!p) return "pid " + std::to_string(pid);
  std::string text = scan::name_stem(p->name) + " (pid " + std::to_string(pid) + ")";
  if (!anew) return text;
  // Who started it: a supervisor above the group; none worth naming when it
  // was left to the system (a detached copy of the server).
  const scan::Process* parent = scan::parent_of(table.processes(), *p);
  if (parent && parent->pid > 1 && !parent->namespace_init && !scan::is_protected_process(*parent))
    return text + ", iniciado de novo por " + scan::name_stem(parent->name) + " (pid " + std::to_string(parent->pid) + ")";
  return text + ", que começou durante o encerramento";
}

// The ports of the ended groups that something holds, watched for
// `settle`: one text per group, for the first port found held. Groups with a
// text are marked failed.
void check_ports_left(std::vector<Target>& targets, const Pairs& before, const KillOptions& options) {
  std::set<uint16_t> watched;
  std::set<std::pair<uint32_t, uint64_t>> ended;  // the groups' own processes, which may still be leaving
  for (const auto& t : targets) {
    if (!t.failed) watched.insert(t.entry.ports.begin(), t.entry.ports.end());
    for (const auto& m : t.members) ended.emplace(m.pid, m.ticks);
  }
  if (watched.empty()) return;
  const auto settled = Clock::now() + options.settle;
  const auto glance = Clock::now() + std::min(options.settle, std::chrono::milliseconds(500));
  // A restart seen on its way is waited for this long at most.
  const auto limit = Clock::now() + std::max(options.settle * 4, std::chrono::milliseconds(10000));
  auto deadline = settled;
  const auto self_uid = static_cast<uint32_t>(::geteuid());
  for (;;) {
    bool pending = false;
    const bool last = Clock::now() >= deadline;
    {
      auto table = scan::lock_process_table();
      const scan::Ports ports = table->listening_ports();
      for (auto& t : targets) {
        if (t.failed || !t.left.empty()) continue;
        bool leaving = false;
        for (const uint16_t port : t.entry.ports) {
          std::string held;
          for (const auto& [pid, list] : ports.by_pid) {
            if (!std::binary_search(list.begin(), list.end(), port)) continue;
            const scan::Process* p = table->find(pid);
            if (p && ended.count({pid, p->start_ticks})) {
              leaving = true;  // killed, its sockets not closed yet
              continue;
            }
            const bool anew = p && !before.count({pid, p->start_ticks});
            const scan::Process* parent = p ? scan::parent_of(table->processes(), *p) : nullptr;
            const bool restarted = anew && parent && parent->pid > 1 && !parent->namespace_init &&
                                   !scan::is_protected_process(*parent);
            held = (restarted ? "foi aberta de novo por " : "continua aberta por ") + holder_text(*table, pid, anew);
            break;
          }
          if (held.empty()) {
            for (const auto& u : ports.unowned) {
              if (std::find(u.ports.begin(), u.ports.end(), port) == u.ports.end()) continue;
              if (u.uid != self_uid) {
                held = "continua aberta por um processo de outro usuário (" + u.user + ")";
              } else if (last) {
                held = "continua aberta por um processo que não consegui identificar";
              } else {
                // One of ours with no holder found: most likely one of the
                // group's own, leaving.
                leaving = true;
              }
              break;
            }
          }
          if (!held.empty()) {
            t.left = t.entry.name + ": encerrado, mas a porta " + std::to_string(port) + " " + held;
            break;
          }
        }
        if (!t.left.empty() || t.entry.ports.empty()) continue;
        if (t.supervisor.pid != 0 && !t.coming && restarting(*table, t, before)) {
          t.coming = true;
          deadline = std::max(deadline, limit);
        }
        const auto now = Clock::now();
        if (leaving || t.coming || (t.watch && now < settled) || (t.supervisor.pid != 0 && now < glance)) pending = true;
      }
    }
    if (!pending || last) break;
    const auto now = Clock::now();
    std::this_thread::sleep_for(std::min(std::max(options.poll, std::chrono::milliseconds(100)),
                                         std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)));
  }
  // Nothing came back while watched, yet what started the server still runs
  // and may start it again after a pause of its own: said in words, with
  // what would bring it back.
  for (auto& t : targets) {
    if (t.failed || !t.left.empty() || t.entry.ports.empty() || !(t.watch || t.coming)) continue;
    if (!proc::running_as(t.supervisor.pid, t.supervisor.ticks)) continue;
    t.left = t.entry.name + ": encerrado, mas pode voltar: " + t.supervisor.name + " (pid " +
             std::to_string(t.supervisor.pid) + "), que o iniciou, continua rodando";
  }
}

}  // namespace

KillReport kill_groups(const std::vector<uint32_t>& requested, const KillOptions& options) {
  KillReport report;
  // A root named twice is one group, ended (and counted) once.
  std::vector<uint32_t> roots;
  for (uint32_t r : requested)
    if (std::find(roots.begin(), roots.end(), r) == roots.end()) roots.push_back(r);

  // First scan: which requested groups are services.
  std::vector<uint32_t> process_roots;
  std::vector<ScanEntry> service_groups;
  std::vector<UnitRef> units;
  {
    auto table = scan::lock_process_table();
    const scan::Ports ports = table->listening_ports();
    scan::GroupMembers members;
    const auto groups = scan::scan_groups(input_of(*table, ports), &members);
    for (uint32_t root : roots) {
      const auto it = std::find_if(groups.begin(), groups.end(), [&](const ScanEntry& g) { return g.root == root; });
      if (it != groups.end() && !it->is_protected && it->service) {
        service_groups.push_back(*it);
        units.push_back(unit_of(*table, members, *it));
      } else {
        process_roots.push_back(root);
      }
    }
  }

  // Services stop through their manager, before the table is held.
  std::vector<std::string> service_failures;
  if (!units.empty()) {
    const auto outcomes = stop_group_services(units, options.services);
    const std::string gone = service_stop_error(kNoSuchService);
    for (size_t i = 0; i < outcomes.size(); ++i) {
      if (!outcomes[i]) {
        ++report.killed;
        report.stopped.emplace_back(service_groups[i].root, service_groups[i].started);
        report.ended.push_back(service_groups[i].name + ": serviço " + units[i].name + " parado");
      } else if (*outcomes[i] == gone) {
        // Its manager no longer knows the unit (or cannot be reached) while
        // its processes run on: they are ended as any other group is.
        process_roots.push_back(service_groups[i].root);
      } else {
        service_failures.push_back(service_groups[i].name + ": " + *outcomes[i]);
      }
    }
  }

  std::vector<std::string> lookup_failures;
  std::vector<std::string> end_failures;
  std::vector<Target> targets;
  Pairs before;  // every process the end saw running
  {
    // Held to the end, grace included: scans wait meanwhile.
    auto table = scan::lock_process_table();
    const scan::Ports ports = table->listening_ports();
    scan::GroupMembers members;
    const auto groups = scan::scan_groups(input_of(*table, ports), &members);
    for (const auto& [pid, p] : table->processes()) before.emplace(pid, p.start_ticks);

    for (uint32_t root : process_roots) {
      const auto it = std::find_if(groups.begin(), groups.end(), [&](const ScanEntry& g) { return g.root == root; });
      if (it == groups.end()) {
        lookup_failures.push_back(std::to_string(root) + ": já não está mais aberto");
        continue;
      }
      if (it->is_protected) {
        lookup_failures.push_back(it->name + ": protegido");
        continue;
      }
      Target t{*it, {}, false, {}, {0, 0, {}}, false, false};
      if (const scan::Process* r = table->find(root)) {
        const scan::Process* parent = scan::parent_of(table->processes(), *r);
        // Neither the system's first process nor a container's, nor a
        // session process, nor this program (which starts nothing again).
        if (parent && parent->pid != 1 && !parent->namespace_init && !scan::is_protected_process(*parent) &&
            parent->pid != static_cast<uint32_t>(::getpid())) {
          t.supervisor = Member{parent->pid, parent->start_ticks, scan::name_stem(parent->name)};
          t.watch = !scan::is_session_shell(*parent);
        }
      }
      // The group's own processes: never the groups of their own below it.
      for (uint32_t pid : members[root]) {
        if (const scan::Process* p = table->find(pid))
          t.members.push_back(Member{pid, p->start_ticks, scan::name_stem(p->name)});
      }
      targets.push_back(std::move(t));
    }

    auto grace = std::chrono::milliseconds(0);
    for (const auto& t : targets) {
      if (signal_gracefully(*table, t))
        grace = std::max(grace, t.entry.category == "db" ? options.db_grace : options.grace);
    }

    if (grace.count() > 0) {
      const auto deadline = Clock::now() + grace;
      while (any_running(targets)) {
        const auto now = Clock::now();
        if (now >= deadline) break;
        std::this_thread::sleep_for(
            std::min(options.poll, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)));
      }
    }

    // What is still running is stopped, parents first, until the trees hold
    // nothing new: a stopped launcher starts nothing more, and what it
    // started during the grace (a loop's next server) is taken in. Then
    // killed, children first.
    table->refresh();
    adopt_new(*table, targets, before);
    for (int round = 0; round < 8; ++round) {
      for (const auto& t : targets)
        for (const auto& m : t.members)
          if (proc::running_as(m.pid, m.ticks)) proc::signal_process(m.pid, m.ticks, SIGSTOP);
      table->refresh();
      if (adopt_new(*table, targets, before).empty()) break;
    }
    for (auto& t : targets) {
      for (auto m = t.members.rbegin(); m != t.members.rend(); ++m) {
        if (!proc::running_as(m->pid, m->ticks)) continue;
        if (proc::signal_process(m->pid, m->ticks, SIGKILL) == proc::SignalOutcome::Refused && proc::running_as(m->pid, m->ticks))
          t.failed = true;
      }
    }
  }

  // Ended means gone: every process of the trees, the ones started during
  // the end included, has left before the ports are looked at.
  const auto gone_by = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < gone_by) {
    bool left = true;
    for (const auto& t : targets)
      for (const auto& m : t.members)
        if (!t.failed && proc::running_as(m.pid, m.ticks)) left = false;
    if (left) break;
    std::this_thread::sleep_for(std::max(options.poll, std::chrono::milliseconds(10)));
  }

  // Ended means gone: the table is free again while the ports are watched.
  check_ports_left(targets, before, options);
  for (auto& t : targets) {
    if (t.failed) {
      end_failures.push_back(t.entry.name + ": sem permissão para encerrar");
      continue;
    }
    // Its own processes did end: the history tells it as ended by the program.
    report.stopped.emplace_back(t.entry.root, t.entry.started);
    std::string what;
    for (const auto& m : t.members) what += (what.empty() ? "" : ", ") + m.name + " (pid " + std::to_string(m.pid) + ")";
    report.ended.push_back(t.entry.name + ": " + what);
    if (t.left.empty()) ++report.killed;
    else end_failures.push_back(t.left);
  }

  for (auto* list : {&service_failures, &lookup_failures, &end_failures})
    report.failed.insert(report.failed.end(), list->begin(), list->end());
  return report;
}

KillReport kill_category_groups(const std::string& category, const KillOptions& options) {
  if (category != "dev" && category != "db") {
    KillReport report;
    report.failed.push_back("categoria não permitida: " + category);
    return report;
  }
  std::vector<uint32_t> roots;
  for (const auto& g : scan::scan_processes()) {
    if (g.category != category || g.is_protected) continue;
    if (options.eligible && !options.eligible(g)) continue;
    roots.push_back(g.root);
  }
  if (roots.empty()) return {};
  return kill_groups(roots, options);
}

void kill_tree(uint32_t pid) {
  auto table = scan::lock_process_table();
  const auto children = scan::child_map(table->processes());
  const auto tree = scan::descendants(children, pid);
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
    if (const scan::Process* p = table->find(*it)) proc::signal_process(p->pid, p->start_ticks, SIGKILL);
  }
}

bool process_still_running(uint32_t pid, uint64_t start_time) {
  const auto st = proc::read_stat(pid);
  return st && st->state != 'Z' && st->state != 'X' && st->state != 'x' &&
         proc::start_secs_of(st->start_ticks) == start_time;
}

void add_roots(std::set<RootPair>& killed_roots, const std::vector<RootPair>& pairs) {
  killed_roots.insert(pairs.begin(), pairs.end());
}

void tray_kill_dev_thread(const std::function<void(const std::vector<RootPair>&)>& record,
                          const KillOptions& options) {
  const KillReport report = kill_category_groups("dev", options);
  if (record) record(report.stopped);
}

}  // namespace qox::services
