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

/// An agent program by name: PATH, then ~/.local/bin, ~/.npm-global/bin and
/// the npm prefix under $XDG_DATA_HOME (~/.local/share/npm/bin).
std::optional<std::filesystem::path> find_agent_program(const std::string& name);

}  // namespace qox
