// Permission decisions: the chat's rules in their fixed order, the person's
// answer, and the inside-the-edit-folders test.
#include "session/permissions.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "launch/command_lines.h"
#include "launch/project_writes.h"
#include "session/always_kinds.h"
#include "session/classifier.h"
#include "session/stream.h"
#include "session/text.h"

namespace qox {

const std::string_view kPermissionDenied = "A pessoa negou esta ação no Qox Util.";
const std::string_view kNobodyAnswers =
    "Ninguém vai responder perguntas agora: decida o que for razoável, siga em frente e diga no fim o que decidiu.";
const std::string_view kQuestionSkipped =
    "A pessoa preferiu não responder por aqui. Siga com o que for razoável ou espere a próxima mensagem dela.";
const std::string_view kRequestNotWaiting = "esse pedido não está mais esperando resposta";

std::string rule_refusal_message(std::string_view reason) {
  return "O Qox Util recusou isto por uma regra dele (ninguém respondeu): " + std::string(reason) + ".";
}

namespace {

using Json = nlohmann::json;

constexpr std::string_view kQuestionTool = "AskUserQuestion";
constexpr std::string_view kOwnToolPrefix = "mcp__qox__";

bool is_shell_tool(std::string_view name) { return name == "Bash" || name == "PowerShell"; }

bool is_edit_tool(std::string_view name) {
  return name == "Edit" || name == "Write" || name == "MultiEdit" || name == "NotebookEdit";
}

// Claude Code's tools that run a shell command: the shells, and Monitor,
// which watches the output of a command it starts.
bool runs_commands(std::string_view name) { return is_shell_tool(name) || name == "Monitor"; }

const Json* member(const Json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

std::string text_member(const Json& obj, const char* name) {
  const Json* v = member(obj, name);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::string request_tool_name(const Json& line) {
  const Json* request = member(line, "request");
  return request ? text_member(*request, "tool_name") : std::string();
}

Json request_input(const Json& line) {
  const Json* request = member(line, "request");
  const Json* input = request ? member(*request, "input") : nullptr;
  return input ? *input : Json();
}

std::optional<std::string> real_path(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

std::string joined(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// An absolute path with every link of the part that exists resolved; the
// part that does not exist yet (a file about to be written) follows as
// written. A dangling link, a loop or an unreadable folder gives none: what
// it would lead to cannot be known.
std::optional<std::string> resolved(std::string_view absolute) {
  const auto parts = path_components(absolute);
  std::string cur = "/";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "..") {
      const auto slash = cur.find_last_of('/');
      cur = slash == 0 || slash == std::string::npos ? "/" : cur.substr(0, slash);
      continue;
    }
    const std::string next = joined(cur, parts[i]);
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT) return std::nullopt;
      cur = next;
      for (std::size_t j = i + 1; j < parts.size(); ++j) {
        if (parts[j] == "..") return std::nullopt;
        cur = joined(cur, parts[j]);
      }
      return cur;
    }
    if (S_ISLNK(st.st_mode)) {
      auto target = real_path(next);
      if (!target) return std::nullopt;
      cur = std::move(*target);
    } else {
      cur = next;
    }
  }
  return cur;
}

bool within(const std::string& path, const std::string& folder) {
  if (folder == "/") return true;
  return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

bool allowed_by_prefix(const std::vector<std::string>& prefixes, const std::string& name) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) {
    return !p.empty() && p.size() <= name.size() && name.starts_with(p);
  });
}

SessionActions hold(Session& s, Json line, std::string text) {
  SessionActions out{action::Line{text}};
  s.pending.push_back(std::move(line));
  return out;
}

SessionActions by_rule(const Json& line, bool allow) { return answer_permission(line, allow, "rule", kPermissionDenied); }

// A refusal of the chat's rules, told as the rule's and with its reason:
// nobody said no. The qox_perm line carries the reason for the chat.
SessionActions refused_by_rule(const Json& line, std::string_view reason) {
  SessionActions out = answer_permission(line, false, "rule", rule_refusal_message(reason));
  if (auto* l = std::get_if<action::Line>(&out.back())) {
    Json perm = Json::parse(l->text, nullptr, false);
    if (perm.is_object()) {
      perm["reason"] = std::string(reason);
      l->text = write_sorted(perm);
    }
  }
  return out;
}

// The reason of project_write_refusal in the person's words.
std::string_view write_refusal_reason(std::string_view why) {
  static constexpr std::pair<std::string_view, std::string_view> kReasons[] = {
      {"no path", "o pedido não diz qual arquivo"},
      {"no folder", "o arquivo não tem pasta"},
      {"climbs with ..", "o caminho sobe de pasta com \"..\""},
      {"outside the folders", "o arquivo fica fora das pastas do chat"},
      {"cannot be looked at", "não deu para conferir o caminho"},
      {"a link", "o caminho passa por um link"},
      {"not a folder", "o caminho passa por algo que não é pasta"},
      {"not a regular file", "não é um arquivo comum"},
      {"a hard link", "o arquivo é um link físico (hard link)"},
      {"hidden", "é um arquivo ou pasta oculta"},
      {"program setup", "é um arquivo que configura ou inicia programas"},
      {"an environment", "fica num ambiente instalado (venv, node_modules...)"},
      {"a repository", "fica na pasta interna de um repositório git"},
      {"an ignore file cannot be read", "não deu para ler um arquivo de ignore do git"},
      {"ignored by git", "é um arquivo que o git ignora"},
      {"git's configuration cannot be read", "não deu para ler a configuração do git"},
      {"named by git's configuration", "a configuração do git usa esse caminho como programa ou pasta"},
  };
  for (const auto& [code, text] : kReasons)
    if (code == why) return text;
  return "não deu para conferir o arquivo";
}

constexpr std::string_view kNoShellCommands = "pedidos sem terminal (como os do WhatsApp) não rodam comandos";
constexpr std::string_view kNoShellAgents = "pedidos sem terminal (como os do WhatsApp) não chamam outros assistentes";
constexpr std::string_view kReadOnlyChat = "o chat está no modo só leitura";
constexpr std::string_view kNobodyToApprove = "ninguém está no PC para aprovar isto agora";
constexpr std::string_view kNoShellWriteRule = "a regra de escrita dos pedidos sem terminal não deixa gravar esse arquivo";
constexpr std::string_view kNoCommandsInMode = "neste modo o assistente não roda comandos";
constexpr std::string_view kNoWeb = "este chat não libera a web ao assistente";
constexpr std::string_view kToolNotInChat = "este chat não libera essa ferramenta ao assistente";
constexpr std::string_view kUnseenChanges =
    "um pedido sem terminal mudou arquivos que este comando pode rodar, e ninguém está no PC para conferir";

// How many changed files a card names before it counts the rest.
constexpr std::size_t kChangedNamed = 8;

std::string edited_path(const Json& input) {
  if (const Json* fp = member(input, "file_path"); fp && fp->is_string()) return fp->get<std::string>();
  if (const Json* np = member(input, "notebook_path"); np && np->is_string()) return np->get<std::string>();
  return {};
}

// The folders "always" stands for: the turn's edit folders, or else its own
// folder and added folders.
std::vector<std::string> always_folders(const Session& s) {
  std::vector<std::string> folders = s.policy.edit_folders;
  if (folders.empty() && s.running) {
    if (!s.running->cwd.empty()) folders.push_back(s.running->cwd);
    for (const auto& d : s.running->add_dirs)
      if (!d.empty()) folders.push_back(d);
  }
  return folders;
}

std::string running_cwd(const Session& s) { return s.running ? s.running->cwd : std::string(); }

// Why the rule refuses the write `input` asks for in a turn without a
// shell, judged also by the rule's files as they were before the turns
// without a shell whose changes the person has not seen. Nothing when it
// may go.
std::optional<std::string_view> shellless_write_refusal(const Session& s, const Json& input,
                                                        ShelllessChanges* changes) {
  const std::vector<std::string> always = always_folders(s);
  const std::string cwd = running_cwd(s);
  RuleViews views;
  if (changes) {
    std::vector<std::string> folders = always;
    if (!cwd.empty()) folders.push_back(cwd);
    views = changes->rule_views(folders);
  }
  if (const auto why = project_write_refusal(edited_path(input), always, cwd, views)) return write_refusal_reason(*why);
  return std::nullopt;
}

// The folders a remembered command of the chat may read or run from: its
// edit folders and its own folder (and, by nesting, the ones above and below).
std::vector<std::string> command_folders(const Session& s) {
  std::vector<std::string> folders = always_folders(s);
  if (const std::string cwd = running_cwd(s); !cwd.empty()) folders.push_back(cwd);
  return folders;
}

// What turns without a shell changed that a remembered command of the chat
// may run, since the person last saw it. Nothing when nothing changed.
std::optional<ShelllessChanges::Unseen> unseen_changes(ShelllessChanges* changes, const Session& s) {
  if (!changes) return std::nullopt;
  return changes->unseen(command_folders(s));
}

// A file as a card names it: relative to the chat's own folder when inside
// it, in full elsewhere.
std::string shown_name(const std::string& path, const std::string& own) {
  if (!own.empty() && path.size() > own.size() + 1 && path.starts_with(own) && path[own.size()] == '/')
    return path.substr(own == "/" ? 1 : own.size() + 1);
  return path;
}

std::vector<std::string> shown_names(const std::vector<std::string>& paths, const Session& s) {
  const std::string cwd = running_cwd(s);
  const std::string own = cwd.empty() ? std::string() : changes_folder_key(cwd);
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(shown_name(p, own));
  return out;
}

std::string listed(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < kChangedNamed; ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  if (names.size() > kChangedNamed) out += " e mais " + std::to_string(names.size() - kChangedNamed);
  return out;
}

std::string changed_note(const ShelllessChanges::Unseen& unseen, const Session& s) {
  std::string note;
  if (unseen.files.empty())
    note = "Um pedido do WhatsApp pode ter mudado arquivos desta pasta depois do “Sempre permitir” (são arquivos "
           "demais para comparar). Este comando roda o que estiver nela: confira antes de permitir.";
  else
    note = "Um pedido do WhatsApp mudou arquivos desta pasta depois do “Sempre permitir”: " +
           listed(shown_names(unseen.files, s)) + ". Este comando pode rodar o que ele escreveu: confira antes de permitir.";
  if (!unseen.unread.empty())
    note += " Não deu para ler (e comparar): " + listed(shown_names(unseen.unread, s)) + ".";
  return note;
}

// What a card showed, kept with the held request: "Permitir" marks exactly
// that as seen.
Json shown_changes(const ShelllessChanges::Unseen& unseen) {
  Json files = Json::array();
  for (std::size_t i = 0; i < unseen.files.size(); ++i) files.push_back(Json::array({unseen.files[i], unseen.stamps[i]}));
  return Json{{"files", std::move(files)}, {"unknown", unseen.unknown}};
}

std::optional<ShelllessChanges::Unseen> read_shown(const Json& shown) {
  if (!shown.is_object()) return std::nullopt;
  ShelllessChanges::Unseen out;
  if (const Json* files = member(shown, "files"); files && files->is_array())
    for (const auto& f : *files)
      if (f.is_array() && f.size() == 2 && f[0].is_string() && f[1].is_string()) {
        out.files.push_back(f[0].get<std::string>());
        out.stamps.push_back(f[1].get<std::string>());
      }
  if (const Json* unknown = member(shown, "unknown"); unknown && unknown->is_array())
    for (const auto& u : *unknown)
      if (u.is_string()) out.unknown.push_back(u.get<std::string>());
  return out;
}

// "Always" on an edit tool stands for edits inside the chat's folders only.
// With no folder at all nothing is covered.
bool always_covers_edit(const Session& s, const std::string& path) {
  const auto folders = always_folders(s);
  if (folders.empty()) return false;
  return inside_edit_folders(path, folders, running_cwd(s));
}

// A file the program reads by its grammar (an archive listed, a test file)
// must be a regular file there, inside the folders. Being there is only this
// further condition: it never gives a word a role, and a folder of that name
// is no such file.
bool existing_inside(const std::string& word, const std::vector<std::string>& folders, const std::string& cwd) {
  const std::string_view trimmed = trim_view(word);
  if (trimmed.empty()) return false;
  std::string full(trimmed);
  if (!full.starts_with('/')) full = cwd + "/" + full;
  struct stat st {};
  return ::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && inside_edit_folders(word, folders, cwd);
}

// A remembered kind covers a command only when the line is one plain call
// of that kind with harmless options, every word past the kind has the role
// its program's grammar gives it there (see remembered_line), every word
// that may name a path lies inside the chat's folders, and every file it
// reads is there.
bool covers_command(const Session& s, const std::set<std::string>& kinds, const std::string& command) {
  const auto line = session::remembered_line(command);
  if (!line) return false;
  for (const auto& k : line->kinds)
    if (!kinds.contains(k)) return false;
  if (line->paths.empty() && line->files.empty()) return true;
  const auto folders = always_folders(s);
  if (folders.empty()) return false;
  const std::string cwd = running_cwd(s);
  return std::all_of(line->paths.begin(), line->paths.end(),
                     [&](const std::string& p) { return inside_edit_folders(p, folders, cwd); }) &&
         std::all_of(line->files.begin(), line->files.end(),
                     [&](const std::string& f) { return existing_inside(f, folders, cwd); });
}

bool always_covers_command(const Session& s, const std::string& command) {
  return covers_command(s, s.always_kinds, command);
}

// The kinds a card offers "always" for: only where they would let this same
// line through the next time, so the offer never promises what the cover
// then refuses (a chained line, an option off the list, a word outside the
// folders).
std::optional<std::vector<std::string>> offered_kinds(const Session& s, const std::string& command) {
  auto kinds = session::command_kinds(command);
  if (!kinds || !covers_command(s, std::set<std::string>(kinds->begin(), kinds->end()), command))
    return std::nullopt;
  return kinds;
}

// The command a Monitor request runs: "always" on it stands for that exact
// text only.
std::string watch_command(const Json& input) {
  const Json* command = member(input, "command");
  return command && command->is_string() ? command->get<std::string>() : input.dump();
}

}  // namespace

bool reaches_other_agents(std::string_view tool_name) {
  static constexpr std::array<std::string_view, 9> kTools = {
      "SendMessage", "ListAgents", "Agent", "Task", "Workflow", "TeamCreate", "TeamDelete",
      "EnterWorktree", "ExitWorktree"};
  return std::find(kTools.begin(), kTools.end(), tool_name) != kTools.end();
}

bool is_own_read_tool(std::string_view tool_name) {
  if (!tool_name.starts_with(kOwnToolPrefix)) return false;
  static constexpr std::array<std::string_view, 5> kReads = {"conversas_buscar", "conversa_ler", "habilidades",
                                                             "habilidade_ler", "agentes"};
  const std::string_view tool = tool_name.substr(kOwnToolPrefix.size());
  return std::find(kReads.begin(), kReads.end(), tool) != kReads.end();
}

bool is_whatsapp_send_tool(std::string_view tool_name) { return tool_name == "mcp__qox-whatsapp__enviar"; }

bool inside_edit_folders(std::string_view path, const std::vector<std::string>& folders, const std::string& cwd) {
  if (folders.empty()) return true;
  const std::string_view trimmed = trim_view(path);
  if (trimmed.empty()) return false;
  std::string full(trimmed);
  if (!full.starts_with('/')) full = (cwd.empty() ? std::string() : cwd) + "/" + full;
  const auto parts = path_components(full);
  if (std::find(parts.begin(), parts.end(), "..") != parts.end()) return false;
  const auto file = resolved(full);
  if (!file) return false;
  for (const auto& f : folders) {
    const std::string_view folder = trim_view(f);
    if (folder.empty() || !folder.starts_with('/')) continue;
    const auto dir = resolved(folder);
    if (dir && within(*file, *dir)) return true;
  }
  return false;
}

void set_page_edit_folders(Message& msg) {
  std::vector<std::string> folders;
  if (!msg.cwd.empty()) folders.push_back(msg.cwd);
  for (const auto& d : msg.add_dirs)
    if (!d.empty()) folders.push_back(d);
  msg.policy.edit_folders = std::move(folders);
}

SessionActions answer_permission(const Json& line, bool allow, std::string_view by, std::string_view deny_message) {
  const std::string request_id = text_member(line, "request_id");
  const Json* request = member(line, "request");
  const Json* tool_name = request ? member(*request, "tool_name") : nullptr;
  const Json* tool_use_id = request ? member(*request, "tool_use_id") : nullptr;
  const Json input = request_input(line);
  SessionActions out;
  out.push_back(action::ControlResponse{request_id, allow, input, std::string(deny_message)});
  out.push_back(action::Line{qox_perm_line(allow, by, input, request_id, tool_name ? *tool_name : Json(),
                                           tool_use_id ? *tool_use_id : Json())});
  return out;
}

namespace {

// Why an agent program's own rules (those this program wrote into its
// configuration for the turn) refused `tool`: the chat's rule that drew
// them, judged as a request of Claude Code's would be. `permission` is the
// program's name of the rule that matched.
std::string agent_rule_reason(const Session& s, const std::string& tool, const std::string& permission,
                              const Json& input, ShelllessChanges* changes) {
  const bool outside = permission == "external_directory";
  // Kilo's "edit" rules hold its patch tool too, which names no one file.
  if (is_edit_tool(tool) || permission == "edit") {
    const bool writes = s.running && (s.running->mode == "write" || s.running->mode == "full");
    if (!writes) return std::string(outside ? write_refusal_reason("outside the folders") : kReadOnlyChat);
    if (s.policy.no_shell && !edited_path(input).empty()) {
      if (const auto why = shellless_write_refusal(s, input, changes)) return std::string(*why);
    }
    if (outside) return std::string(write_refusal_reason("outside the folders"));
    // Drawn coarser than the rule (or no edit at all, past a walk cut short).
    return std::string(kNoShellWriteRule);
  }
  if (runs_commands(tool)) return std::string(s.policy.no_shell ? kNoShellCommands : kNoCommandsInMode);
  if (outside) return std::string(write_refusal_reason("outside the folders"));
  if (tool == "WebFetch" || tool == "WebSearch") return std::string(kNoWeb);
  if (s.policy.no_shell && (tool == "Task" || reaches_other_agents(tool))) return std::string(kNoShellAgents);
  return std::string(kToolNotInChat);
}

}  // namespace

SessionActions told_as_agent_rule(Session& s, const Json& line, ShelllessChanges* changes) {
  const Json* rule = member(line, "qox_rule");
  static const Json kNone = Json::object();
  if (!rule || !rule->is_object()) rule = &kNone;
  const std::string tool = text_member(*rule, "tool_name");
  const Json* given = member(*rule, "input");
  const Json input = given && given->is_object() ? *given : Json::object();
  const std::string reason = agent_rule_reason(s, tool, text_member(*rule, "permission"), input, changes);

  Json result = line;
  result.erase("qox_rule");
  Json tool_use_id;
  if (Json* message = result.contains("message") ? &result["message"] : nullptr; message && message->is_object()) {
    if (Json* content = message->contains("content") ? &(*message)["content"] : nullptr;
        content && content->is_array()) {
      for (auto& part : *content) {
        if (!part.is_object() || text_member(part, "type") != "tool_result") continue;
        if (const Json* id = member(part, "tool_use_id")) tool_use_id = *id;
        part["content"] = rule_refusal_message(reason);
        part["is_error"] = true;
      }
    }
  }
  Json perm = Json::parse(qox_perm_line(false, "rule", input, "", tool, tool_use_id));
  perm["reason"] = reason;
  const std::string shown = write_sorted(result);
  return {action::Line{write_sorted(perm)}, action::Log{shown}, action::Line{shown}};
}

SessionActions decide_permission(Session& s, const Json& line, const std::string& text, ShelllessChanges* changes) {
  const Policy& p = s.policy;
  const std::string tool = request_tool_name(line);
  const Json input = request_input(line);

  if (tool == kQuestionTool) {
    if (p.deny_all || p.allow_all || p.unattended) return answer_permission(line, false, "rule", kNobodyAnswers);
    return hold(s, line, text);
  }

  // A turn without the shell (a WhatsApp request) refuses every command,
  // whatever else would let it through.
  // Nor through another program: it writes only where ordinary project
  // content goes (see project_write_refusal), and no tool reaches another
  // agent or chat, whose own rules may let it run commands.
  if (p.no_shell && runs_commands(tool)) return refused_by_rule(line, kNoShellCommands);
  if (p.no_shell && reaches_other_agents(tool)) return refused_by_rule(line, kNoShellAgents);
  if (p.no_shell && is_edit_tool(tool)) {
    if (const auto why = shellless_write_refusal(s, input, changes)) return refused_by_rule(line, *why);
  }

  // The program's own tools pass by themselves only when they read.
  const bool by_prefix = is_own_read_tool(tool) || allowed_by_prefix(p.allowed_tools, tool);

  bool known = false;
  if (is_shell_tool(tool)) {
    const std::string command = text_member(input, "command");
    const bool read_only = p.free_reads && session::is_read_only_line(command);
    known = always_covers_command(s, command);
    if (by_prefix || read_only) return by_rule(line, true);
  } else if (tool == "Monitor") {
    known = s.always_watches.contains(watch_command(input));
    if (by_prefix) return by_rule(line, true);
  } else {
    known = s.always_tools.contains(tool) && (!is_edit_tool(tool) || always_covers_edit(s, edited_path(input)));
    if (by_prefix) return by_rule(line, true);
  }

  // Each WhatsApp send is approved on its own: neither "always" nor full
  // access stands for it.
  const bool whatsapp_send = is_whatsapp_send_tool(tool);
  if (p.deny_all) return refused_by_rule(line, kReadOnlyChat);
  // A remembered command runs what its folder holds: once a turn without a
  // shell changed files there, the person sees which before it runs again.
  std::optional<ShelllessChanges::Unseen> unseen;
  if (known && !p.allow_all && runs_commands(tool)) unseen = unseen_changes(changes, s);
  if (unseen && p.unattended) return refused_by_rule(line, kUnseenChanges);
  if (!whatsapp_send && !unseen && (known || p.allow_all)) return by_rule(line, true);
  if (p.allow_edits && is_edit_tool(tool) &&
      inside_edit_folders(edited_path(input), p.edit_folders, s.running ? s.running->cwd : std::string()))
    return by_rule(line, true);
  if (p.unattended) return refused_by_rule(line, kNobodyToApprove);

  if (!is_shell_tool(tool) && !unseen) return hold(s, line, text);
  Json amended = line;
  if (!amended.is_object()) amended = Json::object();
  Json& request = amended["request"];
  if (!request.is_object()) request = Json::object();
  if (is_shell_tool(tool)) {
    const auto kinds = offered_kinds(s, text_member(input, "command"));
    request["qox_kinds"] = kinds ? Json(*kinds) : Json::array();
  }
  if (unseen) {
    request["qox_changed"] = shown_names(unseen->files, s);
    request["qox_note"] = changed_note(*unseen, s);
    request["qox_shown"] = shown_changes(*unseen);
  }
  std::string amended_text = write_sorted(amended);
  return hold(s, std::move(amended), std::move(amended_text));
}

Status answer_request(const std::shared_ptr<SessionTable>& table, const std::string& key,
                      const std::string& request_id, bool allow, bool always, const std::optional<Json>& answers) {
  SessionActions actions;
  std::shared_ptr<SessionObserver> observer;
  {
    std::lock_guard lock(table->mutex);
    const auto it = table->sessions.find(key);
    if (it == table->sessions.end()) return fail(std::string(kRequestNotWaiting));
    Session& s = it->second;
    const auto found = std::find_if(s.pending.begin(), s.pending.end(), [&](const Json& entry) {
      const Json* id = member(entry, "request_id");
      return id && id->is_string() && id->get_ref<const std::string&>() == request_id;
    });
    if (found == s.pending.end()) return fail(std::string(kRequestNotWaiting));
    Json entry = std::move(*found);
    s.pending.erase(found);
    observer = s.observer;

    const std::string tool = request_tool_name(entry);
    if (tool == kQuestionTool) {
      if (allow && answers && answers->is_object() && !answers->empty()) {
        Json& request = entry["request"];
        if (!request.is_object()) request = Json::object();
        Json& input = request["input"];
        if (!input.is_object()) input = Json::object();
        input["answers"] = *answers;
        actions = answer_permission(entry, true, "person", kPermissionDenied);
      } else {
        actions = answer_permission(entry, false, "person", kQuestionSkipped);
      }
    } else {
      if (allow && always && !is_whatsapp_send_tool(tool)) {
        const Json input = request_input(entry);
        const Json* command = member(input, "command");
        if (is_shell_tool(tool) && command && command->is_string()) {
          if (auto kinds = session::command_kinds(command->get_ref<const std::string&>()))
            s.always_kinds.insert(kinds->begin(), kinds->end());
        } else if (tool == "Monitor") {
          s.always_watches.insert(watch_command(input));
        } else {
          s.always_tools.insert(tool);
        }
      }
      // Allowed with the changed files in view: what the card showed was seen.
      const Json* request = member(entry, "request");
      const Json* shown = request ? member(*request, "qox_shown") : nullptr;
      if (allow && shown)
        if (const auto seen = read_shown(*shown)) table->shellless.seen(*seen);
      actions = answer_permission(entry, allow, "person", kPermissionDenied);
    }
  }
  apply_session_actions(table, key, std::move(actions), observer);
  return {};
}

void install_permission_rules(SessionTable& table) {
  ShelllessChanges* changes = &table.shellless;
  table.decide_permission = [changes](Session& s, const std::string&, const Json& line, const std::string& text) {
    return decide_permission(s, line, text, changes);
  };
}

}  // namespace qox
