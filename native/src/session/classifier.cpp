#include "session/classifier.h"

#include <algorithm>
#include <array>

#include "session/command_options.h"
#include "text/text.h"

namespace qox::session {
namespace {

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
          out_.redirects = true;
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
        case '@':
          // PowerShell puts a variable's items where a word starts with "@"
          // (splatting).
          if (!open_) out_.expands = true;
          word_ += c;
          open_ = true;
          break;
        case '~':
          // The shell puts a home folder where a word starts with "~", and
          // after "=" or ":" in a word that reads as an assignment.
          if (!open_ || word_.empty() || word_.back() == '=' || word_.back() == ':') out_.expands = true;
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

}  // namespace

// ---- Options as allowlists ----

bool all_digits(std::string_view w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The option's name as the program reads it: the text before "=", with "_"
// read as "-" past the leading dashes (kubectl's flag parser does so; for a
// program that does not, the spelling with "_" is no option of its own and
// the program refuses it).
std::string option_name(std::string_view word) {
  std::string name(flag_before_equals(word));
  for (size_t i = 0; i < name.size(); ++i)
    if (name[i] == '_' && i > 1) name[i] = '-';
  return name;
}

namespace {

const Opt* find_opt(std::string_view name, const std::vector<const Opts*>& tables) {
  for (const Opts* t : tables)
    for (const Opt& o : *t)
      if (o.name == name) return &o;
  return nullptr;
}

}  // namespace

// Reads words[from..] against the tables, up to the end, or with `stop` up
// to the first word that is no option nor an option's value (its index is
// returned). None when a word is an option that no table holds, "--" (what
// follows would be read by someone else), a lone "-", or an option whose
// value is missing. A table entry of one dash and several letters ("-race")
// is matched as a whole word before the word is read as joined letters.
std::optional<size_t> read_options(const Words& w, size_t from, const std::vector<const Opts*>& tables,
                                   ReadCall& out, bool stop) {
  for (size_t i = from; i < w.size(); ++i) {
    const std::string& word = w[i];
    if (word.empty() || word[0] != '-') {
      if (stop) return i;
      out.positional.push_back(word);
      continue;
    }
    if (word == "-" || word == "--") return std::nullopt;
    const std::string whole = option_name(word);
    const Opt* o = find_opt(whole, tables);
    if (o || word[1] == '-') {
      if (!o) return std::nullopt;
      std::string value;
      const size_t eq = word.find('=');
      const bool has_eq = eq != std::string::npos;
      if (has_eq) value = word.substr(eq + 1);
      switch (o->arg) {
        case Arg::value:
          if (!has_eq) {
            if (i + 1 >= w.size()) return std::nullopt;
            value = w[++i];
          }
          out.values.push_back(value);
          break;
        case Arg::attached:
          if (has_eq) out.values.push_back(value);
          break;
        case Arg::number:
          if (has_eq && !all_digits(value)) return std::nullopt;
          if (!has_eq && i + 1 < w.size() && all_digits(w[i + 1])) value = w[++i];
          break;
        case Arg::none:
          if (has_eq) {
            value = lower_ascii(value);
            if (value != "true" && value != "false") return std::nullopt;
          }
          break;
      }
      out.options.emplace_back(whole, std::move(value));
      continue;
    }
    // Joined short options: each letter a switch, until one that takes the
    // rest of the word (or the next word) as its value.
    for (size_t j = 1; j < word.size(); ++j) {
      const std::string name{'-', word[j]};
      const Opt* letter = find_opt(name, tables);
      if (!letter) return std::nullopt;
      if (letter->arg == Arg::none) {
        out.options.emplace_back(name, "");
        continue;
      }
      std::string value = word.substr(j + 1);
      if (letter->arg == Arg::number) {
        // make reads "-j4" and "-j 4"; "-j4x" stops it, "-j x" leaves x a target.
        if (!value.empty() && !all_digits(value)) return std::nullopt;
        if (value.empty() && i + 1 < w.size() && all_digits(w[i + 1])) value = w[++i];
        out.options.emplace_back(name, std::move(value));
        break;
      }
      if (starts_with(value, "=")) value.erase(0, 1);
      if (j + 1 == word.size() && letter->arg == Arg::value) {
        if (i + 1 >= w.size()) return std::nullopt;
        value = w[++i];
      }
      if (!value.empty() || letter->arg == Arg::value) out.values.push_back(value);
      out.options.emplace_back(name, std::move(value));
      break;
    }
  }
  return w.size();
}

// A value that names a place to fetch or read: any "scheme://" and the
// file forms ("file:", "fileb:") that some programs read as "load this".
bool names_url_or_file(std::string_view word) {
  const std::string low = lower_ascii(word);
  if (contains(low, "://")) return true;
  return contains(low, "file:") || contains(low, "fileb:");
}

// ---- kubectl ----

const Opts kKubectlGlobal{{"-n", true}, {"--namespace", true}, {"--context", true}, {"--cluster", true},
                          {"--request-timeout", true}};
const Opts kKubectlPrint{{"-o", true},
                         {"--output", true},
                         {"--template", true},
                         {"--allow-missing-template-keys"},
                         {"--show-managed-fields"},
                         {"--no-headers"}};
const Opts kKubectlSelect{{"-l", true},     {"--selector", true}, {"--field-selector", true},
                          {"-A"},           {"--all-namespaces"}, {"--chunk-size", true}};
const Opts kKubectlGet{{"--show-labels"}, {"-L", true},     {"--label-columns", true}, {"--sort-by", true},
                       {"--show-kind"},   {"--ignore-not-found"}, {"--server-print"},  {"--subresource", true}};
const Opts kKubectlDescribe{{"--show-events"}};
const Opts kKubectlLogs{{"-c", true},           {"--container", true},    {"--all-containers"},
                        {"--tail", true},       {"--since", true},        {"--since-time", true},
                        {"--timestamps"},       {"-p"},                   {"--previous"},
                        {"--prefix"},           {"--limit-bytes", true},  {"-l", true},
                        {"--selector", true},   {"--max-log-requests", true}, {"--pod-running-timeout", true},
                        {"--ignore-errors"},    {"--all-pods"}};
const Opts kKubectlTop{{"--sort-by", true}, {"--no-headers"}, {"--containers"}, {"--sum"},
                       {"--use-protocol-buffers"}, {"--show-capacity"}};
const Opts kKubectlExplain{{"--recursive"}, {"--api-version", true}, {"-o", true}, {"--output", true}};
const Opts kKubectlVersion{{"--client"}, {"-o", true}, {"--output", true}};
const Opts kKubectlEvents{{"--for", true}, {"--types", true}};
const Opts kKubectlApiResources{{"--api-group", true}, {"--namespaced"}, {"--sort-by", true}, {"--verbs", true},
                                {"--cached"},          {"--categories", true}};
const Opts kKubectlCanI{{"--list"}, {"--subresource", true}, {"-q"}, {"--quiet"}};
const Opts kKubectlRollout{{"--revision", true}, {"--timeout", true}};
const Opts kNone{};

// The option lists of a kubectl verb (and sub-verb), none for a verb whose
// options are not known.
std::optional<std::vector<const Opts*>> kubectl_opts(const std::string& verb, const std::optional<std::string>& sub) {
  using V = std::vector<const Opts*>;
  if (verb == "get") return V{&kKubectlGlobal, &kKubectlPrint, &kKubectlSelect, &kKubectlGet};
  if (verb == "describe") return V{&kKubectlGlobal, &kKubectlSelect, &kKubectlDescribe};
  if (verb == "logs") return V{&kKubectlGlobal, &kKubectlLogs};
  if (verb == "top") return V{&kKubectlGlobal, &kKubectlSelect, &kKubectlTop};
  if (verb == "explain") return V{&kKubectlGlobal, &kKubectlExplain};
  if (verb == "version") return V{&kKubectlGlobal, &kKubectlVersion};
  if (verb == "events") return V{&kKubectlGlobal, &kKubectlPrint, &kKubectlSelect, &kKubectlEvents};
  if (verb == "api-versions" || verb == "cluster-info") return V{&kKubectlGlobal};
  if (verb == "api-resources") return V{&kKubectlGlobal, &kKubectlPrint, &kKubectlApiResources};
  if (verb == "auth" && sub == "whoami") return V{&kKubectlGlobal, &kKubectlPrint};
  if (verb == "auth" && sub == "can-i") return V{&kKubectlGlobal, &kKubectlSelect, &kKubectlCanI, &kKubectlPrint};
  if (verb == "config" && sub == "get-contexts") return V{&kKubectlGlobal, &kKubectlPrint};
  if (verb == "config" && sub && in({"get-clusters", "get-users", "current-context"}, *sub)) return V{&kKubectlGlobal};
  if (verb == "rollout" && sub && in({"history", "status"}, *sub))
    return V{&kKubectlGlobal, &kKubectlPrint, &kKubectlSelect, &kKubectlRollout};
  return std::nullopt;
}

namespace {

// An output format that reads a file as its template or column list
// (go-template-file, templatefile, jsonpath-file, custom-columns-file).
bool kubectl_output_reads_a_file(const ReadCall& call) {
  for (const auto& [name, value] : call.options)
    if ((name == "-o" || name == "--output") && contains(lower_ascii(value), "file")) return true;
  return false;
}

// A resource word holds only what kubectl's kinds and object names hold
// (letters, digits, ".", "-", "_", ":", "/" and "," between them): a blank or
// anything else could make kubectl read a name that this check did not.
bool kubectl_resource_word(std::string_view w) {
  if (w.empty()) return false;
  for (char c : w)
    if (!is_alnum(c) && c != '.' && c != '-' && c != '_' && c != ':' && c != '/' && c != ',') return false;
  return true;
}

bool kubectl_resources_read_only(const Words& positional) {
  for (size_t i = 1; i < positional.size(); ++i) {
    if (!kubectl_resource_word(positional[i])) return false;
    const std::string low = lower_ascii(positional[i]);
    size_t start = 0;
    while (true) {
      const size_t comma = low.find(',', start);
      const std::string_view piece =
          std::string_view(low).substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      const std::string_view head = piece.substr(0, piece.find_first_of("/."));
      if (head == "secret" || head == "secrets") return false;
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return true;
}

}  // namespace

// ---- helm ----

const Opts kHelmGlobal{{"-n", true}, {"--namespace", true}, {"--kube-context", true}};
const Opts kHelmList{{"-A"},          {"--all-namespaces"}, {"-a"},           {"--all"},           {"-d"},
                     {"--date"},      {"--deployed"},       {"--failed"},     {"--pending"},       {"--superseded"},
                     {"--uninstalled"}, {"--uninstalling"}, {"-m", true},     {"--max", true},     {"--offset", true},
                     {"-o", true},    {"--output", true},   {"-r"},           {"--reverse"},       {"-l", true},
                     {"--selector", true}, {"-q"},          {"--short"},      {"-f", true},        {"--filter", true},
                     {"--no-headers"}, {"--time-format", true}};
// status prints the release's values in its json and yaml forms: only its
// table form is a plain read (checked with the values below).
const Opts kHelmStatus{{"--revision", true}, {"--show-desc"}, {"--show-resources"}, {"-o", true}, {"--output", true}};
const Opts kHelmHistory{{"--max", true}, {"-o", true}, {"--output", true}};
const Opts kHelmVersion{{"--short"}, {"--template", true}};
const Opts kHelmGet{{"--revision", true}, {"-o", true}, {"--output", true}};
const Opts kHelmShow{{"--version", true}, {"--devel"}, {"--jsonpath", true}};
const Opts kHelmSearch{{"-o", true},        {"--output", true}, {"--max-col-width", true}, {"--version", true},
                       {"--versions"},      {"-r"},             {"--regexp"},              {"--devel"},
                       {"--fail-on-no-result"}, {"--list-repo-url"}};
const Opts kHelmColumns{{"--max-col-width", true}};
const Opts kHelmRepoList{{"-o", true}, {"--output", true}};

std::optional<std::vector<const Opts*>> helm_opts(const std::string& verb, const std::optional<std::string>& sub) {
  using V = std::vector<const Opts*>;
  if (verb == "ls" || verb == "list") return V{&kHelmGlobal, &kHelmList};
  if (verb == "status") return V{&kHelmGlobal, &kHelmStatus};
  if (verb == "history") return V{&kHelmGlobal, &kHelmHistory};
  if (verb == "version") return V{&kHelmGlobal, &kHelmVersion};
  // manifest, values, hooks and all print what the release holds, secrets
  // among it (a hook can be a Secret).
  if (verb == "get" && sub && in({"notes", "metadata"}, *sub)) return V{&kHelmGlobal, &kHelmGet};
  if ((verb == "show" || verb == "inspect") && sub && in({"all", "chart", "crds", "readme", "values"}, *sub))
    return V{&kHelmGlobal, &kHelmShow};
  if (verb == "search" && sub && in({"hub", "repo"}, *sub)) return V{&kHelmGlobal, &kHelmSearch};
  if ((verb == "dep" || verb == "dependency") && sub && in({"list", "ls"}, *sub)) return V{&kHelmGlobal, &kHelmColumns};
  if (verb == "plugin" && sub && in({"list", "ls"}, *sub)) return V{&kHelmGlobal};
  if (verb == "repo" && sub && in({"list", "ls"}, *sub)) return V{&kHelmGlobal, &kHelmRepoList};
  return std::nullopt;
}

// ---- aws ----

#include "session/aws_tables.inc"

const Opts kAwsGlobal{{"--profile", true},     {"--region", true},      {"--output", true},
                      {"--query", true},       {"--color", true},       {"--no-cli-pager"},
                      {"--no-paginate"},       {"--cli-read-timeout", true}, {"--cli-connect-timeout", true}};
const Opts kAwsS3Ls{{"--recursive"}, {"--human-readable"}, {"--summarize"}, {"--page-size", true},
                    {"--request-payer", true}};

namespace {

bool is_aws_read_parameter(std::string_view name) {
  return std::binary_search(std::begin(kAwsReadParameters), std::end(kAwsReadParameters), name);
}

bool is_aws_secret_read(const std::string& service, const std::string& op) {
  const std::string call = service + " " + op;
  return std::binary_search(std::begin(kAwsSecretReads), std::end(kAwsSecretReads), std::string_view(call));
}

}  // namespace

// The operations that only read: describe- and list- ones, s3 ls, configure
// list and sts get-caller-identity.
bool aws_read_form(const std::string& service, const std::string& op) {
  if (starts_with(op, "describe-") || starts_with(op, "list-")) return true;
  if (service == "s3") return op == "ls";
  if (service == "configure") return op == "list";
  if (service == "sts") return op == "get-caller-identity";
  return false;
}

namespace {

bool aws_operation_read_only(const std::string& service, const std::string& op) {
  return aws_read_form(service, op) && !is_aws_secret_read(service, op);
}

// The words after an aws operation: every "--name" is a global option or a
// parameter of the read operations (their values follow it, one or more
// words); s3 ls takes its own options and a path.
bool read_aws_operation_words(const Words& w, size_t from, const std::string& service, const std::string& op,
                              ReadCall& out) {
  const bool s3_ls = service == "s3" && op == "ls";
  for (size_t i = from; i < w.size(); ++i) {
    const std::string& word = w[i];
    if (word.empty() || word[0] != '-') {
      (s3_ls ? out.positional : out.values).push_back(word);
      continue;
    }
    if (word.size() < 3 || word[1] != '-') return false;
    const std::string name = option_name(word);
    const Opt* o = find_opt(name, {&kAwsGlobal});
    if (!o && s3_ls) o = find_opt(name, {&kAwsS3Ls});
    if (!o && (s3_ls || !is_aws_read_parameter(name))) return false;
    if (o && o->arg == Arg::value && !contains(word, "=")) {
      if (i + 1 >= w.size()) return false;
      out.values.push_back(w[++i]);
    } else if (contains(word, "=")) {
      out.values.push_back(word.substr(word.find('=') + 1));
    }
    out.options.emplace_back(name, "");
  }
  return true;
}

}  // namespace

// ---- One call of a read-only program ----

std::optional<Prog> read_only_program(const std::string& name) {
  if (name == "kubectl") return Prog::kubectl;
  if (name == "helm") return Prog::helm;
  if (name == "aws") return Prog::aws;
  return std::nullopt;
}

// Reads a kubectl, helm or aws call: leading global options, the verb (and
// its sub-verb right after it), then the verb's options. None when an option
// is on no list: the verb's own when the verb is known, else the global ones.
std::optional<Call> read_call(const Words& words) {
  if (words.empty()) return std::nullopt;
  const auto prog = read_only_program(strip_exe_suffix(words[0]));
  if (!prog) return std::nullopt;
  const Opts& global = *prog == Prog::kubectl ? kKubectlGlobal : *prog == Prog::helm ? kHelmGlobal : kAwsGlobal;

  // Leading options: global ones only, up to the verb.
  ReadCall lead;
  const auto verb_at = read_options(words, 1, {&global}, lead, true);
  if (!verb_at) return std::nullopt;
  const size_t i = *verb_at;
  if (i >= words.size() || words[i].empty()) return std::nullopt;

  Call call{*prog, words[i], std::nullopt, {}, false};
  call.words.options = lead.options;
  call.words.values = lead.values;
  if (i + 1 < words.size() && !starts_with(words[i + 1], "-")) call.sub = words[i + 1];

  if (*prog == Prog::aws) {
    call.words.positional.push_back(call.verb);
    if (!call.sub) return call;
    call.words.positional.push_back(*call.sub);
    // The read forms take the read operations' parameters; any other
    // operation, the global options only.
    call.known = aws_read_form(call.verb, *call.sub);
    if (call.known ? !read_aws_operation_words(words, i + 2, call.verb, *call.sub, call.words)
                   : !read_options(words, i + 2, {&kAwsGlobal}, call.words))
      return std::nullopt;
    return call;
  }
  const auto tables = *prog == Prog::kubectl ? kubectl_opts(call.verb, call.sub) : helm_opts(call.verb, call.sub);
  call.known = tables.has_value();
  if (!read_options(words, i, tables ? *tables : std::vector<const Opts*>{&global}, call.words))
    return std::nullopt;
  return call;
}

bool call_names_url_or_file(const Call& call) {
  for (size_t i = 0; i < call.words.positional.size(); ++i) {
    const std::string& w = call.words.positional[i];
    // s3 ls lists an "s3://" location: no fetch, no file.
    if (call.prog == Prog::aws && call.verb == "s3" && call.sub == "ls" && i >= 2 && starts_with(lower_ascii(w), "s3://") &&
        !names_url_or_file(std::string_view(w).substr(5)))
      continue;
    if (names_url_or_file(w)) return true;
  }
  for (const auto& v : call.words.values)
    if (names_url_or_file(v)) return true;
  return false;
}

bool call_read_only(const Call& call) {
  if (!call.known || call_names_url_or_file(call)) return false;
  const Words& pos = call.words.positional;  // pos[0] is the verb
  switch (call.prog) {
    case Prog::kubectl: {
      if (kubectl_output_reads_a_file(call.words)) return false;
      const std::string& verb = call.verb;
      // cluster-info takes no words ("dump" is another command).
      if (verb == "cluster-info") return pos.size() == 1;
      if (verb == "get" || verb == "describe") return kubectl_resources_read_only(pos);
      // config view prints whatever the kubeconfig holds: client secrets,
      // tokens of auth plugins, their environment.
      return true;
    }
    case Prog::helm:
      if (call.verb == "status")
        for (const auto& [name, value] : call.words.options)
          if ((name == "-o" || name == "--output") && lower_ascii(value) != "table") return false;
      return true;
    case Prog::aws:
      return call.sub && aws_operation_read_only(call.verb, *call.sub);
  }
  return false;
}

// ---- Filters ----

namespace {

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

}  // namespace

std::span<const std::string_view> aws_secret_reads() { return kAwsSecretReads; }
std::span<const std::string_view> aws_read_parameters() { return kAwsReadParameters; }

std::string strip_exe_suffix(std::string_view word) {
  std::string s = lower_ascii(word);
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
  const auto call = read_call(words);
  return call && call_read_only(*call);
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
      if (a.find_first_of("{@([") != std::string::npos || lower_ascii(a) == "-inputobject") return false;
    return true;
  }
  if (prog == "select-string" || prog == "sls") {
    static const Table allowed{"-quiet",      "-pattern",    "-context",      "-notmatch",
                               "-allmatches", "-simplematch", "-casesensitive"};
    if (args.empty()) return false;
    size_t plain = 0;
    for (const auto& a : args) {
      if (is_flag_word(a)) {
        if (!in(allowed, lower_ascii(a))) return false;
      } else if (!is_number_word(a)) {
        ++plain;
      }
    }
    return plain == 1;
  }
  return false;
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
