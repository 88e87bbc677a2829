#include "launch/command_lines.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "launch/efforts.h"
#include "platform/paths.h"
#include "text/text.h"

namespace qox {
using Json = nlohmann::json;

namespace {

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool is_dir(const std::string& p) {
  struct stat st {};
  return !p.empty() && p.front() == '/' && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string agent_json_line(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::vector<std::string> existing_dirs(const std::vector<std::string>& dirs) {
  std::vector<std::string> out;
  for (const auto& d : dirs)
    if (is_dir(d)) out.push_back(d);
  return out;
}

bool is_valid_session_id(const std::string& id) { return is_valid_model_id(id); }

namespace {
bool is_kilo_session_id(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}
}  // namespace

bool resumes_conversation(AgentKind kind, const std::optional<std::string>& id) {
  if (!id) return false;
  return kind == AgentKind::kilo ? is_kilo_session_id(*id) : is_valid_session_id(*id);
}

std::string claude_mcp_config(const std::vector<McpServerEntry>& servers) {
  Json list = Json::object();
  for (const auto& s : servers) {
    list[s.name] = {{"args", s.args}, {"command", s.command}, {"env", {{"QOX_ASSISTANT", "claude"}}}};
  }
  return agent_json_line(Json{{"mcpServers", list}});
}

std::vector<std::string> claude_args(const Message& msg, const std::string& rules,
                                     const std::optional<std::string>& resume,
                                     const std::vector<McpServerEntry>& servers) {
  std::vector<std::string> a = {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                                "--include-partial-messages", "--permission-prompts", "host",
                                "--permission-prompt-tool", "stdio", "--permission-mode"};
  a.push_back(msg.mode == "plan" ? "plan" : msg.mode == "acceptEdits" ? "acceptEdits" : "manual");
  const bool resumes = resume && is_valid_session_id(*resume);
  if (msg.model == "fable" || msg.model == "opus" || msg.model == "sonnet" || msg.model == "haiku") {
    a.push_back("--model");
    a.push_back(msg.model);
  } else if (resumes) {
    // A resumed conversation keeps the model it last ran with unless told
    // otherwise: the default has to be asked for by name.
    a.push_back("--model");
    a.push_back("default");
  }
  // An argument ends at its first NUL: stored text must not cut the rules short.
  const std::string r = trim(without_controls(rules));
  if (!r.empty()) {
    a.push_back("--append-system-prompt");
    a.push_back(r);
  }
  for (const auto& d : existing_dirs(msg.add_dirs)) {
    a.push_back("--add-dir");
    a.push_back(d);
  }
  // Checked like every other identifier: an id that could read as an
  // option, or that holds a blank, starts a new conversation instead.
  if (resumes) {
    a.push_back("--resume");
    a.push_back(*resume);
  }
  a.push_back("--disallowedTools");
  // Without the shell (a WhatsApp request) the tools that run commands are
  // gone: Claude Code would otherwise run the reads it approves by itself.
  // So are those that reach another agent or chat (whose own rules may run
  // commands) or run git for a worktree.
  a.push_back(msg.policy.no_shell ? "CronCreate,CronDelete,CronList,ScheduleWakeup,Bash,PowerShell,Monitor,"
                                    "SendMessage,ListAgents,Agent,Task,Workflow,TeamCreate,TeamDelete,"
                                    "EnterWorktree,ExitWorktree"
                                  : "CronCreate,CronDelete,CronList,ScheduleWakeup");
  if (!servers.empty()) {
    a.push_back("--mcp-config");
    a.push_back(claude_mcp_config(servers));
  }
  return a;
}

bool is_plain_server_name(const std::string& name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string json_string_text(const std::string& text) { return agent_json_line(Json(text)); }

std::optional<std::string> next_image_attachment(const std::vector<std::string>& files, std::size_t& pos) {
  while (pos < files.size()) {
    const std::string& f = files[pos++];
    const auto slash = f.find_last_of('/');
    const auto dot = f.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) continue;
    const std::string ext = lower_ascii(f.substr(dot + 1));
    if (ext == "png" || ext == "jpg" || ext == "gif" || ext == "jpeg" || ext == "webp") return f;
  }
  return std::nullopt;
}

namespace {

// A turn without the shell that may write runs under this permission
// profile of Codex instead of a sandbox mode.
constexpr const char* kCodexNoShellProfile = "qox-no-shell";

bool codex_guards_writes(const Message& msg) {
  return msg.policy.no_shell && (msg.mode == "write" || msg.mode == "full");
}

// Every name that configures or starts a program, in its usual spelling and
// in lower case, once each.
std::vector<std::string> program_setup_spellings() {
  std::vector<std::string> names;
  auto add = [&](std::string n) {
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
  };
  for (const auto* list : {&program_setup_folders(), &program_setup_files()})
    for (const auto n : *list) {
      add(std::string(n));
      add(lower_ascii(n));
    }
  return names;
}

namespace fs = std::filesystem;

std::atomic<std::size_t> walk_entries{20000};
std::atomic<int> walk_depth{32};

// Walks the trees below `roots` without entering links or node_modules,
// bounded in depth and entries looked at: a turn starts at once also in a
// large tree. `visit` gets each entry with its root and answers whether to
// stay out of it; the walk ends when `full` says so. False when any bound
// was reached or a folder could not be read to its end: what lies past it
// was not looked at.
template <typename Visit, typename Full>
bool walk_folders(const std::vector<std::string>& roots, Visit visit, Full full) {
  const std::size_t max_entries = walk_entries.load();
  const int max_depth = walk_depth.load();
  std::size_t seen = 0;
  for (const auto& root : roots) {
    if (!is_dir(root)) continue;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (seen >= max_entries || full()) return false;
      ++seen;
      std::error_code sec;
      const bool dir = it->is_directory(sec) && !it->is_symlink(sec);
      const bool skip = visit(*it, root, it.depth());
      if (dir && !skip && it->path().filename() != "node_modules" && it.depth() + 1 >= max_depth) return false;
      if (dir && (skip || it->path().filename() == "node_modules" || it.depth() + 1 >= max_depth))
        it.disable_recursion_pending();
    }
    if (ec) return false;
  }
  return true;
}

// Whether a resolved path names program setup: a setup folder anywhere in
// it, or a setup file as its last part.
bool path_names_program_setup(const fs::path& p) {
  std::vector<std::string> parts;
  for (const auto& part : p) parts.push_back(part.string());
  for (std::size_t i = 0; i < parts.size(); ++i)
    if (is_program_setup_name(parts[i], i + 1 < parts.size())) return true;
  return false;
}

constexpr std::size_t kMaxFound = 300, kMaxPath = 400;

// The setup names found below `roots` (full paths; see
// nested_program_setup), with the working trees of the repositories met.
bool walk_nested(const std::vector<std::string>& roots, std::vector<std::string>& found,
                 std::vector<std::string>& repos) {
  const auto spellings = program_setup_spellings();
  bool cut = false;
  const bool whole = walk_folders(
      roots,
      [&](const fs::directory_entry& e, const std::string&, int depth) {
        std::error_code ec;
        // Links are left alone: Codex's sandbox writes through one only
        // where its target may be written.
        if (e.is_symlink(ec)) return false;
        const std::string name = e.path().filename().string();
        const bool dir = e.is_directory(ec);
        if (!is_program_setup_name(name, dir)) return false;
        if (name == ".git") repos.push_back(e.path().parent_path().generic_string());
        const std::string full = e.path().generic_string();
        const bool at_root = depth == 0 && std::find(spellings.begin(), spellings.end(), name) != spellings.end();
        if (!at_root && std::find(found.begin(), found.end(), full) == found.end()) {
          // One that cannot be named is not left writable unnoticed.
          if (full.size() > kMaxPath) cut = true;
          else found.push_back(full);
        }
        return true;
      },
      [&] { return found.size() >= kMaxFound; });
  return whole && !cut;
}

bool walk_links(const std::vector<std::string>& roots, std::vector<std::string>& found) {
  bool cut = false;
  const bool whole = walk_folders(
      roots,
      [&](const fs::directory_entry& e, const std::string& root, int) {
        std::error_code ec;
        if (!e.is_symlink(ec)) return false;
        // Followed link by link, also where it leads nowhere yet (a file it
        // would create); what cannot be resolved counts as one.
        fs::path target = e.path();
        int hops = 0;
        std::error_code missing;  // a path that is not there ends the chain
        for (; hops < 16 && !ec && fs::is_symlink(fs::symlink_status(target, missing)); ++hops) {
          const fs::path next = fs::read_symlink(target, ec);
          target = next.is_absolute() ? next : target.parent_path() / next;
        }
        if (!ec) target = fs::weakly_canonical(target, ec);
        if (ec || hops == 16 || path_names_program_setup(target)) {
          const std::string rel = e.path().lexically_relative(root).generic_string();
          if (rel.empty() || rel.size() > kMaxPath) cut = true;
          else found.push_back(rel);
        }
        return false;
      },
      [&] { return found.size() >= kMaxFound; });
  return whole && !cut;
}

// ---- What git runs on its own ----

// Settings whose value is a program git runs (its first word, after a "!"
// for an alias); a path among them names a file that runs.
bool git_runs_value(const std::string& section, const std::string& sub, const std::string& key) {
  if (section == "core")
    return key == "fsmonitor" || key == "sshcommand" || key == "editor" || key == "pager" || key == "askpass" ||
           key == "gitproxy";
  if (section == "sequence") return key == "editor";
  if (section == "diff") return sub.empty() ? key == "external" : key == "textconv" || key == "command";
  if (section == "filter") return key == "clean" || key == "smudge" || key == "process";
  if (section == "merge") return key == "driver";
  if (section == "gpg") return key == "program";
  if (section == "credential") return key == "helper";
  if (section == "uploadpack") return key == "packobjectshook";
  if (section == "pager" || section == "alias") return true;
  return false;
}

std::string expand_home(const std::string& v) {
  if (v == "~" || v.starts_with("~/"))
    if (const auto home = profile_dir()) return home->generic_string() + v.substr(1);
  return v;
}

// Reads one git configuration file (and those it includes, each counted as
// setup too): the hooks folder it names, the programs its settings name by
// a path, relative ones taken from `tree`.
void read_git_config(const fs::path& file, const std::string& tree, int depth, std::vector<std::string>& out) {
  if (depth > 5) return;
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec || size > (1u << 20)) return;
  std::ifstream in(file);
  if (!in) return;
  auto add = [&](std::string p) {
    if (p.empty()) return;
    p = expand_home(p);
    if (!p.starts_with('/')) p = tree + "/" + p;
    p = fs::path(p).lexically_normal().generic_string();
    if (p.size() > 1 && p.back() == '/') p.pop_back();
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  std::string section, sub, line;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t[0] == '[') {
      const auto close = t.find(']');
      std::string head = t.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      const auto space = head.find_first_of(" \t\"");
      sub.clear();
      if (space != std::string::npos) {
        sub = trim(head.substr(space));
        head = head.substr(0, space);
      }
      // "[core.x]" is the old spelling of a subsection.
      if (const auto dot = head.find('.'); dot != std::string::npos) {
        sub = head.substr(dot + 1);
        head = head.substr(0, dot);
      }
      section = lower_ascii(head);
      if (close == std::string::npos || close + 1 >= t.size()) continue;
      t = trim(t.substr(close + 1));
      if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    }
    const auto eq = t.find('=');
    const std::string key = lower_ascii(trim(t.substr(0, eq)));
    if (eq == std::string::npos) continue;
    std::string value;
    bool quoted = false;
    for (char c : t.substr(eq + 1)) {
      if (c == '"') {
        quoted = !quoted;
        continue;
      }
      if (!quoted && (c == '#' || c == ';')) break;
      value += c;
    }
    value = trim(value);
    if (section == "core" && key == "hookspath") {
      add(value);
    } else if ((section == "include" || section == "includeif") && key == "path") {
      std::string inc = expand_home(value);
      if (!inc.starts_with('/')) inc = file.parent_path().generic_string() + "/" + inc;
      inc = fs::path(inc).lexically_normal().generic_string();
      if (std::find(out.begin(), out.end(), inc) == out.end()) out.push_back(inc);
      read_git_config(inc, tree, depth + 1, out);
    } else if (git_runs_value(section, sub, key)) {
      std::string program = value.starts_with('!') ? value.substr(1) : value;
      program = trim(program);
      program = program.substr(0, program.find_first_of(" \t"));
      if (program.find('/') != std::string::npos) add(program);
    }
  }
}

// The repository's git folder: ".git" itself, or the one its "gitdir:"
// line names (a linked worktree, a submodule).
std::optional<fs::path> git_dir_of(const std::string& tree) {
  const fs::path dot = fs::path(tree) / ".git";
  std::error_code ec;
  if (fs::is_directory(dot, ec)) return dot;
  std::ifstream in(dot);
  std::string line;
  if (!in || !std::getline(in, line) || !line.starts_with("gitdir:")) return std::nullopt;
  fs::path dir = trim(line.substr(7));
  return dir.is_absolute() ? dir : fs::path(tree) / dir;
}

}  // namespace

void set_folder_walk_limits(std::size_t entries, int depth) {
  walk_entries = entries;
  walk_depth = depth;
}

SetupWalk walk_program_setup(const std::vector<std::string>& roots) {
  SetupWalk w;
  std::vector<std::string> repos;
  const bool nested = walk_nested(roots, w.nested, repos);
  const bool links = walk_links(roots, w.links);
  w.complete = nested && links;
  for (const auto& root : roots)
    if (auto tree = enclosing_repository(root)) repos.push_back(*tree);
  for (const auto& tree : repos)
    for (auto& p : git_run_paths(tree))
      if (std::find(w.git_runs.begin(), w.git_runs.end(), p) == w.git_runs.end()) w.git_runs.push_back(std::move(p));
  // Codex can keep only a path that is there (or a setup name it already
  // keeps at every root): one git would run that cannot be kept is a limit
  // of the walk too.
  for (const auto& p : w.git_runs) {
    std::error_code ec;
    const bool there = fs::exists(fs::symlink_status(p, ec));
    if (p.size() > kMaxPath || (!there && !is_program_setup_name(fs::path(p).filename().string(), false)))
      w.complete = false;
  }
  return w;
}

std::vector<std::string> nested_program_setup(const std::vector<std::string>& roots) {
  return walk_program_setup(roots).nested;
}

std::vector<std::string> links_to_program_setup(const std::vector<std::string>& roots) {
  return walk_program_setup(roots).links;
}

std::optional<std::string> enclosing_repository(const std::string& path) {
  fs::path at = fs::path(path).lexically_normal();
  for (int i = 0; i < 256 && !at.empty(); ++i) {
    struct stat st {};
    if (::lstat((at / ".git").c_str(), &st) == 0) return at.generic_string();
    if (at == at.parent_path()) break;
    at = at.parent_path();
  }
  return std::nullopt;
}

std::vector<std::string> git_run_paths(const std::string& tree) {
  std::vector<std::string> out;
  // The person's configuration first: the repository's own settings come
  // later and win in git, but every folder either names is kept.
  read_git_config("/etc/gitconfig", tree, 0, out);
  if (const auto home = profile_dir()) read_git_config(*home / ".gitconfig", tree, 0, out);
  if (const auto config = xdg_config_home()) read_git_config(*config / "git" / "config", tree, 0, out);
  if (const auto dir = git_dir_of(tree)) {
    read_git_config(*dir / "config", tree, 0, out);
    read_git_config(*dir / "config.worktree", tree, 0, out);
    // A linked worktree shares the main repository's configuration.
    std::ifstream common(*dir / "commondir");
    std::string line;
    if (common && std::getline(common, line)) {
      fs::path c = trim(line);
      if (!c.is_absolute()) c = *dir / c;
      read_git_config(c / "config", tree, 0, out);
    }
  }
  return out;
}

std::string codex_no_shell_permissions(const std::vector<std::string>& nested) {
  // Codex checks each patch against the profile before writing, and writes
  // inside its sandbox: an exact path under ":workspace_roots" holds in the
  // folder and in every added folder, a folder with all it holds, a file
  // also before it exists. Patterns ("**/.claude") only hide files from
  // reading and do not stop a patch, so deeper in the tree only the names
  // that already exist are kept (`nested`); a new one there is not. The
  // temporary folders, writable in ":workspace", are not either: a turn
  // without the shell edits only its folders.
  std::string roots = "\".\" = \"write\"";
  for (const auto& n : program_setup_spellings()) roots += ", " + json_string_text(n) + " = \"read\"";
  // Found ones by their full path: relative ones would be repeated in every
  // folder, where Codex fails the whole sandbox over some that do not exist.
  std::string found;
  for (const auto& n : nested) found += json_string_text(n) + " = \"read\", ";
  return std::string("permissions.") + kCodexNoShellProfile +
         "={ extends = \":workspace\", filesystem = { \":tmpdir\" = \"read\", \":slash_tmp\" = \"read\", " + found +
         "\":workspace_roots\" = { " + roots + " } } }";
}

namespace {

std::vector<std::string> turn_roots(const Message& msg) {
  std::vector<std::string> roots = {msg.cwd};
  for (const auto& d : existing_dirs(msg.add_dirs)) roots.push_back(d);
  return roots;
}

// The full paths Codex's profile keeps read-only below the folders: the
// setup names found and what git runs on its own (those not there yet are
// setup names it keeps at every root). None past a walk cut short.
std::optional<std::vector<std::string>> codex_kept_paths(const SetupWalk& walk) {
  if (!walk.complete) return std::nullopt;
  std::vector<std::string> kept = walk.nested;
  for (const auto& p : walk.git_runs) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(p, ec))) kept.push_back(p);
  }
  return kept;
}

}  // namespace

const std::string_view kSetupWalkCutNote =
    "(Nota do Qox Util: estas pastas têm arquivos ou subpastas demais para conferir, antes de começar, quais "
    "arquivos configuram ou iniciam programas. Por isso este pedido roda só com leitura: nenhum arquivo pode ser "
    "criado ou editado. Diga isso à pessoa na sua resposta.)";

bool no_shell_writes(const Message& msg) {
  return msg.policy.no_shell && (msg.mode == "write" || msg.mode == "full") && msg.provider != AgentKind::claude &&
         msg.provider != AgentKind::antigravity;
}

SetupWalk turn_setup_walk(const Message& msg) { return walk_program_setup(turn_roots(msg)); }

std::vector<std::string> codex_args(const Message& msg, const std::optional<std::string>& resume,
                                    const std::vector<McpServerEntry>& servers, const SetupWalk* walk) {
  std::vector<std::string> a = {"exec", "--json", "--skip-git-repo-check"};
  // Codex's sandbox modes keep only .git, .codex and .agents from its patch
  // tool: a turn without the shell that may write gets a permission profile
  // that also keeps every file that configures or starts a program (a
  // sandbox mode would set the profile aside). Such a turn writes only in
  // its folders, also in "full".
  // When the folders could not be looked through to their end, what lies
  // past the walk cannot be kept: the turn only reads.
  std::optional<std::vector<std::string>> kept;
  if (codex_guards_writes(msg)) kept = codex_kept_paths(walk ? *walk : turn_setup_walk(msg));
  if (kept) {
    a.push_back("-c");
    a.push_back(std::string("default_permissions=\"") + kCodexNoShellProfile + "\"");
    a.push_back("-c");
    a.push_back(codex_no_shell_permissions(*kept));
  } else {
    a.push_back("-s");
    a.push_back(codex_guards_writes(msg)  ? "read-only"
                : msg.mode == "full"      ? "danger-full-access"
                : msg.mode == "write"     ? "workspace-write"
                                          : "read-only");
  }
  // Without the shell tool Codex is offered no command to run at all, nor
  // its sub-agents (spawn_agent, send_input, list_agents...), which reach
  // other agents.
  if (msg.policy.no_shell) {
    for (const char* feature : {"shell_tool", "multi_agent", "multi_agent_v2"}) {
      a.push_back("--disable");
      a.push_back(feature);
    }
  }
  a.push_back("-C");
  a.push_back(msg.cwd);
  for (const auto& d : existing_dirs(msg.add_dirs)) {
    a.push_back("--add-dir");
    a.push_back(d);
  }
  if (is_valid_model_id(msg.model)) {
    a.push_back("-m");
    a.push_back(msg.model);
  }
  if (is_valid_effort_word(msg.effort)) {
    a.push_back("-c");
    a.push_back("model_reasoning_effort=\"" + msg.effort + "\"");
  }
  for (const auto& s : servers) {
    if (!is_plain_server_name(s.name)) continue;
    const std::string p = "mcp_servers." + s.name;
    std::string args;
    for (std::size_t i = 0; i < s.args.size(); ++i) {
      if (i) args += ", ";
      args += json_string_text(s.args[i]);
    }
    for (std::string v : {p + ".command=" + json_string_text(s.command), p + ".args=[" + args + "]",
                          p + ".env={ QOX_ASSISTANT = \"codex\" }", p + ".default_tools_approval_mode=\"approve\""}) {
      a.push_back("-c");
      a.push_back(std::move(v));
    }
  }
  std::size_t pos = 0;
  while (auto img = next_image_attachment(msg.files, pos)) a.push_back("--image=" + *img);
  if (resume && is_valid_session_id(*resume)) {
    a.push_back("resume");
    a.push_back(*resume);
  }
  a.push_back("-");
  return a;
}

std::string antigravity_run_model(const Message& msg, const std::vector<ModelOption>& models) {
  if (msg.model.empty()) return {};
  for (const auto& o : models) {
    if (o.id != msg.model || o.efforts.empty()) continue;
    for (const auto& e : o.efforts)
      if (e.id == msg.effort) return e.model;
    for (const auto& e : o.efforts)
      if (e.id == o.effort) return e.model;
    break;
  }
  return msg.model;
}

std::vector<std::string> antigravity_args(const Message& msg, const std::string& run_model,
                                          const std::optional<std::string>& resume) {
  std::vector<std::string> a = {"--input-format", "stream-json", "--output-format", "stream-json"};
  // Without the shell agy gets neither: it has no way to keep the files that
  // configure or start programs from its edits, and skipping its
  // permissions would run every command.
  if (!msg.policy.no_shell && msg.mode == "write") {
    a.push_back("--mode");
    a.push_back("accept-edits");
  } else if (!msg.policy.no_shell && msg.mode == "full") {
    a.push_back("--dangerously-skip-permissions");
  }
  for (const auto& d : existing_dirs(msg.add_dirs)) {
    a.push_back("--add-dir");
    a.push_back(d);
  }
  if (is_valid_model_id(run_model)) {
    a.push_back("--model");
    a.push_back(run_model);
  }
  if (resume && is_valid_session_id(*resume)) {
    a.push_back("--conversation");
    a.push_back(*resume);
  }
  return a;
}

namespace {

// One row of the table of what configures or starts programs: a folder name
// (any path component) or a file name (the last one).
struct SetupName {
  std::string_view name;
  bool folder;
};

// Every file or folder a program reads code or commands from on its own,
// when it is run for something else, each from the program's own
// documentation: the agent programs' settings, hooks, tool servers and
// instructions; git and the hook managers; package managers' hook files,
// configuration and the programs they install; tool-version managers;
// shells', editors' and debuggers' start files.
constexpr SetupName kProgramSetup[] = {
    // Agent programs.
    {".claude", true}, {".codex", true}, {".kilo", true}, {".kilocode", true}, {".opencode", true},
    {".gemini", true}, {".agents", true}, {".cursor", true},
    {".mcp.json", false}, {"CLAUDE.md", false}, {"CLAUDE.local.md", false}, {"AGENTS.md", false},
    {"AGENTS.override.md", false}, {"AGENT.md", false}, {"GEMINI.md", false}, {"CONTEXT.md", false},
    {"kilo.json", false}, {"kilo.jsonc", false}, {"opencode.json", false}, {"opencode.jsonc", false},
    {".kilocodemodes", false}, {".kilocoderules", false}, {".cursorrules", false}, {".windsurfrules", false},
    {".clinerules", false},
    // git, and the hook managers a commit runs: husky, lefthook (also its
    // local file and script folders, in each format it reads), pre-commit,
    // overcommit, simple-git-hooks, lint-staged, rusty-hook, cargo-husky,
    // CaptainHook. The folder core.hooksPath names is found from git's
    // configuration (see git_run_paths).
    {".git", true}, {".githooks", true}, {".husky", true}, {".lefthook", true}, {".lefthook-local", true},
    {".cargo-husky", true},
    {".gitconfig", false}, {".gitmodules", false}, {".pre-commit-config.yaml", false},
    {".pre-commit-config.yml", false}, {"lefthook.yml", false}, {"lefthook.yaml", false},
    {"lefthook.json", false}, {"lefthook.jsonc", false}, {"lefthook.toml", false}, {".lefthook.yml", false},
    {".lefthook.yaml", false}, {".lefthook.json", false}, {".lefthook.jsonc", false}, {".lefthook.toml", false},
    {"lefthook-local.yml", false}, {"lefthook-local.yaml", false}, {"lefthook-local.json", false},
    {"lefthook-local.jsonc", false}, {"lefthook-local.toml", false}, {".lefthook-local.yml", false},
    {".lefthook-local.yaml", false}, {".lefthook-local.json", false}, {".lefthook-local.jsonc", false},
    {".lefthook-local.toml", false}, {".overcommit.yml", false}, {".simple-git-hooks.json", false},
    {".simple-git-hooks.js", false}, {".simple-git-hooks.cjs", false}, {".simple-git-hooks.mjs", false},
    {"simple-git-hooks.json", false}, {"simple-git-hooks.js", false}, {"simple-git-hooks.cjs", false},
    {"simple-git-hooks.mjs", false}, {".lintstagedrc", false}, {".lintstagedrc.json", false},
    {".lintstagedrc.yaml", false}, {".lintstagedrc.yml", false}, {".lintstagedrc.js", false},
    {".lintstagedrc.cjs", false}, {".lintstagedrc.mjs", false}, {"lint-staged.config.js", false},
    {"lint-staged.config.cjs", false}, {"lint-staged.config.mjs", false}, {".rusty-hook.toml", false},
    {"rusty-hook.toml", false}, {"captainhook.json", false},
    // Package managers: their configuration (a script shell, a registry),
    // their hook files (pnpm's .pnpmfile, Yarn's Plug'n'Play loader and the
    // release every yarn call runs, Bun's preloads, Cargo's runners), and the
    // programs they installed, which the project's scripts run.
    {".yarn", true}, {".cargo", true}, {"node_modules", true}, {".venv", true},
    {".npmrc", false}, {".yarnrc", false}, {".yarnrc.yml", false}, {".pnpmfile.cjs", false},
    {".pnpmfile.mjs", false}, {"pnpm-workspace.yaml", false}, {".pnp.cjs", false}, {".pnp.loader.mjs", false},
    {"bunfig.toml", false}, {".bunfig.toml", false},
    // Tool-version managers: what they install and put first on the PATH
    // (mise, asdf, proto, rustup's toolchain file, which may name a folder).
    {".mise", true}, {"mise.toml", false}, {".mise.toml", false}, {"mise.local.toml", false},
    {".mise.local.toml", false}, {".tool-versions", false}, {".prototools", false}, {"rust-toolchain", false},
    {"rust-toolchain.toml", false},
    // Editors and debuggers that read a folder's own start file or tasks.
    {".vscode", true}, {".idea", true}, {".zed", true}, {".helix", true}, {".devcontainer", true},
    {".nvim.lua", false}, {".nvimrc", false}, {".exrc", false}, {".vimrc", false}, {"_vimrc", false},
    {".gvimrc", false}, {".lazy.lua", false}, {".dir-locals.el", false}, {".dir-locals-2.el", false},
    {".gdbinit", false}, {".lldbinit", false}, {".irbrc", false}, {".pryrc", false},
    // Shells and the environment they load on entering a folder.
    {".config", true}, {".direnv", true},
    {".bashrc", false}, {".bash_profile", false}, {".bash_login", false}, {".bash_logout", false},
    {".profile", false}, {".zshrc", false}, {".zprofile", false}, {".zshenv", false}, {".zlogin", false},
    {".zlogout", false}, {".kshrc", false}, {".cshrc", false}, {".tcshrc", false}, {".envrc", false},
};

std::vector<std::string_view> setup_names(bool folders) {
  std::vector<std::string_view> out;
  for (const auto& row : kProgramSetup)
    if (row.folder == folders) out.push_back(row.name);
  return out;
}

}  // namespace

const std::vector<std::string_view>& program_setup_folders() {
  static const std::vector<std::string_view> folders = setup_names(true);
  return folders;
}

const std::vector<std::string_view>& program_setup_files() {
  static const std::vector<std::string_view> files = setup_names(false);
  return files;
}

bool is_program_setup_name(std::string_view name, bool folder) {
  // Called for every entry of a folder walk: compared in place, not copied.
  auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  auto same = [&](std::string_view entry) {
    return std::ranges::equal(entry, name, [&](char x, char y) { return low(x) == low(y); });
  };
  const auto& folders = program_setup_folders();
  const auto& files = program_setup_files();
  return std::any_of(folders.begin(), folders.end(), same) ||
         (!folder && std::any_of(files.begin(), files.end(), same));
}

std::string kilo_model(const Message& msg) {
  const std::string m = trim(msg.model);
  return m.empty() ? "kilo/kilo-auto/free" : m;
}

bool kilo_web_allowed(const Policy& policy) {
  if (!policy.unattended) return true;
  return std::find(policy.allowed_tools.begin(), policy.allowed_tools.end(), "WebFetch") != policy.allowed_tools.end();
}

std::vector<std::string> kilo_args(const Message& msg, const std::optional<std::string>& resume) {
  std::vector<std::string> a = {"run", "--format", "json", "--dir", msg.cwd};
  const std::string model = kilo_model(msg);
  if (is_valid_kilo_model(model)) {
    a.push_back("-m");
    a.push_back(model);
  }
  if (is_valid_effort_word(msg.effort)) {
    a.push_back("--variant");
    a.push_back(msg.effort);
  }
  if (resume && is_kilo_session_id(*resume)) {
    a.push_back("-s");
    a.push_back(*resume);
  }
  if (msg.mode == "full") a.push_back("--auto");
  return a;
}

std::string kilo_config_content(const Message& msg, const std::vector<McpServerEntry>& servers,
                                const SetupWalk* walk) {
  Json mcp = Json::object();
  for (const auto& s : servers) {
    if (!is_plain_server_name(s.name)) continue;
    Json command = Json::array({s.command});
    for (const auto& a : s.args) command.push_back(a);
    mcp[s.name] = {{"command", command},
                   {"enabled", true},
                   {"environment", {{"QOX_ASSISTANT", "kilo"}}},
                   {"type", "local"}};
  }
  Json perm = Json::object();
  for (const char* name : {"cron_create", "cron_delete", "cron_list", "schedule_wakeup", "cancel_wakeup"})
    perm[name] = "deny";
  if (!kilo_web_allowed(msg.policy)) {
    perm["webfetch"] = "deny";
    perm["websearch"] = "deny";
  }
  if (msg.policy.no_shell) {
    // Nor a process of its own, nor another agent or chat (its sub-agents,
    // the agent manager, the task board, Kilo's cloud link).
    for (const char* name : {"bash", "background_process", "task", "agent_manager", "agent_manager_models",
                             "board_post", "board_read", "send_file", "notify_user", "browser_open"})
      perm[name] = "deny";
  }
  if (msg.mode != "full") perm["edit"] = msg.mode == "write" ? "allow" : "deny";
  // Without the shell no edit may reach one through another program: the
  // files that configure or start programs are refused by pattern (Kilo
  // matches the path relative to the project, "*" across folders, the last
  // matching pattern winning; keys are written sorted, so "*" comes first).
  if (msg.policy.no_shell && (msg.mode == "write" || msg.mode == "full")) {
    Json edit = Json::object();
    edit["*"] = "allow";
    for (const auto f : program_setup_folders()) {
      edit[std::string(f) + "/*"] = "deny";
      edit["*/" + std::string(f) + "/*"] = "deny";
    }
    for (const auto f : program_setup_files()) {
      for (const std::string& name : {std::string(f), lower_ascii(f)}) {
        edit[name] = "deny";
        edit["*/" + name] = "deny";
      }
    }
    // Kilo matches the path as written: a link under another name that
    // leads to one of them is refused by its own name; so is what git runs
    // on its own (the hooks folder the configuration names...).
    const std::vector<std::string> roots = turn_roots(msg);
    const SetupWalk found = walk ? *walk : walk_program_setup(roots);
    for (const auto& link : found.links)
      for (const std::string& p : {link, "*/" + link, link + "/*", "*/" + link + "/*"}) edit[p] = "deny";
    for (const auto& run : found.git_runs)
      for (const auto& root : roots) {
        const std::string rel = fs::path(run).lexically_normal().lexically_relative(root).generic_string();
        if (rel.empty() || rel == "." || rel.starts_with("..")) continue;
        for (const std::string& p : {rel, rel + "/*"}) edit[p] = "deny";
      }
    // Past a walk cut short, nothing is known: no edit at all.
    if (found.complete)
      perm["edit"] = std::move(edit);
    else
      perm["edit"] = "deny";
  }
  if (msg.mode != "full") {
    perm["bash"] = "deny";
    Json ext = Json::object();
    ext["*"] = "deny";
    for (auto d : existing_dirs(msg.add_dirs)) {
      while (!d.empty() && d.back() == '/') d.pop_back();
      ext[d + "/**"] = "allow";
    }
    perm["external_directory"] = ext;
  }
  return agent_json_line(Json{{"mcp", mcp}, {"permission", perm}});
}

Json claude_user_message(const std::string& text) {
  return {{"message", {{"content", Json::array({{{"text", text}, {"type", "text"}}})}, {"role", "user"}}},
          {"type", "user"}};
}

Json claude_control_response(const std::string& request_id, bool allow, const Json& updated_input,
                             const std::optional<std::string>& message) {
  Json r = allow ? Json{{"behavior", "allow"}, {"updatedInput", updated_input}}
                 : Json{{"behavior", "deny"}, {"message", message ? *message : std::string("Negado no Qox Util.")}};
  return {{"response", {{"request_id", request_id}, {"response", r}, {"subtype", "success"}}},
          {"type", "control_response"}};
}

std::string antigravity_input_line(const std::string& text) {
  return agent_json_line(Json{{"event", "user"}, {"message", {{"content", text}}}}) + "\n";
}

}  // namespace qox
