#pragma once
// Where a turn without the shell may write: only where ordinary project
// content goes. One rule for every agent program; Claude Code's requests are
// judged by it one by one, Kilo's edits by patterns drawn from it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qox {

/// Why a turn without the shell may not write `path` (relative ones taken
/// from `cwd`) in the folders `roots`, or nothing when it may. It may only
/// when the path lies inside one of `roots` with no link on the way, names a
/// regular file with a single link or none yet, has no hidden part (but the
/// few plain ones of `is_plain_hidden_name`), no name that configures or
/// starts a program, lies in no environment (a folder with pyvenv.cfg,
/// site-packages, node_modules...), in nothing git ignores, in no
/// repository's own folder (one holding HEAD, a "*.git" folder), and is no
/// path any value of git's configuration names. Whatever cannot be read to
/// tell refuses.
std::optional<std::string> project_write_refusal(std::string_view path, const std::vector<std::string>& roots,
                                                 const std::string& cwd);

/// The parts of a "/"-separated path, without empty and "." parts.
std::vector<std::string> path_components(std::string_view path);

/// The hidden names a turn without the shell may still write: files no
/// program runs or loads code from.
bool is_plain_hidden_name(std::string_view name);

/// Hidden parts a turn without the shell may still write in or to (the
/// `i`th of `parts`): samples of hidden files ("*.example"), ".well-known"
/// folders, and the forge's issue and pull-request templates under
/// ".github" at the top.
bool is_plain_hidden_part(const std::vector<std::string>& parts, std::size_t i);

/// Folder names that hold an installed environment, at any depth.
bool is_environment_folder_name(std::string_view name);
/// Whether the folder `dir` holds an environment's own marker (pyvenv.cfg,
/// conda-meta) or a repository's (HEAD).
bool holds_environment_marker(const std::string& dir);
bool holds_repository_marker(const std::string& dir);

/// Every path git's configuration names for the working tree `tree`: each
/// word of each value of each key, relative ones taken from the tree and
/// from the file's folder, in the system's, the person's and the
/// repository's files and every file they include (to git's depth of 10).
/// `complete` is false when a file could not be read whole or was too big:
/// then what it names is not known.
struct GitNamedPaths {
  std::vector<std::string> paths;  ///< absolute; refused with all they hold
  std::vector<std::string> tails;  ///< relative; refused as the end of any path
  bool complete = true;
};
GitNamedPaths git_named_paths(const std::string& tree);

/// The patterns git ignores files by, for the working tree `tree`: the
/// person's excludes file, the repository's info/exclude and every
/// .gitignore from the top down to `folder` (relative to the tree), in the
/// order git weighs them (the last matching one decides).
struct IgnoreRule {
  std::string base;     ///< folder of the file it came from, relative to the tree ("" at the top)
  std::string pattern;  ///< without its "!", leading "/" or trailing "/"
  bool negated = false;
  bool folder_only = false;
  bool anchored = false;  ///< had a "/" other than a trailing one
};
/// The rules of one ignore file; nothing when it cannot be read (a missing
/// file has none).
std::optional<std::vector<IgnoreRule>> read_ignore_file(const std::string& file, const std::string& base);
/// Whether git ignores `rel` (relative to `tree`, `folder` when it is one),
/// a folder of it ignored included. Nothing when an ignore file cannot be read.
std::optional<bool> git_ignores(const std::string& tree, const std::string& rel, bool folder);
/// The repository folder of the working tree `tree`: its ".git" folder, or
/// the one its ".git" file names (a linked worktree, a submodule).
std::optional<std::string> git_folder_of(const std::string& tree);
/// git's wildcard match of one pattern ("*", "?", "[...]", "**").
bool git_wildcard(std::string_view pattern, std::string_view text);

}  // namespace qox
