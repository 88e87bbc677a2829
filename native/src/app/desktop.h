#pragma once
// Handing things to the desktop: showing a path in the file manager,
// opening a web address.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.h"

namespace qox {

/// Brave: brave-browser or brave on $PATH, else /opt/brave.com/brave/brave.
std::optional<std::filesystem::path> find_brave();

/// True when `url` may be opened: "http://" or "https://" (exact case), at
/// most 2,048 bytes, valid UTF-8, and no control character, white space,
/// double quote, "<" or ">".
bool url_openable(const std::string& url);

/// "open_url": Brave when found ("Brave"), else xdg-open ("navegador padrão").
Result<std::string> open_url(const std::string& url);

/// "reveal_path": a folder is shown itself, a file selected in its folder, by
/// the file manager over D-Bus, else xdg-open on the folder.
Status reveal_path(const std::string& path);

/// A file:// address for an absolute path, every byte outside the unreserved
/// set and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& absolute);

}  // namespace qox
