#include "launch/project_writes.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "launch/command_lines.h"
#include "platform/paths.h"
#include "text/text.h"

namespace qox {
namespace {

namespace fs = std::filesystem;

#ifndef FS_CASEFOLD_FL
#define FS_CASEFOLD_FL 0x40000000
#endif

// git reads configuration and ignore files of any size; past this one the
// file is not read, and what it would say is not known.
constexpr std::uintmax_t kMaxReadFile = 1u << 20;
// git's own limit of nested includes.
constexpr int kMaxIncludeDepth = 10;

std::string trim(std::string_view s) { return std::string(trim_ascii(s)); }

bool iequals(std::string_view a, std::string_view b) { return a.size() == b.size() && lower_ascii(a) == lower_ascii(b); }

bool iends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && iequals(s.substr(s.size() - tail.size()), tail);
}


std::string joined(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

bool within(const std::string& path, const std::string& folder) {
  if (folder == "/") return true;
  return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

bool present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<std::string> real_path(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

std::string without_trailing_slash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// `path` with the links of its part that exists resolved; the rest as written.
std::string resolved_as_far_as_there(const std::string& path) {
  fs::path p = fs::path(path).lexically_normal();
  fs::path rest;
  for (int i = 0; i < 256 && !p.empty(); ++i) {
    if (auto real = real_path(p.string()))
      return without_trailing_slash((fs::path(*real) / rest).lexically_normal().generic_string());
    if (p == p.parent_path()) break;
    rest = p.filename() / rest;
    p = p.parent_path();
  }
  return fs::path(path).lexically_normal().generic_string();
}

std::string expand_home(const std::string& v) {
  auto home = [] { return profile_dir() ? profile_dir()->generic_string() : std::string(); };
  if (v == "~" || v.starts_with("~/")) return home() + v.substr(1);
  for (const char* var : {"$HOME", "${HOME}"}) {
    const std::string_view prefix(var);
    if (v == prefix || (v.starts_with(prefix) && v[prefix.size()] == '/')) return home() + v.substr(prefix.size());
  }
  return v;
}

// The view the rule reads by on this thread, and the one being captured.
thread_local const RuleView* t_view = nullptr;
thread_local RuleView* t_capture = nullptr;

std::optional<std::string> read_file_now(const std::string& file, bool& missing);

// A whole file's text; nothing when it cannot be read (missing: empty with
// `missing` set) or is too big. Below the folder of a view in effect, as
// the view holds it.
std::optional<std::string> read_small_file(const std::string& file, bool& missing) {
  missing = false;
  if (!t_view && !t_capture) return read_file_now(file, missing);
  const std::string key = resolved_as_far_as_there(file);
  if (t_view && within(key, t_view->folder)) {
    const auto it = t_view->texts.find(key);
    missing = it == t_view->texts.end();
    return missing ? std::optional<std::string>(std::string()) : it->second;
  }
  auto text = read_file_now(file, missing);
  if (t_capture && within(key, t_capture->folder) && !missing) t_capture->texts[key] = text;
  return text;
}

std::optional<std::string> read_file_now(const std::string& file, bool& missing) {
  missing = false;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    missing = errno == ENOENT || errno == ENOTDIR;
    return missing ? std::optional<std::string>(std::string()) : std::nullopt;
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > kMaxReadFile) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad() || ss.str().size() > kMaxReadFile) return std::nullopt;
  return ss.str();
}

// ---- git's configuration ----

struct ConfigScan {
  GitNamedPaths* out;
  std::string tree;
  std::optional<std::string> excludes_file;  // core.excludesFile, the last one read
  std::vector<std::string> read;             // files read, against include loops
};

void add_unique(std::vector<std::string>& list, std::string p) {
  if (!p.empty() && std::find(list.begin(), list.end(), p) == list.end()) list.push_back(std::move(p));
}

// What one word of a value may name: the path itself (relative ones from
// the tree and from the configuration file's folder), and as a tail any
// path ending with it (a command may run it from another folder).
void add_word(ConfigScan& scan, std::string word, const std::string& file_dir) {
  while (!word.empty() && (word.front() == '!' || word.front() == '@' || word.front() == '+')) word.erase(0, 1);
  if (word.empty()) return;
  GitNamedPaths& out = *scan.out;
  if (const auto dollar = word.find('$'); dollar != std::string::npos && !expand_home(word).starts_with('/')) {
    // A variable git's shell would fill in: what follows it can be anywhere.
    const auto slash = word.find('/', dollar);
    if (slash != std::string::npos && slash + 1 < word.size())
      add_unique(out.tails, fs::path(word.substr(slash + 1)).lexically_normal().generic_string());
    return;
  }
  word = expand_home(word);
  if (word.starts_with('/')) {
    add_unique(out.paths, without_trailing_slash(fs::path(word).lexically_normal().generic_string()));
    return;
  }
  for (const auto& base : {scan.tree, file_dir})
    add_unique(out.paths, without_trailing_slash(fs::path(base + "/" + word).lexically_normal().generic_string()));
  const std::string tail = without_trailing_slash(fs::path(word).lexically_normal().generic_string());
  if (!tail.empty() && tail != "." && !tail.starts_with("..")) add_unique(out.tails, tail);
}

// Keys whose values git never reads as a path or a program: names, flags,
// counts, colours, refs and remote names. A section alone stands for all
// its keys; "section.*.key" for that key of every subsection.
constexpr std::string_view kPlainKeys[] = {
    "user", "author", "committer", "color", "advice", "column", "status", "log", "i18n", "feature",
    "core.autocrlf", "core.eol", "core.filemode", "core.ignorecase", "core.bare", "core.logallrefupdates",
    "core.repositoryformatversion", "core.symlinks", "core.precomposeunicode", "core.quotepath", "core.safecrlf",
    "core.compression", "core.whitespace", "core.abbrev", "core.checkstat", "core.trustctime", "core.untrackedcache",
    "core.preloadindex", "core.longpaths", "core.commentchar", "core.commentstring", "core.multipackindex",
    "core.splitindex", "core.sparsecheckout", "core.sparsecheckoutcone", "core.warnambiguousrefs",
    "init.defaultbranch", "pull.rebase", "pull.ff", "pull.twohead", "pull.octopus", "push.default",
    "push.autosetupremote", "push.followtags", "push.gpgsign", "push.recursesubmodules", "fetch.prune",
    "fetch.prunetags", "fetch.parallel", "fetch.recursesubmodules", "fetch.writecommitgraph", "merge.ff",
    "merge.conflictstyle", "merge.log", "merge.renames", "merge.autostash", "merge.tool", "diff.tool",
    "rebase.autosquash", "rebase.autostash", "rebase.updaterefs", "rebase.stat", "rebase.abbreviatecommands",
    "help.autocorrect", "help.format", "diff.algorithm", "diff.colormoved", "diff.colormovedws", "diff.renames",
    "diff.mnemonicprefix", "diff.noprefix", "diff.submodule", "diff.context", "diff.renamelimit",
    "rerere.enabled", "rerere.autoupdate", "branch.autosetupmerge", "branch.autosetuprebase", "branch.sort",
    "tag.sort", "tag.gpgsign", "tag.forcesignannotated", "gc.auto", "gc.autodetach", "gc.reflogexpire",
    "gc.pruneexpire", "commit.verbose", "commit.gpgsign", "commit.cleanup", "commit.status", "gpg.format",
    "credential.usehttppath", "credential.username", "http.sslverify", "http.postbuffer", "http.version",
    "protocol.version", "index.version", "index.threads", "pack.threads", "transfer.fsckobjects",
    "fetch.fsckobjects", "receive.fsckobjects", "submodule.recurse", "checkout.defaultremote",
    "checkout.workers", "apply.whitespace", "blame.coloring", "format.pretty", "pretty", "safe.bareRepository",
    "branch.*.remote", "branch.*.pushremote", "branch.*.merge", "branch.*.rebase", "branch.*.description",
    "remote.*.fetch", "remote.*.push", "remote.*.tagopt", "remote.*.prune", "remote.*.mirror",
    "remote.*.skipdefaultupdate", "remote.*.skipfetchall", "remote.pushdefault", "merge.*.name",
    "submodule.*.update", "submodule.*.branch", "submodule.*.fetchrecursesubmodules", "submodule.*.ignore",
    "submodule.*.active", "filter.*.required", "diff.*.binary", "diff.*.cachetextconv", "diff.*.xfuncname",
    "diff.*.funcname", "diff.*.wordregex", "credential.*.username", "credential.*.usehttppath",
    "mergetool.*.trustexitcode", "difftool.prompt", "mergetool.prompt", "mergetool.keepbackup",
};

// Keys whose value is a command line git runs: its first word is a program
// (found on the PATH, or a path), the rest its arguments.
constexpr std::string_view kProgramKeys[] = {
    "core.editor", "core.pager", "sequence.editor", "core.sshcommand", "core.askpass", "core.fsmonitor",
    "core.alternaterefscommand", "credential.helper", "credential.*.helper", "gpg.program", "gpg.*.program",
    "gpg.ssh.defaultkeycommand", "diff.*.textconv", "diff.*.command", "diff.external", "filter.*.clean",
    "filter.*.smudge", "filter.*.process", "merge.*.driver", "interactive.difffilter", "remote.*.uploadpack",
    "remote.*.receivepack", "web.browser", "browser.*.cmd", "mergetool.*.cmd", "difftool.*.cmd", "pager.*",
};

bool key_in(const std::string_view* table, std::size_t n, const std::string& section, const std::string& sub,
            const std::string& key) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view row = table[i];
    const auto dot = row.find('.');
    if (dot == std::string_view::npos) {
      if (row == section) return true;
      continue;
    }
    if (row.substr(0, dot) != section) continue;
    std::string_view rest = row.substr(dot + 1);
    if (const auto dot2 = rest.find('.'); dot2 != std::string_view::npos && !rest.starts_with("*.")) {
      if (lower_ascii(sub) == lower_ascii(rest.substr(0, dot2)) && lower_ascii(rest.substr(dot2 + 1)) == key)
        return true;
      continue;
    }
    if (rest.starts_with("*.")) {
      if (!sub.empty() && lower_ascii(rest.substr(2)) == key) return true;
    } else if (rest == "*") {
      return true;
    } else if (sub.empty() && lower_ascii(rest) == key) {
      return true;
    }
  }
  return false;
}

// Whether `name` (no "/") is a program in one of the PATH's absolute
// folders: a relative entry could be the project itself.
bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path || name.empty() || name.find('/') != std::string::npos) return false;
  std::string_view rest(path);
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (!dir.starts_with('/')) continue;
    struct stat st {};
    const std::string full = dir + "/" + name;
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) return true;
  }
  return false;
}

// The words of a value as a shell or git would split it.
std::vector<std::string> value_words(const std::string& value) {
  std::vector<std::string> words;
  std::string cur;
  for (char c : value) {
    if (std::string_view(" \t\r\n\"'`;|&()<>=,:{}").find(c) != std::string_view::npos) {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

// Whether a word of a command line may name a file of the project: one
// that looks like a path, the folder of a cd, the value of an option, or a
// file that is there. A plain word after a program on the PATH is one of
// its own words (a subcommand, a helper's name).
bool may_name_path(const std::string& word, const std::string& before, const std::string& tree) {
  if (word.find_first_of("/.~$") != std::string::npos) return true;
  if (before == "cd" || before == "pushd" || (before.starts_with('-') && before.find('=') == std::string::npos))
    return true;
  struct stat st {};
  return ::lstat((tree + "/" + word).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The words of a command line git runs that may name a project path: the
// program unless the PATH has it (or, for a credential helper, git's own
// helper of that name), and its arguments that may name one.
void add_command_words(ConfigScan& scan, const std::string& value, bool helper, const std::string& file_dir) {
  std::string cmd = trim(value);
  const bool shell = cmd.starts_with('!');
  if (shell) cmd.erase(0, 1);
  // Each command of the line on its own.
  std::vector<std::vector<std::string>> commands(1);
  std::string cur;
  char quote = 0;
  auto end_word = [&] {
    if (!cur.empty()) commands.back().push_back(std::move(cur));
    cur.clear();
  };
  for (char c : cmd) {
    if (quote) {
      if (c == quote) quote = 0;
      else cur += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (std::string_view(";|&()\n`").find(c) != std::string_view::npos) {
      end_word();
      if (!commands.back().empty()) commands.emplace_back();
    } else if (c == ' ' || c == '\t' || c == '\r') {
      end_word();
    } else {
      cur += c;
    }
  }
  end_word();
  // A quoted command run by a shell ("sh -c '...'") is read as one too.
  bool first_command = true;
  for (const auto& words : commands) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      std::string w = words[i];
      if (i == 0) {
        const bool own_helper = helper && first_command && !shell && w.find('/') == std::string::npos;
        if (own_helper || on_path(w)) continue;
        add_word(scan, w, file_dir);
        continue;
      }
      if (w.find(' ') != std::string::npos) {
        add_command_words(scan, w, false, file_dir);
        continue;
      }
      if (w.starts_with('-')) {
        const auto eq = w.find('=');
        if (eq == std::string::npos) continue;
        w = w.substr(eq + 1);
        if (w.find_first_of("/.~$") == std::string::npos) continue;
      } else if (!may_name_path(w, words[i - 1], scan.tree)) {
        continue;
      }
      for (auto& part : value_words(w)) add_word(scan, std::move(part), file_dir);
    }
    first_command = false;
  }
}

void read_config(ConfigScan& scan, const std::string& file, int depth);

// One line's key and value (continued lines joined), in git's quoting.
void take_entry(ConfigScan& scan, const std::string& section, const std::string& sub, const std::string& key,
                const std::string& value, const std::string& file, int depth) {
  const std::string file_dir = fs::path(file).parent_path().generic_string();
  // The one key whose value only names folders git may trust as
  // repositories, often the project itself: nothing is read or run there.
  const bool trusted_folders = section == "safe" && key == "directory";
  const bool plain = key_in(kPlainKeys, std::size(kPlainKeys), section, sub, key);
  const bool program = key_in(kProgramKeys, std::size(kProgramKeys), section, sub, key) ||
                       (section == "alias" && trim(value).starts_with('!'));
  if (section == "alias" && !program) {
    // An alias without "!" is git's own command line: only its words that
    // look like paths may name one.
    for (auto& w : value_words(value))
      if (w.find_first_of("/.~$") != std::string::npos) add_word(scan, std::move(w), file_dir);
  } else if (program) {
    add_command_words(scan, value, section == "credential", file_dir);
  } else if (!trusted_folders && !plain) {
    for (auto& w : value_words(value)) {
      // A branch that follows another of the same repository names it ".":
      // the repository itself, not a folder of its files.
      if (section == "branch" && w == ".") continue;
      add_word(scan, std::move(w), file_dir);
    }
  }
  if (section == "core" && key == "excludesfile") scan.excludes_file = expand_home(value);
  if ((section == "include" || section == "includeif") && key == "path" && !value.empty()) {
    std::string inc = expand_home(value);
    if (!inc.starts_with('/')) inc = file_dir + "/" + inc;
    read_config(scan, fs::path(inc).lexically_normal().generic_string(), depth + 1);
  }
}

void read_config(ConfigScan& scan, const std::string& file, int depth) {
  if (depth > kMaxIncludeDepth) {
    scan.out->complete = false;
    return;
  }
  bool missing = false;
  const auto text = read_small_file(file, missing);
  if (!text) {
    scan.out->complete = false;
    return;
  }
  if (missing) return;
  if (std::find(scan.read.begin(), scan.read.end(), file) != scan.read.end()) return;
  scan.read.push_back(file);
  std::string section, subsection;
  std::size_t i = 0;
  const std::string& t = *text;
  auto skip_blank = [&] {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\r')) ++i;
  };
  auto skip_line = [&] {
    while (i < t.size() && t[i] != '\n') ++i;
  };
  while (i < t.size()) {
    skip_blank();
    if (i >= t.size()) break;
    const char c = t[i];
    if (c == '\n') {
      ++i;
      continue;
    }
    if (c == '#' || c == ';') {
      skip_line();
      continue;
    }
    if (c == '[') {
      const auto close = t.find(']', i);
      if (close == std::string::npos) {
        // Git refuses such a file: nothing after it is known.
        scan.out->complete = false;
        return;
      }
      std::string head = t.substr(i + 1, close - i - 1);
      subsection.clear();
      const auto space = head.find_first_of(" \t\"");
      if (space != std::string::npos) {
        subsection = trim(head.substr(space));
        if (subsection.size() >= 2 && subsection.front() == '"' && subsection.back() == '"')
          subsection = subsection.substr(1, subsection.size() - 2);
        // An empty quoted name is still a subsection.
        if (subsection.empty()) subsection = "\"\"";
        head = head.substr(0, space);
      }
      if (const auto dot = head.find('.'); dot != std::string::npos) {
        subsection = head.substr(dot + 1);
        head = head.substr(0, dot);
      }
      section = lower_ascii(trim(head));
      i = close + 1;
      continue;
    }
    // A key, then "=" and a value, or nothing (true).
    std::string key;
    while (i < t.size() && t[i] != '=' && t[i] != '\n' && t[i] != '#' && t[i] != ';') key += t[i++];
    key = lower_ascii(trim(key));
    std::string value;
    if (i < t.size() && t[i] == '=') {
      ++i;
      bool quoted = false;
      while (i < t.size()) {
        const char v = t[i];
        if (v == '\n' && !quoted) break;
        if (v == '\\' && i + 1 < t.size()) {
          const char n = t[i + 1];
          if (n == '\n') {
            i += 2;
            continue;
          }
          if (n == '\r' && i + 2 < t.size() && t[i + 2] == '\n') {
            i += 3;
            continue;
          }
          value += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'b' ? '\b' : n;
          i += 2;
          continue;
        }
        if (v == '"') {
          quoted = !quoted;
          ++i;
          continue;
        }
        if (!quoted && (v == '#' || v == ';')) {
          skip_line();
          break;
        }
        value += v;
        ++i;
      }
      value = trim(value);
    } else {
      skip_line();
    }
    if (!key.empty()) take_entry(scan, section, subsection, key, value, file, depth);
  }
}

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The repository folder git uses for `tree`: GIT_DIR when set (relative
// to the folder git runs in, the tree).
std::optional<std::string> repository_folder(const std::string& tree) {
  std::string dir = env_text("GIT_DIR");
  if (dir.empty()) return git_folder_of(tree);
  if (!dir.starts_with('/')) dir = tree + "/" + dir;
  return fs::path(dir).lexically_normal().generic_string();
}

// The files git reads its configuration from, in its order, with the
// environment's own choices: GIT_CONFIG_SYSTEM / GIT_CONFIG_NOSYSTEM for the
// system's, GIT_CONFIG_GLOBAL for the person's (in place of both usual ones).
std::vector<std::string> config_files(const std::string& tree) {
  std::vector<std::string> files;
  const std::string nosystem = lower_ascii(env_text("GIT_CONFIG_NOSYSTEM"));
  if (!(nosystem == "1" || nosystem == "true" || nosystem == "yes" || nosystem == "on")) {
    const char* system = std::getenv("GIT_CONFIG_SYSTEM");
    if (!system) files.push_back("/etc/gitconfig");
    else if (*system) files.push_back(expand_home(system));
  }
  if (const char* global = std::getenv("GIT_CONFIG_GLOBAL")) {
    if (*global) files.push_back(expand_home(global));
  } else {
    if (const auto config = xdg_config_home()) files.push_back((*config / "git" / "config").generic_string());
    if (const auto home = profile_dir()) files.push_back((*home / ".gitconfig").generic_string());
  }
  if (const auto dir = repository_folder(tree)) {
    files.push_back(*dir + "/config");
    files.push_back(*dir + "/config.worktree");
    // A linked worktree shares the main repository's configuration.
    std::ifstream common(*dir + "/commondir");
    std::string line;
    if (common && std::getline(common, line)) {
      fs::path c = trim(line);
      if (!c.is_absolute()) c = fs::path(*dir) / c;
      files.push_back((c / "config").lexically_normal().generic_string());
    }
  }
  return files;
}

ConfigScan scan_config(const std::string& tree, GitNamedPaths& out) {
  ConfigScan scan{&out, tree, std::nullopt, {}};
  for (const auto& f : config_files(tree)) read_config(scan, f, 0);
  // Entries of the environment (GIT_CONFIG_COUNT, GIT_CONFIG_KEY_n,
  // GIT_CONFIG_VALUE_n) come last, as git reads them.
  const std::string count_text = trim(env_text("GIT_CONFIG_COUNT"));
  if (!count_text.empty()) {
    char* end = nullptr;
    const long count = std::strtol(count_text.c_str(), &end, 10);
    if (*end || count < 0 || count > 10000) {
      out.complete = false;
      return scan;
    }
    for (long n = 0; n < count; ++n) {
      const std::string name = env_text(("GIT_CONFIG_KEY_" + std::to_string(n)).c_str());
      const std::string value = env_text(("GIT_CONFIG_VALUE_" + std::to_string(n)).c_str());
      const auto first = name.find('.'), last = name.rfind('.');
      if (first == std::string::npos || first == last + 1) {
        out.complete = false;
        continue;
      }
      const std::string section = lower_ascii(name.substr(0, first));
      const std::string sub = last > first ? name.substr(first + 1, last - first - 1) : std::string();
      take_entry(scan, section, sub, lower_ascii(name.substr(last + 1)), value, tree + "/.", 0);
    }
  }
  return scan;
}

// ---- What git ignores ----

bool match_class(std::string_view p, std::size_t& i, char c) {
  // p[i] == '['; on return i is past the ']'.
  std::size_t j = i + 1;
  bool negate = false;
  if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
    negate = true;
    ++j;
  }
  bool hit = false;
  bool first = true;
  for (; j < p.size() && (first || p[j] != ']'); first = false) {
    char lo = p[j];
    if (lo == '\\' && j + 1 < p.size()) lo = p[++j];
    char hi = lo;
    if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
      hi = p[j + 2];
      j += 2;
    }
    if (c >= lo && c <= hi) hit = true;
    ++j;
  }
  if (j >= p.size()) return false;  // no closing bracket: matches nothing
  i = j + 1;
  return hit != negate;
}

bool wildcard_at(std::string_view p, std::string_view s, int& budget) {
  if (--budget <= 0) return true;  // a pathological pattern counts as matching
  std::size_t i = 0, k = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '*') {
      if (i + 1 < p.size() && p[i + 1] == '*') {
        // "**/" matches no folder or any; "/**" all below; elsewhere "**" is "*".
        const bool at_start = i == 0 || p[i - 1] == '/';
        std::size_t after = i + 2;
        if (at_start && (after == p.size() || p[after] == '/')) {
          if (after == p.size()) return true;
          const std::string_view rest = p.substr(after + 1);
          for (std::size_t from = k;; ++from) {
            if ((from == k || s[from - 1] == '/') && wildcard_at(rest, s.substr(from), budget)) return true;
            if (from >= s.size()) return false;
          }
        }
        i = after - 1;  // one "*"
      }
      const std::string_view rest = p.substr(i + 1);
      for (std::size_t from = k;; ++from) {
        if (wildcard_at(rest, s.substr(from), budget)) return true;
        if (from >= s.size() || s[from] == '/') return false;
      }
    }
    if (k >= s.size()) return false;
    if (c == '?') {
      if (s[k] == '/') return false;
      ++i;
      ++k;
    } else if (c == '[') {
      if (s[k] == '/' || !match_class(p, i, s[k])) return false;
      ++k;
    } else {
      char want = c;
      if (c == '\\' && i + 1 < p.size()) want = p[++i];
      if (s[k] != want) return false;
      ++i;
      ++k;
    }
  }
  return k == s.size();
}

std::vector<IgnoreRule> parse_ignore(const std::string& text, const std::string& base) {
  std::vector<IgnoreRule> rules;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Trailing blanks go unless escaped.
    while (!line.empty() && line.back() == ' ' && !(line.size() > 1 && line[line.size() - 2] == '\\')) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    IgnoreRule r;
    r.base = base;
    if (line[0] == '!') {
      r.negated = true;
      line.erase(0, 1);
    } else if (line.starts_with("\\!") || line.starts_with("\\#")) {
      line.erase(0, 1);
    }
    if (!line.empty() && line.back() == '/') {
      r.folder_only = true;
      while (!line.empty() && line.back() == '/') line.pop_back();
    }
    if (line.empty()) continue;
    r.anchored = line.find('/') != std::string::npos;
    if (line[0] == '/') line.erase(0, 1);
    r.pattern = line;
    rules.push_back(std::move(r));
  }
  return rules;
}

// `rel` and the rule's base are in lower case already when `fold` is set.
bool rule_matches(const IgnoreRule& r, const std::string& rel, bool folder, bool fold) {
  if (r.folder_only && !folder) return false;
  std::string_view sub(rel);
  const std::string base = fold ? lower_ascii(r.base) : r.base;
  if (!base.empty()) {
    if (!within(rel, base) || rel == base) return false;
    sub = sub.substr(base.size() + 1);
  }
  const std::string pattern = fold ? lower_ascii(r.pattern) : r.pattern;
  if (r.anchored) return git_wildcard(pattern, sub);
  const auto slash = sub.find_last_of('/');
  return git_wildcard(pattern, slash == std::string_view::npos ? sub : sub.substr(slash + 1));
}

std::function<bool(const std::string&)> g_folds_case_override;

// A name with its ASCII letters' case swapped.
std::string swapped_case(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Whether `a` and `b` are one entry: `b` being there names the same file.
bool same_entry(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// ---- The rule ----

// Name that holds a file's own settings or start code below the top as well
// as at it, by pattern: site customisation of Python (a .pth line that
// starts with "import" runs), editors' workspaces.
bool is_setup_pattern(std::string_view name) {
  return iends_with(name, ".pth") || iends_with(name, ".code-workspace");
}

// A virtual environment's activation scripts, which a person sources.
bool is_activation(const std::vector<std::string>& parts, std::size_t i) {
  if (i == 0) return false;
  const std::string_view name = parts[i];
  return (iequals(parts[i - 1], "bin") || iequals(parts[i - 1], "Scripts")) &&
         (iequals(name, "activate") || lower_ascii(name).starts_with("activate.") ||
          iequals(name, "activate_this.py"));
}

}  // namespace

std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t slash = path.find('/', at);
    const std::string_view part = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (!part.empty() && part != ".") out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return out;
}

std::optional<std::string> git_folder_of(const std::string& tree) {
  const std::string dot = tree + "/.git";
  std::error_code ec;
  if (fs::is_directory(dot, ec)) return dot;
  std::ifstream in(dot);
  std::string line;
  if (!in || !std::getline(in, line) || !line.starts_with("gitdir:")) return std::nullopt;
  fs::path dir = trim(line.substr(7));
  return (dir.is_absolute() ? dir : fs::path(tree) / dir).lexically_normal().generic_string();
}

bool git_wildcard(std::string_view pattern, std::string_view text) {
  int budget = 100000;
  return wildcard_at(pattern, text, budget);
}

GitNamedPaths git_named_paths(const std::string& tree) {
  GitNamedPaths out;
  scan_config(tree, out);
  return out;
}

std::optional<std::vector<IgnoreRule>> read_ignore_file(const std::string& file, const std::string& base) {
  bool missing = false;
  const auto text = read_small_file(file, missing);
  if (!text) return std::nullopt;
  return parse_ignore(*text, base);
}

bool folds_case(const std::string& dir) {
  if (g_folds_case_override) return g_folds_case_override(dir);
  // The folder's own case-folding attribute (ext4, f2fs, tmpfs).
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // A long, as the request's number says: some file systems write that much.
  long flags = 0;
  const bool flagged = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL);
  ::close(fd);
  if (flagged) return true;
  // Else a file system that folds every name (vfat, exfat, ntfs-3g, a
  // folding FUSE mount): the first entry whose name has a letter, asked
  // for with its case swapped, is that same entry.
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (int looked = 0; !ec && it != end && looked < 4096; it.increment(ec), ++looked) {
    const std::string name = it->path().filename().string();
    const std::string other = swapped_case(name);
    if (other == name) continue;
    return same_entry(joined(dir, name), joined(dir, other));
  }
  // No such entry: the folder itself, asked for in its parent.
  const fs::path p(dir);
  const std::string name = p.filename().string(), other = swapped_case(name);
  if (other == name || p.parent_path() == p) return false;
  return same_entry(dir, joined(p.parent_path().generic_string(), other));
}

void set_folds_case_for_tests(std::function<bool(const std::string&)> probe) {
  g_folds_case_override = std::move(probe);
}

std::optional<bool> git_ignores(const std::string& tree, const std::string& rel, bool folder) {
  return git_ignores(tree, rel, folder, false);
}

std::optional<bool> git_ignores(const std::string& tree, const std::string& rel, bool folder, bool fold) {
  const auto parts = path_components(rel);
  if (parts.empty()) return false;
  // The person's excludes file, then the repository's, then each .gitignore
  // on the way down: later ones weigh more.
  GitNamedPaths ignored_names;
  const ConfigScan scan = scan_config(tree, ignored_names);
  if (!ignored_names.complete) return std::nullopt;
  std::vector<IgnoreRule> rules;
  auto add_file = [&](const std::string& file, const std::string& base) {
    auto more = read_ignore_file(file, base);
    if (!more) return false;
    rules.insert(rules.end(), more->begin(), more->end());
    return true;
  };
  std::string excludes = scan.excludes_file.value_or("");
  if (excludes.empty()) {
    if (const auto config = xdg_config_home()) excludes = (*config / "git" / "ignore").generic_string();
  } else if (!excludes.starts_with('/')) {
    excludes = tree + "/" + excludes;
  }
  if (!excludes.empty() && !add_file(excludes, "")) return std::nullopt;
  if (const auto dir = repository_folder(tree); dir && !add_file(*dir + "/info/exclude", "")) return std::nullopt;
  std::string sub;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The .gitignore of the folder this part lies in.
    if (!add_file(tree + (sub.empty() ? "" : "/" + sub) + "/.gitignore", sub)) return std::nullopt;
    sub = sub.empty() ? parts[i] : sub + "/" + parts[i];
    const bool is_folder = i + 1 < parts.size() || folder;
    bool ignored = false;
    for (const auto& r : rules)
      if (rule_matches(r, fold ? lower_ascii(sub) : sub, is_folder, fold)) ignored = !r.negated;
    // Below an ignored folder git looks at nothing.
    if (ignored) return true;
  }
  return false;
}

const std::vector<std::string_view>& plain_hidden_names() {
  // Besides git's, the ignore files of tools that only leave paths out of
  // what they format, lint, pack or send.
  static const std::vector<std::string_view> kPlain = {
      ".gitignore",     ".gitkeep",        ".keep",       ".editorconfig",       ".dockerignore",
      ".prettierignore", ".eslintignore", ".stylelintignore", ".npmignore", ".markdownlintignore"};
  return kPlain;
}

bool is_plain_hidden_name(std::string_view name) {
  const auto& plain = plain_hidden_names();
  return std::find(plain.begin(), plain.end(), name) != plain.end();
}

bool is_forge_program_folder(std::string_view name) {
  return iequals(name, "workflows") || iequals(name, "actions");
}

bool is_plain_hidden_part(const std::vector<std::string>& parts, std::size_t i) {
  const bool last = i + 1 == parts.size();
  const std::string_view name = parts[i];
  // A sample of a hidden file (".env.example"), which nothing loads.
  if (last && name.size() > 9 && name.ends_with(".example")) return true;
  // A site's published files (security.txt...), which the server only serves.
  if (!last && name == ".well-known") return true;
  // The forge's folder at the top: text and settings it reads there
  // (templates, code owners, funding). Its workflows and actions run
  // programs on its machines and stay out.
  if (i == 0 && name == ".github" && parts.size() >= 2) return !is_forge_program_folder(parts[1]);
  return false;
}

bool is_environment_folder_name(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kEnv = {"site-packages", "dist-packages", "node_modules",
                                                           "__pypackages__", "conda-meta", ".tox", ".nox", ".venv"};
  return std::any_of(kEnv.begin(), kEnv.end(), [&](std::string_view e) { return iequals(e, name); });
}

bool holds_environment_marker(const std::string& dir) {
  return present(joined(dir, "pyvenv.cfg")) || present(joined(dir, "conda-meta"));
}

bool holds_repository_marker(const std::string& dir) { return present(joined(dir, "HEAD")); }

bool is_rule_file(std::string_view rel) {
  const auto parts = path_components(rel);
  if (parts.empty()) return false;
  const std::string& name = parts.back();
  if (name == ".gitignore" || name == ".git") return true;
  const std::size_t n = parts.size();
  if (n >= 2 && parts[n - 2] == ".git") return name == "config" || name == "config.worktree" || name == "commondir";
  return n >= 3 && parts[n - 3] == ".git" && parts[n - 2] == "info" && name == "exclude";
}

RuleView capture_rule_view(const std::string& folder, const std::vector<std::string>& files,
                           const std::vector<std::string>& links) {
  RuleView view;
  view.folder = real_path(folder).value_or(without_trailing_slash(fs::path(folder).lexically_normal().generic_string()));
  for (const auto& l : links) view.links.insert(joined(view.folder, fs::path(l).lexically_normal().generic_string()));
  struct Capturing {
    RuleView* outer;
    explicit Capturing(RuleView* v) : outer(t_capture) { t_capture = v; }
    ~Capturing() { t_capture = outer; }
  } capturing(&view);
  // Each file as it is; then, through the rule's own reading, what the
  // configuration of each repository in the folder includes or names as
  // its excludes file.
  std::vector<std::string> trees = {view.folder};
  for (const auto& f : files) {
    const std::string full = joined(view.folder, fs::path(f).lexically_normal().generic_string());
    bool missing = false;
    (void)read_small_file(full, missing);
    const auto parts = path_components(f);
    const auto git = std::find(parts.begin(), parts.end(), ".git");
    if (git == parts.end()) continue;
    std::string tree = view.folder;
    for (auto it = parts.begin(); it != git; ++it) tree = joined(tree, *it);
    add_unique(trees, tree);
  }
  for (const auto& tree : trees) {
    (void)git_named_paths(tree);
    (void)git_ignores(tree, "-", false);
  }
  return view;
}

RuleViewScope::RuleViewScope(const RuleView* view) : previous_(t_view) { t_view = view; }
RuleViewScope::~RuleViewScope() { t_view = previous_; }
const RuleView* active_rule_view() { return t_view; }

namespace {

std::optional<std::string> refusal_in(std::string_view path, const std::vector<std::string>& roots,
                                      const std::string& cwd) {
  const RuleView* const view = t_view;
  const std::string given = trim(path);
  if (given.empty()) return "no path";
  std::string full = given;
  if (!full.starts_with('/')) {
    if (cwd.empty()) return "no folder";
    full = cwd + "/" + full;
  }
  const auto parts_all = path_components(full);
  if (std::find(parts_all.begin(), parts_all.end(), "..") != parts_all.end()) return "climbs with ..";
  full = "/";
  for (const auto& p : parts_all) full = joined(full, p);

  // The folder it lies in, as given or as resolved.
  std::string real_root, rel;
  for (const auto& r : roots) {
    const std::string root = trim(r);
    if (root.empty() || !root.starts_with('/')) continue;
    const auto real = real_path(root);
    if (!real) continue;
    for (const std::string& form : {without_trailing_slash(fs::path(root).lexically_normal().generic_string()), *real}) {
      if (within(full, form) && full != form) {
        real_root = *real;
        rel = full.substr(form == "/" ? 1 : form.size() + 1);
        break;
      }
    }
    if (!real_root.empty()) break;
  }
  if (real_root.empty()) return "outside the folders";
  const auto parts = path_components(rel);

  // Part by part from the folder, never through a link.
  std::string at = real_root;
  std::vector<std::string> folders = {real_root};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    const std::string next = joined(at, parts[i]);
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT) return "cannot be looked at";
      break;  // what follows is new
    }
    if (S_ISLNK(st.st_mode) || (view && view->links.contains(next))) return "a link";
    if (!last && !S_ISDIR(st.st_mode)) return "not a folder";
    if (last && !S_ISREG(st.st_mode)) return "not a regular file";
    if (last && st.st_nlink != 1) return "a hard link";
    if (!last) folders.push_back(next);
    at = next;
  }

  // By name; where the folder folds case, also as it sees the name
  // ("AGENTſ.md" is AGENTS.md there).
  const bool fold = std::any_of(folders.begin(), folders.end(), [](const std::string& f) { return folds_case(f); });
  std::vector<std::vector<std::string>> spellings = {parts};
  if (fold) {
    std::vector<std::string> folded;
    for (const auto& p : parts) folded.push_back(case_folded(p));
    spellings.push_back(std::move(folded));
  }
  for (const auto& names : spellings) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      const bool last = i + 1 == names.size();
      const std::string& name = names[i];
      if (name.starts_with('.') && !(last && is_plain_hidden_name(name)) && !is_plain_hidden_part(names, i))
        return "hidden";
      if (is_program_setup_name(name, !last) || is_setup_pattern(name) || is_activation(names, i))
        return "program setup";
      if (!last && is_environment_folder_name(name)) return "an environment";
      if ((!last && iends_with(name, ".git")) || (last && iequals(name, "HEAD"))) return "a repository";
    }
  }
  for (const auto& f : folders) {
    if (holds_environment_marker(f)) return "an environment";
    if (holds_repository_marker(f)) return "a repository";
  }

  // What git ignores, and what its configuration names, in every repository
  // the file lies in; the person's configuration also outside of one.
  const std::string target = joined(real_root, rel);
  std::vector<std::string> trees;
  for (std::string d = folders.back();;) {
    if (present(d + "/.git")) add_unique(trees, d);
    if (d == "/") break;
    const auto slash = d.find_last_of('/');
    d = slash == 0 ? "/" : d.substr(0, slash);
  }
  // On a file system that folds letter case, "Bin/x" is "bin/x" and
  // ".GIT" is ".git": names are compared as git compares them there.
  auto same = [fold](const std::string& s) { return fold ? lower_ascii(s) : s; };
  for (const auto& tree : trees) {
    const auto ignored = git_ignores(tree, target.substr(tree == "/" ? 1 : tree.size() + 1), false, fold);
    if (!ignored) return "an ignore file cannot be read";
    if (*ignored) return "ignored by git";
  }
  std::vector<std::string> config_trees = trees;
  for (const auto& r : roots)
    if (const auto real = r.empty() ? std::nullopt : real_path(trim(r))) add_unique(config_trees, *real);
  if (!cwd.empty())
    if (const auto real = real_path(cwd)) add_unique(config_trees, *real);
  for (const auto& tree : config_trees) {
    const GitNamedPaths named = git_named_paths(tree);
    if (!named.complete) return "git's configuration cannot be read";
    const std::string target_named = same(target);
    for (const auto& p : named.paths)
      if (within(target_named, same(p)) || within(target_named, same(resolved_as_far_as_there(p))))
        return "named by git's configuration";
    for (const auto& tail : named.tails) {
      const std::string t = same(tail);
      if (target_named.size() > t.size() && target_named.ends_with(t) &&
          target_named[target_named.size() - t.size() - 1] == '/')
        return "named by git's configuration";
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> project_write_refusal(std::string_view path, const std::vector<std::string>& roots,
                                                 const std::string& cwd, const RuleViews& views) {
  if (auto why = refusal_in(path, roots, cwd)) return why;
  for (const auto& view : views) {
    if (!view) continue;
    RuleViewScope scope(view.get());
    if (auto why = refusal_in(path, roots, cwd)) return why;
  }
  return std::nullopt;
}

}  // namespace qox
