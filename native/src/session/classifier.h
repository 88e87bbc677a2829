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
