#include "session/classifier.h"

#include <algorithm>
#include <array>

#include "text/text.h"

namespace qox::session {
namespace {

using Table = std::vector<std::string_view>;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool in(const Table& t, std::string_view w) { return std::find(t.begin(), t.end(), w) != t.end(); }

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

// ---- Options as allowlists ----
//
// Every program the read-only rule knows gets, per verb, the list of options
// that only shape what is shown (format, selectors, namespace, limits). An
// option on no list asks, whatever it is, so a flag added by a later release
// of the program is never taken for harmless.

// How an option takes its value, as the program's own parser reads it.
enum class Arg {
  none,      // a switch
  value,     // "--opt=v", "--opt v", "-ov", "-o v"
  attached,  // only "--opt=v" or "-ov": a next word is not its value (git's --color, --unified)
  number,    // GNU make's -j and --jobs: a number joined, or the next word when it is all digits;
             // any other next word is a target
};

struct Opt {
  constexpr Opt(std::string_view n, bool takes_value = false) : name(n), arg(takes_value ? Arg::value : Arg::none) {}
  constexpr Opt(std::string_view n, Arg a) : name(n), arg(a) {}
  std::string_view name;  // "--namespace" or "-n"
  Arg arg = Arg::none;
};

bool all_digits(std::string_view w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}
using Opts = std::vector<Opt>;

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

const Opt* find_opt(std::string_view name, const std::vector<const Opts*>& tables) {
  for (const Opts* t : tables)
    for (const Opt& o : *t)
      if (o.name == name) return &o;
  return nullptr;
}

// A call's words once its options are read: what is neither an option nor
// an option's value, and the options with their values.
struct ReadCall {
  Words positional;
  std::vector<std::pair<std::string, std::string>> options;  // name, value ("" for a switch)
  Words values;
};

// Reads words[from..] against the tables, up to the end, or with `stop` up
// to the first word that is no option nor an option's value (its index is
// returned). None when a word is an option that no table holds, "--" (what
// follows would be read by someone else), a lone "-", or an option whose
// value is missing. A table entry of one dash and several letters ("-race")
// is matched as a whole word before the word is read as joined letters.
std::optional<size_t> read_options(const Words& w, size_t from, const std::vector<const Opts*>& tables,
                                   ReadCall& out, bool stop = false) {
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

bool is_aws_read_parameter(std::string_view name) {
  return std::binary_search(std::begin(kAwsReadParameters), std::end(kAwsReadParameters), name);
}

bool is_aws_secret_read(const std::string& service, const std::string& op) {
  const std::string call = service + " " + op;
  return std::binary_search(std::begin(kAwsSecretReads), std::end(kAwsSecretReads), std::string_view(call));
}

// The operations that only read: describe- and list- ones, s3 ls, configure
// list and sts get-caller-identity.
bool aws_read_form(const std::string& service, const std::string& op) {
  if (starts_with(op, "describe-") || starts_with(op, "list-")) return true;
  if (service == "s3") return op == "ls";
  if (service == "configure") return op == "list";
  if (service == "sts") return op == "get-caller-identity";
  return false;
}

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

// ---- One call of a read-only program ----

enum class Prog { kubectl, helm, aws };

struct Call {
  Prog prog;
  std::string verb;                // aws: the service
  std::optional<std::string> sub;  // aws: the operation
  ReadCall words;                  // from the verb on (its positional words start with the verb)
  bool known = false;              // the verb's options are known (else only the global ones were allowed)
};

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

// A verb that runs the program named by the next word ("bundle exec rspec",
// "poetry run pytest", "uv run", "mise exec").
bool runs_its_words(const Words& words) {
  return words.size() > 2 && in({"exec", "run"}, words[1]) && !starts_with(words[2], "-");
}

// Programs that destroy what their arguments name, write to a destination
// their arguments give, run another command given in their arguments, or
// reach a host their arguments name: a kind remembered for one use of them
// ("cp a.txt", "ssh web1") would cover any other ("cp a.txt
// ../.ssh/authorized_keys", "ssh web1 'rm -rf ~/app'").
bool never_remembered(const Words& words) {
  static const Table programs{
      "rm", "rmdir", "unlink", "shred", "dd", "truncate", "wipefs", "mkfs",
      "cp", "mv", "install", "ln", "link", "rsync", "scp", "tee", "sponge", "chmod", "chown", "chgrp",
      "sudo", "doas", "su", "pkexec", "runuser", "setpriv", "env", "xargs", "parallel",
      "sh", "bash", "dash", "zsh", "ksh", "fish", "csh", "tcsh",
      "eval", "exec", "command", "builtin", "source", ".", "nohup", "timeout", "nice", "ionice", "time",
      "watch", "setsid", "stdbuf", "chroot", "strace", "ltrace", "gdb", "npx", "pnpx", "bunx", "uvx",
      "flock", "sg", "newgrp", "unshare", "nsenter", "busybox", "toybox", "systemd-run", "script", "expect",
      "at", "batch", "crontab", "taskset", "numactl", "prlimit", "chpst", "firejail", "bwrap", "capsh",
      "run0", "perf", "valgrind", "xvfb-run", "dbus-run-session", "proxychains", "proxychains4", "torsocks",
      "hyperfine", "entr", "watchexec", "fakeroot", "faketime", "unbuffer", "gosu", "su-exec",
      "ssh", "sftp", "mosh", "curl", "wget", "nc", "ncat", "netcat", "socat", "telnet", "ftp", "lftp",
      "if", "then", "else", "elif", "while", "until", "do"};
  const std::string prog = strip_exe_suffix(words[0]);
  if (in(programs, prog) || starts_with(prog, "mkfs.")) return true;
  const std::string second = words.size() > 1 ? words[1] : "";
  const std::string third = words.size() > 2 ? words[2] : "";
  // "bundle exec X", "poetry run X", "uv run X": what X is decides.
  if (runs_its_words(words) && never_remembered(Words(words.begin() + 2, words.end()))) return true;
  // A sub-verb that reaches a host, opens a shell or removes ("gcloud
  // compute ssh", "fly ssh console", "git rm", "manage.py shell").
  static const Table sub_verbs{"ssh", "scp", "sftp", "mosh", "telnet", "rsync", "sh", "bash", "dash", "zsh",
                               "sudo", "su", "rm", "shell", "console"};
  for (size_t i = 1; i < std::min<size_t>(words.size(), 4) && !starts_with(words[i], "-"); ++i)
    if (in(sub_verbs, words[i])) return true;
  if (prog == "docker" || prog == "podman") {
    static const Table runs{"run", "exec", "cp", "create", "build", "buildx", "builder", "commit", "import", "load"};
    if (in(runs, second)) return true;
    if ((second == "compose" || second == "container" || second == "image") && in(runs, third)) return true;
  }
  if (prog == "kubectl" &&
      in({"exec", "cp", "run", "debug", "attach", "port-forward", "proxy", "plugin", "kustomize"}, second))
    return true;
  // Compose's own program spells its verbs the same way.
  if ((prog == "docker-compose" || prog == "podman-compose") &&
      in({"run", "exec", "cp", "create", "build"}, second))
    return true;
  // kubectl's configuration setters point every later call elsewhere (a
  // server, a credential command, a TLS check turned off).
  if (prog == "kubectl" && second == "config" &&
      (starts_with(third, "set") || starts_with(third, "unset") || starts_with(third, "use") ||
       starts_with(third, "rename") || starts_with(third, "delete")))
    return true;
  // "npm x" and "bun x" are npx and bunx.
  if ((prog == "npm" || prog == "bun") && (second == "exec" || second == "x")) return true;
  if ((prog == "pnpm" || prog == "yarn") && (second == "dlx" || second == "exec")) return true;
  if (prog == "pipx" && second == "run") return true;
  if (prog == "git") {
    if (in({"clean", "filter-branch", "difftool", "mergetool"}, second)) return true;
    if (second == "bisect" && third == "run") return true;
    if (second == "submodule" && third == "foreach") return true;
  }
  if (prog == "find") {
    static const Table actions{"-delete", "-exec", "-execdir", "-ok", "-okdir",
                               "-fprint", "-fprint0", "-fprintf", "-fls"};
    for (size_t i = 1; i < words.size(); ++i)
      if (in(actions, words[i])) return true;
  }
  return false;
}

// A script run by its interpreter ("python3 manage.py migrate"): the script's
// first word picks what it does, so it is part of the kind.
bool names_a_script(std::string_view w) {
  const size_t dot = w.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  static const Table ext{"py", "js", "mjs", "cjs", "ts", "mts", "rb", "pl", "php", "sh", "lua", "r", "jl"};
  return in(ext, lower_ascii(w.substr(dot + 1)));
}

struct KindOpts;
const KindOpts* find_kind_opts(std::string_view kind);

// A word that reads as a sub-verb: a lower-case letter, then lower-case
// letters, digits and "-".
bool verb_like(std::string_view w) {
  if (w.empty() || w[0] < 'a' || w[0] > 'z') return false;
  for (char c : w)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// The kind of a program with groups of sub-verbs ("gh pr close", "terraform
// state rm", "pip cache purge", "gcloud compute instances delete") takes
// each next word that reads as a verb, up to four words: "always" on a list
// never covers a delete of the same group.
size_t with_sub_verbs(size_t n, const Words& words) {
  while (n < 4 && n < words.size() && verb_like(words[n])) ++n;
  return n;
}

size_t kind_length(const std::string& prog, const Words& words) {
  if (prog == "aws") return 3;
  if (prog == "gcloud" || prog == "az") return with_sub_verbs(3, words);
  // Their words are only paths, each checked on its own.
  if (prog == "ls" || prog == "pytest" || prog == "rspec") return 1;
  // Every target is part of the kind (its options were taken out by
  // words_for_kind).
  if (prog == "make") return words.size();
  if (words.size() < 2) return 2;
  const std::string& second = words[1];
  if (prog == "kubectl") return in({"config", "rollout", "auth", "certificate", "set", "create"}, second) ? 3 : 2;
  // helm get notes reads what get values would print with secrets.
  if (prog == "helm") return in({"repo", "dependency", "dep", "plugin", "registry", "get"}, second) ? 3 : 2;
  if (prog == "git") return in({"stash", "remote", "worktree", "submodule", "config"}, second) ? 3 : 2;
  if (prog == "docker")
    return in({"compose", "image", "container", "volume", "network", "system"}, second) ? 3 : 2;
  if (words.size() > 2 && names_a_script(second) && !starts_with(words[2], "-")) return 3;
  // The archive extracted names what is written: part of the kind.
  if (prog == "tar" && second == "xf" && words.size() > 2 && !starts_with(words[2], "-")) return 3;
  // What "exec" or "run" starts is part of the kind with its own kind ("poetry
  // run python manage.py test"), unless the kind has a list of its own ("npm
  // run" runs the project's scripts).
  if (runs_its_words(words) && !find_kind_opts(prog + " " + second)) {
    static const Table interpreters{"python", "python3", "python2", "pypy", "pypy3", "ruby", "node", "nodejs",
                                    "perl", "php", "bun", "deno", "lua", "luajit", "rscript", "julia", "tsx",
                                    "ts-node"};
    if (!in(interpreters, strip_exe_suffix(words[2]))) return 3;
    return 2 + kind_length(strip_exe_suffix(words[2]), Words(words.begin() + 2, words.end()));
  }
  if (find_kind_opts(prog) || find_kind_opts(prog + " " + second)) return 2;
  return with_sub_verbs(2, words);
}

// What the words past a kind are to the program, by its own grammar.
enum class Role {
  kind,  // what it fetches, starts, removes or runs (a package, an image, a script,
         // a task, a target, an operand of a destructive verb): part of the kind
  name,  // names and paths that only pick what is shown or worked on (a revision,
         // a remote, a branch, a container, a test filter, a package pattern);
         // one shaped like a path still has to stay inside the folders
  file,  // a file it reads (an archive listed, a test file it loads): a regular
         // file that is there, inside the folders
  none,  // it takes no word at all
};

// The options "always" lets through for kinds that are not read-only: a
// short list each, of options that change nothing but how the work is shown
// or which part of it runs, and the role of the words past the kind. A kind
// without a list takes no option at all and its words are part of it.
struct KindOpts {
  std::string_view kind;
  Opts opts;
  Role role = Role::name;
  // Its words may hold ":" (a test "a.py::t"): it names no host nor refspec
  // for this kind.
  bool colon = false;
};

const std::vector<KindOpts>& kind_opts() {
  static const Opts git_log_view{{"--oneline"}, {"-n", true}, {"--max-count", true}, {"--graph"}, {"--decorate"},
                                 {"--all"}, {"--stat"}, {"--name-only"}, {"--name-status"}, {"--format", Arg::attached},
                                 {"--pretty", Arg::attached}, {"--since", true}, {"--until", true}, {"--author", true},
                                 {"--grep", true}, {"-p"}, {"--patch"}, {"--follow"}, {"--reverse"},
                                 {"--no-merges"}, {"--first-parent"}, {"--abbrev-commit"}, {"--date", true},
                                 {"-i"}, {"--no-patch"}, {"-s"}, {"--no-color"}, {"--color", Arg::attached}};
  static const Opts diff_view{{"--stat"}, {"--numstat"}, {"--shortstat"}, {"--name-only"}, {"--name-status"},
                              {"--cached"}, {"--staged"}, {"--no-color"}, {"-w"}, {"--ignore-all-space"},
                              {"--word-diff"}, {"--unified", Arg::attached}, {"--check"}, {"--summary"}, {"--minimal"},
                              {"--no-ext-diff"}, {"-p"}, {"--patch"}, {"--no-patch"}};
  static const Opts script_run{{"--silent"}, {"-s"}, {"--if-present"}};
  static const Opts install{{"--save-dev"}, {"-D"}, {"--no-save"}, {"--frozen-lockfile"}, {"--prefer-offline"},
                            {"--no-audit"}, {"--no-fund"}, {"--ignore-scripts"}, {"--legacy-peer-deps"}};
  static const Opts cargo{{"--release"}, {"--all-features"}, {"--no-default-features"}, {"--features", true},
                          {"--workspace"}, {"-p", true}, {"--package", true}, {"--lib"}, {"--bins"}, {"--tests"},
                          {"--all-targets"}, {"-q"}, {"--quiet"}, {"-v"}, {"--verbose"}, {"--locked"},
                          {"--offline"}};
  static const Opts go{{"-v"}, {"-race"}, {"-count", true}, {"-run", true}, {"-short"}, {"-cover"},
                       {"-timeout", true}, {"-bench", true}, {"-failfast"}};
  static const Opts make{{"-j", Arg::number}, {"--jobs", Arg::number}, {"-k"}, {"--keep-going"}, {"-s"}, {"--silent"}, {"-q"}};
  static const Opts pytest{{"-q"}, {"-v"}, {"-x"}, {"-k", true}, {"-m", true}, {"--tb", true}, {"-s"}, {"--lf"},
                           {"--ff"}, {"--maxfail", true}};
  static const Opts ls{{"-l"}, {"-a"}, {"-A"}, {"-h"}, {"-t"}, {"-r"}, {"-S"}, {"-R"}, {"-1"}, {"-d"}, {"-F"}};
  static const Opts docker_list{{"-a"}, {"--all"}, {"-q"}, {"--quiet"}, {"--format", true}, {"--filter", true},
                                {"-f", true}, {"--no-trunc"}, {"-n", true}, {"--last", true}, {"-s"}, {"--size"}};
  static const Opts docker_logs{{"--tail", true}, {"-n", true}, {"--since", true}, {"--until", true}, {"-t"},
                                {"--timestamps"}, {"--no-color"}};
  static const Opts compose_up{{"-d"}, {"--detach"}, {"--remove-orphans"}, {"--no-build"}, {"--wait"}};
  static const std::vector<KindOpts> table{
      {"git status", {{"-s"}, {"--short"}, {"-b"}, {"--branch"}, {"--porcelain"}, {"--long"}, {"-v"},
                      {"--verbose"}, {"--ignored"}, {"--show-stash"}}},
      {"git diff", diff_view},
      {"git log", git_log_view},
      {"git show", git_log_view},
      {"git branch", {{"-a"}, {"--all"}, {"-r"}, {"--remotes"}, {"-v"}, {"--verbose"}, {"--list"},
                      {"--show-current"}, {"--merged"}, {"--no-merged"}}},
      {"git fetch", {{"--all"}, {"--prune"}, {"-p"}, {"--tags"}, {"-q"}, {"--quiet"}, {"-v"}, {"--dry-run"}}},
      {"git pull", {{"--ff-only"}, {"--rebase"}, {"--no-rebase"}, {"-q"}, {"--quiet"}}},
      {"git push", {{"-u"}, {"--set-upstream"}, {"--tags"}, {"-q"}, {"--quiet"}}},
      {"git add", {{"-A"}, {"--all"}, {"-u"}, {"--update"}, {"-v"}, {"--verbose"}, {"-N"}, {"--intent-to-add"},
                   {"-n"}, {"--dry-run"}}},
      {"git commit", {{"-m", true}, {"--message", true}, {"-a"}, {"--all"}, {"--no-edit"}, {"-q"}, {"--quiet"},
                      {"-s"}, {"--signoff"}, {"-v"}}},
      // A word after checkout may be a branch or a path whose changes it
      // throws away, and the two cannot be told apart here.
      {"git checkout", {{"-b", true}, {"-q"}, {"--quiet"}, {"--detach"}}, Role::kind},
      {"git switch", {{"-c", true}, {"--create", true}, {"-q"}, {"--quiet"}, {"--detach"}}},
      {"git rebase", {{"--continue"}, {"--abort"}, {"--skip"}, {"--autostash"}, {"--no-autostash"}}},
      {"git stash list", {{"--stat"}, {"-p"}}, Role::none},
      {"git stash push", {{"-m", true}, {"--message", true}, {"-u"}, {"--include-untracked"}, {"-k"},
                          {"--keep-index"}, {"-q"}}},
      {"git stash pop", {{"--index"}, {"-q"}}},
      {"git stash apply", {{"--index"}, {"-q"}}},
      // The test script gets the words: test files of the project.
      {"npm test", script_run, Role::file},
      {"pnpm test", script_run, Role::file},
      {"yarn test", script_run, Role::file},
      {"bun test", {}, Role::file},
      // The script a runner starts is part of the kind.
      {"npm run", script_run, Role::kind},
      {"pnpm run", script_run, Role::kind},
      {"yarn run", script_run, Role::kind},
      {"npm install", install, Role::kind},
      {"npm i", install, Role::kind},
      {"npm ci", install, Role::none},
      {"pnpm install", install, Role::kind},
      {"pnpm i", install, Role::kind},
      {"yarn install", install, Role::none},
      {"bun install", install, Role::kind},
      {"cargo build", cargo, Role::none},
      {"cargo test", cargo},
      {"cargo check", cargo, Role::none},
      {"cargo clippy", cargo, Role::none},
      {"go build", go},
      {"go test", go},
      {"go vet", go},
      // Every target is part of the kind: "make test" never covers "make test deploy".
      {"make", make, Role::kind},
      {"pytest", pytest, Role::name, true},
      // rspec loads the test files it is given.
      {"rspec", {{"--format", true}, {"-f", true}, {"--fail-fast"}, {"--only-failures"}}, Role::file},
      {"ls", ls},
      {"docker ps", docker_list, Role::none},
      {"docker images", docker_list},
      // Stopped, not removed: "docker start" starts what its words name.
      {"docker stop", {}},
      {"docker logs", docker_logs},
      {"docker compose ps", docker_list},
      {"docker compose logs", docker_logs},
      // The services started are part of the kind.
      {"docker compose up", compose_up, Role::kind},
      {"docker compose down", {{"--remove-orphans"}}, Role::none},
      {"tar tf", {{"-v"}, {"-z"}, {"-j"}, {"-J"}, {"--verbose"}}, Role::file},
      // The archive and the members extracted name what is written.
      {"tar xf", {{"-v"}, {"-z"}, {"-j"}, {"-J"}, {"--verbose"}}, Role::kind},
      // Reads of a pull request, an issue, a run, a repository by its number or name.
      {"gh pr view", {}},
      {"gh pr diff", {}},
      {"gh pr checks", {}},
      {"gh pr list", {}, Role::none},
      {"gh issue view", {}},
      {"gh issue list", {}, Role::none},
      {"gh run view", {}},
      {"gh run list", {}, Role::none},
  };
  return table;
}

const KindOpts* find_kind_opts(std::string_view kind) {
  for (const auto& k : kind_opts())
    if (k.kind == kind) return &k;
  return nullptr;
}

// A program whose kind is the program alone or with a target ("make",
// "pytest", "ls") reads its listed options anywhere: "make -j4 test" is of
// the kind "make test". Its words with the options taken out, else the
// words as they are.
Words words_for_kind(const std::string& prog, const Words& words) {
  const KindOpts* own = find_kind_opts(prog);
  if (!own) return words;
  ReadCall call;
  if (!read_options(words, 1, {&own->opts}, call)) return words;
  Words out{words[0]};
  out.insert(out.end(), call.positional.begin(), call.positional.end());
  return out;
}

// ---- Settings ----
//
// A setting verb is remembered only for keys whose value is plain: a name,
// an e-mail, a region, an output format, a yes or no. A key whose value is a
// program, a path that will run, a credential, a place to fetch from or a
// context every later call goes to is on no list, whatever it is.

struct Setter {
  std::string_view verb;  // the words before the key
  Table keys;
  bool fold_case = false;   // git reads section and key names in any case
  bool joined = false;      // "key=value" in one word (az)
  bool last_part = false;   // only the key's last "." part counts ("profile.dev.region")
};

const std::vector<Setter>& setters() {
  static const Table git_keys{"user.name", "user.email", "init.defaultbranch", "pull.rebase", "pull.ff",
                              "push.default", "push.autosetupremote", "fetch.prune", "rebase.autostash",
                              "core.autocrlf", "color.ui", "merge.conflictstyle", "diff.colormoved"};
  static const Table js_keys{"init-author-name", "init-author-email", "init-license", "init-version", "loglevel",
                             "fund", "audit", "progress", "save-exact", "color"};
  static const Table yarn_keys{"init-author-name", "init-author-email", "init-license", "init-version",
                               "enableTelemetry", "enableProgressBars", "enableColors"};
  static const std::vector<Setter> table{
      {"git config set", git_keys, true},
      {"git config", git_keys, true},
      {"npm config set", js_keys},
      {"pnpm config set", js_keys},
      {"yarn config set", yarn_keys},
      {"pip config set", {"global.timeout", "global.disable-pip-version-check", "global.progress-bar",
                          "global.no-color"}},
      {"poetry config", {"virtualenvs.in-project"}},
      {"aws configure set", {"region", "output"}, false, false, true},
      {"gcloud config set", {"compute/region", "compute/zone", "run/region", "functions/region", "core/verbosity",
                             "core/disable_usage_reporting"}},
      {"gh config set", {"git_protocol", "prompt", "spinner", "color_labels", "accessible_colors"}},
      {"az config set", {"core.output", "defaults.location", "core.only_show_errors", "core.collect_telemetry"},
       false, true},
  };
  return table;
}

// The setter whose verb the words begin with, and how many words it takes.
std::optional<std::pair<const Setter*, size_t>> setter_of(const Words& words) {
  for (const Setter& st : setters()) {
    size_t n = 0;
    std::string_view rest = st.verb;
    bool match = true;
    while (!rest.empty()) {
      const size_t blank = rest.find(' ');
      const std::string_view part = rest.substr(0, blank);
      const bool ok = n < words.size() && (n == 0 ? strip_exe_suffix(words[0]) == part : words[n] == part);
      if (!ok) {
        match = false;
        break;
      }
      ++n;
      rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    }
    if (match) return std::make_pair(&st, n);
  }
  return std::nullopt;
}

// A value a plain key may take: letters (any alphabet), digits, blanks and
// ".@-_+"; never an option.
bool plain_value(std::string_view w) {
  if (w.empty() || w[0] == '-') return false;
  for (char c : w) {
    const auto u = static_cast<unsigned char>(c);
    if (!is_alnum(c) && u < 0x80 && c != ' ' && c != '.' && c != '@' && c != '-' && c != '_' && c != '+')
      return false;
  }
  return true;
}

bool plain_key(const Setter& st, std::string key) {
  if (st.fold_case) key = lower_ascii(key);
  if (st.last_part) {
    const size_t dot = key.rfind('.');
    if (dot != std::string::npos) {
      for (char c : key.substr(0, dot))
        if (!is_alnum(c) && c != '.' && c != '-' && c != '_') return false;
      key = key.substr(dot + 1);
    }
  }
  return in(st.keys, key);
}

// A verb that sets what later calls use or switches where they go ("gh
// secret set", "heroku config:set", "kubectl set image", "docker context
// use", "terraform workspace select", "gcloud config configurations
// activate", "az account set", "npm login"), outside the settings above.
bool sets_or_switches(const std::string& prog, const Words& words) {
  if (prog == "make" || runs_its_words(words)) return false;
  for (size_t i = 1; i < std::min<size_t>(words.size(), 4) && !starts_with(words[i], "-"); ++i) {
    const std::string& w = words[i];
    if (in({"set", "unset", "use", "use-context", "activate", "select", "login", "logout"}, w) ||
        starts_with(w, "set-") || starts_with(w, "unset-") || w.ends_with(":set") || w.ends_with(":unset"))
      return true;
  }
  return false;
}

// ---- What a line is, for "always" ----

// A word past the kind that "always" may let through: a plain path or name
// (letters, digits, "._/-", the "~" and "^" of git revisions, any non-ASCII
// letter). What else a word may hold makes it something other than a path:
// a host ("git@host:repo", "host:repo"), a version fetched ("pkg@1"), a
// forced or deleting refspec ("+main", ":main"), an assignment ("CC=..."),
// more than one word. Nor a path whose first part names a host
// ("registry.example.com/app", "evil.example/tool").
bool plain_word_past_kind(std::string_view w, bool colon) {
  if (w.empty() || w[0] == '-') return false;
  for (char c : w) {
    const auto u = static_cast<unsigned char>(c);
    if (!is_alnum(c) && u < 0x80 && c != '.' && c != '_' && c != '/' && c != '-' && c != '~' && c != '^' &&
        !(colon && c == ':'))
      return false;
  }
  const size_t slash = w.find('/');
  if (slash != std::string_view::npos) {
    const std::string_view first = w.substr(0, slash);
    const size_t dot = first.find('.', 1);
    if (dot != std::string_view::npos && first != ".." && dot + 1 < first.size()) return false;
  }
  return true;
}

// A kind whose verb fetches and installs what its words name ("uv pip
// install", "yarn global add", "gh extension install", "cargo add"): the
// names are part of the kind. The read-only programs' verbs ("kubectl get")
// are not of them, and a kind with a list of its own keeps its own rule.
bool installs(const std::string& prog, const Words& kind_words, const KindOpts* own) {
  if (read_only_program(prog) || own) return false;
  for (size_t i = 1; i < kind_words.size(); ++i)
    if (in({"install", "i", "add", "get", "require"}, kind_words[i])) return true;
  return false;
}

std::string kind_text(const std::string& prog, const Words& words, size_t n) {
  std::string kind = prog;
  for (size_t i = 1; i < n; ++i) kind += " " + words[i];
  return kind;
}

// One sub-command as "always" sees it: its kind, the words that must stay
// inside the folders (names, option values, and the kind's own operands),
// the files it reads (each must be there), and whether a remembered kind may
// cover it at all (every option on the list, every word with a role).
struct Reading {
  std::string kind;
  Words paths;
  Words files;
  bool coverable = true;
};

// Appends words that are part of the kind; none when one is not plain.
bool join_kind(Reading& r, const Words& operands) {
  for (const auto& w : operands) {
    if (!plain_word_past_kind(w, true) || names_url_or_file(w)) return false;
    r.kind += " " + w;
    r.paths.push_back(w);
  }
  return true;
}

std::optional<Reading> read_kind(const Words& all) {
  const std::string prog = strip_exe_suffix(all[0]);
  // "bundle exec X", "poetry run X": X read by its own table, the runner's
  // words before its kind.
  if (runs_its_words(all) && !find_kind_opts(prog + " " + all[1])) {
    if (!plain_kind_word(prog) || !plain_kind_word(all[1])) return std::nullopt;
    auto inner = read_kind(Words(all.begin() + 2, all.end()));
    if (!inner) return std::nullopt;
    inner->kind = prog + " " + all[1] + " " + inner->kind;
    return inner;
  }

  if (const auto setter = setter_of(all)) {
    const auto& [st, n] = *setter;
    Reading r{std::string(st->verb), {}, {}, true};
    if (n >= all.size()) return r;
    std::string key = all[n];
    Words values(all.begin() + static_cast<std::ptrdiff_t>(n) + 1, all.end());
    if (st->joined) {
      const size_t eq = key.find('=');
      if (eq == std::string::npos || !values.empty()) return std::nullopt;
      values.push_back(key.substr(eq + 1));
      key.resize(eq);
    }
    if (!plain_key(*st, key) || values.size() > 1) return std::nullopt;
    for (const auto& v : values)
      if (!plain_value(v)) return std::nullopt;
    return r;
  }
  if (sets_or_switches(prog, all)) return std::nullopt;

  if (read_only_program(prog)) {
    if (all.size() == 1) return Reading{prog, {}, {}, true};
    const size_t n = std::min(kind_length(prog, all), all.size());
    for (size_t i = 1; i < n; ++i)
      if (!plain_kind_word(all[i])) return std::nullopt;
    Reading r{kind_text(prog, all, n), {}, {}, true};
    const auto call = read_call(all);
    if (!call) {
      // A read verb with an option off its list keeps its kind, which
      // covers nothing of this line; any other verb's operands cannot be
      // told from option values.
      const auto sub = second_word_unless_flag(Words(all.begin() + 1, all.end()));
      const bool read_verb = prog == "aws" ? sub && aws_read_form(all[1], *sub)
                             : prog == "kubectl" ? kubectl_opts(all[1], sub).has_value()
                                                 : helm_opts(all[1], sub).has_value();
      if (!read_verb) return std::nullopt;
      r.coverable = false;
      return r;
    }
    if (call->known) {
      // The read-only rule's own lists: a known verb must pass the whole
      // rule (no secrets, no watching form) to be covered.
      r.coverable = !call_names_url_or_file(*call) && call_read_only(*call);
      const Words& pos = call->words.positional;  // from the verb on
      for (size_t i = std::min(n - 1, pos.size()); i < pos.size(); ++i) r.paths.push_back(pos[i]);
      for (const auto& v : call->words.values) r.paths.push_back(v);
      return r;
    }
    // Any other verb changes what its words name (delete, apply, install,
    // rollout restart...): they are part of the kind, and no option may
    // pick another namespace, context, region or release.
    if (!call->words.options.empty() || !call->words.values.empty()) return std::nullopt;
    if (!join_kind(r, Words(all.begin() + static_cast<std::ptrdiff_t>(n), all.end()))) return std::nullopt;
    return r;
  }

  const Words words = words_for_kind(prog, all);
  const size_t n = std::min(kind_length(prog, words), words.size());
  const Words head(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(n));
  if (!plain_kind_word(prog)) return std::nullopt;
  for (size_t i = 1; i < n; ++i)
    if (!plain_kind_word(words[i])) return std::nullopt;
  Reading r{kind_text(prog, words, n), {}, {}, true};

  const KindOpts* own = find_kind_opts(r.kind);
  const KindOpts* single = find_kind_opts(prog);
  // A kind that holds a word more than its list's ("tar xf a.tar").
  if (!own && words.size() > 2) own = find_kind_opts(prog + " " + words[1]);
  if (installs(prog, head, own)) {
    // Its options (none) may come anywhere; the rest are the names it
    // installs, each a plain name of the kind.
    ReadCall call;
    if (!read_options(words, n, {&kNone}, call)) return std::nullopt;
    for (const auto& name : call.positional) {
      if (!plain_kind_word(name)) return std::nullopt;
      r.kind += " " + name;
    }
    return r;
  }
  if (!own) own = single;
  const Role role = own ? own->role : Role::kind;
  ReadCall rest;
  bool read = false;
  if (single && own == single) {
    // Its options may come before the kind's words (see words_for_kind).
    read = read_options(all, 1, {&single->opts}, rest).has_value();
    if (read)
      rest.positional.erase(rest.positional.begin(),
                            rest.positional.begin() +
                                static_cast<std::ptrdiff_t>(std::min(n - 1, rest.positional.size())));
  } else {
    read = read_options(words, n, {own ? &own->opts : &kNone}, rest).has_value();
  }
  if (!read) {
    // An option off the list: which words are its values and which are
    // operands cannot be told. Where the operands are part of the kind,
    // the line has no kind at all.
    if (role == Role::kind) return std::nullopt;
    r.coverable = false;
    return r;
  }
  for (auto& v : rest.values) r.paths.push_back(std::move(v));
  switch (role) {
    case Role::kind:
      if (!join_kind(r, rest.positional)) return std::nullopt;
      break;
    case Role::none:
      if (!rest.positional.empty()) r.coverable = false;
      break;
    case Role::name:
    case Role::file:
      for (auto& w : rest.positional) {
        if (!plain_word_past_kind(w, own->colon)) r.coverable = false;
        (role == Role::name ? r.paths : r.files).push_back(std::move(w));
      }
      break;
  }
  return r;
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

std::optional<std::vector<std::string>> command_kinds(std::string_view line) {
  const auto parsed = parse_shell_line(line);
  if (!parsed) return std::nullopt;
  std::vector<std::string> kinds;
  for (const auto& part : parsed->parts) {
    const Words& words = part.words;
    if (is_read_only_pipeline_step(words)) continue;
    if (never_remembered(words)) return std::nullopt;
    auto found = read_kind(words);
    if (!found) return std::nullopt;
    if (std::find(kinds.begin(), kinds.end(), found->kind) == kinds.end()) kinds.push_back(std::move(found->kind));
  }
  if (kinds.empty()) return std::nullopt;
  return kinds;
}

std::optional<RememberedLine> remembered_line(std::string_view line) {
  const auto parsed = parse_shell_line(line);
  if (!parsed || parsed->expands || parsed->redirects || parsed->parts.size() != 1) return std::nullopt;
  const Words& words = parsed->parts[0].words;
  const bool read_only_program_call = read_only_program(strip_exe_suffix(words[0])).has_value();
  for (const auto& w : words)
    if (contains(w, "$") || (!read_only_program_call && names_url_or_file(w))) return std::nullopt;
  if (never_remembered(words)) return std::nullopt;
  auto found = read_kind(words);
  if (!found || !found->coverable) return std::nullopt;
  return RememberedLine{{std::move(found->kind)}, std::move(found->paths), std::move(found->files)};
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
