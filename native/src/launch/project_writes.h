#pragma once
// Where a turn without the shell may write: only where ordinary project
// content goes. One rule for every agent program; Claude Code's requests are
// judged by it one by one, Kilo's edits by patterns drawn from it.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qox {

/// The files the rule reads inside one folder as they were at one moment:
/// the text of every ignore file and git configuration file read there
/// (nothing for one that could not be read; one not kept was missing) and
/// every link. A turn without the shell is judged by an earlier view too,
/// so its own edits to what the rule reads (an ignore file, a link) widen
/// nothing until the person has seen them.
struct RuleView {
  std::string folder;                                       ///< resolved
  std::map<std::string, std::optional<std::string>> texts;  ///< by absolute path below `folder`
  std::set<std::string> links;                              ///< absolute paths below `folder`
};
using RuleViews = std::vector<std::shared_ptr<const RuleView>>;

/// Whether a path relative to a folder names a file the rule reads there:
/// an ignore file, a repository's configuration or excludes file, a ".git"
/// file that points to a repository elsewhere.
bool is_rule_file(std::string_view rel);
/// The view of `folder` now: `files` are its rule files (see is_rule_file)
/// and `links` its links, relative to it, as a walk of it found them.
RuleView capture_rule_view(const std::string& folder, const std::vector<std::string>& files,
                           const std::vector<std::string>& links);

/// While one lives, the rule on this thread reads the files below the
/// view's folder as the view holds them (and no more).
class RuleViewScope {
 public:
  explicit RuleViewScope(const RuleView* view);
  ~RuleViewScope();
  RuleViewScope(const RuleViewScope&) = delete;
  RuleViewScope& operator=(const RuleViewScope&) = delete;

 private:
  const RuleView* previous_;
};
/// The view in effect on this thread, if any.
const RuleView* active_rule_view();

/// Why a turn without the shell may not write `path` (relative ones taken
/// from `cwd`) in the folders `roots`, or nothing when it may: by the
/// folders as they are and by each of `views` (the path must pass both). It may only
/// when the path lies inside one of `roots` with no link on the way, names a
/// regular file with a single link or none yet, has no hidden part (but the
/// few plain ones of `is_plain_hidden_name`), no name that configures or
/// starts a program, lies in no environment (a folder with pyvenv.cfg,
/// site-packages, node_modules...), in nothing git ignores, in no
/// repository's own folder (one holding HEAD, a "*.git" folder), and is no
/// path any value of git's configuration names. Whatever cannot be read to
/// tell refuses.
std::optional<std::string> project_write_refusal(std::string_view path, const std::vector<std::string>& roots,
                                                 const std::string& cwd, const RuleViews& views = {});

/// The parts of a "/"-separated path, without empty and "." parts.
std::vector<std::string> path_components(std::string_view path);

/// The hidden names a turn without the shell may still write: files no
/// program runs or loads code from.
bool is_plain_hidden_name(std::string_view name);
const std::vector<std::string_view>& plain_hidden_names();
/// A folder of the forge's (".github/NAME") whose files run programs there.
bool is_forge_program_folder(std::string_view name);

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
/// The same, names compared in any letter case when `fold` is set.
std::optional<bool> git_ignores(const std::string& tree, const std::string& rel, bool folder, bool fold);

/// Whether the file system takes the names in folder `dir` in any letter
/// case: the folder's case-folding attribute, or else a name of it asked
/// for with its case swapped being that same entry.
bool folds_case(const std::string& dir);
/// Tests put their own answer in place of the probe (none: the probe).
void set_folds_case_for_tests(std::function<bool(const std::string&)> probe);
/// The repository folder of the working tree `tree`: its ".git" folder, or
/// the one its ".git" file names (a linked worktree, a submodule).
std::optional<std::string> git_folder_of(const std::string& tree);
/// git's wildcard match of one pattern ("*", "?", "[...]", "**").
bool git_wildcard(std::string_view pattern, std::string_view text);

}  // namespace qox
