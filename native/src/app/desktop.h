#pragma once
// Handing things to the desktop: starting a program without waiting for it,
// showing a path in the file manager, opening a web address.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace qox {

/// The first executable regular file named `name` in a folder of $PATH.
std::optional<std::filesystem::path> find_program(const std::string& name);

/// Starts `argv` (argv[0] looked up on $PATH unless it holds a "/") in its own
/// session with the standard streams on /dev/null; it is never left as a
/// zombie. Fails with the system's text when it cannot be started. With a
/// `watch`, also fails when the program ends within it with a non-zero status
/// or a signal ("o xdg-open terminou com o código 4"); still running then
/// counts as started.
Status spawn_detached(const std::vector<std::string>& argv, std::chrono::milliseconds watch = std::chrono::milliseconds{0});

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
