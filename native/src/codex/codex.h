#pragma once
// Codex outside the turn itself: where its program is, whether the person is
// signed in, the sign-in console, and the models the installed Codex offers
// with their reasoning efforts.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"
#include "records/checked_status.h"
#include "records/results.h"

namespace qox {

/// Where `find_codex` looks; `from_environment` reads PATH, HOME and
/// $XDG_DATA_HOME.
struct CodexSearch {
  std::string path_var;                        ///< PATH
  std::optional<std::filesystem::path> home;   ///< the profile folder
  std::optional<std::filesystem::path> data_home;  ///< $XDG_DATA_HOME (npm's per-user prefix lives there)
  static CodexSearch from_environment();
};

/// The candidates `find_codex` considers, in order: "codex" in each PATH
/// folder, then ~/.codex/plugins/.plugin-appserver/codex,
/// ~/.codex/.sandbox-bin/codex, then "codex" in each of the per-user program
/// folders (`user_program_dirs`: ~/.local/bin, ~/.npm-global/bin, npm's
/// configured prefix, $XDG_DATA_HOME/npm/bin, nvm's default, volta).
std::vector<std::filesystem::path> codex_candidates(const CodexSearch& where);

/// The Codex program: the first candidate that is an executable file and
/// whose folder also holds "codex-code-mode-host" (a complete native
/// install), else the first executable candidate.
std::optional<std::filesystem::path> find_codex(const CodexSearch& where = CodexSearch::from_environment());

/// Found, and signed in when CODEX_API_KEY is set (turns use it) or
/// "codex login status" ends with code 0.
AgentStatus codex_status();
/// The same for a given program (nothing: not found).
AgentStatus codex_status_of(const std::optional<std::filesystem::path>& program);
/// The same with why the sign-in could not be checked, when a "login status"
/// run could not start or did not end within 20 s.
CheckedStatus codex_status_checked();
CheckedStatus codex_status_checked_of(const std::optional<std::filesystem::path>& program);

/// The efforts of one model's "supported_reasoning_levels": each element that
/// is a valid effort word (itself, or its "effort"), with its "description"
/// as hint, in the array's order.
std::vector<EffortOption> codex_effort_options(const nlohmann::json& levels);

/// The models of the "models" array of "codex debug models": those listed
/// ("visibility" "list") with a valid slug, their efforts in effort-table
/// order.
std::vector<ModelOption> parse_codex_models(const nlohmann::json& models);

/// The model list of a "codex debug models" output; nothing when it is not
/// JSON or has no "models" array.
std::optional<std::vector<ModelOption>> codex_models_from_output(const std::string& out);

/// The last non-empty model list, shared by every caller; its lock is held
/// across the program run, so callers at once wait for one run.
struct CodexModelCache {
  std::mutex mutex;
  std::optional<std::vector<ModelOption>> models;
};

/// The models of the installed Codex, read once per run of this program (an
/// empty answer is not kept, so a passing failure does not stick).
std::vector<ModelOption> codex_model_list();
/// The same over a given cache and program search.
std::vector<ModelOption> codex_model_list(CodexModelCache& cache, const CodexSearch& where);

/// Opens a console running "codex login". Errors: "não encontrei o Codex
/// nesta máquina", "não consegui abrir o terminal de login: …".
Status codex_login();

}  // namespace qox
