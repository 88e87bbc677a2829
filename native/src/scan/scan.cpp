#include "scan/scan.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <string_view>
#include <unordered_set>

#include "json/record.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace qox::scan {
namespace {

constexpr int kMaxClimb = 16;
constexpr size_t kLineCut = 220;

// Language runtimes: candidates even without a port.
const std::set<std::string_view> kRuntimes = {"node", "bun", "deno", "python", "pythonw"};
// Climbed through whatever their arguments.
const std::set<std::string_view> kLaunchers = {"npm", "npx", "pnpm", "yarn", "cargo", "tauri"};
// Climbed through when they run a package manager's script.
const std::set<std::string_view> kScriptRuntimes = {"node", "deno", "bun"};
const std::vector<std::string_view> kScriptMarks = {"node_modules", "npm-cli", "pnpm", "yarn"};
// Shells that are only a wrapper when started with -c.
const std::set<std::string_view> kShells = {"sh", "bash", "dash", "zsh"};
// Task runners: what they run (make run, just dev) is the person's server.
const std::set<std::string_view> kTaskRunners = {"make", "gmake", "just", "task"};
// Tools whose subcommand runs a program of the project: that program's
// launcher (go run ., uv run app.py, bundle exec rails s).
// ("bun run" and "dotnet run" may run the file in their own process.)
const std::map<std::string_view, std::set<std::string_view>> kRunSubcommands = {
    {"go", {"run"}}, {"uv", {"run"}}, {"poetry", {"run"}}, {"pipenv", {"run"}}, {"bundle", {"exec"}}, {"deno", {"task"}}};
// Shells a terminal runs as its session: below a root, where what the
// person starts stops belonging to the program that opened the terminal.
const std::set<std::string_view> kSessionShells = {"sh", "bash", "dash", "zsh", "fish", "ksh", "mksh", "tcsh", "csh"};
// Programs whose job is to run another one again when its files change.
const std::set<std::string_view> kWatcherNames = {"nodemon", "watchexec", "entr", "cargo-watch", "air", "reflex"};
// Python servers restarted by a reloading parent when given --reload.
const std::set<std::string_view> kReloadServers = {"uvicorn", "hypercorn", "granian"};

// Session and system processes: shown, never stopped.
const std::set<std::string_view> kProtectedNames = {
    "init",        "xorg",     "xwayland", "gnome-shell",    "plasmashell", "pipewire", "wireplumber",
    "pulseaudio",  "polkitd",  "networkmanager", "sshd",     "login",       "agetty",   "lightdm",
    "sddm"};
const std::vector<std::string_view> kProtectedPrefixes = {"systemd", "dbus-", "kwin_", "gdm"};

const std::vector<std::string_view> kDatabaseNames = {
    "postgres", "mysqld",   "mariadbd", "mongod",    "redis-server", "sqlservr", "clickhouse", "cockroach",
    "influxd",  "memcached", "couchdb", "surreal",   "cassandra",    "etcd",     "supabase"};
const std::set<uint16_t> kDatabasePorts = {5432, 3306, 27017, 6379, 1433, 9042, 8086, 5984};

// Container plumbing.
const std::set<std::string_view> kInfraNames = {"dockerd",      "docker-proxy", "containerd", "podman",
                                                "conmon",       "rootlessport", "rootlesskit", "slirp4netns"};

const std::set<std::string_view> kDevNames = {
    "node",   "bun",  "deno",  "python", "pythonw", "php",   "ruby", "dotnet",      "uvicorn",     "gunicorn",
    "flask",  "vite", "next",  "npm",    "pnpm",    "yarn",  "cargo", "hugo",       "jekyll",      "air",
    "live-server", "http-server", "caddy", "nginx", "httpd", "php-cgi", "tauri", "webpack", "esbuild", "tsx"};

// Package managers' entry scripts → the command a person types.
const std::vector<std::pair<std::string_view, std::string_view>> kPackageScripts = {
    {"npm-cli.js", "npm"}, {"npx-cli.js", "npx"}, {"pnpm.cjs", "pnpm"},
    {"pnpm.js", "pnpm"},   {"yarn.js", "yarn"},   {"yarn.cjs", "yarn"}};

// No project is named after these system folders or anything inside them.
const std::vector<std::string_view> kSystemFolders = {"/usr",  "/opt", "/var",  "/etc", "/run",
                                                      "/proc", "/sys", "/snap", "/srv", "/boot"};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string trim_char(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return std::string(s);
}

std::string trim_blanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

bool is_plain_word(std::string_view a) {
  for (char c : a) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '@' || c == '%' || c == '+' || c == '=' || c == ':' || c == ',' || c == '.' ||
                    c == '/' || c == '-';
    if (!ok) return false;
  }
  return !a.empty();
}

bool listens(const Ports& ports, uint32_t pid) { return ports.by_pid.count(pid) != 0; }

std::string base_name(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The stem of the program file, for a process that renamed itself
// ("next-server …" runs node).
std::string exe_stem(const Process& p) { return p.exe ? table_stem(base_name(*p.exe)) : std::string(); }

// A name table consulted by the process's name, then by its program file.
bool in_table(const std::set<std::string_view>& table, const Process& p) {
  if (table.count(table_stem(p.name))) return true;
  const std::string exe = exe_stem(p);
  return !exe.empty() && table.count(exe) != 0;
}

// The program file's own name, lower case: what runs, whatever name the
// kernel gave the process (a script run through its "#!" line is named
// after the script).
std::string exe_name(const Process& p) { return p.exe ? name_stem(base_name(*p.exe)) : std::string(); }

// A shell, by its name or by its program file.
bool runs_shell(const Process& p, const std::set<std::string_view>& shells) {
  if (shells.count(name_stem(p.name))) return true;
  const std::string exe = exe_name(p);
  return !exe.empty() && shells.count(exe) != 0;
}

// The index of the program's own first argument: 1, or 2 for a script run
// through its "#!" line, whose argument 0 is the interpreter and argument 1
// the script named as the process is ("/usr/bin/python3 /usr/bin/poetry run").
size_t own_args_from(const Process& p) {
  const auto& a = p.args;
  if (a.size() >= 2 && name_stem(base_name(a[1])) == name_stem(p.name) && name_stem(base_name(a[0])) != name_stem(p.name))
    return 2;
  return 1;
}

// A task runner, or a tool told to run the project's program.
bool runs_tasks(const Process& p) {
  if (in_table(kTaskRunners, p)) return true;
  const size_t at = own_args_from(p);
  if (p.args.size() <= at) return false;
  for (const std::string& stem : {table_stem(p.name), exe_stem(p)}) {
    const auto it = kRunSubcommands.find(stem);
    if (it != kRunSubcommands.end() && it->second.count(p.args[at])) return true;
  }
  return false;
}

// The category of a group, from its main process's stem and command line and
// the group's ports; the MCP tag for a port-less one.
std::string categorize(const std::string& stem, const std::string& exe, const std::string& line,
                       const std::vector<uint16_t>& ports, std::optional<std::string>& tag) {
  if (ports.empty()) {
    if (contains(line, "mcp")) tag = "MCP";
    return "idle";
  }
  for (auto db : kDatabaseNames)
    if (contains(stem, db)) return "db";
  for (auto port : ports)
    if (kDatabasePorts.count(port)) return "db";
  if (kInfraNames.count(stem) || starts_with(stem, "containerd-shim")) return "infra";
  if (kDevNames.count(table_stem(stem)) || (!exe.empty() && kDevNames.count(exe)) || contains(line, "node_modules"))
    return "dev";
  return "other";
}

double round_mb(uint64_t bytes) {
  return std::round(static_cast<double>(bytes) / 1048576.0 * 10.0) / 10.0;
}

// Whether an argument names this port: as a word of its own, or after ":"
// or "=" ("--port=8081", "127.0.0.1:8081"). A web address
// ("http://127.0.0.1:8081") is where a program connects, not where it
// listens: only `as_address` asks for those.
bool arg_names_port(const std::string& a, const std::string& n, bool as_address) {
  if (contains(a, "://") != as_address) return false;
  if (a == n) return true;
  std::string_view v(a);
  if (as_address) {
    // The port of the address ends its host part: "http://h:8081/path".
    const size_t host = v.find("://") + 3;
    const size_t path = v.find_first_of("/?#", host);
    if (path != std::string_view::npos) v = v.substr(0, path);
  }
  if (v.size() > n.size() && ends_with(v, n)) {
    const char before = v[v.size() - n.size() - 1];
    if (before == ':' || before == '=') return true;
  }
  return false;
}

bool names_port(const std::vector<std::string>& args, uint16_t port, bool as_address = false) {
  const std::string n = std::to_string(port);
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return arg_names_port(a, n, as_address); });
}

// The next root that lies in the tree of another remaining root.
std::optional<uint32_t> next_nested_root(const std::vector<uint32_t>& roots,
                                         const std::unordered_map<uint32_t, std::unordered_set<uint32_t>>& trees) {
  for (const uint32_t r : roots) {
    for (const uint32_t other : roots) {
      if (other != r && trees.at(other).count(r)) return r;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string name_stem(const std::string& name) {
  std::string s = lower(name);
  while (ends_with(s, ".exe")) s.resize(s.size() - 4);
  return s;
}

std::string table_stem(const std::string& name) {
  std::string s = name_stem(name);
  if (s == "nodejs") return "node";
  if (s == "python3") return "python";
  if (starts_with(s, "python3.") && s.size() > 8 &&
      std::all_of(s.begin() + 8, s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return "python";
  return s;
}

const Process* parent_of(const ProcessMap& procs, const Process& p) {
  if (p.ppid == 0 || p.ppid == p.pid) return nullptr;
  const auto it = procs.find(p.ppid);
  if (it == procs.end()) return nullptr;
  if (it->second.start_ticks > p.start_ticks) return nullptr;  // a reused pid is nobody's parent
  return &it->second;
}

ChildMap child_map(const ProcessMap& procs) {
  ChildMap out;
  for (const auto& [pid, p] : procs) {
    if (const Process* parent = parent_of(procs, p)) out[parent->pid].push_back(pid);
  }
  return out;
}

std::vector<uint32_t> descendants(const ChildMap& children, uint32_t pid) {
  std::vector<uint32_t> out{pid};
  std::unordered_set<uint32_t> seen{pid};
  for (size_t i = 0; i < out.size(); ++i) {
    const auto it = children.find(out[i]);
    if (it == children.end()) continue;
    for (const uint32_t c : it->second)
      if (seen.insert(c).second) out.push_back(c);
  }
  return out;
}

bool is_protected_process(const Process& p) {
  if (p.pid < 5 || p.kernel_thread) return true;
  const std::string stem = name_stem(p.name);
  if (kProtectedNames.count(stem)) return true;
  for (auto prefix : kProtectedPrefixes)
    if (starts_with(stem, prefix)) return true;
  return false;
}

bool is_claude_code(const Process& p) {
  // Known by the program that runs, never by a word elsewhere in its command
  // line: a project folder may well be named after it.
  if (name_stem(p.name) == "claude") return true;  // the program file's name, or the title it set
  if (p.exe) {
    const std::string exe = lower(*p.exe);
    if (name_stem(base_name(exe)) == "claude") return true;
    // The installer keeps each version as a file named by its number; npm
    // installs the program inside its own packages.
    if (contains(exe, "/claude/versions/") || contains(exe, "/node_modules/@anthropic-ai/claude-code")) return true;
  }
  if (in_table(kScriptRuntimes, p)) {
    const std::string script = lower(p.script ? *p.script : (p.args.size() >= 2 ? p.args[1] : std::string()));
    if (contains(script, "/node_modules/@anthropic-ai/claude-code/")) return true;
  }
  return false;
}

bool is_runtime(const Process& p) { return in_table(kRuntimes, p); }

bool is_watcher(const Process& p) {
  const std::string stem = table_stem(p.name);
  const std::string exe = exe_stem(p);
  if (kWatcherNames.count(stem) || (!exe.empty() && kWatcherNames.count(exe))) return true;
  const auto& a = p.args;
  const auto is_runtime_named = [&](std::string_view r) { return stem == r || exe == r; };
  if (is_runtime_named("node") || is_runtime_named("bun") || is_runtime_named("deno")) {
    // The runtime's own options, before the script (and after bun's and
    // deno's subcommand): what follows the script is the script's.
    for (size_t i = 1; i < a.size(); ++i) {
      const std::string& x = a[i];
      if (x == "--watch" || starts_with(x, "--watch=") || starts_with(x, "--watch-path") || x == "--hot") return true;
      if (x == "--") return false;
      if (x.empty() || x[0] != '-') {
        if (i == 1 && (x == "run" || x == "serve" || x == "test" || x == "task")) continue;
        return false;
      }
    }
    return false;
  }
  // dotnet watch, and the Python servers' reloaders: uvicorn --reload (as
  // its own program or "python -m uvicorn"), Django's runserver unless told
  // --noreload, "flask run" with --reload or --debug.
  if (stem == "dotnet" || exe == "dotnet") return a.size() >= 2 && a[1] == "watch";
  if (stem == "python" || exe == "python" || kReloadServers.count(stem) || stem == "flask") {
    const auto has = [&](std::string_view w) { return std::find(a.begin(), a.end(), w) != a.end(); };
    std::string tool = kReloadServers.count(stem) || stem == "flask" ? stem : std::string();
    for (size_t i = 1; i < a.size() && tool.empty(); ++i) {
      if (a[i] == "-m" && i + 1 < a.size()) tool = a[i + 1];
      else if (!a[i].empty() && a[i][0] != '-') tool = base_name(a[i]);
    }
    if (kReloadServers.count(tool)) return has("--reload");
    if (tool == "manage.py") return has("runserver") && !has("--noreload");
    if (tool == "flask") return has("run") && (has("--reload") || has("--debug"));
  }
  return false;
}

bool is_session_shell(const Process& p) {
  return runs_shell(p, kSessionShells) && !shell_command_index(p.args).has_value() &&
         !shell_script_index(p.args).has_value();
}

bool is_launcher(const Process& p) {
  const std::string stem = name_stem(p.name);
  if (kLaunchers.count(stem) || runs_tasks(p)) return true;
  // A watcher that starts its server again and again is where the server
  // comes from: ending the server alone only lets the next save restart it.
  if (is_watcher(p)) return true;
  if (in_table(kScriptRuntimes, p)) {
    const std::string line = lower(join_args(p.args));
    const std::string script = lower(p.script.value_or(""));
    for (auto mark : kScriptMarks)
      if (contains(line, mark) || contains(script, mark)) return true;
    return false;
  }
  // A shell running a command text or a script file (bash ./dev.sh, a
  // supervisor loop in a file, ./dev.sh run through its "#!" line and named
  // after itself) only launches what it runs: ending the server without it
  // leaves it to start the next one.
  if (runs_shell(p, kShells)) return shell_command_index(p.args).has_value() || shell_script_index(p.args).has_value();
  return false;
}

std::string join_args(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out.push_back(' ');
    out += args[i];
  }
  return out;
}

std::string quote_args(const std::vector<std::string>& args, size_t from) {
  std::string out;
  for (size_t i = from; i < args.size(); ++i) {
    if (i > from) out.push_back(' ');
    const std::string& a = args[i];
    if (is_plain_word(a)) {
      out += a;
      continue;
    }
    out.push_back('\'');
    for (char c : a) {
      if (c == '\'') out += "'\\''";
      else out.push_back(c);
    }
    out.push_back('\'');
  }
  return out;
}

std::optional<size_t> shell_command_index(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--" || a.size() < 2 || (a[0] != '-' && a[0] != '+')) return std::nullopt;
    if (a[1] == '-') continue;  // long options such as --norc
    if (a == "-o" || a == "+o" || a == "-O" || a == "+O") {
      ++i;  // its value follows
      continue;
    }
    if (a[0] == '-' && a.find('c', 1) != std::string::npos &&
        std::all_of(a.begin() + 1, a.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }))
      return i + 1 < args.size() ? std::optional<size_t>(i + 1) : std::nullopt;
  }
  return std::nullopt;
}

std::optional<size_t> shell_script_index(const std::vector<std::string>& args) {
  // A login shell (its argument 0 starts with "-") is a terminal's.
  if (args.empty() || (!args[0].empty() && args[0][0] == '-')) return std::nullopt;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--" || a == "-") return i + 1 < args.size() ? std::optional<size_t>(i + 1) : std::nullopt;
    if (a.empty() || (a[0] != '-' && a[0] != '+')) return i;  // the script file
    if (a[0] == '-' && a.size() > 1 && a[1] == '-') {
      // Long options; these two take the next argument as their value.
      if (a == "--rcfile" || a == "--init-file") ++i;
      continue;
    }
    // -c runs a text, -i is interactive, -s reads commands from its input:
    // none of them runs a file.
    if (a.find_first_of("cis", 1) != std::string::npos) return std::nullopt;
    // -o and -O (alone or ending a cluster, "-euo") take the next argument.
    if (a.back() == 'o' || a.back() == 'O') ++i;
  }
  return std::nullopt;
}

std::string restart_command(const Process& p) {
  const auto& args = p.args;
  if (args.empty()) return lower(p.name);
  const std::string& a0 = args[0];
  const size_t slash = a0.rfind('/');
  const std::string stem =
      name_stem(trim_char(slash == std::string::npos ? std::string_view(a0) : std::string_view(a0).substr(slash + 1), '"'));
  if (kShells.count(stem)) {
    // The shell's own command text is already what /bin/sh -c runs.
    if (const auto i = shell_command_index(args)) return args[*i];
    return quote_args(args);
  }
  if (table_stem(stem) == "node" && args.size() >= 2) {
    const std::string second = lower(args[1]);
    const std::string script = lower(p.script.value_or(""));
    for (const auto& [file, tool] : kPackageScripts) {
      if (ends_with(second, file) || ends_with(script, file))
        return trim_blanks(std::string(tool) + " " + quote_args(args, 2));
    }
    return "node " + quote_args(args, 1);
  }
  return quote_args(args);
}

namespace {

// NAME=VALUE entries of a NUL-separated environment block.
std::optional<std::string> env_value(const std::string& block, std::string_view key) {
  size_t i = 0;
  while (i < block.size()) {
    size_t e = block.find('\0', i);
    if (e == std::string::npos) e = block.size();
    const std::string_view entry(block.data() + i, e - i);
    if (entry.size() > key.size() && entry.substr(0, key.size()) == key && entry[key.size()] == '=')
      return std::string(entry.substr(key.size() + 1));
    i = e + 1;
  }
  return std::nullopt;
}

// Whether npm exec finds `name` as a program already installed, which it
// then runs without any package: in node_modules/.bin of the project or a
// folder above it, or among the global programs.
bool npm_finds_bin(const std::string& name, const std::string& env) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return false;
  if (const auto local = env_value(env, "npm_config_local_prefix"); local && !local->empty() && (*local)[0] == '/') {
    std::string dir = *local;
    for (;;) {
      while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
      if (::access((dir + (dir == "/" ? "" : "/") + "node_modules/.bin/" + name).c_str(), X_OK) == 0) return true;
      if (dir == "/") break;
      const size_t slash = dir.rfind('/');
      dir = slash == 0 ? "/" : dir.substr(0, slash);
    }
  }
  if (const auto global = env_value(env, "npm_config_global_prefix"); global && !global->empty() && (*global)[0] == '/')
    return ::access((*global + "/bin/" + name).c_str(), X_OK) == 0;
  return false;
}

// What "npm exec" (npx) ran, as the arguments that make it run it again: the
// package named with --package, which npm hands down in its environment;
// else the first word of npm's title, a program already installed (nothing
// to name) or the package given in place of a command. Nothing when several
// packages were named or the title starts with an option.
std::optional<std::string> npx_package_option(const std::vector<std::string>& title, const std::string& env) {
  if (const auto named = env_value(env, "npm_config_package"); named && !named->empty()) {
    if (named->find('\n') != std::string::npos) return std::nullopt;
    return "--package=" + quote_args({*named}) + " ";
  }
  if (title.size() < 3 || title[2].empty() || title[2][0] == '-') return std::nullopt;
  if (npm_finds_bin(title[2], env)) return std::string();
  return "--package=" + quote_args({title[2]}) + " ";
}

// npm rewrites its title to "npm run NAME ARGS" without the "--" before the
// script's own arguments, so those read as npm's options. The script's shell
// child still holds them: its -c text is npm's lifecycle script followed by
// the arguments, already quoted by npm. Nothing when the title is no npm
// title; an empty command when what ran cannot be told.
std::optional<std::string> npm_title_command(const Process& root, const ScanInput& in, const ChildMap& children) {
  const auto& a = root.args;
  if (a.size() < 2 || a[0] != "npm") return std::nullopt;
  // "npm exec" and npx run a package, often from npx's cache: run by its
  // bare name again, npm would look that name up in the public registry.
  const bool exec = a[1] == "exec" || a[1] == "x";
  const auto kids = children.find(root.pid);
  if (kids == children.end()) return exec ? std::optional<std::string>("") : std::nullopt;
  for (const uint32_t kid : kids->second) {
    const auto it = in.procs.find(kid);
    if (it == in.procs.end() || !kShells.count(name_stem(it->second.name))) continue;
    const auto text_at = shell_command_index(it->second.args);
    if (!text_at) continue;
    const std::string& text = it->second.args[*text_at];
    const auto block = in.read_environ ? in.read_environ(kid) : std::nullopt;
    if (block) {
      const auto event = env_value(*block, "npm_lifecycle_event");
      const auto script = env_value(*block, "npm_lifecycle_script");
      // npx and "npm exec" run under the lifecycle event "npx", which is no
      // script: the same package again, and the command its shell ran.
      if (exec || (event && *event == "npx")) {
        const auto package = npx_package_option(a, *block);
        if (!package) return "";
        return "npm exec " + *package + "-- " + text;
      }
      if (event && script && !event->empty() && text.compare(0, script->size(), *script) == 0) {
        const std::string extra = trim_blanks(std::string_view(text).substr(script->size()));
        std::string cmd = "npm run " + quote_args({*event});
        if (!extra.empty()) cmd += " -- " + extra;
        return cmd;
      }
    }
    if (exec) return "";
    // Without npm's environment, the script's own command is intact.
    return text;
  }
  return exec ? std::optional<std::string>("") : std::nullopt;
}

}  // namespace

std::string group_restart_command(const Process& root, const ScanInput& in, const ChildMap& children) {
  if (auto cmd = npm_title_command(root, in, children)) return *cmd;
  // Any other title the program wrote over its arguments is no command:
  // run again, its words would start something else.
  if (root.title && !(root.args.size() >= 1 && root.args[0] == "npm")) return "";
  return restart_command(root);
}

namespace {

// A person's home folder is no project: named after it, a row would carry
// the user's name. Ours ($HOME), root's, and any folder right inside /home.
bool is_home_folder(std::string_view dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (dir == "/root") return true;
  if (starts_with(dir, "/home/") && dir.size() > 6 && dir.find('/', 6) == std::string_view::npos) return true;
  const char* env = std::getenv("HOME");
  std::string_view home = env ? env : "";
  while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
  return !home.empty() && home != "/" && dir == home;
}

}  // namespace

std::optional<std::string> project_of(const Process& main) {
  const std::string line = join_args(main.args);
  const size_t at = lower(line).find("/node_modules");
  if (at != std::string::npos) {
    std::string_view before = std::string_view(line).substr(0, at);
    while (!before.empty() && before.back() == '/') before.remove_suffix(1);
    const size_t slash = before.rfind('/');
    // A package npx keeps in its cache (…/_npx/HASH/node_modules) belongs to
    // no project: the folder it runs in names that.
    const bool npx_cache = slash != std::string_view::npos && ends_with(before.substr(0, slash), "/_npx");
    // The folder holding node_modules, from the word that names it.
    const size_t blank = before.rfind(' ');
    const std::string folder = trim_char(trim_char(blank == std::string_view::npos ? before : before.substr(blank + 1), '"'), '\'');
    if (slash != std::string_view::npos && !npx_cache && !is_home_folder(folder)) {
      std::string part = trim_char(trim_char(before.substr(slash + 1), '"'), '\'');
      if (!part.empty()) return part;
    }
  }
  if (!main.cwd) return std::nullopt;
  std::string_view dir = *main.cwd;
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  for (auto sys : kSystemFolders) {
    if (dir == sys || (starts_with(dir, sys) && dir.size() > sys.size() && dir[sys.size()] == '/'))
      return std::nullopt;
  }
  if (is_home_folder(dir)) return std::nullopt;
  const size_t slash = dir.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? dir : dir.substr(slash + 1);
  if (last.empty()) return std::nullopt;
  return std::string(last);
}

std::string cut_line(const std::string& line) {
  size_t chars = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    if (chars == kLineCut) return line.substr(0, i) + "…";
    ++chars;
  }
  return line;
}

int category_rank(const std::string& c) {
  if (c == "dev") return 0;
  if (c == "db") return 1;
  if (c == "infra") return 2;
  if (c == "idle") return 3;
  return 4;
}

bool category_order(const ProcessEntry& a, const ProcessEntry& b) {
  const int ra = category_rank(a.category), rb = category_rank(b.category);
  if (ra != rb) return ra < rb;
  if (a.ports.empty() != b.ports.empty()) return a.ports.empty();
  if (!a.ports.empty() && a.ports.front() != b.ports.front()) return a.ports.front() < b.ports.front();
  return a.root < b.root;
}

namespace {

// A process the grouping starts from. Decided from what every process has
// (the kernel's name, program file, state), never from the details.
bool is_candidate(const Process& p, const Ports& ports) {
  // A zombie has ended already: nothing runs that could be shown or stopped.
  return !p.zombie && !is_protected_process(p) && (listens(ports, p.pid) || is_runtime(p));
}

// A parent the climb does not go into: Claude Code, anything that is no
// launcher, and the first process of a pid namespace (a container's "sh -c"
// would otherwise gather every server of the container into itself).
bool stops_climb(const Process& parent) {
  return parent.pid == 1 || parent.namespace_init || is_claude_code(parent) || !is_launcher(parent);
}

// Whether a root takes in the roots found in its tree. A runtime that
// neither listens nor launches (a terminal written in Python, "poetry
// shell") only happens to be above the servers started in it: ending it
// must not end them, nor ending them end it.
bool takes_in(const Process& root, const Ports& ports) { return listens(ports, root.pid) || is_launcher(root); }

// A program holding terminals of its own (an editor's, a terminal
// emulator's, a multiplexer's): a child of it leads a session of its own on
// a terminal that is not the program's.
bool holds_terminals(const ProcessMap& procs, const ChildMap& children, const Process& p) {
  const auto kids = children.find(p.pid);
  if (kids == children.end()) return false;
  for (const uint32_t c : kids->second) {
    const auto it = procs.find(c);
    if (it == procs.end() || it->second.zombie) continue;
    const Process& k = it->second;
    if (k.session == static_cast<int32_t>(k.pid) && k.tty != 0 && k.tty != p.tty) return true;
  }
  return false;
}

// Whether `child` is part of what `parent` runs for its row. A server's
// children are its own, and so are those of any program that launches
// nothing. A launcher that is no server runs servers, launchers and
// runtimes for its row and nothing else: an editor, a terminal emulator, a
// multiplexer (or a runtime holding terminals) and a terminal's shell are
// where the person works, and what runs in them stays out of the row.
bool runs_for(const Process& parent, const Process& child, const Ports& ports, const ProcessMap& procs,
              const ChildMap& children) {
  if (listens(ports, parent.pid) || !is_launcher(parent)) return true;
  if (listens(ports, child.pid) || is_launcher(child)) return true;
  return is_runtime(child) && !holds_terminals(procs, children, child);
}

// Whether the climb from `cur` goes on into its parent, once the parent's
// details are known. It never crosses into another user's process: a
// person's server is theirs whoever started the program above it.
bool climbs_into(const Process& cur, const Process& parent, const Ports& ports, const ProcessMap& procs,
                 const ChildMap& children) {
  return !stops_climb(parent) && parent.uid == cur.uid && runs_for(parent, cur, ports, procs, children);
}

// This program and the processes above it. A script that started the
// program and servers beside it (a "start everything" script) is no
// server's launcher: climbing into it would make one row of the program
// and those servers, protected for holding the program.
std::unordered_set<uint32_t> own_line(const ProcessMap& procs, uint32_t self_pid) {
  std::unordered_set<uint32_t> out;
  const auto it = procs.find(self_pid);
  for (const Process* p = it == procs.end() ? nullptr : &it->second; p && out.insert(p->pid).second;
       p = parent_of(procs, *p)) {
  }
  return out;
}

}  // namespace

std::vector<uint32_t> details_wanted(const ProcessMap& procs, const Ports& ports,
                                     const std::function<bool(const Process&)>& known, uint32_t self_pid) {
  const auto own = own_line(procs, self_pid);
  const ChildMap children = child_map(procs);
  std::set<uint32_t> wanted;
  std::set<uint32_t> roots;
  bool climbing = false;
  for (const auto& [pid, p] : procs) {
    // Every listener is read, protected ones too: whoever ends processes
    // looks at what holds a port.
    if (listens(ports, pid) && !known(p)) wanted.insert(pid);
    if (!is_candidate(p, ports)) continue;
    if (!known(p)) wanted.insert(pid);
    const Process* cur = &p;
    bool reached = true;
    for (int step = 0; step < kMaxClimb; ++step) {
      const Process* parent = parent_of(procs, *cur);
      if (!parent) break;
      if (own.count(parent->pid)) break;
      if (!known(*parent)) {
        wanted.insert(parent->pid);
        reached = false;
        break;
      }
      if (!climbs_into(*cur, *parent, ports, procs, children)) break;
      cur = parent;
    }
    if (reached) roots.insert(cur->pid);
    else climbing = true;
  }
  // Members are known once every climb has reached its root.
  if (!climbing) {
    for (const uint32_t r : roots)
      for (const uint32_t m : descendants(children, r)) {
        const auto it = procs.find(m);
        if (it != procs.end() && !known(it->second)) wanted.insert(m);
      }
  }
  return std::vector<uint32_t>(wanted.begin(), wanted.end());
}

std::vector<uint32_t> group_members(const ProcessMap& procs, const Ports& ports, const ChildMap& children,
                                    uint32_t root, const std::set<uint32_t>& roots) {
  std::vector<uint32_t> out{root};
  std::unordered_set<uint32_t> seen{root};
  for (size_t i = 0; i < out.size(); ++i) {
    const auto it = children.find(out[i]);
    const auto at = procs.find(out[i]);
    if (it == children.end() || at == procs.end()) continue;
    for (const uint32_t c : it->second) {
      const auto ci = procs.find(c);
      if (ci == procs.end() || roots.count(c) || !runs_for(at->second, ci->second, ports, procs, children)) continue;
      if (seen.insert(c).second) out.push_back(c);
    }
  }
  return out;
}

std::vector<ProcessEntry> scan_groups(const ScanInput& in, GroupMembers* members_out) {
  const ProcessMap& procs = in.procs;
  const ChildMap children = child_map(procs);
  const auto own = own_line(procs, in.self_pid);

  // Candidates and their roots.
  std::set<uint32_t> root_set;
  for (const auto& [pid, p] : procs) {
    if (!is_candidate(p, in.ports)) continue;
    const Process* cur = &p;
    for (int step = 0; step < kMaxClimb; ++step) {
      const Process* parent = parent_of(procs, *cur);
      if (!parent || own.count(parent->pid) || !climbs_into(*cur, *parent, in.ports, procs, children)) break;
      cur = parent;
    }
    root_set.insert(cur->pid);
  }

  // A root inside the tree of a root that takes it in belongs to that outer
  // group; the others stay groups of their own, apart from the tree above.
  std::vector<uint32_t> roots(root_set.begin(), root_set.end());
  std::unordered_map<uint32_t, std::unordered_set<uint32_t>> trees;
  for (const uint32_t r : roots) {
    const auto it = procs.find(r);
    if (it == procs.end() || own.count(r) || !takes_in(it->second, in.ports)) {
      trees[r] = {r};
      continue;
    }
    // A terminal's shell below the root is where the person took over:
    // what runs under it is theirs, not the root's, whatever the root does
    // (an editor or notebook server that listens and runs terminals).
    auto& tree = trees[r];
    tree.insert(r);
    std::vector<uint32_t> todo{r};
    while (!todo.empty()) {
      const uint32_t at = todo.back();
      todo.pop_back();
      const auto kids = children.find(at);
      const auto ai = procs.find(at);
      if (kids == children.end() || ai == procs.end()) continue;
      for (const uint32_t c : kids->second) {
        const auto ci = procs.find(c);
        if (ci == procs.end() || !runs_for(ai->second, ci->second, in.ports, procs, children)) continue;
        if (!tree.insert(c).second) continue;
        if (is_session_shell(ci->second)) continue;
        todo.push_back(c);
      }
    }
  }
  while (const auto nested = next_nested_root(roots, trees)) {
    roots.erase(std::find(roots.begin(), roots.end(), *nested));
  }
  const std::set<uint32_t> kept(roots.begin(), roots.end());
  std::unordered_map<uint32_t, std::vector<uint32_t>> members;
  for (const uint32_t r : roots) members[r] = group_members(procs, in.ports, children, r, kept);
  if (members_out) *members_out = members;

  std::vector<ProcessEntry> out;
  // The root and main process of each group in `out`, for joining another
  // user's sockets to that user's group below.
  std::vector<std::pair<const Process*, const Process*>> drawn_from;
  for (const uint32_t r : roots) {
    std::vector<const Process*> group;
    for (const uint32_t m : members[r]) {
      const auto it = procs.find(m);
      // An ended child its parent has not collected yet runs nothing.
      if (it != procs.end() && !it->second.zombie) group.push_back(&it->second);
    }
    if (group.empty()) continue;

    ProcessEntry g;
    g.root = r;
    std::set<uint16_t> ports;
    uint64_t memory = 0;
    for (const Process* p : group) {
      memory += p->memory;
      const auto it = in.ports.by_pid.find(p->pid);
      if (it != in.ports.by_pid.end()) ports.insert(it->second.begin(), it->second.end());
    }
    g.ports.assign(ports.begin(), ports.end());
    g.mem_mb = round_mb(memory);

    // Main process: the biggest listener, else the biggest runtime, else the
    // root; a later process wins a tie.
    const Process* main = nullptr;
    for (const Process* p : group)
      if (listens(in.ports, p->pid) && (!main || p->memory >= main->memory)) main = p;
    if (!main)
      for (const Process* p : group)
        if (is_runtime(*p) && (!main || p->memory >= main->memory)) main = p;
    if (!main) main = group.front();

    const Process* root = procs.count(r) ? &procs.at(r) : main;
    // Another user's tree is shown, never touched; one unreadable member of
    // the person's own tree does not protect it (ending it reports what could
    // not be signalled).
    g.is_protected = root->unreadable || (in.self_uid && root->uid != *in.self_uid);
    for (const Process* p : group) {
      if (is_protected_process(*p) || p->pid == in.self_pid || is_claude_code(*p)) {
        g.is_protected = true;
        break;
      }
    }

    g.pid = main->pid;
    g.name = name_stem(main->name);
    const std::string line = join_args(main->args);
    g.category = categorize(name_stem(main->name), exe_stem(*main), lower(line), g.ports, g.tag);
    if (g.category == "dev" || g.category == "db" || g.category == "idle") g.project = project_of(*main);
    g.cmd = cut_line(line);
    g.command = group_restart_command(*root, in, children);
    g.cwd = root->cwd ? root->cwd : main->cwd;
    g.started = root->started;
    g.uptime = in.now > main->started ? in.now - main->started : 0;
    g.procs = group.size();
    for (const Process* p : group) {
      if (p->unit) {
        g.service = p->unit;
        break;
      }
    }
    out.push_back(std::move(g));
    drawn_from.emplace_back(root, main);
  }

  // Listening sockets no readable process holds: shown, never touched. They
  // belong to another user's processes, whose sockets cannot be joined to
  // them: a port goes to the one group of that user with no port here that
  // names it on its command line as where it listens ("--port 8081",
  // ":8081"); when a single such group is left, the ports left of its own
  // kind are its own (a database port never goes to a runtime on a guess),
  // unless one of that user's programs names the port as an address it
  // connects to. Whatever stays unknown is that user's rows, one per kind.
  for (const auto& u : in.ports.unowned) {
    std::vector<size_t> owners;
    for (size_t i = 0; i < drawn_from.size(); ++i) {  // the socket rows come after them
      const Process* root = drawn_from[i].first;
      if (root->unreadable && root->uid == u.uid && out[i].ports.empty()) owners.push_back(i);
    }
    const auto named_by = [&](size_t i, uint16_t port, bool as_address) {
      return names_port(drawn_from[i].second->args, port, as_address) ||
             names_port(drawn_from[i].first->args, port, as_address);
    };
    std::map<size_t, std::vector<uint16_t>> given;
    std::vector<uint16_t> left;
    for (const uint16_t port : u.ports) {
      std::optional<size_t> named;
      size_t naming = 0;
      for (const size_t i : owners) {
        if (named_by(i, port, false)) {
          named = i;
          ++naming;
        }
      }
      if (naming == 1) given[*named].push_back(port);
      else left.push_back(port);
    }
    if (!left.empty() && owners.size() == given.size() + 1) {
      for (const size_t i : owners) {
        if (given.count(i)) continue;
        const Process* main = drawn_from[i].second;
        std::optional<std::string> no_tag;
        const bool db_program = categorize(name_stem(main->name), exe_stem(*main), "", {1}, no_tag) == "db";
        std::vector<uint16_t> kept;
        for (const uint16_t port : left) {
          const bool connects = std::any_of(drawn_from.begin(), drawn_from.end(), [&](const auto& d) {
            const size_t j = static_cast<size_t>(&d - drawn_from.data());
            return d.first->uid == u.uid && named_by(j, port, true);
          });
          if (!connects && (kDatabasePorts.count(port) != 0) == db_program) given[i].push_back(port);
          else kept.push_back(port);
        }
        left = std::move(kept);
      }
    }
    for (auto& [i, ports] : given) {
      ProcessEntry& g = out[i];
      const Process* main = drawn_from[i].second;
      g.ports = std::move(ports);
      g.tag.reset();
      g.category = categorize(name_stem(main->name), exe_stem(*main), lower(join_args(main->args)), g.ports, g.tag);
      if (!g.project && (g.category == "dev" || g.category == "db" || g.category == "idle")) g.project = project_of(*main);
    }
    if (left.empty()) continue;
    // Each port is filed by its own kind: one database port among web ports
    // does not make them all a database. One row per kind.
    const std::string user = name_stem(u.user);
    std::map<std::string, std::vector<uint16_t>> by_kind;
    for (const uint16_t port : left) {
      std::optional<std::string> tag;
      by_kind[categorize(user, "", "", {port}, tag)].push_back(port);
    }
    for (auto& [kind, ports] : by_kind) {
      ProcessEntry g;
      g.name = user;
      g.ports = std::move(ports);
      g.category = kind;
      g.is_protected = true;
      out.push_back(std::move(g));
    }
  }

  std::stable_sort(out.begin(), out.end(), category_order);
  return out;
}

std::optional<std::string> read_proc_environ(uint32_t pid) {
  return read_file("/proc/" + std::to_string(pid) + "/environ");
}

std::vector<ProcessEntry> scan_processes(Reading how) {
  auto table = lock_process_table(how);
  const Ports ports = table->listening_ports();
  ScanInput in{table->processes(), ports, static_cast<uint32_t>(::getpid()), now_secs()};
  in.self_uid = static_cast<uint32_t>(::geteuid());
  ProcessTable& held = *table;
  in.read_environ = [&held](uint32_t pid) { return held.environ_of(pid); };
  return scan_groups(in);
}

std::string groups_to_pretty_json(const std::vector<ProcessEntry>& groups) {
  return json::write(groups, json::Style::pretty) + "\n";
}

}  // namespace qox::scan
