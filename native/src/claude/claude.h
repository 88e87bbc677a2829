#pragma once
// Claude Code outside the turn itself: where its program is, whether the
// person is signed in, the sign-in console, and the fixed models offered.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "records/checked_status.h"
#include "records/results.h"

namespace qox {

/// Where `find_claude` looks; `from_environment` reads PATH, HOME and the XDG folders.
struct ClaudeSearch {
  std::string path_var;                      ///< PATH
  std::optional<std::filesystem::path> home;  ///< the profile folder
  /// The version folders' root: the Linux counterpart of the desktop app's
  /// "Claude/claude-code" under the roaming application data ($XDG_CONFIG_HOME).
  std::optional<std::filesystem::path> versions_root;
  std::optional<std::filesystem::path> data_home;  ///< $XDG_DATA_HOME
  static ClaudeSearch from_environment();
};

/// The Claude Code program: the first executable "claude" on PATH, then the
/// per-user program folders (`user_program_dirs`), then the newest (by
/// modification time) "claude" in a version folder of the desktop app.
std::optional<std::filesystem::path> find_claude(const ClaudeSearch& where = ClaudeSearch::from_environment());

/// Found, and signed in per "claude auth status" (its JSON's "loggedIn").
/// A status run that cannot start, does not end within 20 s or answers no
/// boolean "loggedIn" leaves the sign-in unchecked, and says why.
CheckedStatus claude_status_checked();

/// `claude_status_checked`'s status.
AgentStatus claude_status();

/// The terminal programs tried for a sign-in console, in order, each as the
/// argument vector that runs `program args…` titled `title` and keeps the
/// window open after the program ends.
std::vector<std::vector<std::string>> login_console_commands(const std::string& title, const std::string& program,
                                                             const std::vector<std::string>& args);

/// Opens a console titled `title` running `program args…` with the first
/// terminal program found on PATH (`login_console_commands`), left open after
/// the program ends. Error: "não consegui abrir o terminal de login: …".
Status run_login_console(const std::string& title, const std::string& program, const std::vector<std::string>& args);

/// Opens a console running "claude auth login". Errors: "não encontrei o
/// Claude Code nesta máquina", "não consegui abrir o terminal de login: …".
Status claude_login();

/// The models offered for Claude Code: Fable, Opus, Sonnet, Haiku (ids in
/// lower case, no efforts).
std::vector<ModelOption> claude_models();

}  // namespace qox
