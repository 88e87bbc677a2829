#include "launch/command_lines.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "launch/efforts.h"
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

// Walks the trees below `roots` without entering links or node_modules,
// bounded in depth and entries looked at: a turn starts at once also in a
// large tree. `visit` gets each entry with its root and answers whether to
// stay out of it; the walk ends when `full` says so.
template <typename Visit, typename Full>
void walk_folders(const std::vector<std::string>& roots, Visit visit, Full full) {
  constexpr std::size_t kMaxEntries = 20000;
  constexpr int kMaxDepth = 8;
  std::size_t seen = 0;
  for (const auto& root : roots) {
    if (!is_dir(root)) continue;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end && seen < kMaxEntries && !full(); it.increment(ec)) {
      ++seen;
      std::error_code sec;
      const bool dir = it->is_directory(sec) && !it->is_symlink(sec);
      const bool skip = visit(*it, root, it.depth());
      if (dir && (skip || it->path().filename() == "node_modules" || it.depth() + 1 >= kMaxDepth))
        it.disable_recursion_pending();
    }
  }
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

}  // namespace

std::vector<std::string> nested_program_setup(const std::vector<std::string>& roots) {
  const auto spellings = program_setup_spellings();
  std::vector<std::string> found;
  walk_folders(
      roots,
      [&](const fs::directory_entry& e, const std::string&, int depth) {
        std::error_code ec;
        // Links are left alone: Codex's sandbox writes through one only
        // where its target may be written.
        if (e.is_symlink(ec)) return false;
        const std::string name = e.path().filename().string();
        const bool dir = e.is_directory(ec);
        if (!is_program_setup_name(name, dir)) return false;
        const std::string full = e.path().generic_string();
        const bool at_root = depth == 0 && std::find(spellings.begin(), spellings.end(), name) != spellings.end();
        if (!at_root && full.size() <= kMaxPath && std::find(found.begin(), found.end(), full) == found.end())
          found.push_back(full);
        return true;
      },
      [&] { return found.size() >= kMaxFound; });
  return found;
}

std::vector<std::string> links_to_program_setup(const std::vector<std::string>& roots) {
  std::vector<std::string> found;
  walk_folders(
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
          if (!rel.empty() && rel.size() <= kMaxPath) found.push_back(rel);
        }
        return false;
      },
      [&] { return found.size() >= kMaxFound; });
  return found;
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

std::vector<std::string> codex_args(const Message& msg, const std::optional<std::string>& resume,
                                    const std::vector<McpServerEntry>& servers) {
  std::vector<std::string> a = {"exec", "--json", "--skip-git-repo-check"};
  // Codex's sandbox modes keep only .git, .codex and .agents from its patch
  // tool: a turn without the shell that may write gets a permission profile
  // that also keeps every file that configures or starts a program (a
  // sandbox mode would set the profile aside). Such a turn writes only in
  // its folders, also in "full".
  if (codex_guards_writes(msg)) {
    std::vector<std::string> roots = {msg.cwd};
    for (const auto& d : existing_dirs(msg.add_dirs)) roots.push_back(d);
    a.push_back("-c");
    a.push_back(std::string("default_permissions=\"") + kCodexNoShellProfile + "\"");
    a.push_back("-c");
    a.push_back(codex_no_shell_permissions(nested_program_setup(roots)));
  } else {
    a.push_back("-s");
    a.push_back(msg.mode == "full" ? "danger-full-access" : msg.mode == "write" ? "workspace-write" : "read-only");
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

const std::vector<std::string_view>& program_setup_folders() {
  static const std::vector<std::string_view> folders = {
      ".claude", ".codex", ".kilo", ".kilocode", ".opencode", ".gemini", ".agents", ".cursor", ".git",
      ".husky", ".githooks", ".vscode", ".idea", ".zed", ".devcontainer", ".config", ".direnv"};
  return folders;
}

const std::vector<std::string_view>& program_setup_files() {
  static const std::vector<std::string_view> files = {
      ".mcp.json", "CLAUDE.md", "CLAUDE.local.md", "AGENTS.md", "AGENTS.override.md", "AGENT.md", "GEMINI.md", "CONTEXT.md",
      "kilo.json", "kilo.jsonc", "opencode.json", "opencode.jsonc", ".kilocodemodes", ".kilocoderules",
      ".cursorrules", ".windsurfrules", ".clinerules", ".bashrc", ".bash_profile", ".bash_login", ".bash_logout",
      ".profile", ".zshrc", ".zprofile", ".zshenv", ".zlogin", ".zlogout", ".kshrc", ".cshrc", ".tcshrc",
      ".envrc", ".npmrc", ".yarnrc", ".yarnrc.yml", ".gitconfig", ".gitmodules", ".pre-commit-config.yaml"};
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

std::string kilo_config_content(const Message& msg, const std::vector<McpServerEntry>& servers) {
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
    // leads to one of them is refused by its own name.
    std::vector<std::string> roots = {msg.cwd};
    for (const auto& d : existing_dirs(msg.add_dirs)) roots.push_back(d);
    for (const auto& link : links_to_program_setup(roots))
      for (const std::string& p : {link, "*/" + link, link + "/*", "*/" + link + "/*"}) edit[p] = "deny";
    perm["edit"] = std::move(edit);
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
