/*
 * Finds the Codex program, tells whether it is signed in, lists the models it reports and opens
 * its login window. The search builds an ordered list of candidate paths and picks one; status,
 * model list and login each start from that pick. The model list travels from the child's output
 * through JSON parsing and filtering into a cache guarded by a mutex. Once the cache holds a list,
 * later calls return it without searching or running anything.
 */
#include "codex/codex.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "claude/claude.h"
#include "launch/efforts.h"
#include "platform/paths.h"
#include "platform/program_search.h"
#include "proc/run.h"

namespace qox {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// The program lists the whole model catalogue with its instructions (about
// a megabyte today); anything far beyond that is not a model list.
constexpr std::size_t kMaxModelsOutput = 64u << 20;

// stat follows symbolic links, so a link to a regular file counts; a path that cannot be read
// gives false.
bool is_plain_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A missing member, a member of another type and a value that is no object all give the same empty
// text, so callers need no checks of their own.
std::string text_member(const Json& obj, const char* name) {
  if (!obj.is_object()) return {};
  const auto it = obj.find(name);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A function-local static is built on first use, and C++ makes that first use safe when several
// threads arrive at once.
CodexModelCache& shared_cache() {
  static CodexModelCache cache;
  return cache;
}

}  // namespace

CodexSearch CodexSearch::from_environment() {
  CodexSearch s;
  if (const char* p = std::getenv("PATH")) s.path_var = p;
  s.home = profile_dir();
  s.data_home = xdg_data_home();
  return s;
}

std::vector<fs::path> codex_candidates(const CodexSearch& where) {
  std::vector<fs::path> out;
  std::size_t start = 0;
  const std::string& pv = where.path_var;
  // Splits on ':' and drops empty entries: "/a::/b" gives "/a/codex" and "/b/codex". The "<=" lets
  // start equal the size after a trailing colon; substr is still valid there and yields an empty
  // entry, which is dropped.
  while (start <= pv.size()) {
    const auto end = pv.find(':', start);
    const std::string dir = pv.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty()) out.push_back(fs::path(dir) / "codex");
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (where.home) {
    const fs::path& h = *where.home;
    out.push_back(h / ".codex" / "plugins" / ".plugin-appserver" / "codex");
    out.push_back(h / ".codex" / ".sandbox-bin" / "codex");
  }
  for (const auto& d : user_program_dirs(where.home, where.data_home)) out.push_back(d / "codex");
  return out;
}

std::optional<fs::path> find_codex(const CodexSearch& where) {
  std::optional<fs::path> first;
  for (const auto& c : codex_candidates(where)) {
    if (!is_executable_file(c)) continue;
    // A native install ships its companion beside the program; such a copy
    // wins over a bare one earlier in the list.
    if (is_plain_file(c.parent_path() / "codex-code-mode-host")) return c;
    // Remembers only the earliest executable without the companion. The loop goes on, since a
    // complete install later in the list is preferred.
    if (!first) first = c;
  }
  return first;
}

CheckedStatus codex_status_checked_of(const std::optional<fs::path>& program) {
  CheckedStatus c;
  AgentStatus& st = c.status;
  if (!program) return c;
  st.found = true;
  st.path = program->string();
  // Every turn runs "codex exec", which signs its requests with
  // CODEX_API_KEY from the environment it inherits, though "login status"
  // answers "Not logged in" then. (OPENAI_API_KEY alone it does not use.)
  if (const char* key = std::getenv("CODEX_API_KEY"); key && *key) {
    // Decided without starting the program. A variable that is set but empty does not count and
    // falls through to the run below.
    st.logged_in = true;
    return c;
  }
  // Only the exit code is used, so the output limit is 1 MiB here, against 64 MiB for the model
  // list.
  const auto run = proc::run_child({program->string(), "login", "status"}, std::chrono::seconds(20),
                                       std::chrono::milliseconds(50), {}, proc::OnTimeout::Kill, 1u << 20);
  // A check that could not finish says so; it tells nothing of the account.
  if (!run.started)
    c.unchecked = "não consegui rodar o Codex para ver a conta";
  else if (!run.finished)
    c.unchecked = "o Codex levou mais de 20 segundos para dizer se está conectado";
  else
    st.logged_in = run.status == 0;
  return c;
}

AgentStatus codex_status_of(const std::optional<fs::path>& program) { return codex_status_checked_of(program).status; }

AgentStatus codex_status() { return codex_status_of(find_codex()); }

CheckedStatus codex_status_checked() { return codex_status_checked_of(find_codex()); }

std::vector<EffortOption> codex_effort_options(const Json& levels) {
  std::vector<EffortOption> out;
  if (!levels.is_array()) return out;
  for (const auto& level : levels) {
    // A level may be a bare word, "high", or an object, {"effort": "high", "description": "..."}.
    // For a bare word the description lookup below finds no object and leaves the hint empty.
    const std::string id = level.is_string() ? level.get<std::string>() : text_member(level, "effort");
    if (!is_valid_effort_word(id)) continue;
    out.push_back(effort_option(id, text_member(level, "description"), ""));
  }
  return out;
}

std::vector<ModelOption> parse_codex_models(const Json& models) {
  std::vector<ModelOption> out;
  if (!models.is_array()) return out;
  for (const auto& m : models) {
    if (!m.is_object()) continue;
    const auto vis = m.find("visibility");
    // A model without a text "visibility" is treated as not listed. The type is tested before
    // get_ref, which would throw on anything but a text.
    if (vis == m.end() || !vis->is_string() || vis->get_ref<const std::string&>() != "list") continue;
    ModelOption o;
    o.label = text_member(m, "display_name");
    // The group is the label up to its first hyphen: "Abc-1-mini" gives "Abc". Without a hyphen
    // find returns npos and the whole label is the group.
    o.group = o.label.substr(0, o.label.find('-'));
    if (const auto lv = m.find("supported_reasoning_levels"); lv != m.end() && lv->is_array()) {
      o.efforts = codex_effort_options(*lv);
      // Stable, so efforts with the same table index keep the order the program gave them.
      std::stable_sort(o.efforts.begin(), o.efforts.end(), [](const EffortOption& a, const EffortOption& b) {
        return effort_index(a.id) < effort_index(b.id);
      });
    }
    o.id = text_member(m, "slug");
    o.hint = text_member(m, "description");
    o.effort = text_member(m, "default_reasoning_level");
    if (!is_valid_model_id(o.id)) continue;
    out.push_back(std::move(o));
  }
  return out;
}

// Nothing means the text was not a usable document; an empty list means it was read but no model
// passed the filter.
std::optional<std::vector<ModelOption>> codex_models_from_output(const std::string& out) {
  const Json doc = Json::parse(out, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const auto models = doc.find("models");
  if (models == doc.end() || !models->is_array()) return std::nullopt;
  return parse_codex_models(*models);
}

std::vector<ModelOption> codex_model_list(CodexModelCache& cache, const CodexSearch& where) {
  // Held across the run: a second caller waits for this run's answer.
  std::lock_guard<std::mutex> lock(cache.mutex);
  // Returns a copy, so the caller's list no longer depends on the cache once the lock is released.
  if (cache.models) return *cache.models;
  const auto program = find_codex(where);
  if (!program) return {};
  const auto run = proc::run_child({program->string(), "debug", "models"}, std::chrono::seconds(60),
                                       std::chrono::milliseconds(50), {}, proc::OnTimeout::Kill,
                                       kMaxModelsOutput);
  // Output cut at the limit is dropped, since its JSON would be incomplete. The exit code is not
  // consulted; whether the text parses decides.
  if (!run.started || run.truncated) return {};
  auto models = codex_models_from_output(run.out);
  if (!models) return {};
  // The cache must take its copy before the return below moves the list out. An empty list is left
  // out of the cache, so the next call runs the program again.
  if (!models->empty()) cache.models = *models;
  return std::move(*models);
}

std::vector<ModelOption> codex_model_list() { return codex_model_list(shared_cache(), CodexSearch::from_environment()); }

Status codex_login() {
  const auto path = find_codex();
  if (!path) return fail("não encontrei o Codex nesta máquina");
  return run_login_console("Qox Util: login do Codex", path->string(), {"login"});
}

}  // namespace qox
