#pragma once
// The exact contract with the four agent programs at start: argument
// vectors, the environment that carries Kilo's configuration, and the lines
// written to their standard input. Every argument is one element of the
// vector; nothing goes through a shell. Identifiers that fail their
// validator are left out together with their option.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "launch/project_writes.h"
#include "records/args.h"
#include "records/mcp_server_entry.h"
#include "records/results.h"

namespace qox {

/// The add-dirs that name existing folders by absolute path, in order.
std::vector<std::string> existing_dirs(const std::vector<std::string>& dirs);

/// Whether a conversation id may be handed to an agent program: a model-id
/// shaped text (letters, digits, '-', '.', '_'; never a leading '-').
bool is_valid_session_id(const std::string& id);

/// Whether the command line of `kind` resumes the stored conversation `id`
/// (an id it would refuse starts a new conversation instead).
bool resumes_conversation(AgentKind kind, const std::optional<std::string>& id);

/// Claude Code's arguments. `rules` becomes the appended system prompt,
/// `resume` the conversation to continue.
std::vector<std::string> claude_args(const Message& msg, const std::string& rules,
                                     const std::optional<std::string>& resume,
                                     const std::vector<McpServerEntry>& servers);
/// The "--mcp-config" JSON of the servers (keys sorted, compact).
std::string claude_mcp_config(const std::vector<McpServerEntry>& servers);

/// What a walk of a turn's folders found that Kilo's edit rules name, for a
/// turn without the shell that may write (see project_write_refusal).
struct SetupWalk {
  struct Root {
    std::string root;                     ///< as given
    std::vector<std::string> links;       ///< every link, relative to the root
    std::vector<std::string> hard_links;  ///< regular files with more than one link
    /// Folders holding an environment's or a repository's marker ("": the
    /// root itself).
    std::vector<std::string> closed;
    /// What git ignores there, as Kilo patterns relative to the root.
    std::vector<std::string> ignored;
  };
  std::vector<Root> roots;
  /// What git's configuration names, for every repository met and the
  /// person's own configuration.
  GitNamedPaths git_named;
  /// Every folder was looked through (no bound of the walk was reached) and
  /// every ignore and configuration file read.
  bool complete = true;
  /// A folder takes names in any letter case (see folds_case): Kilo's
  /// patterns, matched as written, cannot hold the rule there.
  bool folds_case = false;
};
/// Walks `roots` once for all of SetupWalk (links, hidden folders, the
/// names that configure or start programs and environments not entered),
/// and again as each of `views` holds the rule's files: what either finds
/// counts.
SetupWalk walk_program_setup(const std::vector<std::string>& roots, const RuleViews& views = {});
/// The walk of a message's folder and added folders.
SetupWalk turn_setup_walk(const Message& msg, const RuleViews& views = {});
/// The bounds of every folder walk: entries looked at, depth. For tests.
void set_folder_walk_limits(std::size_t entries, int depth);

/// Whether the message is a turn without the shell that may write, run by
/// Codex or Kilo.
bool no_shell_writes(const Message& msg);
/// What such a turn's agent is told when the walk was cut short and the
/// turn only reads.
extern const std::string_view kSetupWalkCutNote;
/// What such a turn's agent is told when a folder takes names in any
/// letter case and the turn only reads.
extern const std::string_view kFoldingCaseNote;
/// What Codex is told in such a turn: it only reads.
extern const std::string_view kCodexNoShellNote;

/// The nearest folder at or above `path` holding a ".git" entry: the
/// working tree of the repository it lies in.
std::optional<std::string> enclosing_repository(const std::string& path);

/// Codex's arguments (the folder goes as "-C"; the prompt comes on stdin).
/// A turn without the shell runs read-only.
std::vector<std::string> codex_args(const Message& msg, const std::optional<std::string>& resume,
                                    const std::vector<McpServerEntry>& servers);

/// Kilo's edit rules for a turn without the shell that may write, in order
/// (Kilo takes the last matching pattern): the rule of project_write_refusal
/// as patterns of the paths Kilo matches (relative to its worktree, "*"
/// across folders), with what `walk` found. Nothing when the walk was cut
/// short, a folder folds letter case or the rules would be too many: the
/// turn edits nothing.
std::optional<nlohmann::ordered_json> kilo_edit_rules(const Message& msg, const SetupWalk& walk);

/// The model Antigravity runs for the message: an effort's own model id when
/// the chosen model has efforts, else the model as typed (empty: none).
std::string antigravity_run_model(const Message& msg, const std::vector<ModelOption>& models);
/// Antigravity's arguments for a resolved run model.
std::vector<std::string> antigravity_args(const Message& msg, const std::string& run_model,
                                          const std::optional<std::string>& resume);

/// Folders (any path component) and files (a path's last component; a row
/// starting with "*" is a name's end) that configure or start programs, from one table: the agent programs'
/// settings, hooks, tool servers and instruction files, git's folder and
/// the hook managers' files, package managers' configuration, hook files
/// and installed programs, tool-version managers' files, editors' and
/// shells' start files, in their usual spelling. A turn without the shell
/// writes none of them, in any letter case.
const std::vector<std::string_view>& program_setup_folders();
const std::vector<std::string_view>& program_setup_files();
/// Whether one path component is such a name in any letter case: a folder
/// name anywhere, a file name only as the last component (`folder` false).
bool is_program_setup_name(std::string_view name, bool folder);

/// Kilo's model: the message's model trimmed, or "kilo/kilo-auto/free".
std::string kilo_model(const Message& msg);
/// Whether Kilo may use its web tools for this policy.
bool kilo_web_allowed(const Policy& policy);
/// Kilo's arguments.
std::vector<std::string> kilo_args(const Message& msg, const std::optional<std::string>& resume);
/// The KILO_CONFIG_CONTENT value: tool servers and permissions (compact, keys
/// sorted). A turn without the shell that may write walks its folders (or
/// uses `walk`) and, when the walk was cut short, edits nothing.
std::string kilo_config_content(const Message& msg, const std::vector<McpServerEntry>& servers,
                                const SetupWalk* walk = nullptr);

/// Whether a tool server's name may become part of Codex's or Kilo's configuration keys.
bool is_plain_server_name(const std::string& name);

/// The image attachment at or after `pos` in `files` (png, jpg, gif, jpeg,
/// webp, by extension in any case); `pos` moves past it. Nothing at the end.
std::optional<std::string> next_image_attachment(const std::vector<std::string>& files, std::size_t& pos);

/// A text as a JSON string literal, quotes and escapes included.
std::string json_string_text(const std::string& text);

/// The user message of one Claude Code turn.
nlohmann::json claude_user_message(const std::string& text);
/// The answer to a Claude Code permission request.
nlohmann::json claude_control_response(const std::string& request_id, bool allow, const nlohmann::json& updated_input,
                                       const std::optional<std::string>& message);
/// Antigravity's one input line (with its "\n").
std::string antigravity_input_line(const std::string& text);

/// Compact JSON with sorted keys; invalid UTF-8 becomes U+FFFD.
std::string agent_json_line(const nlohmann::json& value);

}  // namespace qox
