#pragma once
// Which shell commands an agent may run without asking: a small world of
// kubectl, helm and aws queries, optionally piped through text filters, and
// the kinds ("kubectl get", "git status") by which the person can allow a
// command for the rest of a chat. Pure functions of the command text; whatever
// cannot be read with certainty is not read-only.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qox::session {

using Words = std::vector<std::string>;

/// How a sub-command is joined to the one before it.
enum class Joint {
  First,     // nothing before it
  Pipe,      // "|": it reads the previous sub-command's output
  Sequence,  // ";", "&&", "||" or a line break: it runs on its own input
};

struct SubCommand {
  Words words;
  Joint joint = Joint::First;
};

/// A command line read the way the shell would read it.
struct ShellLine {
  std::vector<SubCommand> parts;
  /// An unquoted "\", "*", "?", "[", "{", or a "~" that starts a word or
  /// follows "=" or ":": the shell may turn the words into something other
  /// than what is written.
  bool expands = false;
  /// One of the stderr redirections that the reader drops was there.
  bool redirects = false;
};

/// Reads a command line into sub-commands with their joints. None for syntax
/// this reader does not follow: command substitution, back quotes, escaped
/// quotes, unbalanced quotes, "(", ")", "<", a lone "&", redirections other
/// than "2>&1", "2>/dev/null" and "2>$null" (which are dropped), and a "#"
/// that starts a word (a comment could hide what follows from this reader
/// but not from the shell). None also for a line without any word.
std::optional<ShellLine> parse_shell_line(std::string_view line);

/// The sub-commands' words, or none when `parse_shell_line` gives none or
/// the line expands (so words read here are the words the program gets).
std::optional<std::vector<Words>> split_shell_command(std::string_view line);

/// A read-only kubectl, helm or aws command (at least one word): every
/// option is on the list of options that only shape what its verb shows,
/// in any spelling the program accepts ("_" for "-", "--opt=v", "--opt v",
/// joined short options); no value or word names a URL or a file scheme;
/// no form that never ends (watching, following), no config view, no call
/// whose output holds secrets.
bool is_read_only_command(const Words& words);

/// A text filter that reads only its input stream (head, grep, sort,
/// Select-String...; at least one word).
bool is_read_only_pipeline_step(const Words& words);

/// The distinct kinds of the line's sub-commands that are not read-only
/// filters, in first-seen order (a kind is the program and its verb, with a
/// third word where that word picks what runs: "kubectl config view", "helm
/// get values", "python3 manage.py migrate", "poetry run pytest"; the
/// sub-verbs of a group, up to four words: "gh pr close", "pip cache purge",
/// "gcloud compute instances delete"; "ls" and "pytest" alone, whose words
/// are paths). What a line fetches, starts, removes or runs is part of its
/// kind: every target of make, the packages an installing verb fetches, the
/// image pulled, the chart installed, the repository cloned, the script of
/// "npm run", the task of rake or invoke, the archive "tar xf" extracts, the
/// operands of a verb that changes what they name ("git restore src/a.c",
/// "kubectl delete pod web"), and every word of a program whose words have
/// no known role. A setting verb ("git config", "aws configure set") has a
/// kind only for a key of plain values (names, e-mails, regions, formats),
/// never for one whose value runs, is a credential or a context, and a verb
/// that switches where later calls go ("docker context use") has none.
/// None also when the line does not parse, when a kind word is not plain, when
/// options off the kind's list hide which words are its operands, or when a
/// sub-command is destructive, writes to a destination it is given, or runs
/// another command (rm, find -delete, cp, mv, ln, rsync, tee, sudo, env,
/// xargs, sh, docker run, npx...) or has a sub-verb that reaches a host,
/// opens a shell or removes ("gcloud compute ssh", "git rm"), which a
/// remembered kind must never cover.
std::optional<std::vector<std::string>> command_kinds(std::string_view line);

/// What a kind remembered by "always" may cover in a later line, and what
/// the permission code still has to check: the line's kind, the words that
/// must stay inside the turn's edit folders (names and option values by
/// their role, and the operands that are part of the kind), and the files
/// the program reads by its grammar (a listed archive, a test file), each of
/// which must be there, inside them.
struct RememberedLine {
  std::vector<std::string> kinds;
  Words paths;
  Words files;
};

/// None when "always" can never cover the line: it does not parse, expands
/// (a "$", a glob, a "~", a leading "@"), redirects, chains or pipes (one
/// sub-command only), runs a program that is never remembered (see
/// command_kinds; also ssh, curl, flock, unshare, busybox, perf, kubectl
/// cp/run/debug/attach, docker cp/create/build, git bisect run, and "X exec
/// Y" / "X run Y" when Y is one of them...), names a URL or a file scheme,
/// carries an option that is on neither the read-only rule's list for that
/// program and verb nor the short list of its kind (each read by the
/// program's own grammar: make's -j takes a number only), or has a word
/// past the kind to which the program's table gives no role (a host
/// "git@h:r", a refspec "+main", a version "pkg@1", an assignment "CC=x", a
/// first part naming a host "evil.example/x"). The words of a kind without
/// a table are part of its kind. A file or folder of a word's name gives it
/// no role.
std::optional<RememberedLine> remembered_line(std::string_view line);

/// The whole read-only rule for a line: it parses without expansion, no word
/// holds "$", at least one sub-command is a read-only command, and every
/// other sub-command is a read-only filter fed by "|".
bool is_read_only_line(std::string_view line);

/// The aws describe-/list- calls ("service operation", sorted) whose output
/// holds secrets (function environments, task definitions, instance user
/// data, app and environment settings, passwords, keys...), as the
/// services' own descriptions tell; they ask. Written by
/// tools/aws_read_tables.py.
std::span<const std::string_view> aws_secret_reads();
/// The parameters of the aws describe-/list- operations (sorted), the
/// options such a read may carry besides the global ones.
std::span<const std::string_view> aws_read_parameters();

// ---- Small helpers, exposed for the tests and the permission code. ----

/// ASCII lower case with one trailing ".exe" (any case) removed.
std::string strip_exe_suffix(std::string_view word);
/// The text before the first "=", or the whole word.
std::string_view flag_before_equals(std::string_view word);
/// Whether the flag name of any word is in the table (exact).
bool has_any_flag(const Words& words, const std::vector<std::string_view>& table);
/// The second word unless it starts with "-".
std::optional<std::string> second_word_unless_flag(const Words& words);

}  // namespace qox::session
