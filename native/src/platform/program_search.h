#pragma once
// Finding an outside program the way a shell would, plus the per-user
// folders where npm and installers put programs.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qox {

/// Whether the path names a regular file this program may execute.
bool is_executable_file(const std::filesystem::path& path);

/// The first "<folder>/<name>" that is an executable regular file, for each
/// folder of `path_var` (":"-separated; empty parts skipped).
std::optional<std::filesystem::path> find_on_path(const std::string& name, const std::string& path_var);

/// The per-user folders where npm and installers put programs, searched
/// after PATH for every agent program (a desktop launch has neither on
/// PATH): ~/.local/bin, ~/.npm-global/bin, then the npm prefix under
/// $XDG_DATA_HOME (~/.local/share/npm/bin); those that cannot be named
/// (no profile or data folder) are left out.
std::vector<std::filesystem::path> user_program_dirs(const std::optional<std::filesystem::path>& home,
                                                     const std::optional<std::filesystem::path>& data_home);

/// The first "<folder>/<name>" of `user_program_dirs` that is an executable
/// regular file.
std::optional<std::filesystem::path> find_in_user_dirs(const std::string& name,
                                                       const std::optional<std::filesystem::path>& home,
                                                       const std::optional<std::filesystem::path>& data_home);

/// An agent program by name: PATH, then `user_program_dirs` of this
/// profile.
std::optional<std::filesystem::path> find_agent_program(const std::string& name);

}  // namespace qox
