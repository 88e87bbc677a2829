#include "platform/program_search.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/paths.h"

namespace qox {

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> find_on_path(const std::string& name, const std::string& path_var) {
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  std::size_t start = 0;
  while (start <= path_var.size()) {
    const auto end = path_var.find(':', start);
    const std::string dir = path_var.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty()) {
      std::filesystem::path p = std::filesystem::path(dir) / name;
      if (is_executable_file(p)) return p;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::vector<std::filesystem::path> user_program_dirs(const std::optional<std::filesystem::path>& home,
                                                     const std::optional<std::filesystem::path>& data_home) {
  std::vector<std::filesystem::path> dirs;
  if (home) {
    dirs.push_back(*home / ".local" / "bin");
    dirs.push_back(*home / ".npm-global" / "bin");
  }
  if (data_home) dirs.push_back(*data_home / "npm" / "bin");
  return dirs;
}

std::optional<std::filesystem::path> find_in_user_dirs(const std::string& name,
                                                       const std::optional<std::filesystem::path>& home,
                                                       const std::optional<std::filesystem::path>& data_home) {
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  for (const auto& d : user_program_dirs(home, data_home)) {
    std::filesystem::path p = d / name;
    if (is_executable_file(p)) return p;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_agent_program(const std::string& name) {
  if (const char* path = std::getenv("PATH")) {
    if (auto p = find_on_path(name, path)) return p;
  }
  return find_in_user_dirs(name, profile_dir(), xdg_data_home());
}

}  // namespace qox
