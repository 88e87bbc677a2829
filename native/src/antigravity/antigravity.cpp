/*
 * Finds the agy program, lists its models, and registers tool servers with it together with the
 * permissions their tools need. Model output is parsed into one entry per label with its efforts
 * grouped inside, and a non-empty result is cached for the process. Registration runs agy's own
 * command first and then edits its settings file directly. That edit is a read, change and write
 * under one mutex, and it backs off from a file it can't fully understand.
 */
#include "antigravity/antigravity.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "antigravity/program_run.h"
#include "launch/efforts.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/program_search.h"
#include "proc/table.h"
#include "platform/utf8.h"
#include "text/text.h"

namespace qox {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// agy's settings are the person's; a file this large is not one we rewrite.
constexpr std::uintmax_t kSettingsLimit = 8 * 1024 * 1024;

std::string_view trim(std::string_view s) { return trim_ascii(s); }

// Gives the group of a model: "Alpha-2 Pro" yields "Alpha". A label that starts with another
// character yields an empty group.
std::string leading_alnum(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && ((s[n] >= 'a' && s[n] <= 'z') || (s[n] >= 'A' && s[n] <= 'Z') || (s[n] >= '0' && s[n] <= '9')))
    ++n;
  return std::string(s.substr(0, n));
}

std::mutex g_models_mutex;
std::optional<std::vector<ModelOption>> g_models;

// Held across the whole read, change and write, so two registrations in this process can't
// overwrite each other's grants.
std::mutex g_settings_mutex;

void settings_log(const fs::path& file, const std::string& why) {
  write_log("permissões do agy não alteradas em " + path_text(file) + ": " + why);
}

}  // namespace

// The first hit wins: PATH, then the user directories, then agy/bin under the XDG data home.
std::optional<fs::path> find_agy() {
  if (const char* path = std::getenv("PATH"))
    if (auto p = find_on_path("agy", path)) return p;
  const auto data = xdg_data_home();
  if (auto p = find_in_user_dirs("agy", profile_dir(), data)) return p;
  if (data) {
    const fs::path p = *data / "agy" / "bin" / "agy";
    if (is_executable_file(p)) return p;
  }
  return std::nullopt;
}

// Rests only on finding the executable; agy is not run here.
AgentStatus antigravity_status() {
  const auto agy = find_agy();
  if (!agy) return AgentStatus{};
  return AgentStatus{true, true, path_text(*agy)};
}

// Each useful line is an id, a tab and a label. With low and high as known efforts and low ranked
// first, "x-high" for "Alpha (High)" and "x-low" for "Alpha (Low)" become one model "Alpha" with
// id "x", two efforts and "high" as the default.
std::vector<ModelOption> parse_antigravity_models(std::string_view output) {
  std::vector<ModelOption> models;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string id(trim(line.substr(0, tab)));
    std::string label(trim(line.substr(tab + 1)));
    if (!is_valid_model_id(id) || label.empty()) continue;

    std::string effort;
    if (label.back() == ')') {
      const std::string_view inner = std::string_view(label).substr(0, label.size() - 1);
      const size_t open = inner.rfind(" (");
      if (open != std::string_view::npos) {
        const std::string word = lower_ascii(inner.substr(open + 2));
        // Only a known effort word is split off, so "Alpha (Preview)" keeps its full label.
        if (effort_index(word) < effort_table.size()) {
          effort = word;
          label = std::string(inner.substr(0, open));
        }
      }
    }

    // A linear search keeps the models in the order agy first named them.
    auto it = std::find_if(models.begin(), models.end(), [&](const ModelOption& m) { return m.label == label; });
    if (it == models.end()) {
      ModelOption m;
      m.label = label;
      m.group = leading_alnum(label);
      models.push_back(std::move(m));
      // push_back may have moved the storage, so the iterator is taken again.
      it = models.end() - 1;
    }
    it->efforts.push_back(effort_option(effort, "", id));
  }

  for (auto& m : models) {
    // With a single variant there is nothing to choose: the exact id is used and the effort goes
    // back into the label.
    if (m.efforts.size() == 1) {
      const EffortOption only = m.efforts.front();
      m.id = only.model;
      if (!only.id.empty()) m.label += " (" + only.label + ")";
      m.efforts.clear();
      m.effort.clear();
      continue;
    }
    // Stable, so variants of equal rank keep agy's order.
    std::stable_sort(m.efforts.begin(), m.efforts.end(), [](const EffortOption& a, const EffortOption& b) {
      return effort_index(a.id) < effort_index(b.id);
    });
    const EffortOption& first = m.efforts.front();
    m.id = first.model;
    const std::string suffix = "-" + first.id;
    // The shared id is the first effort's id without its ending. An id that doesn't end that way
    // is kept whole.
    if (m.id.size() >= suffix.size() && m.id.compare(m.id.size() - suffix.size(), suffix.size(), suffix) == 0)
      m.id.resize(m.id.size() - suffix.size());
    // The lowest-ranked effort is the fallback when none of the three preferred ones below is
    // offered.
    m.effort = first.id;
    for (std::string_view wanted : {"medium", "high", "low"}) {
      if (std::any_of(m.efforts.begin(), m.efforts.end(), [&](const EffortOption& e) { return e.id == wanted; })) {
        m.effort = wanted;
        break;
      }
    }
  }
  return models;
}

std::vector<ModelOption> antigravity_model_list() {
  // Held while agy runs, so callers that arrive together wait and share one result instead of each
  // starting the program.
  std::lock_guard lock(g_models_mutex);
  if (g_models) return *g_models;
  const auto agy = find_agy();
  if (!agy) return {};
  const auto out = run_capturing({agy->string(), "models"});
  if (!out) return {};
  auto models = parse_antigravity_models(proc::valid_utf8(*out));
  // An empty answer is not cached, so a later call tries again. A filled list stays until the
  // process ends.
  if (!models.empty()) g_models = models;
  return models;
}

std::optional<std::vector<std::string>> antigravity_login_argv() {
  const auto agy = find_agy();
  if (!agy) return std::nullopt;
  return std::vector<std::string>{agy->string()};
}

// These names are turned into permission entries. A name dropped from the list is no longer
// recognised, so a grant already written for it stays in the person's settings.
const std::vector<std::string>& qox_tool_names() {
  static const std::vector<std::string> names{"conversas_buscar", "conversa_ler",    "memoria",
                                              "habilidades",      "habilidade_ler",  "habilidade_salvar",
                                              "habilidade_apagar", "agentes",        "lembrete_criar",
                                              "agente_criar",     "agente_apagar"};
  return names;
}

const std::vector<std::string>& whatsapp_tool_names() {
  static const std::vector<std::string> names{"status", "conversas", "mensagens", "buscar", "contatos", "midia", "enviar"};
  return names;
}

void register_mcp_with_antigravity(const fs::path& agy, const McpServerEntry& entry) {
  // Everything after "--" belongs to the server's command line and is not read as options of agy.
  std::vector<std::string> argv{agy.string(), "mcp", "add", "--env", "QOX_ASSISTANT=antigravity", "qox", "--",
                                entry.command};
  argv.insert(argv.end(), entry.args.begin(), entry.args.end());
  run_quietly(argv);
  allow_mcp_tools_in_agy("qox", qox_tool_names(), true);
}

void sync_whatsapp_mcp_with_antigravity(const fs::path& agy, const WhatsappMcpCommand& cmd, bool add) {
  if (add)
    run_quietly({agy.string(), "mcp", "add", "--env", "QOX_ASSISTANT=antigravity", "qox-whatsapp", "--", cmd.node,
                 (cmd.script_dir / "mcp.mjs").string(), cmd.data_dir.string()});
  else
    run_quietly({agy.string(), "mcp", "remove", "qox-whatsapp"});
  allow_mcp_tools_in_agy("qox-whatsapp", whatsapp_tool_names(), add);
  if (!add) {
    if (auto home = profile_dir()) {
      // The error code overload keeps a missing or locked folder from throwing.
      std::error_code ec;
      fs::remove_all(*home / ".gemini" / "antigravity-cli" / "mcp" / "qox-whatsapp", ec);
    }
  }
}

std::optional<fs::path> agy_settings_path() {
  auto home = profile_dir();
  if (!home) return std::nullopt;
  return *home / ".gemini" / "antigravity-cli" / "settings.json";
}

// Rewrites only the grants of the given tools and keeps the other entries. Skipped means there was
// nothing to do or nowhere to write, Refused that the existing file was left untouched because it
// could not be read or understood.
GrantOutcome allow_mcp_tools_in_settings(const fs::path& settings, const std::string& server,
                                         const std::vector<std::string>& tools, bool add) {
  std::lock_guard lock(g_settings_mutex);

  // A settings file that is a link is changed where it points, and the link kept.
  fs::path file = settings;
  bool linked = false;
  std::optional<Json> original;
  struct stat lst {};
  // lstat looks at the link itself, so a dangling link is not mistaken for a missing file; it
  // reaches canonical below and is refused.
  if (::lstat(settings.c_str(), &lst) != 0) {
    if (errno != ENOENT) {
      settings_log(settings, "não consegui ler o arquivo");
      return GrantOutcome::Refused;
    }
    std::error_code ec;
    // Removing from a missing file has nothing to do, and adding doesn't create agy's folder when
    // it is absent.
    if (!add || !fs::is_directory(settings.parent_path(), ec)) return GrantOutcome::Skipped;
  } else {
    if (S_ISLNK(lst.st_mode)) {
      std::error_code ec;
      file = fs::canonical(settings, ec);
      if (ec) {
        settings_log(settings, "o link não leva a um arquivo");
        return GrantOutcome::Refused;
      }
      linked = true;
    }
    struct stat st {};
    // Directories, pipes and devices are turned away before any read.
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      settings_log(settings, "não é um arquivo comum");
      return GrantOutcome::Refused;
    }
    if (static_cast<std::uintmax_t>(st.st_size) > kSettingsLimit) {
      settings_log(settings, "arquivo grande demais");
      return GrantOutcome::Refused;
    }
    const auto text = read_file(file);
    if (!text) {
      settings_log(settings, "não consegui ler o arquivo");
      return GrantOutcome::Refused;
    }
    if (!valid_utf8(*text)) {
      settings_log(settings, "o arquivo não é UTF-8");
      return GrantOutcome::Refused;
    }
    // With exceptions off, bad JSON comes back as a discarded value. Comments count as bad JSON,
    // so a commented file is refused rather than rewritten without them.
    Json parsed = Json::parse(*text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
      settings_log(settings, "o arquivo não é um objeto JSON");
      return GrantOutcome::Refused;
    }
    original = std::move(parsed);
  }

  std::vector<std::string> grants;
  // Server "qox" and tool "memoria" give "mcp(qox/memoria)".
  for (const auto& tool : tools) grants.push_back("mcp(" + server + "/" + tool + ")");

  Json result = original ? *original : Json::object();
  Json list = Json::array();
  auto perms = result.find("permissions");
  const bool has_allow =
      perms != result.end() && perms->is_object() && perms->contains("allow") && (*perms)["allow"].is_array();
  // Our grants are taken out in both directions. When adding, they are then appended once, so
  // repeated calls make no duplicates.
  if (has_allow)
    for (const auto& e : (*perms)["allow"])
      if (!(e.is_string() && std::find(grants.begin(), grants.end(), e.get<std::string>()) != grants.end()))
        list.push_back(e);

  if (add) {
    for (const auto& g : grants) list.push_back(g);
    // A permissions value of another type is replaced by an object here, since the grants need one
    // to live in.
    if (perms == result.end() || !perms->is_object()) result["permissions"] = Json::object();
    result["permissions"]["allow"] = std::move(list);
  } else {
    if (has_allow) result["permissions"]["allow"] = std::move(list);
    // Emptied containers go too: {"permissions":{"allow":["mcp(qox/memoria)"]}} ends as {}, while
    // other keys under permissions keep it in place.
    auto p = result.find("permissions");
    if (p != result.end() && p->is_object()) {
      auto a = p->find("allow");
      if (a != p->end() && a->is_array() && a->empty()) p->erase(a);
      if (p->empty()) result.erase(p);
    }
  }

  // Compared by value, so a file that already says the right thing keeps its own spacing and key
  // order.
  if (original && result == *original) return GrantOutcome::Unchanged;

  // When the settings are a link, an empty object is written to the target instead, which keeps
  // the link from dangling.
  if (!add && result.empty() && !linked) {
    std::error_code ec;
    fs::remove(file, ec);
    return GrantOutcome::Deleted;
  }

  // A new file is private to its owner; an existing one keeps its permission bits, with the file
  // type bits masked off.
  unsigned mode = 0600;
  struct stat st {};
  if (original && ::stat(file.c_str(), &st) == 0) mode = st.st_mode & 07777;
  const Status written = write_file_atomic(file, result.dump(2), {}, mode);
  if (!written) {
    write_log("não consegui gravar as permissões do agy em " + path_text(file) + ": " + written.error());
    return GrantOutcome::Failed;
  }
  return GrantOutcome::Written;
}

GrantOutcome allow_mcp_tools_in_agy(const std::string& server, const std::vector<std::string>& tools, bool add) {
  const auto path = agy_settings_path();
  if (!path) return GrantOutcome::Skipped;
  return allow_mcp_tools_in_settings(*path, server, tools, add);
}

}  // namespace qox
