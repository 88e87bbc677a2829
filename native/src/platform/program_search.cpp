/*
 * Finds programs by name in the folders of a search path, then in per-user install folders that
 * such a path may not name, and works out the search path a child process needs to run what was
 * found. The list of per-user folders comes partly from fixed places below the profile and partly
 * from small npm and nvm settings files, read again at each call. The order of that list is the
 * search order, for programs and for Node.js alike. Paths are compared as text, without resolving
 * links, and a setting that is missing or cannot be used just leaves its folder out.
 */
#include "platform/program_search.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "platform/paths.h"

namespace qox {

// stat follows links, so a link to an executable file counts. The regular-file test is needed
// because a folder usually passes X_OK too.
bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> find_on_path(const std::string& name, const std::string& path_var) {
  // A name with "/" would be joined as a path and could lead outside the folder being searched.
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  std::size_t start = 0;
  while (start <= path_var.size()) {
    const auto end = path_var.find(':', start);
    const std::string dir = path_var.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // A shell reads an empty part as the current folder; here it is skipped, so the result never
    // depends on where the program was started.
    if (!dir.empty()) {
      std::filesystem::path p = std::filesystem::path(dir) / name;
      if (is_executable_file(p)) return p;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

namespace {

namespace fs = std::filesystem;

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Reads at most the first 64 KiB and ignores the rest, so an unexpectedly huge settings file costs
// little. The text is cut to the bytes really read.
std::optional<std::string> read_small(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(64 * 1024, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

// "${NAME}" replaced by the variable's value, as npm reads its config files.
std::string expand_vars(const std::string& value) {
  std::string out;
  size_t i = 0;
  while (i < value.size()) {
    if (value.compare(i, 2, "${") == 0) {
      const size_t end = value.find('}', i + 2);
      // A "${" with no closing brace is copied as it stands.
      if (end != std::string::npos) {
        const char* v = std::getenv(value.substr(i + 2, end - i - 2).c_str());
        out += v ? v : "";
        i = end + 1;
        continue;
      }
    }
    out.push_back(value[i++]);
  }
  return out;
}

// The numbers of a version folder name "v20.11.1"; nothing for other names.
std::optional<std::vector<unsigned long>> version_numbers(std::string_view name) {
  if (!name.empty() && name.front() == 'v') name.remove_prefix(1);
  std::vector<unsigned long> out;
  size_t i = 0;
  // The "<=" makes a trailing dot yield one more, empty part, so "20." is refused, as is an empty
  // name. "20" ends after one part, because i becomes 3.
  while (i <= name.size()) {
    size_t e = name.find('.', i);
    if (e == std::string_view::npos) e = name.size();
    const std::string_view part = name.substr(i, e - i);
    // Nine digits at most keep stoul from overflowing, even where unsigned long has 32 bits.
    if (part.empty() || part.size() > 9 || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    out.push_back(std::stoul(std::string(part)));
    i = e + 1;
  }
  return out;
}

}  // namespace

std::optional<fs::path> npm_config_prefix(const fs::path& home) {
  const auto text = read_small(home / ".npmrc");
  if (!text) return std::nullopt;
  std::optional<std::string> prefix;
  size_t i = 0;
  while (i < text->size()) {
    size_t e = text->find('\n', i);
    if (e == std::string::npos) e = text->size();
    const std::string line = trim(std::string_view(*text).substr(i, e - i));
    i = e + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos || trim(std::string_view(line).substr(0, eq)) != "prefix") continue;
    std::string value = trim(std::string_view(line).substr(eq + 1));
    // Quotes go only as a matching pair; the size test keeps a lone quote from being taken for
    // both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    prefix = expand_vars(value);  // the last one wins
  }
  // A later empty "prefix=" also replaces an earlier one, and then no prefix is reported.
  if (!prefix || prefix->empty()) return std::nullopt;
  if (*prefix == "~") return home;
  if (prefix->compare(0, 2, "~/") == 0) return home / prefix->substr(2);
  if ((*prefix)[0] != '/') return std::nullopt;
  return fs::path(*prefix);
}

std::vector<fs::path> nvm_dirs(const fs::path& home) {
  std::vector<fs::path> out;
  const auto add = [&](const fs::path& p) {
    // The same folder can come from a variable and from the default; keeping its first place
    // preserves the order of choice.
    if (p.is_absolute() && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  if (const char* v = std::getenv("NVM_DIR"); v && *v) add(fs::path(v));
  if (const char* v = std::getenv("XDG_CONFIG_HOME"); v && *v) add(fs::path(v) / "nvm");
  add(home / ".nvm");
  return out;
}

namespace {

std::optional<fs::path> nvm_default_bin_in(const fs::path& nvm) {
  // The default alias may name another alias ("lts/*" → "lts/iron" → "v20.18.0").
  std::string wanted = "default";
  for (int hop = 0; hop < 4; ++hop) {
    // The text comes from a file and becomes part of the next path, so one like "../x" must not
    // climb out of the alias folder.
    if (wanted.find("..") != std::string::npos) return std::nullopt;
    const auto text = read_small(nvm / "alias" / wanted);
    if (!text) break;
    const std::string next = trim(std::string_view(*text).substr(0, text->find('\n')));
    if (next.empty()) return std::nullopt;
    wanted = next;
  }
  // Without a default alias, nvm's own scripts use the newest installed
  // release; so does a default of "node" or "stable".
  const bool newest = wanted == "default" || wanted == "node" || wanted == "stable";
  std::optional<std::vector<unsigned long>> want;
  if (!newest) {
    want = version_numbers(wanted);
    // An alias that ends in a name without version numbers gives no folder here, and the caller
    // goes on to the next nvm folder.
    if (!want) return std::nullopt;
  }
  std::optional<std::pair<std::vector<unsigned long>, fs::path>> best;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(nvm / "versions" / "node", ec)) {
    const std::string name = entry.path().filename().string();
    const auto v = version_numbers(name);
    // front() is valid here because version_numbers has already refused an empty name.
    if (!v || name.front() != 'v') continue;
    // "20" and "v20.11" name the newest release they begin.
    if (want && (want->size() > v->size() || !std::equal(want->begin(), want->end(), v->begin()))) continue;
    // Numbers are compared one by one, so v20.11.1 beats v20.9.0, which would win as text.
    if (!best || *v > best->first) best = std::make_pair(*v, entry.path() / "bin");
  }
  if (!best) return std::nullopt;
  return best->second;
}

}  // namespace

std::optional<fs::path> nvm_default_bin(const fs::path& home) {
  for (const auto& nvm : nvm_dirs(home))
    if (auto bin = nvm_default_bin_in(nvm)) return bin;
  return std::nullopt;
}

// Folders are listed without checking that they exist; callers test the program file itself.
std::vector<std::filesystem::path> user_program_dirs(const std::optional<std::filesystem::path>& home,
                                                     const std::optional<std::filesystem::path>& data_home) {
  std::vector<std::filesystem::path> dirs;
  if (home) {
    dirs.push_back(*home / ".local" / "bin");
    dirs.push_back(*home / ".npm-global" / "bin");
    if (auto prefix = npm_config_prefix(*home)) dirs.push_back(*prefix / "bin");
  }
  if (data_home) dirs.push_back(*data_home / "npm" / "bin");
  if (home) {
    if (auto nvm = nvm_default_bin(*home)) dirs.push_back(*nvm);
    dirs.push_back(*home / ".volta" / "bin");
  }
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

namespace qox {

namespace {

// Both sides are normalized as text, so "/usr/./bin" on the path matches "/usr/bin".
bool on_path(const fs::path& dir, const std::string& path_var) {
  const std::string want = dir.lexically_normal().string();
  std::size_t start = 0;
  while (start <= path_var.size()) {
    const auto end = path_var.find(':', start);
    const std::string part = path_var.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!part.empty() && fs::path(part).lexically_normal().string() == want) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

bool below(const fs::path& p, const fs::path& dir) {
  std::string d = dir.lexically_normal().string();
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  if (d == "/") return false;  // a profile at "/" would hold every program
  // The added "/" keeps "/home/u2/bin" from counting as below "/home/u"; the folder itself does
  // not count either.
  return p.lexically_normal().string().rfind(d + "/", 0) == 0;
}

}  // namespace

// With PATH "/usr/bin" holding no node, a program in /home/u/.npm-global/bin and node in
// /home/u/.volta/bin, the answer is "/home/u/.npm-global/bin:/home/u/.volta/bin:/usr/bin".
std::optional<std::string> found_program_path(const std::string& program, bool runtime, const std::string& path_var,
                                              const std::optional<fs::path>& home,
                                              const std::optional<fs::path>& data_home) {
  std::vector<fs::path> ahead;
  // Filled only when needed, since building the list reads settings files and lists nvm's
  // versions; the second use takes the first one's result.
  std::optional<std::vector<fs::path>> dirs;
  const fs::path prog(program);
  if (prog.is_absolute() && prog.has_parent_path()) {
    const fs::path folder = prog.parent_path().lexically_normal();
    if (!on_path(folder, path_var)) {
      dirs = user_program_dirs(home, data_home);
      const bool found_there = std::any_of(dirs->begin(), dirs->end(), [&](const fs::path& d) {
        return d.lexically_normal() == folder;
      });
      if (found_there || (home && below(folder, *home))) {
        ahead.push_back(folder);
        runtime = true;
      }
    }
  }
  // A node beside the program is enough, as that folder already goes ahead of the rest.
  if (runtime && !find_on_path("node", path_var) &&
      std::none_of(ahead.begin(), ahead.end(), [](const fs::path& d) { return is_executable_file(d / "node"); })) {
    if (!dirs) dirs = user_program_dirs(home, data_home);
    for (const auto& d : *dirs) {
      if (is_executable_file(d / "node")) {
        ahead.push_back(d.lexically_normal());
        break;
      }
    }
  }
  if (ahead.empty()) return std::nullopt;
  std::string out;
  for (const auto& d : ahead) out += d.string() + ":";
  // Without an old path the last ":" must go, or it would leave an empty part, which means the
  // current folder in a search path.
  if (path_var.empty()) out.pop_back();
  else out += path_var;
  return out;
}

}  // namespace qox
