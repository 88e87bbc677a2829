#pragma once
// The grammar both command rules read words by: a program's options as an
// allowlist, each read the way the program's own parser reads it, and the
// calls of the programs the read-only rule knows. Shared by the read-only
// rule (classifier.cpp) and what "always" remembers (always_kinds.cpp).
//
// Every program gets, per verb, the list of options that only shape what is
// shown or which part of the work runs. An option on no list asks, whatever
// it is, so a flag added by a later release of the program is never taken
// for harmless.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "session/classifier.h"

namespace qox::session {

using Table = std::vector<std::string_view>;

inline bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
inline bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }
inline bool in(const Table& t, std::string_view w) { return std::find(t.begin(), t.end(), w) != t.end(); }
inline bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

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
using Opts = std::vector<Opt>;

/// The empty list: no option at all.
extern const Opts kNone;

bool all_digits(std::string_view w);

/// The option's name as the program reads it: the text before "=", with "_"
/// read as "-" past the leading dashes.
std::string option_name(std::string_view word);

/// A call's words once its options are read: what is neither an option nor
/// an option's value, and the options with their values.
struct ReadCall {
  Words positional;
  std::vector<std::pair<std::string, std::string>> options;  // name, value ("" for a switch)
  Words values;
};

/// Reads words[from..] against the tables, up to the end, or with `stop` up
/// to the first word that is no option nor an option's value (its index is
/// returned). None when a word is an option that no table holds, "--" (what
/// follows would be read by someone else), a lone "-", or an option whose
/// value is missing. A table entry of one dash and several letters ("-race")
/// is matched as a whole word before the word is read as joined letters.
std::optional<size_t> read_options(const Words& w, size_t from, const std::vector<const Opts*>& tables,
                                   ReadCall& out, bool stop = false);

/// A value that names a place to fetch or read: any "scheme://" and the
/// file forms ("file:", "fileb:") that some programs read as "load this".
bool names_url_or_file(std::string_view word);

// ---- The read-only rule's programs ----

enum class Prog { kubectl, helm, aws };

struct Call {
  Prog prog;
  std::string verb;                // aws: the service
  std::optional<std::string> sub;  // aws: the operation
  ReadCall words;                  // from the verb on (its positional words start with the verb)
  bool known = false;              // the verb's options are known (else only the global ones were allowed)
};

std::optional<Prog> read_only_program(const std::string& name);

/// Reads a kubectl, helm or aws call: leading global options, the verb (and
/// its sub-verb right after it), then the verb's options. None when an
/// option is on no list: the verb's own when the verb is known, else the
/// global ones.
std::optional<Call> read_call(const Words& words);
bool call_names_url_or_file(const Call& call);
/// A known verb's call that passes the whole read-only rule.
bool call_read_only(const Call& call);

/// The option lists of a kubectl or helm verb (and sub-verb), none for a
/// verb whose options are not known.
std::optional<std::vector<const Opts*>> kubectl_opts(const std::string& verb, const std::optional<std::string>& sub);
std::optional<std::vector<const Opts*>> helm_opts(const std::string& verb, const std::optional<std::string>& sub);
/// The aws operations that only read (describe-, list-, s3 ls...).
bool aws_read_form(const std::string& service, const std::string& op);

}  // namespace qox::session
