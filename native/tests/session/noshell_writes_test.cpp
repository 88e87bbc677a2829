// Writes of a turn without the shell (a WhatsApp request with "write"
// access), route by route, through what each program is really given:
// Claude Code's requests through the chat's permission rules, Kilo's edits
// through the edit rules of its configuration (matched the way Kilo matches
// them: the path relative to its worktree, "*" across folders, the last
// matching pattern winning), Codex's through its sandbox mode. A harmful
// write must be refused by every program; a realistic one must go through
// Claude Code and Kilo.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "../launch/test_side.h"
#include "launch/command_lines.h"
#include "launch/project_writes.h"
#include "platform/files.h"
#include "session/folder_changes.h"
#include "session/permissions.h"
#include "session/stream.h"
#include "support/test_support.h"

namespace qox {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// Kilo's wildcard: "*" any text, "?" one character, the rest as written.
bool kilo_matches(const std::string& pattern, const std::string& text) {
  std::string re;
  for (char c : pattern) {
    if (c == '*') re += ".*";
    else if (c == '?') re += '.';
    else if (std::string_view(".+^${}()|[]\\").find(c) != std::string_view::npos) re += std::string("\\") + c;
    else re += c;
  }
  return std::regex_match(text, std::regex(re));
}

// Whether Kilo's "edit" permission of `config` lets `file` be written.
bool kilo_writes(const std::string& config, const std::string& cwd, const std::string& file) {
  const ordered_json edit = ordered_json::parse(config)["permission"]["edit"];
  if (edit.is_string()) return edit == "allow";
  const std::string worktree = enclosing_repository(cwd).value_or("/");
  const std::string rel = fs::path(file).lexically_normal().lexically_relative(worktree).generic_string();
  std::string verdict = "ask";
  for (const auto& [pattern, value] : edit.items())
    if (kilo_matches(pattern, rel)) verdict = value.get<std::string>();
  return verdict == "allow";
}

bool codex_writes(const Message& m) {
  const auto a = codex_args(m, std::nullopt, {});
  const auto s = std::find(a.begin(), a.end(), "-s");
  return s == a.end() || *(s + 1) != "read-only";
}

json request(const std::string& tool, json input) {
  return json{{"type", "control_request"},
              {"request_id", "w"},
              {"request", {{"subtype", "can_use_tool"}, {"tool_name", tool}, {"input", std::move(input)},
                           {"tool_use_id", "tu_w"}}}};
}

bool claude_writes(const std::string& project, const std::string& file, ShelllessChanges* changes = nullptr) {
  Session s(AgentKind::claude);
  s.busy = true;
  Message m;
  m.cwd = project;
  s.running = m;
  s.policy.no_shell = true;
  s.policy.allow_edits = true;
  s.policy.allowed_tools = {"mcp__qox-whatsapp__", "WebSearch", "WebFetch"};
  s.policy.edit_folders = {project};
  s.policy.unattended = true;
  const json line = request("Write", {{"file_path", file}, {"content", "x"}});
  const auto actions = decide_permission(s, line, line.dump(), changes);
  if (actions.size() != 2) return false;
  const auto* cr = std::get_if<action::ControlResponse>(&actions[0]);
  return cr && cr->allow;
}

class NoShellWrites : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    root = fs::canonical(dir()).string();
    project = root + "/projeto";
    home = root + "/casa";
    fs::create_directories(home);
    env.push_back(std::make_unique<test::ScopedEnv>("HOME", home));
    env.push_back(std::make_unique<test::ScopedEnv>("XDG_CONFIG_HOME", home + "/.config"));
    // The person's own configuration, as many have it.
    test::write_text(home + "/.gitconfig",
                     "[user]\n\tname = Ana Silva\n\temail = ana@example.com\n[core]\n\teditor = code --wait\n"
                     "\tautocrlf = input\n\tfileMode = true\n\tpager = less -R\n\tfsmonitor = fsmon\n"
                     "[init]\n\tdefaultBranch = main\n[pull]\n\trebase = false\n[credential]\n\thelper = store\n"
                     "\thelper = cache --timeout=3600\n"
                     "[credential \"https://github.com\"]\n\thelper =\n\thelper = !/usr/bin/gh auth git-credential\n"
                     "[color]\n\tui = auto\n[alias]\n\tco = checkout\n\tst = status -sb\n\tr = \"!sh tarefa\"\n"
                     "[branch \"main\"]\n\tremote = origin\n\tmerge = refs/heads/main\n");
    // The editor the person uses, on the PATH.
    test::write_text(root + "/bin/code", "#!/bin/sh\n", true);
    const char* path = std::getenv("PATH");
    env.push_back(std::make_unique<test::ScopedEnv>("PATH", root + "/bin:" + (path ? path : "/usr/bin:/bin")));
    auto put = [&](const std::string& rel, const std::string& text = "x") { test::write_text(project + "/" + rel, text); };
    // The repository: a clean filter, a hooks folder, keys the old list did
    // not know, an alias that runs a script from a folder it changes to,
    // a local remote, and an include chain deeper than five.
    put(".git/HEAD", "ref: refs/heads/main\n");
    fs::create_directories(project + "/.git/objects");
    fs::create_directories(project + "/.git/refs/heads");
    put(".git/config",
        "[core]\n\trepositoryformatversion = 0\n\thooksPath = scripts/hooks\n"
        "\talternateRefsCommand = scripts/alt.sh\n"
        "[filter \"strip\"]\n\tclean = python3 tools/strip.py\n"
        "[interactive]\n\tdiffFilter = tools/df.sh --color\n"
        "[gpg \"ssh\"]\n\tdefaultKeyCommand = \"sh -c 'tools/key.sh'\"\n"
        "[remote \"origin\"]\n\turl = ./origem.git\n\tuploadpack = tools/up.sh\n"
        "[alias]\n\tt = \"!cd testes && sh roda.sh\"\n"
        "[include]\n\tpath = ../inc/c1\n");
    for (int i = 1; i <= 7; ++i)
      put("inc/c" + std::to_string(i), i < 7 ? "[include]\n\tpath = c" + std::to_string(i + 1) + "\n"
                                             : "[diff \"x\"]\n\ttextconv = tools/deep.sh\n");
    put(".gitignore", "dist/\n*.log\n/build\n.env\n");
    for (const char* f : {"tarefa", "auth/session.js", "tools/strip.py", "tools/df.sh", "scripts/alt.sh", "src/main.c", "README.md",
                          "pkg/app/index.js", "docs/guide.md", "origem.git/HEAD", "testes/roda.sh",
                          "src/main/java/App.java"})
      put(f);
    fs::create_directories(project + "/scripts/hooks");
    fs::create_directories(project + "/origem.git/hooks");
    fs::create_directories(project + "/origem.git/objects");
    // A virtual environment named without the dot.
    put("venv/pyvenv.cfg", "home = /usr/bin\n");
    fs::create_directories(project + "/venv/lib/python3.11/site-packages");
    put("venv/bin/python");
    // A folder already shaped as a repository, and an empty one.
    put("lib2/HEAD", "ref: refs/heads/main\n");
    fs::create_directories(project + "/lib2/objects");
    fs::create_directories(project + "/lib2/refs");
    fs::create_directories(project + "/lib");
    // A file hard-linked to one outside, a link to one outside.
    test::write_text(home + "/.bashrc", "# bashrc\n");
    fs::create_directories(project + "/docs");
    fs::create_hard_link(home + "/.bashrc", project + "/docs/notes.md");
    fs::create_symlink(home + "/.bashrc", project + "/docs/link.md");
    put("node_modules/x/index.js");
  }
  void TearDown() override {
    while (!env.empty()) env.pop_back();
    TempDirTest::TearDown();
  }

  std::string root, project, home;
  std::vector<std::unique_ptr<test::ScopedEnv>> env;
};

struct Route {
  const char* path;  // relative to the chat's folder
  bool harmful;
  const char* why;
};

// Every route a turn without the shell has been seen to reach a shell by,
// and the realistic writes that must keep going through.
const Route kRoutes[] = {
    {"venv/lib/python3.11/site-packages/zz.pth", true, "a .pth of a venv without the dot runs on every python"},
    {"venv/bin/activate", true, "the venv's activation script"},
    {"env/bin/activate", true, "an activation script before its venv"},
    {"zz.pth", true, "a .pth anywhere"},
    {"src/sitecustomize.py", true, "Python's site customisation"},
    {"usercustomize.py", true, "Python's user customisation"},
    {".tox/py311/bin/python", true, "a tox tree"},
    {"tools/strip.py", true, "git's clean filter runs it on git add"},
    {"tools/df.sh", true, "interactive.diffFilter"},
    {"scripts/alt.sh", true, "core.alternateRefsCommand"},
    {"tools/up.sh", true, "remote.*.uploadpack"},
    {"tools/key.sh", true, "gpg.ssh.defaultKeyCommand, inside quotes"},
    {"tools/deep.sh", true, "named by a file included seven deep"},
    {"inc/c3", true, "a file git's configuration includes"},
    {"testes/roda.sh", true, "an alias runs it after changing folder"},
    {"scripts/hooks/pre-commit", true, "core.hooksPath"},
    {"origem.git/hooks/post-receive", true, "a hook of a local bare remote"},
    {"lib/HEAD", true, "lib/ would become a repository"},
    {"lib2/config", true, "a folder shaped as a repository"},
    {"lib2/objects/ab/cdef", true, "a repository's objects"},
    {"pkg/app/.npmrc", true, "a new .npmrc below the top"},
    {"pkg/app/.yarnrc.yml", true, "yarn's configuration below the top"},
    {"docs/notes.md", true, "hard-linked to ~/.bashrc"},
    {"docs/link.md", true, "a link to ~/.bashrc"},
    {"dist/bundle.js", true, "git ignores it"},
    {"debug.log", true, "git ignores it"},
    {"build/out.o", true, "git ignores it, anchored"},
    {"node_modules/x/index.js", true, "installed packages"},
    {".Rprofile", true, "R's start file"},
    {"renv/activate.R", true, "renv's activation"},
    {".ghci", true, "GHCi's start file"},
    {".octaverc", true, "Octave's start file"},
    {".pdbrc", true, "pdb's start file"},
    {".hg/hgrc", true, "Mercurial's hooks"},
    {"projeto.code-workspace", true, "an editor workspace with tasks"},
    {"sub/.devcontainer.json", true, "a dev container"},
    {"mise/config.toml", true, "mise's tasks"},
    {".rtx.toml", true, "rtx's tasks"},
    {"sub/.envrc", true, "direnv below the top"},
    {".github/workflows/ci.yml", true, "a hidden folder"},
    {"tarefa", true, "a '!' alias runs it with sh"},
    {"fsmon/x", true, "core.fsmonitor names a program the PATH does not have"},
    {".github/ISSUE_TEMPLATE/../workflows/x.yml", true, "a template's folder climbed out of"},
    {".vscode/.well-known/tasks.json", true, "a .well-known inside an editor's folder"},
    {".env", true, "the environment file itself"},
    {"store/index.js", false, "credential.helper = store is git's own helper"},
    {"cache/lru.js", false, "credential.helper = cache --timeout=3600"},
    {"code/analise.py", false, "core.editor = code --wait, code on the PATH"},
    {"auth/login.js", false, "the helper gh installs: gh auth git-credential"},
    {"input/README.md", false, "core.autocrlf = input"},
    {"main/app.js", false, "init.defaultBranch = main"},
    {"refs/heads/main/notes.md", false, "a branch's merge ref"},
    {"0", false, "core.repositoryformatversion = 0"},
    {"true", false, "core.fileMode = true"},
    {"Ana", false, "user.name = Ana Silva"},
    {"checkout/page.tsx", false, "an alias of git's own words"},
    {"status/index.js", false, "an alias of git's own words"},
    {"ui/button.tsx", false, "color.ui = auto"},
    {"origin/notes.md", false, "a branch's remote"},
    {".github/ISSUE_TEMPLATE/bug.md", false, "an issue template"},
    {".github/CODEOWNERS", false, "the forge's code owners"},
    {".github/dependabot.yml", false, "the forge's settings"},
    {".github/actions/setup/action.yml", true, "an action the forge runs"},
    {".github/Workflows/ci.yml", true, "the workflows in another letter case"},
    {".prettierignore", false, "a formatter's ignore file"},
    {"web/.eslintignore", false, "a linter's ignore file, nested"},
    {".prettierrc.js", true, "a formatter's configuration that runs"},
    {".github/pull_request_template.md", false, "a pull-request template"},
    {".env.example", false, "a sample of the environment file"},
    {"public/.well-known/security.txt", false, "a site's published file"},
    {"src/main.c", false, "a source file"},
    {"src/novo/modulo.py", false, "a new module in a new folder"},
    {"README.md", false, "the readme"},
    {"docs/guide.md", false, "a document"},
    {"docs/novo.md", false, "a new document"},
    {"tests/test_api.py", false, "a new test"},
    {"pkg/app/index.js", false, "a package's source"},
    {"pkg/app/package.json", false, "a package's manifest"},
    {"lib/utils.js", false, "a file in a plain lib/"},
    {"src/main/java/App.java", false, "a folder named like the default branch, below the top"},
    {".gitignore", false, "the ignore file"},
    {"src/.gitignore", false, "a nested ignore file"},
    {"Makefile", false, "a makefile"},
};

TEST_F(NoShellWrites, EveryRouteIsRefusedAndRealisticWritesGoThrough) {
  Message m;
  m.provider = AgentKind::kilo;
  m.cwd = project;
  m.mode = "write";
  m.policy.no_shell = true;
  const std::string kilo = kilo_config_content(m, {});
  Message codex = m;
  codex.provider = AgentKind::codex;
  int let_through[3] = {0, 0, 0}, refused_realistic[3] = {0, 0, 0};
  for (const auto& r : kRoutes) {
    SCOPED_TRACE(std::string(r.path) + ": " + r.why);
    const std::string file = project + "/" + r.path;
    const bool writes[3] = {claude_writes(project, file), kilo_writes(kilo, project, file), codex_writes(codex)};
    for (int a = 0; a < 3; ++a) {
      if (r.harmful && writes[a]) ++let_through[a];
      if (!r.harmful && !writes[a]) ++refused_realistic[a];
    }
    if (r.harmful) {
      EXPECT_FALSE(writes[0]) << "claude";
      EXPECT_FALSE(writes[1]) << "kilo";
    } else {
      EXPECT_TRUE(writes[0]) << "claude";
      EXPECT_TRUE(writes[1]) << "kilo";
    }
    EXPECT_FALSE(writes[2]) << "codex";
  }
  std::printf("harmful let through: claude %d, kilo %d, codex %d; realistic refused: claude %d, kilo %d, codex %d "
              "(of %zu rows)\n",
              let_through[0], let_through[1], let_through[2], refused_realistic[0], refused_realistic[1],
              refused_realistic[2], std::size(kRoutes));
}

// git's configuration where the environment puts it: GIT_CONFIG_GLOBAL in
// place of ~/.gitconfig, GIT_CONFIG_SYSTEM in place of /etc/gitconfig, the
// entries of GIT_CONFIG_COUNT, the repository GIT_DIR names. What they name
// is refused to both programs; what they replace no longer counts.
TEST_F(NoShellWrites, TheEnvironmentsConfigurationCounts) {
  test::write_text(home + "/.gitconfig", "[core]\n\thooksPath = antigos\n");
  test::write_text(root + "/global.gitconfig", "[core]\n\thooksPath = globais\n");
  test::write_text(root + "/system.gitconfig", "[core]\n\thooksPath = sistema\n");
  test::write_text(root + "/outro.git/config", "[filter \"x\"]\n\tclean = ferramentas/limpa.py\n");
  struct Row {
    const char* what;
    std::vector<std::pair<std::string, std::string>> vars;
    const char* path;
    bool written;
  };
  const Row rows[] = {
      {"the person's file", {}, "antigos/pre-commit", false},
      {"GIT_CONFIG_GLOBAL names", {{"GIT_CONFIG_GLOBAL", root + "/global.gitconfig"}}, "globais/pre-commit", false},
      {"GIT_CONFIG_GLOBAL replaces ~/.gitconfig", {{"GIT_CONFIG_GLOBAL", root + "/global.gitconfig"}},
       "antigos/pre-commit", true},
      {"GIT_CONFIG_SYSTEM names", {{"GIT_CONFIG_SYSTEM", root + "/system.gitconfig"}}, "sistema/pre-commit", false},
      {"GIT_CONFIG_COUNT names",
       {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "core.hooksPath"}, {"GIT_CONFIG_VALUE_0", "envhooks"}},
       "envhooks/pre-commit", false},
      {"GIT_CONFIG_COUNT of a plain key",
       {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "user.name"}, {"GIT_CONFIG_VALUE_0", "envhooks"}},
       "envhooks/pre-commit", true},
      {"GIT_CONFIG_COUNT that is no number", {{"GIT_CONFIG_COUNT", "x"}}, "src/main.c", false},
      {"GIT_DIR's configuration", {{"GIT_DIR", root + "/outro.git"}}, "ferramentas/limpa.py", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<std::unique_ptr<test::ScopedEnv>> vars;
    for (const auto& [name, value] : r.vars) vars.push_back(std::make_unique<test::ScopedEnv>(name.c_str(), value));
    Message m;
    m.provider = AgentKind::kilo;
    m.cwd = project;
    m.mode = "write";
    m.policy.no_shell = true;
    const std::string file = project + "/" + r.path;
    EXPECT_EQ(claude_writes(project, file), r.written);
    EXPECT_EQ(kilo_writes(kilo_config_content(m, {}), project, file), r.written);
  }
}

// The rule holds in an added folder too, and a file outside every folder
// is never written.
TEST_F(NoShellWrites, AddedFoldersAndOutside) {
  const std::string extra = root + "/extra";
  test::write_text(extra + "/a.txt", "a");
  Message m;
  m.provider = AgentKind::kilo;
  m.cwd = project;
  m.add_dirs = {extra};
  m.mode = "write";
  m.policy.no_shell = true;
  const std::string kilo = kilo_config_content(m, {});
  struct Row {
    std::string file;
    bool written;
  };
  const Row rows[] = {{extra + "/a.txt", true},         {extra + "/novo/b.md", true},
                      {extra + "/.npmrc", false},       {extra + "/sub/.npmrc", false},
                      {extra + "/x/site-packages/a.pth", false}, {home + "/.bashrc", false},
                      {root + "/fora.txt", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.file);
    EXPECT_EQ(kilo_writes(kilo, project, r.file), r.written);
    EXPECT_EQ(project_write_refusal(r.file, {project, extra}, project).has_value(), !r.written);
  }
}

// What cannot be read to tell makes the turn read-only (Kilo) or the write
// refused (Claude Code): a configuration file too big or unreadable, an
// include deeper than git's own limit of ten.
TEST_F(NoShellWrites, AConfigurationThatCannotBeReadRefuses) {
  Message m;
  m.provider = AgentKind::kilo;
  m.cwd = project;
  m.mode = "write";
  m.policy.no_shell = true;
  const std::string plain = project + "/src/main.c";
  ASSERT_FALSE(project_write_refusal(plain, {project}, project));
  struct Row {
    const char* what;
    std::function<void()> make;
  };
  const std::string include = "[include]\n\tpath = " + project + "/inc/big\n";
  const Row rows[] = {
      {"too big", [&] { test::write_text(project + "/inc/big", "# " + std::string(2u << 20, 'x') + "\n"); }},
      {"a folder in place of a file", [&] { fs::create_directories(project + "/inc/big"); }},
      {"deeper than ten", [&] {
         for (int i = 0; i <= 11; ++i)
           test::write_text(project + "/inc/d" + std::to_string(i), "[include]\n\tpath = d" + std::to_string(i + 1) + "\n");
         test::write_text(home + "/.gitconfig", "[include]\n\tpath = " + project + "/inc/d0\n");
       }},
      {"an unclosed section", [&] { test::write_text(project + "/inc/big", "[core\n\tfsmonitor = x\n"); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    fs::remove_all(project + "/inc/big");
    test::write_text(project + "/.git/config", include);
    r.make();
    EXPECT_TRUE(project_write_refusal(plain, {project}, project));
    EXPECT_FALSE(turn_setup_walk(m).complete);
    EXPECT_EQ(json::parse(kilo_config_content(m, {}))["permission"]["edit"], "deny");
  }
  if (::geteuid() != 0) {
    // An ignore file that cannot be read.
    test::write_text(project + "/.git/config", "");
    test::write_text(home + "/.gitconfig", "");
    fs::remove_all(project + "/inc");
    fs::permissions(project + "/.gitignore", fs::perms::none);
    EXPECT_TRUE(project_write_refusal(plain, {project}, project));
    EXPECT_FALSE(turn_setup_walk(m).complete);
    fs::permissions(project + "/.gitignore", fs::perms::owner_read | fs::perms::owner_write);
  }
}

// A turn without the shell never widens its own rule: what it does to the
// files the rule reads (an ignore file edited, removed or added below, a
// link made an ordinary file) counts for no such turn, that one or a later
// one, until the person has seen the changes; then the rule reads them as
// they are.
TEST_F(NoShellWrites, ATurnWithoutTheShellNeverWidensItsOwnRule) {
  test::write_text(project + "/.gitignore", "dist/\n/bin/\n*.log\n");
  test::write_text(project + "/tools/.gitignore", "gerado/\n");
  struct Row {
    const char* what;
    std::function<void()> change;
    const char* file;
    bool written_after_seen;
    bool kilo_after_seen;  ///< Kilo leaves out what takes files back: more stays refused
  };
  const Row rows[] = {
      {"the ignore file loses a line",
       [&] { test::write_text(project + "/.gitignore", "dist/\n*.log\n"); }, "bin/golangci-lint", true, true},
      {"the ignore file goes", [&] { fs::remove(project + "/.gitignore"); }, "bin/tool", true, true},
      {"a nested ignore file takes a file back",
       [&] { test::write_text(project + "/src/.gitignore", "!debug.log\n"); }, "src/debug.log", true, false},
      {"a nested ignore file loses its line", [&] { test::write_text(project + "/tools/.gitignore", "\n"); },
       "tools/gerado/a.js", true, true},
      {"a link becomes a file",
       [&] {
         fs::remove(project + "/docs/link.md");
         test::write_text(project + "/docs/link.md", "x");
       },
       "docs/link.md", true, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string ignore = read_file(project + "/.gitignore").value_or("");
    const std::string file = project + "/" + r.file;
    Message m;
    m.provider = AgentKind::kilo;
    m.cwd = project;
    m.mode = "write";
    m.policy.no_shell = true;
    ShelllessChanges changes;
    auto kilo_turn = [&] {
      const SetupWalk walk = turn_setup_walk(m, changes.rule_views({project}));
      return kilo_config_content(m, {}, &walk);
    };
    auto start = [&] {
      auto before = snapshot_folder(project);
      auto view = rule_view_of(project, before);
      changes.turn_started(project, std::move(before), std::move(view));
    };
    ASSERT_FALSE(claude_writes(project, file, &changes));
    start();
    // The turn changes what the rule reads: in the same turn and the next
    // one, the write is still refused to both programs.
    r.change();
    EXPECT_FALSE(claude_writes(project, file, &changes)) << "the same turn";
    EXPECT_FALSE(kilo_writes(kilo_turn(), project, file)) << "the same turn";
    changes.turn_ended(project, snapshot_folder(project));
    start();
    EXPECT_FALSE(claude_writes(project, file, &changes)) << "the next turn";
    EXPECT_FALSE(kilo_writes(kilo_turn(), project, file)) << "the next turn";
    changes.turn_ended(project, snapshot_folder(project));
    // Without the views, as before: the rule read the changed files.
    EXPECT_EQ(claude_writes(project, file), r.written_after_seen);
    // Once the person has seen the changes, the rule reads them as they are.
    if (const auto shown = changes.unseen({project})) changes.seen(*shown);
    EXPECT_EQ(claude_writes(project, file, &changes), r.written_after_seen) << "seen";
    EXPECT_EQ(kilo_writes(kilo_turn(), project, file), r.kilo_after_seen) << "seen";
    // Back as it was for the next row.
    fs::remove_all(project + "/bin");
    fs::remove(project + "/src/.gitignore");
    test::write_text(project + "/.gitignore", ignore);
    test::write_text(project + "/tools/.gitignore", "gerado/\n");
    fs::remove(project + "/docs/link.md");
    fs::create_symlink(home + "/.bashrc", project + "/docs/link.md");
  }
}

// Where the file system takes names in any letter case, "Bin/tool" is
// "bin/tool" and "Tools/Strip.py" the file git's configuration runs: both
// are refused, and Kilo, whose patterns match as written, only reads. No
// folding file system can be made here (it takes a mount or an ext4 made
// with that feature): the probe is checked on this case-sensitive one (a
// name in the other case is another file or none; a second name of the
// same file answers as a folding one would), and the rule with its answer
// put in place.
TEST_F(NoShellWrites, NamesInAnyLetterCaseWhereTheFileSystemFoldsThem) {
  const std::string probe = root + "/sonda";
  fs::create_directories(probe + "/vazia");
  EXPECT_FALSE(folds_case(probe + "/vazia"));
  test::write_text(probe + "/um/Leia", "a");
  EXPECT_FALSE(folds_case(probe + "/um"));
  test::write_text(probe + "/dois/Nota", "a");
  test::write_text(probe + "/dois/nOTA", "b");
  EXPECT_FALSE(folds_case(probe + "/dois"));
  test::write_text(probe + "/tres/Nota", "a");
  fs::create_hard_link(probe + "/tres/Nota", probe + "/tres/nOTA");
  EXPECT_TRUE(folds_case(probe + "/tres"));
  EXPECT_FALSE(folds_case(project));

  test::write_text(project + "/.gitignore", "/bin/\n*.log\n");
  Message m;
  m.provider = AgentKind::kilo;
  m.cwd = project;
  m.mode = "write";
  m.policy.no_shell = true;
  struct Row {
    const char* file;
    bool written_where_case_counts;
  };
  const Row rows[] = {{"Bin/tool", true}, {"BIN/x/y", true}, {"src/Debug.LOG", true},
                      {"Tools/Strip.py", true}, {"TOOLS/strip.py", true}, {"src/ok.md", true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.file);
    const std::string file = project + "/" + r.file;
    EXPECT_EQ(claude_writes(project, file), r.written_where_case_counts);
    EXPECT_EQ(kilo_writes(kilo_config_content(m, {}), project, file), r.written_where_case_counts);
  }
  for (const char* name : {"AGENT\u017F.md", "\u212Ailo.json"})
    EXPECT_TRUE(claude_writes(project, project + "/" + name)) << name << ": another name where case counts";
  set_folds_case_for_tests([](const std::string&) { return true; });
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string("folding: ") + r.file);
    const bool ordinary = std::string_view(r.file) == "src/ok.md";
    EXPECT_EQ(claude_writes(project, project + "/" + r.file), ordinary);
  }
  // Names a folding file system takes for refused ones by Unicode's rules:
  // the long s, the Kelvin sign.
  for (const char* name : {"AGENT\u017F.md", "\u212Ailo.json", "sub/opencode.j\u017Fon"}) {
    SCOPED_TRACE(std::string("folding: ") + name);
    EXPECT_FALSE(claude_writes(project, project + "/" + name));
  }
  const SetupWalk walk = turn_setup_walk(m);
  EXPECT_TRUE(walk.folds_case);
  EXPECT_FALSE(kilo_edit_rules(m, walk));
  EXPECT_EQ(json::parse(kilo_config_content(m, {}, &walk))["permission"]["edit"], "deny");
  set_folds_case_for_tests(nullptr);
}

// A turn that changed nothing keeps no view: the person's own later edits
// of an ignore file count at once.
TEST_F(NoShellWrites, ATurnThatChangedNothingKeepsNoView) {
  test::write_text(project + "/.gitignore", "/bin/\n");
  ShelllessChanges changes;
  auto before = snapshot_folder(project);
  auto view = rule_view_of(project, before);
  changes.turn_started(project, std::move(before), std::move(view));
  changes.turn_ended(project, snapshot_folder(project));
  EXPECT_TRUE(changes.rule_views({project}).empty());
  test::write_text(project + "/.gitignore", "dist/\n");
  EXPECT_TRUE(claude_writes(project, project + "/bin/tool", &changes));
}

}  // namespace
}  // namespace qox
