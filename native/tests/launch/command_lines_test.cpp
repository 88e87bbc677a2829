// Argument vectors, environment and input lines of the four agent programs,
// and the effort table.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include "launch/command_lines.h"
#include "launch/efforts.h"
#include "launch/project_writes.h"
#include "launch/test_side.h"
#include "support/test_support.h"

namespace qox {
namespace {
using nlohmann::json;
using Args = std::vector<std::string>;

// The arguments each Claude command line starts with. The list stops at --permission-mode, so the
// first item after it is the mode's value.
const Args kClaudeHead = {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                          "--include-partial-messages", "--permission-prompts", "host", "--permission-prompt-tool",
                          "stdio", "--permission-mode"};

// What follows the fixed head: the mode, then the optional arguments. The vector must be at least
// as long as the head, or the start iterator would lie past its end.
Args claude_tail(const Args& a) { return Args(a.begin() + kClaudeHead.size(), a.end()); }

// Entries differ only in their name, so when one is missing from a command line the name is what
// decided it.
McpServerEntry server(std::string name) {
  McpServerEntry e;
  e.name = std::move(name);
  e.command = "/opt/qox/qox-util";
  e.args = {"--mcp", "/home/p/.local/share/q"};
  return e;
}

// Messages made here run in the test's temporary folder, which exists, and have an empty mode and
// model unless a test names them.
class CommandLines : public test::TempDirTest {
 protected:
  Message msg(std::string mode = "", std::string model = "") {
    Message m;
    m.cwd = dir().string();
    m.mode = std::move(mode);
    m.model = std::move(model);
    return m;
  }
};

// Modes are matched by exact case and an unknown one falls back to manual, as "auto" and "PLAN"
// do. Models are taken from a set of short names: "Opus", "-x" and "claude-opus-4" leave no
// --model at all, rather than an argument the program would have to refuse.
TEST_F(CommandLines, ClaudeModeModelAndFixedTail) {
  struct Row {
    std::string mode, model;
    Args tail;
  };
  const std::string cron = "CronCreate,CronDelete,CronList,ScheduleWakeup";
  const std::vector<Row> rows = {
      {"", "", {"manual", "--disallowedTools", cron}},
      {"auto", "opus", {"manual", "--model", "opus", "--disallowedTools", cron}},
      {"plan", "Opus", {"plan", "--disallowedTools", cron}},
      {"acceptEdits", "-x", {"acceptEdits", "--disallowedTools", cron}},
      {"PLAN", "haiku", {"manual", "--model", "haiku", "--disallowedTools", cron}},
      {"manual", "sonnet", {"manual", "--model", "sonnet", "--disallowedTools", cron}},
      {"manual", "fable", {"manual", "--model", "fable", "--disallowedTools", cron}},
      {"manual", "claude-opus-4", {"manual", "--disallowedTools", cron}},
  };
  for (const auto& r : rows) {
    const Args a = claude_args(msg(r.mode, r.model), "", std::nullopt, {});
    // The length is asserted before the head is cut off, since both slices below reach that far.
    ASSERT_GE(a.size(), kClaudeHead.size());
    EXPECT_EQ(Args(a.begin(), a.begin() + kClaudeHead.size()), kClaudeHead);
    EXPECT_EQ(claude_tail(a), r.tail) << r.mode << "/" << r.model;
  }
}

TEST_F(CommandLines, ClaudeRulesDirsResumeAndServersInOrder) {
  std::filesystem::create_directories(dir() / "lib");
  test::write_text(dir() / "file.txt", "x");
  Message m = msg("manual");
  // Only the first entry survives: an absolute path to an existing folder. The others are a file,
  // a path that does not exist, a relative path (though lib exists in the working folder) and one
  // that would read as an option.
  m.add_dirs = {(dir() / "lib").string(), (dir() / "file.txt").string(), (dir() / "missing").string(), "lib", "-lib"};
  // The rules arrive with blanks around them and go out trimmed. A server name with a blank is
  // kept here because it becomes a JSON key; the Codex command line leaves such a name out.
  const Args a = claude_args(m, "  regras\n", std::string("0d6c5a52-1f0e-4c1b-9a35-2f6f0c3b7a11"),
                             {server("qox"), server("qox whats")});
  const Args want = {"manual",
                     "--model",
                     "default",
                     "--append-system-prompt",
                     "regras",
                     "--add-dir",
                     (dir() / "lib").string(),
                     "--resume",
                     "0d6c5a52-1f0e-4c1b-9a35-2f6f0c3b7a11",
                     "--disallowedTools",
                     "CronCreate,CronDelete,CronList,ScheduleWakeup",
                     "--mcp-config",
                     R"({"mcpServers":{"qox":{"args":["--mcp","/home/p/.local/share/q"],"command":"/opt/qox/qox-util","env":{"QOX_ASSISTANT":"claude"}},"qox whats":{"args":["--mcp","/home/p/.local/share/q"],"command":"/opt/qox/qox-util","env":{"QOX_ASSISTANT":"claude"}}}})"};
  EXPECT_EQ(claude_tail(a), want);
}

// A resumed conversation keeps its last model unless one is named, so the
// default goes by name; a new one starts on the program's own default. The
// rules never carry a control character but line feed and tab (an argument
// ends at NUL).
TEST_F(CommandLines, ClaudeDefaultModelOnResumeAndRulesWithoutControls) {
  using namespace std::string_literals;
  const std::string id = "0d6c5a52-1f0e-4c1b-9a35-2f6f0c3b7a11";
  // A model that is refused counts as none named, so "Opus" with a valid id gives "default". A
  // refused id such as "-x" counts as no resume, so the last row gets no --model even though an id
  // was passed.
  const struct {
    std::string model;
    std::optional<std::string> resume;
    std::optional<std::string> model_arg;
  } rows[] = {
      {"", std::nullopt, std::nullopt},   {"", id, "default"},     {"Opus", id, "default"},
      {"haiku", id, "haiku"},             {"haiku", std::nullopt, "haiku"}, {"", "-x", std::nullopt},
  };
  for (const auto& r : rows) {
    const Args a = claude_args(msg("manual", r.model), "", r.resume, {});
    const auto at = std::find(a.begin(), a.end(), "--model");
    if (!r.model_arg) {
      EXPECT_EQ(at, a.end()) << r.model;
    } else {
      ASSERT_NE(at, a.end()) << r.model;
      EXPECT_EQ(*(at + 1), *r.model_arg) << r.model;
    }
  }
  // The s suffix is needed: the literal holds a NUL, and a plain char pointer would end at
  // "Sobre". NUL, \x01, the carriage return and \x1f drop out, while the line feed and the tab
  // after it stay.
  const Args a = claude_args(msg("manual"), "Sobre\0 a pessoa:\x01\r\n\t- usa pnpm\x1f"s, std::nullopt, {});
  const auto at = std::find(a.begin(), a.end(), "--append-system-prompt");
  ASSERT_NE(at, a.end());
  EXPECT_EQ(*(at + 1), "Sobre a pessoa:\n\t- usa pnpm");
}

// With a refused id the flag has to go as well, not just its value; a flag left alone would take
// the next argument as its id. Each program spells it differently: --resume, the word resume,
// --conversation and -s.
TEST_F(CommandLines, ResumeIdsThatCouldReadAsOptionsAreDropped) {
  // The list covers the empty id, a blank, a leading hyphen, 65 characters, a slash, a colon and a
  // line feed at the end.
  const std::vector<std::string> bad = {"", "a b", "-x", "--resume", std::string(65, 'a'), "a/b", "a:b", "id\n"};
  for (const auto& id : bad) {
    Message m = msg("full");
    const Args c = claude_args(m, "", id, {});
    EXPECT_EQ(std::find(c.begin(), c.end(), "--resume"), c.end()) << id;
    const Args x = codex_args(m, id, {});
    EXPECT_EQ(std::find(x.begin(), x.end(), "resume"), x.end()) << id;
    const Args g = antigravity_args(m, "", id);
    EXPECT_EQ(std::find(g.begin(), g.end(), "--conversation"), g.end()) << id;
    const Args k = kilo_args(m, id);
    EXPECT_EQ(std::find(k.begin(), k.end(), "-s"), k.end()) << id;
  }
  // A good id does get through, which shows that the searches above look for the right flag.
  const Args k = kilo_args(msg(), std::string("ses_abc123"));
  EXPECT_NE(std::find(k.begin(), k.end(), "ses_abc123"), k.end());
  // Kilo ids are letters, digits and '_' only.
  const Args k2 = kilo_args(msg(), std::string("ses-abc"));
  EXPECT_EQ(std::find(k2.begin(), k2.end(), "-s"), k2.end());
}

TEST_F(CommandLines, CodexWriteModeWithModelEffortAndImages) {
  Message m = msg("write", "gpt-5.1-codex");
  m.effort = "high";
  // Images are chosen by the extension of the last path component, whatever its case. /tmp/a.PNG
  // and /tmp/e.webp pass; in /tmp/x.y/d the dot belongs to a folder, so that file has no
  // extension.
  m.files = {"/tmp/a.PNG", "/tmp/b.txt", "/tmp/c", "/tmp/x.y/d", "/tmp/e.webp"};
  // A server's name becomes part of a dotted configuration key, mcp_servers.qox.command, where a
  // blank could not stand unquoted. "bad name" is therefore left out whole.
  const Args a = codex_args(m, std::string("019a-thread"), {server("qox"), server("bad name")});
  // The order counts: options come before the resume subcommand, then its id, and last the "-"
  // that makes Codex read the prompt from standard input. Values after -c are TOML, hence the
  // quotes inside the strings.
  const Args want = {"exec",
                     "--json",
                     "--skip-git-repo-check",
                     "-s",
                     "workspace-write",
                     "-C",
                     dir().string(),
                     "-m",
                     "gpt-5.1-codex",
                     "-c",
                     "model_reasoning_effort=\"high\"",
                     "-c",
                     "mcp_servers.qox.command=\"/opt/qox/qox-util\"",
                     "-c",
                     "mcp_servers.qox.args=[\"--mcp\", \"/home/p/.local/share/q\"]",
                     "-c",
                     "mcp_servers.qox.env={ QOX_ASSISTANT = \"codex\" }",
                     "-c",
                     "mcp_servers.qox.default_tools_approval_mode=\"approve\"",
                     "--image=/tmp/a.PNG",
                     "--image=/tmp/e.webp",
                     "resume",
                     "019a-thread",
                     "-"};
  EXPECT_EQ(a, want);
}

TEST_F(CommandLines, CodexSandboxAndRefusedValues) {
  struct Row {
    std::string mode, model, effort, sandbox;
    bool has_model, has_effort;
  };
  // A mode that is not matched exactly gets the narrowest sandbox: "Full" ends up read-only. The
  // model "-m" tests two things at once, as the search for "-m" below would find either the flag
  // or the value passed through.
  for (const Row& r : std::vector<Row>{{"full", "-m", "HIGH", "danger-full-access", false, false},
                                       {"read", "gpt 5", "high!", "read-only", false, false},
                                       {"", "o3", "xhigh", "read-only", true, true},
                                       {"Full", "", "", "read-only", false, false}}) {
    Message m = msg(r.mode, r.model);
    m.effort = r.effort;
    const Args a = codex_args(m, std::nullopt, {});
    // The sandbox's value sits at index 4, after exec, --json, --skip-git-repo-check and -s.
    EXPECT_EQ(a[4], r.sandbox);
    EXPECT_EQ(std::find(a.begin(), a.end(), "-m") != a.end(), r.has_model) << r.model;
    // No server is passed, so the effort is the only thing that could bring a -c here.
    EXPECT_EQ(std::find(a.begin(), a.end(), "-c") != a.end(), r.has_effort) << r.effort;
    EXPECT_EQ(a.back(), "-");
  }
}

TEST_F(CommandLines, AntigravityModesAndRunModel) {
  // Each effort of this model runs under a model name of its own, and "medium" is the effort it
  // falls back to.
  ModelOption flash;
  flash.id = "gemini-flash";
  flash.effort = "medium";
  flash.efforts = {effort_option("low", "", "gemini-3-flash-low"), effort_option("medium", "", "gemini-3-flash")};
  ModelOption plain;
  plain.id = "plain";
  const std::vector<ModelOption> list = {plain, flash};
  Message m = msg("write", "gemini-flash");
  m.effort = "low";
  EXPECT_EQ(antigravity_run_model(m, list), "gemini-3-flash-low");
  // The model does not offer "ultra", so its own effort, medium, decides and gives gemini-3-flash.
  m.effort = "ultra";
  EXPECT_EQ(antigravity_run_model(m, list), "gemini-3-flash");
  // A name that is not in the list is passed on as typed, and a model without efforts runs under
  // its id.
  m.model = "typed-model";
  EXPECT_EQ(antigravity_run_model(m, list), "typed-model");
  m.model = "plain";
  EXPECT_EQ(antigravity_run_model(m, list), "plain");
  m.model = "";
  EXPECT_EQ(antigravity_run_model(m, list), "");

  EXPECT_EQ(antigravity_args(msg("write"), "gemini-3-flash", std::string("c1")),
            (Args{"--input-format", "stream-json", "--output-format", "stream-json", "--mode", "accept-edits",
                  "--model", "gemini-3-flash", "--conversation", "c1"}));
  // Full mode replaces --mode with the flag that skips permissions, and a model that starts with a
  // hyphen is dropped together with its --model.
  EXPECT_EQ(antigravity_args(msg("full"), "-evil", std::nullopt),
            (Args{"--input-format", "stream-json", "--output-format", "stream-json", "--dangerously-skip-permissions"}));
  // The line carries its own line feed at the end, while quotes inside the message are escaped.
  EXPECT_EQ(antigravity_input_line("oi \"x\""), "{\"event\":\"user\",\"message\":{\"content\":\"oi \\\"x\\\"\"}}\n");
}

TEST_F(CommandLines, KiloArgumentsAndConfiguration) {
  // With no model named, Kilo gets kilo/kilo-auto/free by name.
  EXPECT_EQ(kilo_args(msg("read"), std::nullopt),
            (Args{"run", "--format", "json", "--dir", dir().string(), "-m", "kilo/kilo-auto/free"}));
  // The blanks around the model are trimmed before it is checked. Slash and colon are allowed
  // here, unlike in the other programs' model ids.
  Message full = msg("full", " anthropic/claude-sonnet-4:beta ");
  full.effort = "high";
  EXPECT_EQ(kilo_args(full, std::nullopt), (Args{"run", "--format", "json", "--dir", dir().string(), "-m",
                                                 "anthropic/claude-sonnet-4:beta", "--variant", "high", "--auto"}));
  // A refused model is not replaced by the default one: the 5 arguments are run, --format, json,
  // --dir and the folder, with no -m.
  EXPECT_EQ(kilo_args(msg("", "-rf"), std::nullopt).size(), 5u);

  std::filesystem::create_directories(dir() / "libs" / "shared");
  Message read = msg("read");
  read.add_dirs = {(dir() / "libs" / "shared").string() + "/", (dir() / "nope").string()};
  const json rc = json::parse(kilo_config_content(read, {server("qox"), server("x y")}));
  EXPECT_EQ(rc["mcp"], json::parse(R"({"qox":{"command":["/opt/qox/qox-util","--mcp","/home/p/.local/share/q"],
      "enabled":true,"environment":{"QOX_ASSISTANT":"kilo"},"type":"local"}})"));
  // Reading mode refuses edits and commands. Outside the working folder everything is refused by
  // "*" and only the added folder is given back.
  json want_perm = {{"cron_create", "deny"}, {"cron_delete", "deny"}, {"cron_list", "deny"},
                    {"schedule_wakeup", "deny"}, {"cancel_wakeup", "deny"}, {"edit", "deny"}, {"bash", "deny"},
                    {"external_directory", {{"*", "deny"}, {(dir() / "libs" / "shared").string() + "/**", "allow"}}}};
  EXPECT_EQ(rc["permission"], want_perm);

  Message write = msg("write");
  // Write mode opens the file edits but still keeps the shell closed.
  EXPECT_EQ(json::parse(kilo_config_content(write, {}))["permission"]["edit"], "allow");
  EXPECT_EQ(json::parse(kilo_config_content(write, {}))["permission"]["bash"], "deny");

  // In full mode a turn with nobody watching loses only the web tools on top of the scheduling
  // ones; edit and bash have no rule, so they are not refused here.
  Message unattended = msg("full");
  unattended.policy.unattended = true;
  const json fp = json::parse(kilo_config_content(unattended, {}))["permission"];
  EXPECT_EQ(fp, (json{{"cron_create", "deny"}, {"cron_delete", "deny"}, {"cron_list", "deny"},
                      {"schedule_wakeup", "deny"}, {"cancel_wakeup", "deny"}, {"webfetch", "deny"},
                      {"websearch", "deny"}}));
  // An allowed tool is named as Claude spells it, WebFetch, and lifts the refusal of Kilo's
  // webfetch.
  unattended.policy.allowed_tools = {"WebFetch"};
  EXPECT_FALSE(json::parse(kilo_config_content(unattended, {}))["permission"].contains("webfetch"));
  // Compact with sorted keys.
  EXPECT_EQ(kilo_config_content(msg("full"), {}),
            R"({"mcp":{},"permission":{"cancel_wakeup":"deny","cron_create":"deny","cron_delete":"deny","cron_list":"deny","schedule_wakeup":"deny"}})");
}

// A turn without the shell (a WhatsApp request) starts each program with its
// command tools taken away, in every mode.
TEST_F(CommandLines, TurnsWithoutTheShellLoseTheCommandTools) {
  for (const std::string mode : {"manual", "write", "full"}) {
    SCOPED_TRACE(mode);
    Message m = msg(mode);
    m.policy.no_shell = true;
    const Args c = claude_args(m, "", std::nullopt, {});
    const auto d = std::find(c.begin(), c.end(), "--disallowedTools");
    ASSERT_NE(d, c.end());
    // Nor the tools that reach another agent or chat (Claude Code 2.1 offers
    // SendMessage and ListAgents, Agent starts one, Workflow many).
    EXPECT_EQ(*(d + 1),
              "CronCreate,CronDelete,CronList,ScheduleWakeup,Bash,PowerShell,Monitor,SendMessage,ListAgents,Agent,"
              "Task,Workflow,TeamCreate,TeamDelete,EnterWorktree,ExitWorktree");
    const Args x = codex_args(m, std::nullopt, {});
    const auto disabled = std::find(x.begin(), x.end(), "--disable");
    ASSERT_NE(disabled, x.end());
    // Three pairs of flag and feature name, next to each other, make the six arguments compared.
    EXPECT_EQ(Args(disabled, disabled + 6), (Args{"--disable", "shell_tool", "--disable", "multi_agent", "--disable",
                                                  "multi_agent_v2"}));
    // Codex only reads: its sandbox cannot keep a new file below the top,
    // or one written through a hard link, from its patch tool.
    EXPECT_EQ(Args(x.begin() + 3, x.begin() + 5), (Args{"-s", "read-only"}));
    // Antigravity gets neither its edit mode nor its skipped permissions:
    // agy cannot keep named files from its edits, and skipping its
    // permissions runs every command.
    EXPECT_EQ(antigravity_args(m, "", std::nullopt),
              (Args{"--input-format", "stream-json", "--output-format", "stream-json"}));
    // The tools beyond bash are refused too, since taking away the shell alone would leave other
    // ways to start work or reach out.
    const json perm = json::parse(kilo_config_content(m, {}))["permission"];
    for (const char* tool : {"bash", "background_process", "task", "agent_manager", "board_post", "send_file"})
      EXPECT_EQ(perm[tool], "deny") << tool;
    // Kilo edits only ordinary files of its folders: the rules start by
    // refusing everything, then take the folder (its path from "/" outside
    // a repository) back, and the last matching pattern wins.
    if (mode == "manual") continue;
    // Parsed again with the keys in file order, because the order of the rules decides the outcome
    // and the plain json type would sort them.
    const nlohmann::ordered_json edit =
        nlohmann::ordered_json::parse(kilo_config_content(m, {}))["permission"]["edit"];
    ASSERT_TRUE(edit.is_object());
    EXPECT_EQ(edit.begin().key(), "*");
    EXPECT_EQ(edit["*"], "deny");
    // The temporary folder is not inside a repository, so the patterns hold its path from the root
    // without the first slash: /tmp/x would give tmp/x/.
    const std::string at = dir().string().substr(1) + "/";
    EXPECT_EQ(edit[at + "*"], "allow");
    for (const char* p : {".*", "*/.*", ".claude/*", "*/.claude/*", ".mcp.json", "*/.mcp.json", "CLAUDE.md",
                          "*/AGENTS.md", ".git/*", "*/.codex/*", "kilo.jsonc", "*/.kilo/*", ".vscode/*", "*/.bashrc",
                          "*/*.pth", "*/site-packages/*", "*/HEAD", "*.git/*", "*/bin/activate*"})
      EXPECT_EQ(edit.value(at + p, ""), "deny") << p;
    EXPECT_EQ(edit.value(at + "*/.gitignore", ""), "allow");
  }
  Message read = msg("read");
  read.policy.no_shell = true;
  // Reading mode keeps the single word "deny" for edits; there is no folder to give back.
  EXPECT_EQ(json::parse(kilo_config_content(read, {}))["permission"]["edit"], "deny");
  const Args read_codex = codex_args(read, std::nullopt, {});
  EXPECT_EQ(Args(read_codex.begin() + 3, read_codex.begin() + 5), (Args{"-s", "read-only"}));
  // Without no_shell the same program keeps its features, so the flags come from the policy and
  // not from the mode.
  const Args plain = codex_args(msg("write"), std::nullopt, {});
  EXPECT_EQ(std::find(plain.begin(), plain.end(), "--disable"), plain.end());
}

// The walk finds what Kilo's rules must name by path: every link, files
// with more than one link, folders that hold an environment or a
// repository, and what the ignore files of the folders and of the
// repository above them ignore; it enters no hidden folder, no folder that
// configures programs and no environment.
TEST_F(CommandLines, TheWalkFindsWhatKilosRulesName) {
  namespace fs = std::filesystem;
  const fs::path p = dir() / "p", extra = dir() / "extra";
  test::write_text(p / "docs" / "nota.txt", "x");
  // One link leads to a file that exists and the next one to nothing. Both are expected in the
  // result, so the walk must look at the link itself and not at its target.
  fs::create_symlink("nota.txt", p / "docs" / "ok.md");
  fs::create_symlink("../nada/x", p / "docs" / "sumiu");
  fs::create_directories(extra);
  // The hard link joins two roots, and each root reports the file under its own name:
  // docs/nota.txt in one and par.txt in the other.
  fs::create_hard_link(p / "docs" / "nota.txt", extra / "par.txt");
  // A pyvenv.cfg makes its folder an environment and a HEAD file makes one a repository, so venv
  // and lib are both listed as closed.
  test::write_text(p / "venv" / "pyvenv.cfg", "x");
  test::write_text(p / "lib" / "HEAD", "x");
  test::write_text(p / "sub" / ".gitignore", "# comment\n*.tmp\n/gen/\n!keep.tmp\nout/**/x[0-9].o\n");
  // Not entered: their own rules refuse them whole.
  for (const char* d : {".claude", "node_modules", ".github"}) fs::create_directories(p / d);
  // If the walk entered one of these folders, its link would turn up among the links of the first
  // root.
  fs::create_symlink("../../x", p / ".claude" / "l");
  fs::create_symlink("../../x", p / "node_modules" / "l");
  fs::create_symlink("../../x", p / ".github" / "l");
  // The last folder does not exist. It still gets an entry, so the roots keep the order and number
  // of the folders passed, and it does not make the walk incomplete.
  const SetupWalk w = walk_program_setup({p.string(), extra.string(), (dir() / "sumiu").string()});
  EXPECT_TRUE(w.complete);
  ASSERT_EQ(w.roots.size(), 3u);
  // A folder is read in no fixed order, so lists with more than one entry are sorted before they
  // are compared.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(w.roots[0].links), (std::vector<std::string>{"docs/ok.md", "docs/sumiu"}));
  EXPECT_EQ(w.roots[0].hard_links, (std::vector<std::string>{"docs/nota.txt"}));
  EXPECT_EQ(w.roots[1].hard_links, (std::vector<std::string>{"par.txt"}));
  EXPECT_EQ(sorted(w.roots[0].closed), (std::vector<std::string>{"lib", "venv"}));
  EXPECT_EQ(sorted(w.roots[0].ignored),
            (std::vector<std::string>{"sub/*.tmp", "sub/*.tmp/*", "sub/*/*.tmp", "sub/*/*.tmp/*", "sub/gen",
                                      "sub/gen/*", "sub/out/*x?.o", "sub/out/*x?.o/*"}));
  EXPECT_TRUE(w.roots[2].links.empty());
}

// Past a bound of the folder walk nothing is known of what lies there: a
// turn without the shell then gets no write access, whichever program runs
// it (Claude Code's rule judges each write by itself and needs no walk).
TEST_F(CommandLines, AWalkCutShortLeavesTheTurnReadingOnly) {
  namespace fs = std::filesystem;
  const fs::path p = dir() / "p";
  // These files bring four folders with them, 8 entries in all, and d.txt lies under three
  // folders. That goes past both a bound of 3 entries and a depth of 2, but not past 20000 and 32.
  for (const char* f : {"a/b/c/d.txt", "a/b/e.txt", "f.txt", "g/h.txt"}) test::write_text(p / f, "x");
  struct Row {
    const char* bound;
    std::size_t entries;
    int depth;
    bool whole;
  };
  const Row rows[] = {{"none reached", 20000, 32, true}, {"entries", 3, 32, false}, {"depth", 20000, 2, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.bound);
    // The limits are not part of the message; they are set for the walk as a whole and hold until
    // they are set again.
    set_folder_walk_limits(r.entries, r.depth);
    EXPECT_EQ(walk_program_setup({p.string()}).complete, r.whole);
    for (const char* mode : {"write", "full"}) {
      Message m = msg(mode);
      m.cwd = p.string();
      m.policy.no_shell = true;
      const json edit = json::parse(kilo_config_content(m, {}))["permission"]["edit"];
      // A whole walk gives a table of patterns. One cut short gives the plain word "deny", even in
      // full mode, because links or hard links might lie in the part that was not seen.
      EXPECT_EQ(edit.is_object(), r.whole) << mode;
      if (!r.whole) EXPECT_EQ(edit, "deny") << mode;
    }
  }
  // Back to the wide bounds of the first row, so that tests run later in this process do not have
  // their walks cut short.
  set_folder_walk_limits(20000, 32);
}

// Every word of every value of git's configuration names a path that a
// turn without the shell does not write (a hooks folder, a program a setting
// runs, a script an alias runs after changing folder, an included file),
// in the repository's files, the person's and every file they include;
// relative ones from the tree and, for an include, from its file's folder.
TEST_F(CommandLines, EveryWordOfGitsConfigurationNamesAPath) {
  namespace fs = std::filesystem;
  const fs::path p = dir() / "p", home = dir() / "casa";
  // Each entry tries another form of value: quotes followed by a comment, a program with an
  // option, an alias that runs shell commands, a value continued on the next line, and an include.
  // The hooks path counts from the tree, but ../shared.gitconfig counts from .git, the folder of
  // the file that names it.
  test::write_text(p / ".git" / "config",
                   "[core]\n\tbare = false\n\thooksPath = \"scripts/hooks\" ; comment\n"
                   "[core]\n\tfsmonitor = tools/fsmonitor --fast\n[alias]\n\tst = \"!cd bin && ./st.sh\"\n"
                   "\tlg = log \\\n\t  --format=%h\n"
                   "[include]\n\tpath = ../shared.gitconfig\n");
  test::write_text(p / "scripts" / "hooks" / "pre-commit", "x", true);
  test::write_text(p / "scripts" / "build.sh", "x");
  // $HOME can be resolved and gives a full path. $TOOLS has no known value, so only what follows
  // it, bin/d.sh, can be kept as the end of a path.
  test::write_text(p / "shared.gitconfig", "[diff \"x\"]\n\ttextconv = $HOME/conv.sh\n\tcommand = $TOOLS/bin/d.sh\n");
  // The person's own configuration, relative: taken in each repository.
  test::write_text(home / ".gitconfig", "[core]\n\thooksPath = ci/hooks\n");
  // Both variables point into the test's folder, so the configuration of whoever runs the tests is
  // not read.
  test::ScopedEnv h("HOME", home.string());
  test::ScopedEnv x("XDG_CONFIG_HOME", (home / ".config").string());

  const std::string root = p.string();
  const GitNamedPaths named = git_named_paths(root);
  EXPECT_TRUE(named.complete);
  auto has = [](const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); };
  // ci/hooks comes from the person's file and is still taken from this repository's root. The
  // alias yields both bin and st.sh, since each word is read as a path from the tree.
  for (const std::string& path : {root + "/scripts/hooks", root + "/ci/hooks", root + "/tools/fsmonitor",
                                  root + "/bin", root + "/st.sh", root + "/shared.gitconfig", home.string() + "/conv.sh"})
    EXPECT_TRUE(has(named.paths, path)) << path;
  // A program's options and a git alias's own words name nothing.
  for (const std::string& path : {root + "/scripts", root + "/--fast", root + "/--format", root + "/%h"})
    EXPECT_FALSE(has(named.paths, path)) << path;
  // A tail matches in whichever folder it turns up. The alias changes folder before it runs
  // ./st.sh, so the script is really bin/st.sh, which a path from the root alone would miss.
  for (const std::string& tail : {"st.sh", "scripts/hooks", "bin/d.sh"}) EXPECT_TRUE(has(named.tails, tail)) << tail;
  // The search goes up from the folder given to the first one that holds a .git.
  EXPECT_EQ(enclosing_repository(root + "/scripts/hooks"), root);

  Message m = msg("write");
  m.cwd = root;
  m.policy.no_shell = true;
  const json edit = json::parse(kilo_config_content(m, {}))["permission"]["edit"];
  for (const char* pattern : {"scripts/hooks/*", "ci/hooks/*", "tools/fsmonitor", "bin/*", "*/st.sh", "shared.gitconfig",
                              "*/bin/d.sh"})
    EXPECT_EQ(edit.value(pattern, ""), "deny") << pattern;
  // Only scripts/hooks is named by the configuration, so the folder above it stays open and
  // scripts/build.sh can still be written.
  EXPECT_FALSE(edit.contains("scripts/*"));
  // The check of a single file has to agree with Kilo's patterns. A value means refused: sub/st.sh
  // falls to the tail of the alias and x/bin/d.sh to the tail left over from $TOOLS.
  for (const std::string& file : {"scripts/hooks/pre-commit", "bin/st.sh", "sub/st.sh", "tools/fsmonitor",
                                  "x/bin/d.sh"})
    EXPECT_TRUE(project_write_refusal(file, {root}, root)) << file;
  EXPECT_FALSE(project_write_refusal("scripts/build.sh", {root}, root));
  EXPECT_TRUE(walk_program_setup({root}).complete);
}

// Each message must stay on one line, so a line feed in the text is written as \n inside the JSON.
// An approval sends the tool's input back and ignores the reason given; a refusal without a reason
// gets a standard one. The subtype is "success" even for a refusal, as it speaks of the request
// being answered.
TEST(StdinLines, ClaudeUserMessageAndControlResponses) {
  EXPECT_EQ(agent_json_line(claude_user_message("olá\n\"x\"")),
            R"({"message":{"content":[{"text":"olá\n\"x\"","type":"text"}],"role":"user"},"type":"user"})");
  EXPECT_EQ(agent_json_line(claude_control_response("r1", true, json{{"command", "ls"}}, std::string("ignored"))),
            R"({"response":{"request_id":"r1","response":{"behavior":"allow","updatedInput":{"command":"ls"}},"subtype":"success"},"type":"control_response"})");
  EXPECT_EQ(agent_json_line(claude_control_response("r2", false, json::object(), std::nullopt)),
            R"({"response":{"request_id":"r2","response":{"behavior":"deny","message":"Negado no Qox Util."},"subtype":"success"},"type":"control_response"})");
  EXPECT_EQ(agent_json_line(claude_control_response("r3", false, json::object(), std::string("não"))),
            R"({"response":{"request_id":"r3","response":{"behavior":"deny","message":"não"},"subtype":"success"},"type":"control_response"})");
  // Invalid UTF-8 from outside becomes U+FFFD instead of failing.
  EXPECT_EQ(agent_json_line(json("a\xff")), "\"a\xef\xbf\xbd\"");
  // The result includes the quotes around it, so it can be put into a JSON text as it is.
  EXPECT_EQ(json_string_text("C:\\x \"q\"\n"), R"("C:\\x \"q\"\n")");
}

TEST(Images, NextImageAttachmentWalksInOrder) {
  const std::vector<std::string> files = {"a.PNG", "b.txt", "noext", "dir.png/file", "c.JpEg", "d.gif", "e.webp", "f.jpg"};
  std::vector<std::string> got;
  // The position is carried from call to call and moved past each image returned, which is what
  // ends the loop. In "dir.png/file" the extension belongs to the folder, so it is skipped like
  // "noext".
  std::size_t pos = 0;
  while (auto f = next_image_attachment(files, pos)) got.push_back(*f);
  EXPECT_EQ(got, (std::vector<std::string>{"a.PNG", "c.JpEg", "d.gif", "e.webp", "f.jpg"}));
}

TEST(Efforts, TableLookups) {
  // The table has 8 efforts, at index 0 to 7, so 8 is the answer for a word that is not in it. The
  // lookup minds case: "High" is not found.
  EXPECT_EQ(effort_index("none"), 0u);
  EXPECT_EQ(effort_index("xhigh"), 5u);
  EXPECT_EQ(effort_index("ultra"), 7u);
  EXPECT_EQ(effort_index("High"), 8u);
  EXPECT_EQ(effort_index(""), 8u);
  struct Row {
    std::string word;
    std::optional<std::string> effort;
  };
  // Words typed by a person are taken more freely than ids: case is ignored, also in accented
  // letters such as "MÉDIA", and the accent may be missing. Blanks must still match, so two of
  // them in "muito  alta" give nothing, and neither does a byte that is not valid UTF-8.
  for (const Row& r : std::vector<Row>{{"alta", "high"},
                                       {"Alta", "high"},
                                       {"high", "high"},
                                       {"média", "medium"},
                                       {"MÉDIA", "medium"},
                                       {"media", "medium"},
                                       {"máxima", "max"},
                                       {"maxima", "max"},
                                       {"mínima", "minimal"},
                                       {"minima", "minimal"},
                                       {"muito alta", "xhigh"},
                                       {"Muito Alta", "xhigh"},
                                       {"ultra", "ultra"},
                                       {"NENHUMA", "none"},
                                       {"rápida", std::nullopt},
                                       {"muito  alta", std::nullopt},
                                       {"", std::nullopt},
                                       {"\xff", std::nullopt}}) {
    EXPECT_EQ(effort_from_word(r.word), r.effort) << r.word;
  }
  // An effort the table does not know is labelled with its own id, while xhigh gets the table's
  // label. Hint and model are kept as passed.
  const EffortOption t = effort_option("thinking", "", "");
  EXPECT_EQ(t.label, "thinking");
  const EffortOption h = effort_option("xhigh", "dica", "m1");
  EXPECT_EQ(h.label, "Muito alta");
  EXPECT_EQ(h.hint, "dica");
  EXPECT_EQ(h.model, "m1");
}

TEST(Efforts, Validators) {
  for (const char* ok : {"gpt-5.1-codex", "claude_3.5", "a", "o3"}) EXPECT_TRUE(is_valid_model_id(ok)) << ok;
  // The hyphen is refused only at the start, where the id would read as an option. The limit is 64
  // characters: 65 fail here and 64 pass below.
  for (const std::string bad : {std::string(), std::string(65, 'a'), std::string("a b"), std::string("a/b"),
                                std::string("a:b"), std::string("-x"), std::string("--model"), std::string("é")})
    EXPECT_FALSE(is_valid_model_id(bad)) << bad;
  EXPECT_TRUE(is_valid_model_id(std::string(64, 'a')));
  EXPECT_TRUE(is_valid_effort_word("high"));
  EXPECT_FALSE(is_valid_effort_word("High"));
  // An effort word is lower case and short; 17 characters are already too many.
  EXPECT_FALSE(is_valid_effort_word(std::string(17, 'a')));
  EXPECT_FALSE(is_valid_effort_word(""));
  EXPECT_TRUE(is_valid_kilo_model("kilo/kilo-auto/free"));
  // Kilo's names hold a provider and a variant, so slash, colon and tilde are allowed in them. A
  // hyphen at the start, a blank or 121 characters are still refused.
  EXPECT_TRUE(is_valid_kilo_model("openrouter/x:free~1"));
  EXPECT_FALSE(is_valid_kilo_model("-m"));
  EXPECT_FALSE(is_valid_kilo_model(std::string(121, 'a')));
  EXPECT_FALSE(is_valid_kilo_model("a b"));
}

}  // namespace
}  // namespace qox
