#pragma once
// Antigravity's command-line program agy: finding it, its status, its model
// list, its sign-in console, and the registration of our tool servers in its
// configuration with their tools granted in its settings file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/mcp_server_entry.h"
#include "records/results.h"

namespace qox {

/// agy: the first folder of $PATH holding it, else the per-user program
/// folders (`user_program_dirs`), else $XDG_DATA_HOME/agy/bin/agy. Looked up
/// afresh on every call.
std::optional<std::filesystem::path> find_agy();

/// Found and signed in alike: agy keeps no sign-in state we can ask.
AgentStatus antigravity_status();

/// The models of `agy models` output (tab-separated id and label per line,
/// "(Effort)" suffixes merged into one model per label).
std::vector<ModelOption> parse_antigravity_models(std::string_view output);

/// `agy models`, parsed; cached for the life of the program after the first
/// non-empty list. Empty when agy is missing or lists nothing.
std::vector<ModelOption> antigravity_model_list();

/// What the sign-in console runs: agy without arguments. Error: "não
/// encontrei a CLI do Antigravity (agy) nesta máquina".
std::optional<std::vector<std::string>> antigravity_login_argv();
inline constexpr const char* kAntigravityLoginTitle = "Qox Util: login do Antigravity";
inline constexpr const char* kAgyNotFound = "não encontrei a CLI do Antigravity (agy) nesta máquina";

/// The tools of our two servers that agy is allowed to use.
const std::vector<std::string>& qox_tool_names();
const std::vector<std::string>& whatsapp_tool_names();

/// Registers our tool server "qox" with agy and grants its tools.
void register_mcp_with_antigravity(const std::filesystem::path& agy, const McpServerEntry& entry);

/// The WhatsApp tool server as agy starts it.
struct WhatsappMcpCommand {
  std::string node;                 ///< Node.js executable
  std::filesystem::path script_dir; ///< the bridge's script folder (holds mcp.mjs)
  std::filesystem::path data_dir;   ///< the bridge's data folder
};

/// Adds (or removes) the "qox-whatsapp" server in agy and its grants; on
/// removal also deletes agy's folder for it.
void sync_whatsapp_mcp_with_antigravity(const std::filesystem::path& agy, const WhatsappMcpCommand& cmd, bool add);

/// What happened to agy's settings file.
enum class GrantOutcome {
  Written,    ///< rewritten (or created) with the grants
  Deleted,    ///< the removal left it empty, so it was deleted
  Unchanged,  ///< already as wanted
  Skipped,    ///< nothing to do: no profile, or no file/folder where one is needed
  Refused,    ///< it exists but could not be read as a JSON object: left untouched
  Failed,     ///< the write failed
};

/// $HOME/.gemini/antigravity-cli/settings.json.
std::optional<std::filesystem::path> agy_settings_path();

/// Adds (or removes) the grants "mcp(server/tool)" in `permissions.allow`
/// of the settings file. Only a missing file starts from an empty object,
/// and only when its folder exists; an unreadable, non-UTF-8 or non-JSON
/// file is left as it is, with a log line. Writes replace the file through a
/// temporary sibling; concurrent calls are serialised.
GrantOutcome allow_mcp_tools_in_settings(const std::filesystem::path& settings, const std::string& server,
                                         const std::vector<std::string>& tools, bool add);
/// The same on agy_settings_path().
GrantOutcome allow_mcp_tools_in_agy(const std::string& server, const std::vector<std::string>& tools, bool add);

}  // namespace qox
