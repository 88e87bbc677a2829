// What "always" remembers: the kind of a command the person allowed for the
// rest of a chat, and which later lines that kind covers, each program read
// by its own grammar.
#include "session/always_kinds.h"

#include <algorithm>

#include "session/command_options.h"
#include "text/text.h"

namespace qox::session {
namespace {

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

// Build tools whose every word past their options is a target, task or goal
// (what runs): "make test", "./gradlew test", "mvn verify".
bool every_word_is_a_target(std::string_view prog) {
  return in({"make", "gradle", "gradlew", "./gradlew", "mvn", "mvnw", "./mvnw"}, prog);
}

// A program word a kind may start with: a plain name, or a build wrapper of
// the project run from its folder.
bool kind_program(std::string_view prog) {
  return plain_kind_word(prog) || prog == "./gradlew" || prog == "./mvnw";
}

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
  if (prog == "ls" || prog == "pytest" || prog == "rspec" || prog == "ctest") return 1;
  // Every target is part of the kind (its options were taken out by
  // words_for_kind).
  if (every_word_is_a_target(prog)) return words.size();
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
  // Options that are part of the kind, as written, with their value: what a
  // push sends ("--tags", "--force"), which step of a rebase runs
  // ("--continue"), the file a build writes ("-o bin/app"), the target built.
  Opts in_kind = {};
  // The words after "--", handed to what the program runs (a test script,
  // the test binary): none when it takes no "--", else their options' list
  // and the role of their other words.
  const Opts* after_dashes = nullptr;
  Role after_role = Role::name;
  // A further check of the options read (values of a fixed set).
  bool (*check)(const ReadCall&) = nullptr;
  // Its words that are part of the kind are the build's labels ("//...",
  // "//app:test"), named from the workspace's root rather than paths.
  bool labels = false;
};

// The test scripts' runners (jest, vitest, mocha, node --test) as the words
// after "npm test --" reach them: name filters, coverage, how many workers,
// how much is shown. Options that load code (a config, a setup file, a
// reporter, a transform, a module to require) or name another root are on
// no list.
const Opts kScriptArgs{{"-t", true},          {"--testNamePattern", true}, {"--testPathPattern", true},
                       {"--coverage"},        {"--no-coverage"},           {"--runInBand"},
                       {"-i"},                {"--bail"},                  {"--ci"},
                       {"--silent"},          {"--verbose"},               {"--passWithNoTests"},
                       {"--maxWorkers", true}, {"--detectOpenHandles"},    {"--forceExit"},
                       {"--no-cache"},        {"--onlyChanged"},           {"--changedSince", true},
                       {"--grep", true},      {"-g", true},                {"--testTimeout", true},
                       {"--no-watch"},        {"--watch", Arg::attached},  {"--watchAll", Arg::attached}};
// What a linter or builder a script starts gets after "npm run X --": how
// much it shows, how many warnings fail it, no watching.
const Opts kRunArgs{{"--quiet"}, {"--max-warnings", true}, {"--no-watch"}, {"--watch", Arg::attached},
                    {"--watchAll", Arg::attached}};

// A runner's watch mode never ends: only "--watch=false" is a plain run.
bool watch_off(const ReadCall& call) {
  for (const auto& [name, value] : call.options)
    if ((name == "--watch" || name == "--watchAll") && value != "false") return false;
  return true;
}
// The test binary's own options (libtest): which tests, how many threads,
// what is shown; no log file.
const Opts kTestBinaryArgs{{"--test-threads", true}, {"--nocapture"}, {"--show-output"}, {"--ignored"},
                           {"--include-ignored"},    {"--exact"},     {"-q"},            {"--quiet"},
                           {"--skip", true},         {"--list"},      {"--color", true}};

// pytest-cov writes its reports where a "html:DIR" value says: only the
// report kinds themselves, written in their usual place.
bool plain_cov_reports(const ReadCall& call) {
  for (const auto& [name, value] : call.options)
    if (name == "--cov-report" &&
        !in({"term", "term-missing", "term:skip-covered", "term-missing:skip-covered", "html", "xml", "json",
             "lcov", "annotate"},
            value))
      return false;
  return true;
}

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
  static const Opts go{{"-v"},         {"-race"},          {"-count", true},    {"-run", true},     {"-short"},
                       {"-cover"},     {"-timeout", true}, {"-bench", true},    {"-failfast"},      {"-benchmem"},
                       {"-tags", true}, {"-shuffle", true}, {"-json"},          {"-cpu", true},     {"-list", true},
                       {"-skip", true}, {"-p", true},      {"-parallel", true}, {"-covermode", true}, {"-coverpkg", true},
                       {"-trimpath"}};
  static const Opts cargo_test = [] {
    Opts o = cargo;
    o.insert(o.end(), {{"--doc"}, {"--no-fail-fast"}, {"--test", true}, {"--bins"}, {"-j", true}, {"--jobs", true}});
    return o;
  }();
  static const Opts yarn_test = [] {
    Opts o = script_run;
    o.insert(o.end(), kScriptArgs.begin(), kScriptArgs.end());
    return o;
  }();
  static const Opts gradle{{"-q"},           {"--quiet"},       {"-i"},          {"--info"},
                           {"--offline"},    {"--console", true}, {"--stacktrace"}, {"--no-daemon"},
                           {"--parallel"},   {"--continue"},    {"--build-cache"}, {"--no-build-cache"},
                           {"--rerun-tasks"}, {"--warning-mode", true}, {"--tests", true}};
  // -Dtest is the test filter; any other property may name a program, an
  // agent or another repository, and asks.
  static const Opts maven{{"-q"},         {"--quiet"},       {"-B"},          {"--batch-mode"},
                          {"-o"},         {"--offline"},     {"-e"},          {"--errors"},
                          {"-T", true},   {"--threads", true}, {"-ntp"},      {"--no-transfer-progress"},
                          {"-pl", true},  {"--projects", true}, {"-am"},      {"--also-make"},
                          {"-Dtest", Arg::attached}, {"-DskipTests"}, {"-Dsurefire.failIfNoSpecifiedTests", Arg::attached}};
  static const Opts dotnet_build{{"-c", true},         {"--configuration", true}, {"--no-restore"},
                                 {"-v", true},         {"--verbosity", true},     {"--nologo"},
                                 {"-f", true},         {"--framework", true},     {"--no-incremental"}};
  static const Opts dotnet_test = [] {
    Opts o = dotnet_build;
    o.insert(o.end(), {{"--no-build"}, {"--filter", true}, {"--list-tests"}});
    return o;
  }();
  static const Opts make{{"-j", Arg::number}, {"--jobs", Arg::number}, {"-k"}, {"--keep-going"}, {"-s"}, {"--silent"}, {"-q"}};
  static const Opts pytest{{"-q"},          {"-v"},           {"-x"},            {"-k", true},       {"-m", true},
                           {"--tb", true},  {"-s"},           {"--lf"},          {"--ff"},           {"--maxfail", true},
                           {"-n", true},    {"-r", true},     {"--cov", Arg::attached}, {"--cov-report", true},
                           {"--no-cov"},    {"--cov-fail-under", true}, {"--durations", true}, {"--sw"},
                           {"--stepwise"},  {"--co"},         {"--collect-only"}, {"-l"},            {"--showlocals"},
                           {"--no-header"}, {"--disable-warnings"}, {"--exitfirst"}, {"--quiet"},     {"--verbose"},
                           {"--last-failed"}, {"--failed-first"}, {"--capture", true}, {"--strict-markers"},
                           {"--runxfail"}, {"--timeout", true}};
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
      // A name after branch is a branch it makes.
      {"git branch", {{"-a"}, {"--all"}, {"-r"}, {"--remotes"}, {"-v"}, {"--verbose"}, {"--list"},
                      {"--show-current"}, {"--merged"}, {"--no-merged"}}, Role::kind},
      {"git fetch", {{"--all"}, {"--prune"}, {"-p"}, {"--tags"}, {"-q"}, {"--quiet"}, {"-v"}, {"--dry-run"}}},
      // The remote, the branch and what else a pull fetches or a push sends
      // (every tag, a forced update) are part of the kind.
      {"git pull", {{"--ff-only"}, {"--rebase"}, {"--no-rebase"}, {"-q"}, {"--quiet"}}, Role::kind, false,
       {{"--tags"}, {"--force"}, {"-f"}}},
      {"git push", {{"-u"}, {"--set-upstream"}, {"-q"}, {"--quiet"}, {"-v"}, {"--verbose"}, {"-n"}, {"--dry-run"}},
       Role::kind, false,
       {{"--tags"}, {"--force"}, {"-f"}}},
      {"git add", {{"-A"}, {"--all"}, {"-u"}, {"--update"}, {"-v"}, {"--verbose"}, {"-N"}, {"--intent-to-add"},
                   {"-n"}, {"--dry-run"}}},
      {"git commit", {{"-m", true}, {"--message", true}, {"-a"}, {"--all"}, {"--no-edit"}, {"-q"}, {"--quiet"},
                      {"-s"}, {"--signoff"}, {"-v"}}},
      // A word after checkout may be a branch or a path whose changes it
      // throws away, and the two cannot be told apart here.
      {"git checkout", {{"-b", true}, {"-q"}, {"--quiet"}, {"--detach"}}, Role::kind},
      {"git switch", {{"-c", true}, {"--create", true}, {"-q"}, {"--quiet"}, {"--detach"}}},
      // The branch rebased onto is part of the kind; continuing, abandoning
      // and skipping a commit are kinds of their own.
      {"git rebase", {{"--autostash"}, {"--no-autostash"}}, Role::kind, false,
       {{"--continue"}, {"--abort"}, {"--skip"}}},
      {"git stash list", {{"--stat"}, {"-p"}}, Role::none},
      {"git stash push", {{"-m", true}, {"--message", true}, {"-u"}, {"--include-untracked"}, {"-k"},
                          {"--keep-index"}, {"-q"}}},
      {"git stash pop", {{"--index"}, {"-q"}}},
      {"git stash apply", {{"--index"}, {"-q"}}},
      // The test script gets the words: test files of the project, and after
      // "--" the test runner's own filters (yarn hands them on without it).
      {"npm test", script_run, Role::file, false, {}, &kScriptArgs, Role::file},
      {"pnpm test", script_run, Role::file, false, {}, &kScriptArgs, Role::file},
      {"yarn test", yarn_test, Role::file, false, {}, &kScriptArgs, Role::file},
      {"bun test", {}, Role::file},
      // The script a runner starts is part of the kind.
      {"npm run", script_run, Role::kind, false, {}, &kRunArgs, Role::file},
      {"pnpm run", script_run, Role::kind, false, {}, &kRunArgs, Role::file},
      {"yarn run", script_run, Role::kind},
      {"npm install", install, Role::kind},
      {"npm i", install, Role::kind},
      {"npm ci", install, Role::none},
      {"pnpm install", install, Role::kind},
      {"pnpm i", install, Role::kind},
      {"yarn install", install, Role::none},
      {"bun install", install, Role::kind},
      {"cargo build", cargo, Role::none},
      // Test filters name tests by their path ("parser::tests"); after "--"
      // the test binary's own options.
      {"cargo test", cargo_test, Role::name, true, {}, &kTestBinaryArgs, Role::name},
      {"cargo fmt", {{"--check"}, {"--all"}, {"-q"}, {"--quiet"}, {"-v"}, {"-p", true}, {"--package", true}},
       Role::none},
      {"cargo check", cargo, Role::none},
      {"cargo clippy", cargo, Role::none},
      // The file a build writes is part of the kind.
      {"go build", go, Role::name, false, {{"-o", true}}},
      {"go test", go},
      {"go vet", go},
      // Every target is part of the kind: "make test" never covers "make test deploy".
      {"make", make, Role::kind},
      {"pytest", pytest, Role::name, true, {}, nullptr, Role::name, plain_cov_reports},
      // Every task and goal is part of the kind; a test filter is not.
      {"./gradlew", gradle, Role::kind},
      {"gradlew", gradle, Role::kind},
      {"gradle", gradle, Role::kind},
      {"mvn", maven, Role::kind},
      {"mvnw", maven, Role::kind},
      {"./mvnw", maven, Role::kind},
      // The build folder; the targets built are part of the kind.
      {"cmake --build", {{"-j", Arg::number}, {"--parallel", Arg::number}, {"--config", true}, {"--clean-first"},
                         {"-v"}, {"--verbose"}},
       Role::name, false, {{"--target", true}, {"-t", true}}},
      // Which tests run, how many at once, how much is shown; the folder
      // tested is part of the kind. No script (-S), log file (-O), resource
      // or fixture file, nor a build and test run (--build-and-test).
      {"ctest", {{"-R", true}, {"--tests-regex", true}, {"-E", true}, {"--exclude-regex", true},
                 {"-j", Arg::number}, {"--parallel", Arg::number}, {"--output-on-failure"}, {"-V"}, {"--verbose"}},
       Role::none, false, {{"--test-dir", true}}},
      // The project tested or built; no collector, adapter, settings file,
      // logger, environment or build property, which load code or write
      // elsewhere.
      {"dotnet test", dotnet_test},
      {"bazel test", {{"--test_output", true}, {"--test_filter", true}, {"-k"}, {"--keep_going"},
                      {"--nocache_test_results"}},
       Role::kind, false, {}, nullptr, Role::name, nullptr, true},
      {"dotnet build", dotnet_build},
      // Which tests run again (the failed, the stale), in what order, how
      // much is shown; the test files it loads are the project's.
      {"mix test", {{"--failed"}, {"--stale"}, {"--trace"}, {"--seed", Arg::number}, {"--max-failures", Arg::number}},
       Role::file},
      // The task run is part of the kind; how much deno says is not.
      {"deno task", {{"-q"}, {"--quiet"}}, Role::kind},
      // rspec loads the test files it is given.
      {"rspec", {{"--format", true}, {"-f", true}, {"--fail-fast"}, {"--only-failures"}}, Role::file},
      {"ls", ls},
      {"docker ps", docker_list, Role::none},
      {"docker images", docker_list},
      // Stopped, not removed: "docker start" starts what its words name.
      {"docker stop", {{"-t", Arg::number}, {"--time", Arg::number}, {"--timeout", Arg::number}}, Role::kind},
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

// One test script, several spellings: "npm t", "npm run test" and "npm
// run-script test" run what "npm test" runs (pnpm and yarn alike).
std::optional<Words> as_test_script(const std::string& prog, const Words& all) {
  if (!in({"npm", "pnpm", "yarn"}, prog) || all.size() < 2) return std::nullopt;
  if (prog != "yarn" && in({"t", "tst"}, all[1])) {
    Words out = all;
    out[1] = "test";
    return out;
  }
  if (all.size() > 2 && all[2] == "test" && (all[1] == "run" || (prog == "npm" && all[1] == "run-script"))) {
    Words out{all[0], "test"};
    out.insert(out.end(), all.begin() + 3, all.end());
    return out;
  }
  return std::nullopt;
}

std::optional<Reading> read_kind(const Words& all) {
  const std::string prog = strip_exe_suffix(all[0]);
  if (const auto script = as_test_script(prog, all)) return read_kind(*script);
  // "python -m pytest" is pytest run by that interpreter: pytest's grammar
  // and kind. No other module, nor an interpreter option before it.
  if ((prog == "python" || prog == "python3") && all.size() > 2 && all[1] == "-m" && all[2] == "pytest") {
    Words tests{"pytest"};
    tests.insert(tests.end(), all.begin() + 3, all.end());
    return read_kind(tests);
  }
  // "git push origin main:main" pushes the branch to its own name, as
  // "git push origin main" does. A forced ("+"), deleting (":x") or renaming
  // refspec stays as written.
  if (prog == "git" && all.size() > 2 && all[1] == "push") {
    Words same = all;
    bool changed = false;
    for (std::size_t i = 2; i < same.size(); ++i) {
      const std::string& w = same[i];
      const auto colon = w.find(':');
      if (w.starts_with('-') || colon == std::string::npos || colon == 0 || w.find(':', colon + 1) != std::string::npos)
        continue;
      if (w.starts_with('+') || w.compare(0, colon, w, colon + 1) != 0) continue;
      same[i] = w.substr(0, colon);
      changed = true;
    }
    if (changed) return read_kind(same);
  }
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
  if (!kind_program(prog)) return std::nullopt;
  for (size_t i = 1; i < n; ++i)
    if (!plain_kind_word(words[i]) && !(i == 1 && prog == "cmake" && words[1] == "--build")) return std::nullopt;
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
  // Its options may come before the kind's words (see words_for_kind).
  const bool anywhere = single && own == single;
  Words mine = anywhere ? all : words;
  const size_t from = anywhere ? 1 : n;
  // The words after "--" go to what the program runs, read by their own list.
  std::optional<Words> handed;
  if (own && own->after_dashes && from <= mine.size()) {
    const auto dashes = std::find(mine.begin() + static_cast<std::ptrdiff_t>(from), mine.end(), "--");
    if (dashes != mine.end()) {
      handed = Words(dashes + 1, mine.end());
      mine.erase(dashes, mine.end());
    }
  }
  std::vector<const Opts*> tables{own ? &own->opts : &kNone};
  if (own && !own->in_kind.empty()) tables.push_back(&own->in_kind);
  ReadCall rest;
  ReadCall tail;
  bool read = read_options(mine, from, tables, rest).has_value();
  if (read && anywhere)
    rest.positional.erase(rest.positional.begin(),
                          rest.positional.begin() +
                              static_cast<std::ptrdiff_t>(std::min(n - 1, rest.positional.size())));
  if (read && handed) read = read_options(*handed, 0, {own->after_dashes}, tail).has_value() && watch_off(tail);
  if (read && own && own->check) read = own->check(rest);
  if (!read) {
    // An option off the list: which words are its values and which are
    // operands cannot be told. Where the operands are part of the kind,
    // the line has no kind at all.
    if (role == Role::kind) return std::nullopt;
    r.coverable = false;
    return r;
  }
  // The options that are part of the kind, in one order however written.
  Words kind_options;
  for (const auto& [name, value] : rest.options) {
    if (!own || std::none_of(own->in_kind.begin(), own->in_kind.end(), [&](const Opt& o) { return o.name == name; }))
      continue;
    if (!value.empty() && (!plain_word_past_kind(value, true) || names_url_or_file(value))) return std::nullopt;
    kind_options.push_back(value.empty() ? name : name + " " + value);
  }
  std::sort(kind_options.begin(), kind_options.end());
  for (auto& v : rest.values) r.paths.push_back(std::move(v));
  for (auto& v : tail.values) r.paths.push_back(std::move(v));
  for (auto& w : tail.positional) {
    if (!plain_word_past_kind(w, own->colon)) r.coverable = false;
    (own->after_role == Role::file ? r.files : r.paths).push_back(std::move(w));
  }
  switch (role) {
    case Role::kind: {
      // A refspec with nothing before ":" deletes what it names.
      if (!(own && own->labels) &&
          std::any_of(rest.positional.begin(), rest.positional.end(), [](const std::string& w) { return starts_with(w, ":"); }))
        return std::nullopt;
      const size_t named = r.paths.size();
      if (!join_kind(r, rest.positional)) return std::nullopt;
      if (own && own->labels) r.paths.resize(named);
      break;
    }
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
  for (const auto& o : kind_options) r.kind += " " + o;
  return r;
}

}  // namespace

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

}  // namespace qox::session
