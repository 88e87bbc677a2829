// launch_agent, the process maps and the kill operations, with a small fake
// agent program for what the real ones cannot show (the per-turn kinds'
// input, an agent that exits at once or never reads, listening grandchildren).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "launch/command_lines.h"
#include "launch/launch.h"
#include "platform/program_search.h"
#include "play/launch.h"
#include "support/test_support.h"
#include "test_side.h"
#include "text/text.h"

namespace qox {
namespace {
namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TestSide;

// Records its arguments (NUL-separated), folder and input, then acts as told.
const char* kFakeAgent = R"(#!/bin/bash
d="$FAKE_DIR"
n=$(ls "$d" | grep -c '^args\.' || true)
printf '%s\0' "$@" > "$d/args.$n"
pwd > "$d/cwd.$n"
case "$FAKE_MODE" in
  exit) exit 3 ;;
  hang) exec sleep 600 ;;
  stay) echo '{"type":"system","subtype":"init","session_id":"s1"}'; cat >> "$d/stdin.$n" ;;
  servers)
    mkdir -p "$d/mcp-dashboard"
    python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$d/mcp-dashboard" > "$d/dev.out" 2>&1 &
    echo $! > "$d/dev.pid"
    python3 "$d/mcp-server.py" > "$d/mcp.out" 2>&1 &
    echo $! > "$d/mcp.pid"
    sleep 600 &
    echo $! > "$d/sleep.pid"
    echo ready
    cat > /dev/null
    wait ;;
  *) cat > "$d/stdin.$n"; echo '{"type":"result","result":"feito"}' ;;
esac
)";

const char* kMcpServer = R"(import http.server, socketserver
with socketserver.TCPServer(("127.0.0.1", 0), http.server.SimpleHTTPRequestHandler) as s:
    print(s.server_address[1], flush=True)
    s.serve_forever()
)";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits (bounded) until the file holds exactly `want`.
std::string wait_content(const fs::path& p, const std::string& want) {
  std::string got;
  for (int i = 0; i < 1000 && (got = read_file(p)) != want; ++i) ::usleep(10000);
  return got;
}

std::vector<std::string> split_nul(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s[i] == '\0') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(st, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

pid_t read_pid(const fs::path& p) {
  for (int i = 0; i < 300; ++i) {
    std::ifstream in(p);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    ::usleep(20000);
  }
  return 0;
}

class Launch : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    agent_ = dir() / "bin" / "fake-agent";
    test::write_text(agent_, kFakeAgent, true);
    rec_ = dir() / "rec";
    fs::create_directories(rec_);
    test::write_text(rec_ / "mcp-server.py", kMcpServer);
    project_ = dir() / "project";
    fs::create_directories(project_);
    side_.context.env = {{"FAKE_DIR", rec_.string()}, {"FAKE_MODE", "record"}};
    AgentLookups lookups;
    lookups.find_program = [this](AgentKind) -> std::optional<std::string> { return program_; };
    set_agent_lookups(std::move(lookups));
    program_ = agent_.string();
  }

  void mode(const std::string& m) { side_.context.env[1].second = m; }

  Message message(AgentKind kind, std::string text) {
    Message m;
    m.provider = kind;
    m.cwd = project_.string();
    m.text = std::move(text);
    return m;
  }

  // The n-th run's recorded input, once its child has ended.
  std::string input_of(int n) {
    EXPECT_TRUE(side_.wait_exits(static_cast<std::size_t>(n + 1)));
    return read_file(rec_ / ("stdin." + std::to_string(n)));
  }
  // The n-th run's arguments, once it has written them.
  std::vector<std::string> args_of(int n) {
    const fs::path p = rec_ / ("args." + std::to_string(n));
    for (int i = 0; i < 500 && !fs::exists(rec_ / ("cwd." + std::to_string(n))); ++i) ::usleep(20000);
    return split_nul(read_file(p));
  }

  fs::path agent_, rec_, project_;
  std::optional<std::string> program_;
  TestSide side_;
  LaunchState state_;
};

TEST_F(Launch, NewCodexConversationGetsRulesMemoryPromptAndFiles) {
  Message m = message(AgentKind::codex, "  faça isso \n");
  m.context = " Use pnpm. ";
  m.files = {"/tmp/a.png", "/tmp/b.txt", "/tmp/c.md"};
  side_.context.text = " Contas conectadas. ";
  ASSERT_TRUE(launch_agent(side_, "codex:/p", state_, m, false, std::string("MEMÓRIA")));
  EXPECT_EQ(input_of(0),
            "Use pnpm.\n\nContas conectadas.\n\nMEMÓRIA\n\nfaça isso\n\nArquivos anexados pela pessoa (abra os que "
            "forem necessários):\n- /tmp/a.png\n- /tmp/b.txt\n- /tmp/c.md");
  // The new conversation received the rules with its first message.
  EXPECT_EQ(side_.rules, rules_digest("Use pnpm.\n\nContas conectadas."));
  EXPECT_EQ(state_.rules_memo, side_.rules);
  EXPECT_EQ(state_.generation, 1u);
  EXPECT_EQ(side_.context_folders, std::vector<std::string>{project_.string()});
  // Codex gets no working folder of its own: the folder goes as "-C".
  EXPECT_EQ(read_file(rec_ / "cwd.0"), fs::current_path().string() + "\n");
  const auto a = args_of(0);
  EXPECT_EQ(a.back(), "-");
  EXPECT_NE(std::find(a.begin(), a.end(), "--image=/tmp/a.png"), a.end());
}

// A conversation that goes on keeps the instructions it began with (Codex's
// `exec resume`, Kilo's and Antigravity's sessions alike): rules it has not
// received come first in a marked block, once, also after a restart.
TEST_F(Launch, ResumedConversationsGetChangedRulesOnce) {
  int run = 0;
  for (const AgentKind kind : {AgentKind::codex, AgentKind::kilo, AgentKind::antigravity}) {
    SCOPED_TRACE(std::string(agent_kind_name(kind)));
    state_ = LaunchState();
    side_.rules.reset();
    side_.session_id = "ses_019a";
    side_.context.text = "Contexto A";
    const auto block = [](const std::string& rules) {
      return std::string(current_rules_mark) + "\n" + quote_block(rules) + "\n\n";
    };
    const auto sent = [&](int) {
      std::string in = input_of(run++);
      if (kind == AgentKind::antigravity) in = nlohmann::json::parse(in)["message"]["content"].get<std::string>();
      return in;
    };
    Message m = message(kind, "primeira");
    m.context = std::string("Use pnpm.\n\n") + std::string(other_agents_question_rule);
    const std::string rules_a = m.context + "\n\nContexto A";
    // Nothing known of what the stored conversation received: the rules go.
    ASSERT_TRUE(launch_agent(side_, "k", state_, m, false, std::nullopt));
    EXPECT_EQ(sent(0), block(rules_a) + "primeira");
    EXPECT_EQ(side_.rules, rules_digest(rules_a));

    m.text = "segunda";
    ASSERT_TRUE(launch_agent(side_, "k", state_, m, false, std::nullopt));
    EXPECT_EQ(sent(1), "segunda");

    // The chat's own rules change: the new ones go, once.
    m.context = std::string("Use yarn.\n\n") + std::string(other_agents_question_rule);
    m.text = "terceira";
    ASSERT_TRUE(launch_agent(side_, "k", state_, m, false, std::nullopt));
    EXPECT_EQ(sent(2), block(m.context + "\n\nContexto A") + "terceira");

    // After a restart (a new session record) the kept digest decides.
    state_ = LaunchState();
    m.text = "quarta";
    ASSERT_TRUE(launch_agent(side_, "k", state_, m, false, std::nullopt));
    EXPECT_EQ(sent(3), "quarta");
    side_.context.text = "Contexto B";
    m.text = "quinta";
    ASSERT_TRUE(launch_agent(side_, "k", state_, m, false, std::nullopt));
    EXPECT_EQ(sent(4), block(m.context + "\n\nContexto B") + "quinta");

    // A fresh start forgets the stored conversation: the whole rules again,
    // ahead of the message, as a new conversation's.
    m.text = "nova";
    ASSERT_TRUE(launch_agent(side_, "k", state_, m, true, std::nullopt));
    EXPECT_FALSE(side_.session_id);
    EXPECT_EQ(sent(5), m.context + "\n\nContexto B\n\nnova");
    EXPECT_EQ(side_.rules, rules_digest(m.context + "\n\nContexto B"));
    EXPECT_EQ(state_.generation, 3u);
  }
}

TEST_F(Launch, AntigravityAndKiloInputsAndEnvironment) {
  side_.servers = {McpServerEntry{"qox", "/x/qox-util", {"--mcp", "/d"}}};
  ASSERT_TRUE(launch_agent(side_, "a", state_, message(AgentKind::antigravity, "oi"), false, std::nullopt));
  EXPECT_EQ(input_of(0), "{\"event\":\"user\",\"message\":{\"content\":\"oi\"}}\n");
  EXPECT_EQ(read_file(rec_ / "cwd.0"), project_.string() + "\n");

  // Kilo's configuration comes first; the context's pairs may override it.
  side_.context.env.push_back({"EXTRA_TOKEN", "t"});
  test::write_text(agent_, std::string(kFakeAgent).replace(std::string(kFakeAgent).find("case"), 4,
                                                           "printenv KILO_CONFIG_CONTENT > \"$d/kilo.$n\"\ncase"),
                   true);
  ASSERT_TRUE(launch_agent(side_, "k", state_, message(AgentKind::kilo, "olá"), false, std::nullopt));
  EXPECT_EQ(input_of(1), "olá");
  const auto cfg = nlohmann::json::parse(read_file(rec_ / "kilo.1"));
  EXPECT_TRUE(cfg["mcp"].contains("qox"));
  EXPECT_EQ(args_of(1)[5], "-m");
}

TEST_F(Launch, BusyPerTurnChatIsRefusedWithoutTouchingItsChild) {
  mode("hang");
  ASSERT_TRUE(launch_agent(side_, "kilo:/p", state_, message(AgentKind::kilo, "a"), false, std::nullopt));
  const auto before = side_.maps.kilo.keys();
  auto st = launch_agent(side_, "kilo:/p", state_, message(AgentKind::kilo, "b"), false, std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "o Kilo ainda está respondendo");
  EXPECT_TRUE(agent_child_running(side_.maps.kilo, "kilo:/p"));
  // The refused launch still counted for generation and memo.
  EXPECT_EQ(state_.generation, 2u);
  kill_agent_child(side_.maps.kilo, "kilo:/p");
  EXPECT_FALSE(agent_child_running(side_.maps.kilo, "kilo:/p"));
  EXPECT_TRUE(side_.wait_exits(1));
}

TEST_F(Launch, BadProgramsAndFoldersGiveTheirTextsAndLeaveNoEntry) {
  fs::create_directories(dir() / "a-folder");
  test::write_text(dir() / "not-exec", "#!/bin/sh\necho\n", false);
  test::write_text(project_ / "file", "x");
  struct Row {
    AgentKind kind;
    std::optional<std::string> program;
    std::string cwd;
    std::string error;
  };
  const std::vector<Row> rows = {
      {AgentKind::codex, std::nullopt, project_.string(), "não encontrei o Codex nesta máquina"},
      {AgentKind::antigravity, std::nullopt, project_.string(), "não encontrei a CLI do Antigravity (agy) nesta máquina"},
      {AgentKind::kilo, std::nullopt, project_.string(), "não encontrei o Kilo Code nesta máquina"},
      {AgentKind::codex, agent_.string(), "project", "a pasta não existe: project"},
      {AgentKind::kilo, agent_.string(), (project_ / "file").string(), "a pasta não existe: " + (project_ / "file").string()},
      {AgentKind::kilo, agent_.string(), (project_ / "nope").string(), "a pasta não existe: " + (project_ / "nope").string()},
      {AgentKind::codex, (dir() / "a-folder").string(), project_.string(), "não consegui iniciar o Codex: permissão negada"},
      {AgentKind::antigravity, (dir() / "not-exec").string(), project_.string(),
       "não consegui iniciar o Antigravity: permissão negada"},
      {AgentKind::kilo, (dir() / "gone").string(), project_.string(),
       "não consegui iniciar o Kilo: arquivo ou pasta não encontrado"},
  };
  for (const auto& r : rows) {
    program_ = r.program;
    Message m = message(r.kind, "x");
    m.cwd = r.cwd;
    auto st = launch_agent(side_, "k", state_, m, false, std::nullopt);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), r.error);
    EXPECT_FALSE(agent_child_running(side_.maps.of(r.kind), "k"));
  }
  EXPECT_EQ(side_.readers_started, 0);
}

class ClaudeLaunch : public Launch {
 protected:
  void SetUp() override {
    Launch::SetUp();
    fs::create_directories(dir() / "path");
    fs::create_symlink(agent_, dir() / "path" / "claude");
    path_ = std::make_unique<ScopedEnv>("PATH", (dir() / "path").string() + ":/usr/bin:/bin");
    home_ = std::make_unique<ScopedEnv>("HOME", (dir() / "home").string());
  }
  std::unique_ptr<ScopedEnv> path_, home_;
};

TEST_F(ClaudeLaunch, SameSignatureReusesTheProcessAndAModelChangeResumes) {
  mode("stay");
  side_.session_id = "5f1c2d3e-0000-4000-8000-000000000001";
  Message m = message(AgentKind::claude, "um");
  m.model = "opus";
  ASSERT_TRUE(launch_agent(side_, "dir:/p", state_, m, false, std::nullopt));
  m.text = "dois";
  ASSERT_TRUE(launch_agent(side_, "dir:/p", state_, m, false, std::nullopt));
  EXPECT_EQ(side_.readers_started, 1);  // one process
  EXPECT_EQ(state_.generation, 1u);
  ASSERT_TRUE(state_.claude_signature);
  EXPECT_EQ(state_.claude_signature->model, "opus");

  // Both messages reached the one process.
  EXPECT_EQ(wait_content(rec_ / "stdin.0",
                         agent_json_line(claude_user_message("um")) + "\n" + agent_json_line(claude_user_message("dois")) + "\n"),
            agent_json_line(claude_user_message("um")) + "\n" + agent_json_line(claude_user_message("dois")) + "\n");

  state_.started = true;
  m.model = "sonnet";
  m.text = "três";
  ASSERT_TRUE(launch_agent(side_, "dir:/p", state_, m, false, std::nullopt));
  EXPECT_EQ(state_.generation, 2u);
  EXPECT_FALSE(state_.started);
  EXPECT_TRUE(side_.wait_exits(1));  // the first process was ended
  const auto a = args_of(1);
  auto it = std::find(a.begin(), a.end(), "--resume");
  ASSERT_NE(it, a.end());
  EXPECT_EQ(*(it + 1), "5f1c2d3e-0000-4000-8000-000000000001");
  EXPECT_NE(std::find(a.begin(), a.end(), "sonnet"), a.end());

  // Permission answers reach the living process.
  ASSERT_TRUE(send_control_response(side_.maps.claude, "dir:/p", "req-1", false, nlohmann::json::object(), std::nullopt));
  const std::string want = agent_json_line(claude_user_message("três")) + "\n" +
                           agent_json_line(claude_control_response("req-1", false, nlohmann::json::object(), std::nullopt)) +
                           "\n";
  EXPECT_EQ(wait_content(rec_ / "stdin.1", want), want);
  kill_claude_child(side_.maps.claude, "dir:/p");
  EXPECT_TRUE(side_.wait_exits(2));
  auto st = write_claude_stdin(side_.maps.claude, "dir:/p", nlohmann::json::object());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "essa conversa não está ativa");
}

TEST_F(ClaudeLaunch, AnAgentThatNeverReadsCannotHoldTheLaunch) {
  mode("hang");
  // More than the pipe holds: the write gives up after its limit.
  Message m = message(AgentKind::claude, std::string(3 << 20, 'x'));
  auto st = launch_agent(side_, "dir:/p", state_, m, false, std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().rfind("o Claude Code não respondeu: ", 0), 0u) << st.error();
  EXPECT_FALSE(state_.claude_signature);
  EXPECT_FALSE(claude_child_running(side_.maps.claude, "dir:/p"));
  EXPECT_TRUE(side_.wait_exits(1));
}

TEST_F(ClaudeLaunch, AnAgentThatExitsAtOnceIsReapedAndTheNextMessageStartsAnew) {
  mode("exit");
  Message m = message(AgentKind::claude, "oi");
  (void)launch_agent(side_, "dir:/p", state_, m, false, std::nullopt);
  ASSERT_TRUE(side_.wait_exits(1));
  const auto code = side_.exits_copy()[0].code;
  EXPECT_TRUE(!code || *code == 3);
  EXPECT_FALSE(claude_child_running(side_.maps.claude, "dir:/p"));
  // Its output ended: the same signature does not reuse a process that is gone.
  mode("stay");
  ASSERT_TRUE(launch_agent(side_, "dir:/p", state_, m, false, std::nullopt));
  EXPECT_EQ(side_.readers_started, 2);
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), 0);  // the remaining child lives; none is left unreaped
}

TEST_F(ClaudeLaunch, EndingTheChatSparesListeningDevServersButNotToolServers) {
  mode("servers");
  ASSERT_TRUE(launch_agent(side_, "dir:/p", state_, message(AgentKind::claude, "sobe"), false, std::nullopt));
  ASSERT_TRUE(side_.wait_for([](const auto& lines) {
    return std::any_of(lines.begin(), lines.end(), [](const auto& l) { return l.text == "ready"; });
  }));
  const pid_t dev = read_pid(rec_ / "dev.pid"), mcp = read_pid(rec_ / "mcp.pid"), sleeper = read_pid(rec_ / "sleep.pid");
  ASSERT_GT(dev, 0);
  ASSERT_GT(mcp, 0);
  ASSERT_GT(sleeper, 0);
  // Both listen before the chat ends.
  for (int i = 0; i < 500 && (read_file(rec_ / "mcp.out").empty() || read_file(rec_ / "dev.out").empty()); ++i)
    ::usleep(20000);
  kill_claude_child(side_.maps.claude, "dir:/p");
  EXPECT_TRUE(side_.wait_exits(1));
  EXPECT_TRUE(alive(dev)) << "a dev server in ~/mcp-dashboard is the person's";
  for (int i = 0; i < 200 && (alive(mcp) || alive(sleeper)); ++i) ::usleep(20000);
  EXPECT_FALSE(alive(mcp));
  EXPECT_FALSE(alive(sleeper));
  ::kill(dev, SIGKILL);
}

// Node.js only under nvm, as on a desktop whose menu never read the shell's
// profile: PATH holds a shell and no node. The agent found under nvm (a node
// script, "#!/usr/bin/env node") starts, and so does a restart of
// "npm run dev", each with the folder where node was found ahead on PATH.
// nvm is found where $NVM_DIR says and under $XDG_CONFIG_HOME.
TEST(FoundPrograms, RunWithTheFolderWhereNodeWasFoundOnPath) {
  const fs::path root = test::make_temp_dir();
  const fs::path sys = root / "sys";
  fs::create_directories(sys);
  fs::create_symlink("/bin/sh", sys / "sh");  // npm runs its scripts with "sh"
  ASSERT_FALSE(find_on_path("node", sys.string()));
  const fs::path node = find_on_path("node", ::getenv("PATH")).value_or("/usr/bin/node");
  const fs::path npm = fs::canonical(find_on_path("npm", ::getenv("PATH")).value_or("/usr/bin/npm"));

  for (const bool xdg : {false, true}) {
    const fs::path home = root / (xdg ? "home-xdg" : "home");
    const fs::path nvm = xdg ? home / "config" / "nvm" : root / "nvm";
    const fs::path bin = nvm / "versions" / "node" / "v22.3.0" / "bin";
    fs::create_directories(bin);
    test::write_text(nvm / "alias" / "default", "22\n");
    fs::create_symlink(node, bin / "node");
    fs::create_symlink(npm, bin / "npm");
    fs::create_symlink(fs::path(test::agents_bin()) / "kilo", bin / "kilo");
    ScopedEnv h("HOME", home.string());
    ScopedEnv p("PATH", sys.string());
    // $NVM_DIR wins; one that names no Node.js leaves $XDG_CONFIG_HOME/nvm.
    ScopedEnv n("NVM_DIR", xdg ? (root / "no-nvm").string() : nvm.string());
    ScopedEnv x("XDG_CONFIG_HOME", (home / "config").string());
    ScopedEnv d("XDG_DATA_HOME", (home / "data").string());

    // The agent: found, and it runs.
    const auto kilo = find_agent_program("kilo");
    ASSERT_EQ(kilo, bin / "kilo") << xdg;
    SpawnSpec spec;
    spec.program = kilo->string();
    spec.args = {"--version"};
    auto started = AgentChild::start(spec);
    ASSERT_TRUE(started) << started.error();
    std::string out, err;
    for (auto [fd, text] : {std::pair{started->out.get(), &out}, std::pair{started->err.get(), &err}}) {
      char buf[4096];
      ssize_t n_read;
      while ((n_read = ::read(fd, buf, sizeof buf)) > 0) text->append(buf, static_cast<size_t>(n_read));
    }
    EXPECT_EQ(started->child->wait(), 0) << err;
    EXPECT_NE(out.find('.'), std::string::npos) << out << err;

    // The restart: a person's command in the project's folder.
    const fs::path project = home / "shop";
    test::write_text(project / "package.json",
                     R"({"name":"shop","scripts":{"dev":"node -e \"require('fs').writeFileSync('ran', process.env.PATH)\""}})");
    const fs::path log = project / "dev.log";
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    auto pid = play::start_detached("npm run dev", project, fd);
    ::close(fd);
    ASSERT_TRUE(pid) << pid.error();
    int status = 0;
    ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(log);
    EXPECT_NE((":" + read_file(project / "ran") + ":").find(":" + bin.string() + ":"), std::string::npos)
        << read_file(log);
  }
  fs::remove_all(root);
}

TEST(ProcessMaps, RunNumbersOnlyGrowAndOnlyTheOwnReaderRemovesAnEntry) {
  ProcessMap map;
  SpawnSpec spec;
  spec.program = "/bin/sleep";
  spec.args = {"600"};
  auto a = AgentChild::start(spec);
  auto b = AgentChild::start(spec);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(map.add("k", a->child), 1u);
  EXPECT_EQ(map.add("k", b->child), 2u);  // replaces and ends the first
  EXPECT_TRUE(a->child->reaped());
  EXPECT_FALSE(finish_child(map, "k", 1));  // an older reader leaves the newer entry
  EXPECT_TRUE(map.contains("k"));
  b->child->kill();
  EXPECT_FALSE(finish_child(map, "k", 2).has_value());  // ended by a signal: no exit code
  EXPECT_FALSE(map.contains("k"));
  EXPECT_TRUE(b->child->reaped());
}

}  // namespace
}  // namespace qox
