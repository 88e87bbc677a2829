#include "session/classifier.h"

#include <algorithm>
#include <array>

namespace qox::session {
namespace {

using Table = std::vector<std::string_view>;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool in(const Table& t, std::string_view w) { return std::find(t.begin(), t.end(), w) != t.end(); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// ---- Reading the line ----

// Ends where a dropped stderr redirection target may end.
bool ends_redirection(std::string_view line, size_t at) {
  if (at >= line.size()) return true;
  const char c = line[at];
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ';' || c == '|' || c == '&';
}

class LineReader {
 public:
  explicit LineReader(std::string_view line) : line_(line) { out_.parts.push_back({}); }

  std::optional<ShellLine> read() {
    for (size_t i = 0; i < line_.size(); ++i) {
      const char c = line_[i];
      if (quote_) {
        if (c == quote_)
          quote_ = 0;
        else
          word_ += c;
        continue;
      }
      switch (c) {
        case '"':
        case '\'':
          quote_ = c;
          open_ = true;
          break;
        case '(':
        case ')':
        case '<':
          return std::nullopt;
        case '>': {
          if (!open_ || word_ != "2") return std::nullopt;
          size_t skip = 0;
          for (std::string_view target : {"&1", "/dev/null", "$null"}) {
            if (starts_with(line_.substr(i + 1), target) && ends_redirection(line_, i + 1 + target.size())) {
              skip = target.size();
              break;
            }
          }
          if (skip == 0) return std::nullopt;
          word_.clear();
          open_ = false;
          i += skip;
          break;
        }
        case '&':
          if (i + 1 < line_.size() && line_[i + 1] == '&') {
            ++i;
            next_part(Joint::Sequence);
          } else {
            return std::nullopt;
          }
          break;
        case ' ':
        case '\t':
        case '\r':
          end_word();
          break;
        case '\n':
        case ';':
          next_part(Joint::Sequence);
          break;
        case '|':
          if (i + 1 < line_.size() && line_[i + 1] == '|') {
            ++i;
            next_part(Joint::Sequence);
          } else {
            next_part(Joint::Pipe);
          }
          break;
        case '#':
          // At the start of a word the shell reads a comment up to the line
          // end, where this reader would keep going.
          if (!open_) return std::nullopt;
          word_ += c;
          break;
        case '\\':
        case '*':
        case '?':
        case '[':
        case '{':
          out_.expands = true;
          word_ += c;
          open_ = true;
          break;
        default:
          word_ += c;
          open_ = true;
      }
    }
    if (quote_) return std::nullopt;
    end_word();
    std::vector<SubCommand> parts;
    for (auto& p : out_.parts)
      if (!p.words.empty()) parts.push_back(std::move(p));
    if (parts.empty()) return std::nullopt;
    out_.parts = std::move(parts);
    return std::move(out_);
  }

 private:
  void end_word() {
    if (open_) out_.parts.back().words.push_back(std::move(word_));
    word_.clear();
    open_ = false;
  }

  void next_part(Joint joint) {
    end_word();
    SubCommand& cur = out_.parts.back();
    if (cur.words.empty()) {
      // An empty sub-command is dropped: the next one is fed by a pipe only
      // when every separator in between was one.
      if (cur.joint != Joint::First)
        cur.joint = (cur.joint == Joint::Pipe && joint == Joint::Pipe) ? Joint::Pipe : Joint::Sequence;
      return;
    }
    out_.parts.push_back({{}, joint});
  }

  std::string_view line_;
  ShellLine out_;
  std::string word_;
  bool open_ = false;
  char quote_ = 0;
};

// ---- Flags ----

// The flag is refused: its name is in the table, it is an abbreviation of a
// refused long option (some parsers accept those) and not an option of the
// program in its own right, or it is a short option cluster in which a
// refused letter is reached before any letter that takes the rest of the
// word as its value ("-sURL", "-As URL").
bool refuses_flag(std::string_view word, const Table& table, std::string_view value_letters,
                  const Table& whole = {}) {
  const std::string_view name = flag_before_equals(word);
  if (in(table, name)) return true;
  if (name.size() > 2 && starts_with(name, "--") && !in(whole, name)) {
    for (std::string_view t : table)
      if (starts_with(t, "--") && starts_with(t, name)) return true;
  }
  if (word.size() > 2 && word[0] == '-' && word[1] != '-') {
    std::string letters;
    for (std::string_view t : table)
      if (t.size() == 2 && t[0] == '-' && t[1] != '-') letters += t[1];
    if (!letters.empty()) {
      for (size_t j = 1; j < word.size(); ++j) {
        const char c = word[j];
        if (c == '=') break;
        if (letters.find(c) != std::string::npos) return true;
        if (value_letters.find(c) != std::string_view::npos) break;
      }
    }
  }
  return false;
}

bool refuses_any(const Words& words, size_t from, const Table& table, std::string_view value_letters,
                 const Table& whole = {}) {
  for (size_t i = from; i < words.size(); ++i)
    if (refuses_flag(words[i], table, value_letters, whole)) return true;
  return false;
}

// ---- Read-only programs ----

struct Program {
  Table value;
  Table harmless;
  Table refused;
  // Short options that always take the rest of their word as their value.
  std::string_view value_letters;
  // Options of the program that begin like a refused one but are not it.
  Table whole;
};

const Program kKubectl{
    {"-n", "--namespace", "--context", "--cluster", "--request-timeout"},
    {},
    {"--server", "-s", "--token", "--username", "--password", "--client-key", "--client-certificate",
     "--certificate-authority", "--insecure-skip-tls-verify", "--tls-server-name", "--proxy-url", "--kubeconfig",
     "--user", "--as", "--as-group", "--as-uid", "--raw",
     // They write a file where they are told (a profile, a log, a cache, a
     // cluster dump), read one as preferences, or print the credentials.
     "--profile", "--profile-output", "--output-directory", "--cache-dir", "--log-file", "--log-dir", "--kuberc",
     "--flatten"},
    "nolv",
    {"--client", "--output"},
};

const Program kHelm{
    {"-n", "--namespace", "--kube-context"},
    {},
    {"--kubeconfig", "--kube-apiserver", "--kube-token", "--kube-as-user", "--kube-as-group", "--kube-ca-file",
     "--kube-tls-server-name", "--kube-insecure-skip-tls-verify", "--post-renderer", "--registry-config",
     "--repository-config", "--repository-cache"},
    "",
    {"--repo"},
};

const Program kAws{
    {"--profile", "--region", "--output", "--query", "--color"},
    {"--no-cli-pager", "--no-paginate"},
    {"--endpoint-url", "--no-verify-ssl", "--ca-bundle", "--cli-input-json", "--cli-input-yaml", "--debug"},
    "",
    {},
};

const Table kKubectlFileInput{"-f", "--filename", "-k", "--kustomize"};

// kubectl's output format names a file to read as a template or column list
// (go-template-file, templatefile, jsonpath-file, custom-columns-file). The
// format comes as "-o F", "-oF", "-o=F", "--output F", "--output=F", or after
// other one-letter flags in one word ("-Ao F", "-wojsonpath-file=x").
bool kubectl_output_reads_a_file(const Words& rest) {
  auto names_file = [](std::string_view format) { return contains(lower(format), "file"); };
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& w = rest[i];
    const std::string next = i + 1 < rest.size() ? rest[i + 1] : std::string();
    if (w == "--output") {
      if (names_file(next)) return true;
      continue;
    }
    if (starts_with(w, "--output=")) {
      if (names_file(std::string_view(w).substr(9))) return true;
      continue;
    }
    if (w.size() < 2 || w[0] != '-' || w[1] == '-') continue;
    for (size_t j = 1; j < w.size(); ++j) {
      const char c = w[j];
      if (c == 'o') {
        std::string_view value = std::string_view(w).substr(j + 1);
        if (starts_with(value, "=")) value.remove_prefix(1);
        if (names_file(value.empty() ? std::string_view(next) : value)) return true;
        break;
      }
      if (c == '=' || kKubectl.value_letters.find(c) != std::string_view::npos) break;
    }
  }
  return false;
}

bool kubectl_resources_read_only(const Words& positional) {
  for (size_t i = 1; i < positional.size(); ++i) {
    const std::string& w = positional[i];
    if (starts_with(w, "-")) continue;
    const std::string low = lower(w);
    size_t start = 0;
    while (true) {
      const size_t comma = low.find(',', start);
      const std::string_view piece = std::string_view(low).substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      const std::string_view head = piece.substr(0, piece.find_first_of("/."));
      if (head == "secret" || head == "secrets") return false;
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return !refuses_any(positional, 0, kKubectlFileInput, kKubectl.value_letters);
}

// Whether a word after the verb that is not a flag equals `sub`: cobra finds
// a sub-command past the flags ("cluster-info --output-directory=d dump").
bool any_positional_is(const Words& positional, std::string_view sub) {
  for (size_t i = 1; i < positional.size(); ++i)
    if (positional[i] == sub) return true;
  return false;
}

bool kubectl_verb_read_only(const std::string& verb, const std::optional<std::string>& sub, const Words& positional) {
  static const Table always{"top", "logs", "explain", "version", "events", "api-versions", "api-resources"};
  if (in(always, verb)) return true;
  if (verb == "cluster-info") return !any_positional_is(positional, "dump");
  if (verb == "auth") return sub && in({"whoami", "can-i"}, *sub);
  if (verb == "config")
    return sub && in({"view", "get-contexts", "get-clusters", "get-users", "current-context"}, *sub);
  // rollout reads its resources from -f/-k files like get does.
  if (verb == "rollout")
    return sub && in({"history", "status"}, *sub) &&
           !refuses_any(positional, 0, kKubectlFileInput, kKubectl.value_letters);
  if (verb == "get" || verb == "describe") return kubectl_resources_read_only(positional);
  return false;
}

bool helm_verb_read_only(const std::string& verb, const std::optional<std::string>& sub) {
  if (in({"ls", "list", "status", "history", "version"}, verb)) return true;
  // manifest, values and all print the release's secrets.
  if (verb == "get") return sub && in({"notes", "hooks", "metadata"}, *sub);
  if (verb == "show" || verb == "inspect") return sub && in({"all", "chart", "crds", "readme", "values"}, *sub);
  if (verb == "search") return sub && in({"hub", "repo"}, *sub);
  if (in({"dep", "dependency", "plugin", "repo"}, verb)) return sub && in({"list", "ls"}, *sub);
  return false;
}

bool aws_operation_read_only(const std::string& service, const std::optional<std::string>& op) {
  if (!op) return false;
  if (starts_with(*op, "describe-") || starts_with(*op, "list-")) return true;
  if (service == "s3") return *op == "ls";
  if (service == "configure") return *op == "list";
  if (service == "sts") return *op == "get-caller-identity";
  return false;
}

// ---- Filters ----

bool is_option_cluster(std::string_view w) {
  if (w.size() < 2 || w[0] != '-') return false;
  for (size_t i = 1; i < w.size(); ++i)
    if (!is_alnum(w[i]) && w[i] != ',' && w[i] != '.') return false;
  return true;
}

bool is_number_word(std::string_view w) {
  size_t i = 0;
  while (i < w.size() && w[i] == '+') ++i;
  if (i == w.size()) return false;
  for (; i < w.size(); ++i)
    if (w[i] < '0' || w[i] > '9') return false;
  return true;
}

bool is_flag_word(std::string_view w) { return !w.empty() && w[0] == '-' && !is_number_word(w.substr(1)); }

size_t operand_count(const Words& args) {
  return static_cast<size_t>(std::count_if(args.begin(), args.end(), [](const std::string& a) {
    return !is_option_cluster(a) && !is_number_word(a);
  }));
}

bool any_cluster_has(const Words& args, std::string_view letters) {
  for (const auto& a : args)
    if (is_option_cluster(a) && a.find_first_of(letters, 1) != std::string::npos) return true;
  return false;
}

// grep as its own option parser reads the arguments: a pattern given with -e
// (attached or in the next word) leaves every other operand a file, and -f,
// -d, -r, -R make it read files. Only a stdin-only grep passes.
bool grep_reads_only_its_input(const Words& args) {
  bool pattern_by_option = false;
  size_t operands = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w.size() < 2 || w[0] != '-') {
      ++operands;
      continue;
    }
    for (size_t j = 1; j < w.size(); ++j) {
      const char c = w[j];
      if (c == 'f' || c == 'd' || c == 'r' || c == 'R') return false;
      if (c == 'e' || c == 'A' || c == 'B' || c == 'C' || c == 'D' || c == 'm') {
        if (c == 'e') pattern_by_option = true;
        if (j + 1 == w.size()) ++i;  // the value is the next word
        break;
      }
    }
  }
  return pattern_by_option ? operands == 0 : operands == 1;
}

// ---- Kinds ----

bool plain_kind_word(std::string_view w) {
  if (w.empty() || w[0] == '-') return false;
  for (char c : w)
    if (!is_alnum(c) && c != '-' && c != '_' && c != '.' && c != ':') return false;
  return true;
}

// Programs that destroy what their arguments name, write to a destination
// their arguments give, or run another command given in their arguments: a
// kind remembered for one use of them ("cp a.txt") would cover any other
// ("cp a.txt ../.ssh/authorized_keys").
bool never_remembered(const Words& words) {
  static const Table programs{
      "rm", "rmdir", "unlink", "shred", "dd", "truncate", "wipefs", "mkfs",
      "cp", "mv", "install", "ln", "link", "rsync", "scp", "tee", "sponge", "chmod", "chown", "chgrp",
      "sudo", "doas", "su", "pkexec", "env", "xargs", "parallel", "sh", "bash", "dash", "zsh", "ksh", "fish",
      "eval", "exec", "command", "builtin", "source", ".", "nohup", "timeout", "nice", "ionice", "time",
      "watch", "setsid", "stdbuf", "chroot", "strace", "npx", "pnpx", "bunx", "uvx",
      "if", "then", "else", "elif", "while", "until", "do"};
  static const Table runs_second{"run", "exec"};
  const std::string prog = strip_exe_suffix(words[0]);
  if (in(programs, prog) || starts_with(prog, "mkfs.")) return true;
  const std::string second = words.size() > 1 ? words[1] : "";
  const std::string third = words.size() > 2 ? words[2] : "";
  if (prog == "docker" || prog == "podman") {
    if (in(runs_second, second)) return true;
    if ((second == "compose" || second == "container") && in(runs_second, third)) return true;
  }
  if (prog == "kubectl" && second == "exec") return true;
  if (prog == "npm" && second == "exec") return true;
  if ((prog == "pnpm" || prog == "yarn") && (second == "dlx" || second == "exec")) return true;
  if (prog == "pipx" && second == "run") return true;
  if (prog == "git" && second == "clean") return true;
  if (prog == "find") {
    static const Table actions{"-delete", "-exec", "-execdir", "-ok", "-okdir",
                               "-fprint", "-fprint0", "-fprintf", "-fls"};
    for (size_t i = 1; i < words.size(); ++i)
      if (in(actions, words[i])) return true;
  }
  return false;
}

size_t kind_length(const std::string& prog, const Words& words) {
  if (prog == "gcloud" || prog == "az" || prog == "aws") return 3;
  if (words.size() < 2) return 2;
  const std::string& second = words[1];
  if (prog == "kubectl") return in({"config", "rollout", "auth", "certificate", "set", "create"}, second) ? 3 : 2;
  if (prog == "helm") return in({"repo", "dependency", "dep", "plugin", "registry"}, second) ? 3 : 2;
  if (prog == "git") return in({"stash", "remote", "worktree", "submodule", "config"}, second) ? 3 : 2;
  if (prog == "docker")
    return in({"compose", "image", "container", "volume", "network", "system"}, second) ? 3 : 2;
  return 2;
}

}  // namespace

std::string strip_exe_suffix(std::string_view word) {
  std::string s = lower(word);
  if (s.size() >= 4 && s.compare(s.size() - 4, 4, ".exe") == 0) s.resize(s.size() - 4);
  return s;
}

std::string_view flag_before_equals(std::string_view word) { return word.substr(0, word.find('=')); }

bool has_any_flag(const Words& words, const std::vector<std::string_view>& table) {
  for (const auto& w : words)
    if (in(table, flag_before_equals(w))) return true;
  return false;
}

std::optional<std::string> second_word_unless_flag(const Words& words) {
  if (words.size() < 2 || starts_with(words[1], "-")) return std::nullopt;
  return words[1];
}

std::optional<ShellLine> parse_shell_line(std::string_view line) {
  if (contains(line, "`") || contains(line, "$(") || contains(line, "\\\"") || contains(line, "\\'"))
    return std::nullopt;
  return LineReader(line).read();
}

std::optional<std::vector<Words>> split_shell_command(std::string_view line) {
  auto parsed = parse_shell_line(line);
  if (!parsed || parsed->expands) return std::nullopt;
  std::vector<Words> out;
  for (auto& p : parsed->parts) out.push_back(std::move(p.words));
  return out;
}

bool is_read_only_command(const Words& words) {
  if (words.empty()) return false;
  const std::string prog = strip_exe_suffix(words[0]);
  const Program* p = prog == "kubectl" ? &kKubectl : prog == "helm" ? &kHelm : prog == "aws" ? &kAws : nullptr;
  if (!p) return false;
  const Words rest(words.begin() + 1, words.end());

  size_t i = 0;
  while (i < rest.size() && starts_with(rest[i], "-")) {
    const std::string_view name = flag_before_equals(rest[i]);
    if (in(p->value, name))
      i += contains(rest[i], "=") ? 1 : 2;
    else if (in(p->harmless, name))
      i += 1;
    else
      return false;
  }
  if (i >= rest.size()) return false;

  if (refuses_any(rest, 0, p->refused, p->value_letters, p->whole)) return false;
  if (p == &kAws) {
    for (const auto& w : rest) {
      const std::string low = lower(w);
      if (contains(low, "file://") || contains(low, "fileb://")) return false;
    }
  }

  const Words positional(rest.begin() + static_cast<std::ptrdiff_t>(i), rest.end());
  const std::string& verb = positional[0];
  const auto sub = second_word_unless_flag(positional);
  if (p == &kKubectl) return !kubectl_output_reads_a_file(rest) && kubectl_verb_read_only(verb, sub, positional);
  if (p == &kHelm) return helm_verb_read_only(verb, sub);
  return aws_operation_read_only(verb, sub);
}

bool is_read_only_pipeline_step(const Words& words) {
  if (words.empty()) return false;
  const std::string prog = strip_exe_suffix(words[0]);
  const Words args(words.begin() + 1, words.end());
  if (in({"head", "tail", "uniq", "wc"}, prog)) return operand_count(args) == 0;
  if (prog == "sort") return operand_count(args) == 0 && !any_cluster_has(args, "oTS");
  if (in({"grep", "egrep", "fgrep"}, prog)) {
    if (operand_count(args) != 1 || any_cluster_has(args, "rRfd")) return false;
    for (const auto& a : args)
      if (a.size() >= 2 && starts_with(a, "--")) return false;
    return grep_reads_only_its_input(args);
  }
  if (in({"select", "select-object", "sort-object", "measure", "measure-object"}, prog)) {
    for (const auto& a : args)
      if (a.find_first_of("{@([") != std::string::npos || lower(a) == "-inputobject") return false;
    return true;
  }
  if (prog == "select-string" || prog == "sls") {
    static const Table allowed{"-quiet",      "-pattern",    "-context",      "-notmatch",
                               "-allmatches", "-simplematch", "-casesensitive"};
    if (args.empty()) return false;
    size_t plain = 0;
    for (const auto& a : args) {
      if (is_flag_word(a)) {
        if (!in(allowed, lower(a))) return false;
      } else if (!is_number_word(a)) {
        ++plain;
      }
    }
    return plain == 1;
  }
  return false;
}

std::optional<std::vector<std::string>> command_kinds(std::string_view line) {
  const auto parsed = parse_shell_line(line);
  if (!parsed) return std::nullopt;
  std::vector<std::string> kinds;
  for (const auto& part : parsed->parts) {
    const Words& words = part.words;
    if (is_read_only_pipeline_step(words)) continue;
    if (never_remembered(words)) return std::nullopt;
    const std::string prog = strip_exe_suffix(words[0]);
    const size_t n = std::min(kind_length(prog, words), words.size());
    std::string kind;
    for (size_t i = 0; i < n; ++i) {
      const std::string& w = i == 0 ? prog : words[i];
      if (!plain_kind_word(w)) return std::nullopt;
      if (i) kind += ' ';
      kind += w;
    }
    if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(std::move(kind));
  }
  if (kinds.empty()) return std::nullopt;
  return kinds;
}

bool is_read_only_line(std::string_view line) {
  const auto parsed = parse_shell_line(line);
  if (!parsed || parsed->expands) return false;
  for (const auto& part : parsed->parts)
    for (const auto& w : part.words)
      if (contains(w, "$")) return false;
  bool any_command = false;
  for (size_t i = 0; i < parsed->parts.size(); ++i) {
    const SubCommand& part = parsed->parts[i];
    if (is_read_only_command(part.words)) {
      any_command = true;
      continue;
    }
    // A filter counts only when it reads the previous sub-command's output;
    // on its own it would read whatever its input is.
    if (i > 0 && part.joint == Joint::Pipe && is_read_only_pipeline_step(part.words)) continue;
    return false;
  }
  return any_command;
}

}  // namespace qox::session
