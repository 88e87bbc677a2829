#pragma once
// Where the program keeps its files on this system.
#include <filesystem>
#include <optional>
#include <string>

namespace qox {

/// The person's profile folder: $HOME, else the password database's entry.
std::optional<std::filesystem::path> profile_dir();

/// $XDG_DATA_HOME, else ~/.local/share.
std::optional<std::filesystem::path> xdg_data_home();
/// $XDG_CONFIG_HOME, else ~/.config.
std::optional<std::filesystem::path> xdg_config_home();
/// $XDG_RUNTIME_DIR when set and present, else the system temporary folder.
std::filesystem::path runtime_dir();

/// The program's data folder (not created here).
std::optional<std::filesystem::path> data_dir();
/// The former identifier's sibling of the data folder.
std::optional<std::filesystem::path> former_data_dir();
/// ~/.qox-util.
std::optional<std::filesystem::path> home_dir();
/// The XDG documents and downloads folders (user-dirs.dirs), else
/// ~/Documents and ~/Downloads.
std::optional<std::filesystem::path> documents_dir();
std::optional<std::filesystem::path> downloads_dir();
/// The system's temporary folder.
std::filesystem::path temp_dir();

/// The running executable's full path, empty when the system cannot tell.
std::filesystem::path executable_path();

/// A folder as it is compared and used as a key: a trailing "/" removed, the
/// root kept as "/"; case and separators unchanged.
std::string normalize_path(const std::string& path);

}  // namespace qox
