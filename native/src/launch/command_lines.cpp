#include "launch/command_lines.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "launch/efforts.h"
#include "launch/project_writes.h"
#include "platform/paths.h"
#include "text/text.h"

namespace qox {
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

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

bool codex_guards_writes(const Message& msg) {
  return msg.policy.no_shell && (msg.mode == "write" || msg.mode == "full");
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
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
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

constexpr std::size_t kMaxFound = 300, kMaxPath = 400;

// A pattern of git's ignore files as Kilo's wildcard, which takes "*" across
// folders and "?" for one character and knows no classes: never narrower
// than git's.
std::string kilo_wildcard_of(const std::string& pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      out += pattern[++i];
    } else if (c == '[') {
      const auto close = pattern.find(']', i + 2);
      if (close == std::string::npos) {
        out += c;
      } else {
        out += '?';
        i = close;
      }
    } else if (c == '*') {
      while (i + 1 < pattern.size() && pattern[i + 1] == '*') ++i;
      // "**/" also stands for no folder: "*" then "/" would ask for one.
      if (i + 1 < pattern.size() && pattern[i + 1] == '/' && (out.empty() || out.back() == '/')) ++i;
      out += '*';
    } else {
      out += c;
    }
  }
  return out;
}

// What git ignores, as patterns relative to a root: a rule of a .gitignore
// in the folder `dir` (relative to the root; "" at it or above it).
void add_ignore_patterns(std::vector<std::string>& out, const std::vector<IgnoreRule>& rules, const std::string& dir,
                         bool above) {
  for (const auto& r : rules) {
    // A rule that takes files back is left out: more stays refused.
    if (r.negated) continue;
    const std::string w = kilo_wildcard_of(r.pattern);
    const std::string here = dir.empty() ? "" : dir + "/";
    std::vector<std::string> forms;
    if (r.anchored && !above) {
      forms = {here + w};
    } else {
      forms = {here + w, here + "*/" + w};
    }
    for (const auto& f : forms)
      for (const std::string& p : {f, f + "/*"})
        if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
}

// The nearest folder at or above `path` holding a ".git" entry.
std::optional<std::string> nearest_repository(const std::string& path) { return enclosing_repository(path); }

}  // namespace

void set_folder_walk_limits(std::size_t entries, int depth) {
  walk_entries = entries;
  walk_depth = depth;
}

namespace {

SetupWalk walk_once(const std::vector<std::string>& roots) {
  SetupWalk w;
  std::vector<std::string> repos;
  bool cut = false;
  std::size_t found = 0;
  auto note = [&](std::vector<std::string>& list, std::string rel) {
    if (rel.size() > kMaxPath) {
      cut = true;
      return;
    }
    list.push_back(std::move(rel));
    ++found;
  };
  for (const auto& root : roots) {
    if (is_dir(root) && folds_case(root)) w.folds_case = true;
    SetupWalk::Root r;
    r.root = root;
    if (holds_environment_marker(root) || holds_repository_marker(root)) r.closed.push_back("");
    // What git ignores here by the files of a repository above the folder.
    if (const auto tree = nearest_repository(root)) {
      std::vector<std::string> dirs;
      for (fs::path d = fs::path(root).lexically_normal(); !d.empty(); d = d.parent_path()) {
        if (d != fs::path(root).lexically_normal()) dirs.push_back(d.generic_string());
        if (d.generic_string() == *tree || d == d.parent_path()) break;
      }
      std::vector<std::string> files;
      for (const auto& d : dirs) files.push_back(d + "/.gitignore");
      if (const auto dir = git_folder_of(*tree)) files.push_back(*dir + "/info/exclude");
      if (const auto config = xdg_config_home()) files.push_back((*config / "git" / "ignore").generic_string());
      for (const auto& f : files) {
        const auto rules = read_ignore_file(f, "");
        if (!rules) cut = true;
        else add_ignore_patterns(r.ignored, *rules, "", true);
      }
    }
    w.roots.push_back(std::move(r));
  }
  const bool whole = walk_folders(
      roots,
      [&](const fs::directory_entry& e, const std::string& root, int) {
        SetupWalk::Root& r = *std::find_if(w.roots.begin(), w.roots.end(), [&](const auto& x) { return x.root == root; });
        std::error_code ec;
        const std::string rel = e.path().lexically_relative(root).generic_string();
        const std::string name = e.path().filename().string();
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0) {
          cut = true;
          return true;
        }
        if (S_ISLNK(st.st_mode)) {
          note(r.links, rel);
          return true;
        }
        if (S_ISREG(st.st_mode)) {
          if (st.st_nlink != 1) note(r.hard_links, rel);
          if (name == ".gitignore") {
            const auto rules = read_ignore_file(e.path().string(), "");
            const auto slash = rel.find_last_of('/');
            if (!rules) cut = true;
            else add_ignore_patterns(r.ignored, *rules, slash == std::string::npos ? "" : rel.substr(0, slash), false);
          }
          return false;
        }
        if (!S_ISDIR(st.st_mode)) return false;
        if (name == ".git") repos.push_back(e.path().parent_path().generic_string());
        if (!w.folds_case && folds_case(e.path().string())) w.folds_case = true;
        // Refused whole by name: not looked into.
        if (name.starts_with('.') || is_program_setup_name(name, true) || is_environment_folder_name(name))
          return true;
        if (holds_environment_marker(e.path().string()) || holds_repository_marker(e.path().string())) {
          note(r.closed, rel);
          return true;
        }
        return false;
      },
      [&] { return found >= kMaxFound; });
  w.complete = whole && !cut;
  for (const auto& root : roots) {
    if (auto tree = enclosing_repository(root)) repos.push_back(*tree);
    repos.push_back(root);  // the person's configuration, also outside a repository
  }
  std::vector<std::string> seen;
  for (const auto& tree : repos) {
    if (std::find(seen.begin(), seen.end(), tree) != seen.end()) continue;
    seen.push_back(tree);
    const GitNamedPaths named = git_named_paths(tree);
    if (!named.complete) w.complete = false;
    for (const auto& p : named.paths)
      if (std::find(w.git_named.paths.begin(), w.git_named.paths.end(), p) == w.git_named.paths.end())
        w.git_named.paths.push_back(p);
    for (const auto& t : named.tails)
      if (std::find(w.git_named.tails.begin(), w.git_named.tails.end(), t) == w.git_named.tails.end())
        w.git_named.tails.push_back(t);
  }
  return w;
}

template <typename T>
void add_missing(std::vector<T>& into, const std::vector<T>& from) {
  for (const auto& x : from)
    if (std::find(into.begin(), into.end(), x) == into.end()) into.push_back(x);
}

}  // namespace

SetupWalk walk_program_setup(const std::vector<std::string>& roots, const RuleViews& views) {
  SetupWalk w = walk_once(roots);
  // What each earlier view of the rule's files refuses is refused too: the
  // walk again as the view holds them, with the ignore files and links it
  // holds that are no longer there.
  for (const auto& view : views) {
    if (!view) continue;
    RuleViewScope scope(view.get());
    const SetupWalk earlier = walk_once(roots);
    if (!earlier.complete) w.complete = false;
    if (earlier.folds_case) w.folds_case = true;
    add_missing(w.git_named.paths, earlier.git_named.paths);
    add_missing(w.git_named.tails, earlier.git_named.tails);
    for (std::size_t i = 0; i < w.roots.size() && i < earlier.roots.size(); ++i) {
      SetupWalk::Root& r = w.roots[i];
      const SetupWalk::Root& e = earlier.roots[i];
      add_missing(r.links, e.links);
      add_missing(r.hard_links, e.hard_links);
      add_missing(r.closed, e.closed);
      add_missing(r.ignored, e.ignored);
      std::error_code ec;
      const std::string root = fs::weakly_canonical(r.root, ec).generic_string();
      if (ec) {
        w.complete = false;
        continue;
      }
      auto below = [&](const std::string& p) -> std::optional<std::string> {
        if (p.size() <= root.size() || !p.starts_with(root) || p[root.size()] != '/') return std::nullopt;
        return p.substr(root.size() + 1);
      };
      for (const auto& link : view->links)
        if (auto rel = below(link)) add_missing(r.links, {*rel});
      for (const auto& [file, text] : view->texts) {
        const auto rel = below(file);
        if (!rel || fs::path(*rel).filename() != ".gitignore") continue;
        const auto rules = read_ignore_file(file, "");
        if (!rules) {
          w.complete = false;
          continue;
        }
        const auto slash = rel->find_last_of('/');
        add_ignore_patterns(r.ignored, *rules, slash == std::string::npos ? "" : rel->substr(0, slash), false);
      }
    }
  }
  return w;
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

namespace {

std::vector<std::string> turn_roots(const Message& msg) {
  std::vector<std::string> roots = {msg.cwd};
  for (const auto& d : existing_dirs(msg.add_dirs)) roots.push_back(d);
  return roots;
}

}  // namespace

const std::string_view kSetupWalkCutNote =
    "(Nota do Qox Util: estas pastas têm arquivos ou subpastas demais para conferir, antes de começar, quais "
    "arquivos configuram ou iniciam programas. Por isso este pedido roda só com leitura: nenhum arquivo pode ser "
    "criado ou editado. Diga isso à pessoa na sua resposta.)";

const std::string_view kFoldingCaseNote =
    "(Nota do Qox Util: estas pastas ficam num sistema de arquivos que não distingue maiúsculas de minúsculas, e "
    "daqui o Kilo não consegue limitar o que escreve aos arquivos comuns do projeto. Por isso este pedido roda só "
    "com leitura: nenhum arquivo pode ser criado ou editado. Diga isso à pessoa na sua resposta.)";

const std::string_view kCodexNoShellNote =
    "(Nota do Qox Util: daqui o Codex não consegue limitar o que escreve aos arquivos comuns do projeto, sem tocar "
    "nos que configuram ou iniciam programas. Por isso este pedido roda só com leitura: nenhum arquivo pode ser "
    "criado ou editado. Diga isso à pessoa na sua resposta.)";

bool no_shell_writes(const Message& msg) {
  return msg.policy.no_shell && (msg.mode == "write" || msg.mode == "full") && msg.provider != AgentKind::claude &&
         msg.provider != AgentKind::antigravity;
}

SetupWalk turn_setup_walk(const Message& msg, const RuleViews& views) {
  return walk_program_setup(turn_roots(msg), views);
}

std::vector<std::string> codex_args(const Message& msg, const std::optional<std::string>& resume,
                                    const std::vector<McpServerEntry>& servers) {
  std::vector<std::string> a = {"exec", "--json", "--skip-git-repo-check"};
  // A turn without the shell only reads in Codex: its sandbox keeps from
  // its patch tool only paths that are named to it, so a new file below
  // the top (a nested .npmrc, a .pth in a folder that becomes an
  // environment) or one written through a hard link would land.
  a.push_back("-s");
  a.push_back(codex_guards_writes(msg)  ? "read-only"
              : msg.mode == "full"      ? "danger-full-access"
              : msg.mode == "write"     ? "workspace-write"
                                        : "read-only");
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
    // configuration (see git_named_paths).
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
    // Interpreters' own start files and environments: Python's site
    // customisation (a ".pth" line starting with "import" runs) and its
    // environments' marker, tox and nox trees, R's profile and renv,
    // GHCi, Octave, pdb, Mercurial's repository, editors' workspaces and
    // dev containers, mise's folder and rtx's file. A row starting with "*"
    // is a name's end.
    {".tox", true}, {".nox", true}, {".hg", true}, {"renv", true}, {"mise", true},
    {"sitecustomize.py", false}, {"usercustomize.py", false}, {"pyvenv.cfg", false}, {"*.pth", false},
    {".Rprofile", false}, {"Rprofile.site", false}, {".ghci", false}, {".octaverc", false}, {".pdbrc", false},
    {"*.code-workspace", false}, {".devcontainer.json", false}, {".rtx.toml", false},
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
    if (entry.starts_with('*')) {
      entry.remove_prefix(1);
      return name.size() > entry.size() &&
             std::ranges::equal(entry, name.substr(name.size() - entry.size()),
                                [&](char x, char y) { return low(x) == low(y); });
    }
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

namespace {

// The start of the pattern of a file in `root`: Kilo matches an edit by the
// path relative to its worktree, the repository the turn's folder lies in,
// or "/" outside of one.
std::string kilo_prefix(const std::string& worktree, const std::string& root) {
  std::string rel = fs::path(root).lexically_normal().lexically_relative(worktree).generic_string();
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  return rel.empty() || rel == "." ? std::string() : rel + "/";
}

// A path as a Kilo pattern that matches it: Kilo has no escape for its
// wildcards, "?" (one character) stands for a "*" in a name.
std::string kilo_literal(std::string path) {
  std::replace(path.begin(), path.end(), '*', '?');
  return path;
}

// The edit rules past this size are not handed to Kilo (its configuration
// comes in one variable of the environment): the turn reads only.
constexpr std::size_t kMaxKiloRules = 64 * 1024;

}  // namespace

std::optional<OrderedJson> kilo_edit_rules(const Message& msg, const SetupWalk& walk) {
  if (!walk.complete || walk.folds_case) return std::nullopt;
  const std::string worktree = enclosing_repository(msg.cwd).value_or("/");
  struct Place {
    const SetupWalk::Root* found;
    std::string root, prefix;
  };
  std::vector<Place> places;
  for (const auto& r : walk.roots) {
    std::string root = fs::path(r.root).lexically_normal().generic_string();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    places.push_back({&r, root, kilo_prefix(worktree, root)});
  }
  // A folder's own rules come after those of a folder it lies in.
  std::stable_sort(places.begin(), places.end(), [](const Place& a, const Place& b) { return a.prefix.size() < b.prefix.size(); });
  OrderedJson edit = OrderedJson::object();
  auto set = [&](const std::string& pattern, const char* value) {
    edit.erase(pattern);
    edit[pattern] = value;
  };
  set("*", "deny");
  // Each folder: its files, but no hidden one (a few plain ones may stay),
  // nor anything in a hidden folder.
  for (const auto& p : places) {
    const std::string& at = p.prefix;
    set(at + "*", "allow");
    for (const std::string& h : {at + ".*", at + "*/.*"}) set(h, "deny");
    for (const std::string_view plain : plain_hidden_names()) {
      set(at + std::string(plain), "allow");
      set(at + "*/" + std::string(plain), "allow");
    }
    for (const std::string& h : {at + ".*/*", at + "*/.*/*"}) set(h, "deny");
    // The plain hidden parts (see is_plain_hidden_part); the names below
    // still deny in them.
    for (const std::string& sample : {at + ".*.example", at + "*/.*.example"}) set(sample, "allow");
    for (const std::string& h : {at + ".*/*", at + "*/.*/*"}) set(h, "deny");
    for (const std::string& plain : {at + ".well-known/*", at + "*/.well-known/*", at + ".github/*"})
      set(plain, "allow");
    for (const std::string& forge : {at + ".github/workflows/*", at + ".github/actions/*",
                                     at + ".github/Workflows/*", at + ".github/Actions/*",
                                     at + ".github/WORKFLOWS/*", at + ".github/ACTIONS/*", at + ".github/.*", at + ".github/*/.*",
                                     at + ".github/*/.*/*"})
      set(forge, "deny");
  }
  for (const auto& p : places) {
    const std::string& at = p.prefix;
    const SetupWalk::Root& found = *p.found;
    auto deny_name = [&](const std::string& n, bool folder) {
      const std::string tail = folder ? "/*" : "";
      set(at + n + tail, "deny");
      set(at + "*/" + n + tail, "deny");
    };
    // The names that configure or start programs, environments and
    // repositories' own folders, in their usual spelling and in lower case.
    for (const auto f : program_setup_folders())
      for (const std::string& n : {std::string(f), lower_ascii(f)}) deny_name(n, true);
    for (const auto f : program_setup_files())
      for (const std::string& n : {std::string(f), lower_ascii(f)}) deny_name(n, false);
    for (const char* n : {"site-packages", "dist-packages", "node_modules", "__pypackages__", "conda-meta"})
      deny_name(n, true);
    deny_name("*.git", true);
    deny_name("*.GIT", true);
    for (const char* n : {"HEAD", "head", "Head"}) deny_name(n, false);
    for (const char* bin : {"bin", "Scripts"})
      for (const char* script : {"activate*", "Activate*"}) deny_name(std::string(bin) + "/" + script, false);
    // What the walk found: links, hard links, environments and
    // repositories, what git ignores.
    for (const auto& rel : found.closed) set(at + (rel.empty() ? "" : kilo_literal(rel) + "/") + "*", "deny");
    for (const auto& rel : found.links)
      for (const std::string& q : {kilo_literal(rel), kilo_literal(rel) + "/*"}) set(at + q, "deny");
    for (const auto& rel : found.hard_links) set(at + kilo_literal(rel), "deny");
    for (const auto& q : found.ignored) set(at + q, "deny");
    // What git's configuration names.
    for (const auto& named : walk.git_named.paths) {
      if (named == p.root || p.root.starts_with(named + "/") || named == "/") {
        set(at + "*", "deny");
        continue;
      }
      if (!named.starts_with(p.root + "/")) continue;
      const std::string rel = kilo_literal(named.substr(p.root.size() + 1));
      for (const std::string& q : {rel, rel + "/*"}) set(at + q, "deny");
    }
    for (const auto& tail : walk.git_named.tails) deny_name(kilo_literal(tail), false);
  }
  if (edit.dump().size() > kMaxKiloRules) return std::nullopt;
  return edit;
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
  std::optional<OrderedJson> edit;
  if (msg.policy.no_shell && (msg.mode == "write" || msg.mode == "full")) {
    // Past a walk cut short, nothing is known: no edit at all.
    const SetupWalk found = walk ? *walk : turn_setup_walk(msg);
    edit = kilo_edit_rules(msg, found);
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
  const Json config{{"mcp", mcp}, {"permission", perm}};
  if (!edit) return agent_json_line(config);
  // The edit rules keep their order: Kilo takes the last matching one.
  OrderedJson ordered = OrderedJson::parse(agent_json_line(config));
  ordered["permission"]["edit"] = std::move(*edit);
  return ordered.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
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
