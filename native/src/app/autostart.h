#pragma once
// Starting with the system: an XDG autostart entry that runs the program
// hidden in the tray.
#include <filesystem>
#include <string>

#include "platform/result.h"

namespace qox {

/// $XDG_CONFIG_HOME/autostart/qox-util.desktop (empty when no config folder).
std::filesystem::path autostart_file();

/// True when the autostart entry exists.
bool autostart_enabled();

/// Writes the entry with the running executable (on) or removes it (off).
Status set_autostart(bool on);

/// Quotes one argument for a desktop entry's Exec key, the string escapes of
/// the file format included.
std::string desktop_exec_quote(const std::string& arg);

/// The desktop entry text for `exe`.
std::string autostart_entry(const std::filesystem::path& exe);

}  // namespace qox
