/*
 * Works out the user's folders from environment variables, with fallbacks when they are unset or
 * unusable. Most lookups rest on profile_dir(), and an empty optional travels up from it when no
 * home can be found. Nothing is cached or created here, so callers see the current environment and
 * must make missing folders themselves.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "platform/version.h"

namespace qox {
namespace fs = std::filesystem;

// An empty variable counts as unset. The value is copied because a later change to the environment
// may invalidate getenv's pointer.
static std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> profile_dir() {
  if (auto h = env("HOME")) return fs::path(*h);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* out = nullptr;
  // A return of 0 with `out` null means the user has no entry. pw_dir points into `buf`, so the
  // path is built before the buffer goes away.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir && *out->pw_dir)
    return fs::path(out->pw_dir);
  return std::nullopt;
}

std::optional<fs::path> xdg_data_home() {
  // A relative value is ignored, as the XDG base directory rules require.
  if (auto v = env("XDG_DATA_HOME"); v && fs::path(*v).is_absolute()) return fs::path(*v);
  if (auto p = profile_dir()) return *p / ".local" / "share";
  return std::nullopt;
}

std::optional<fs::path> xdg_config_home() {
  if (auto v = env("XDG_CONFIG_HOME"); v && fs::path(*v).is_absolute()) return fs::path(*v);
  if (auto p = profile_dir()) return *p / ".config";
  return std::nullopt;
}

fs::path runtime_dir() {
  if (auto v = env("XDG_RUNTIME_DIR")) {
    std::error_code ec;
    // The error_code form keeps an unreadable path from throwing; it simply leads to the temporary
    // folder.
    if (fs::is_directory(*v, ec)) return fs::path(*v);
  }
  return temp_dir();
}

std::optional<fs::path> data_dir() {
  if (auto d = xdg_data_home()) return *d / kIdentifier;
  return std::nullopt;
}

std::optional<fs::path> former_data_dir() {
  if (auto d = xdg_data_home()) return *d / kFormerIdentifier;
  return std::nullopt;
}

std::optional<fs::path> home_dir() {
  if (auto p = profile_dir()) return *p / ".qox-util";
  return std::nullopt;
}

// Reads XDG_<KEY>_DIR from user-dirs.dirs ("$HOME/Documentos" style values).
static std::optional<fs::path> user_dir(const std::string& key) {
  auto cfg = xdg_config_home();
  auto home = profile_dir();
  if (!cfg || !home) return std::nullopt;
  // If the file cannot be opened, the first getline fails and the caller uses its own default.
  std::ifstream in(*cfg / "user-dirs.dirs");
  std::string line;
  const std::string prefix = "XDG_" + key + "_DIR=";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) != 0) continue;
    // With home /home/u, the value "$HOME/Baixados" loses its quotes, then its first five
    // characters, and becomes /home/u/Baixados.
    std::string v = line.substr(prefix.size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.rfind("$HOME", 0) == 0) v = home->string() + v.substr(5);
    // A value that is still not absolute is passed over, and the search goes on to later lines.
    if (!v.empty() && v[0] == '/') return fs::path(v);
  }
  return std::nullopt;
}

std::optional<fs::path> documents_dir() {
  if (auto d = user_dir("DOCUMENTS")) return d;
  if (auto p = profile_dir()) return *p / "Documents";
  return std::nullopt;
}

std::optional<fs::path> downloads_dir() {
  if (auto d = user_dir("DOWNLOAD")) return d;
  if (auto p = profile_dir()) return *p / "Downloads";
  return std::nullopt;
}

fs::path temp_dir() {
  std::error_code ec;
  auto t = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : t;
}

fs::path executable_path() {
  std::error_code ec;
  // On Linux this link names the running binary; if that file has been deleted, the text ends in "
  // (deleted)".
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

// Drops trailing slashes only: "/a/b//" becomes "/a/b", while "/" and an empty string stay as they
// are. Links and ".." are not resolved.
std::string normalize_path(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace qox
