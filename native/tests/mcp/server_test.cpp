// The real tool server process, as agent programs start it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "../agents/fake_host.h"
#include "agents/agents_store.h"
#include "mcp/protocol.h"
#include "mcp/request_folder.h"
#include "platform/files.h"
#include "proc/signals.h"
#include "proc/spawn.h"
#include "proc/table.h"
#include "support/test_support.h"

extern char** environ;

namespace qox {
using Json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::vector<Json> reply_lines(const std::string& out) {
  std::vector<Json> replies;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) replies.push_back(Json::parse(line));
  return replies;
}

std::string call_line(int id, const std::string& name, const Json& args) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", args}}}}
             .dump() +
         "\n";
}

std::string text_of(const Json& reply) { return reply["result"]["content"][0]["text"]; }

}  // namespace

class ServerTest : public test::TempDirTest {};

// The real `qox-util --mcp` with the program's request thread running: an
// agent is listed, created and deleted through the request folder.
TEST_F(ServerTest, AgentsThroughTheRunningProgram) {
  auto host = std::make_shared<test::FakeAgentsHost>();
  host->set_now(LocalNow{1710500000, 20240315, 600, 5});
  auto store = load_agents_runtime(dir() / "agents.json", dir() / "agentes", host);
  std::jthread program([&](std::stop_token st) { mcp::request_folder_loop(dir(), store, 20ms, st); });

  const Json def = Json::parse(
      R"({"nome":"Relatório","sobre":"resumo do dia","disparo":{"tipo":"horario","as":"18:00","dias":["seg","sex"]},
          "passos":[{"tipo":"assistente","nome":"Resumir","quem":"claude","acesso":"ler","tarefa":"resuma o dia"}]})");
  const std::string input = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
                            "\n" R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n" +
                            call_line(1, "agentes", Json::object()) + call_line(2, "agente_criar", def) +
                            call_line(3, "agentes", Json::object()) + call_line(4, "agente_apagar", {{"nome", "relat"}}) +
                            call_line(5, "agentes", Json::object());
  const auto r = test::run_process({test::exe_path(), "--mcp", dir().string()}, input, {{"DISPLAY", ""}});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto replies = reply_lines(r.out);
  ASSERT_EQ(replies.size(), 6u) << r.out;
  EXPECT_EQ(replies[0]["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(text_of(replies[1]), "Nenhum agente nem lembrete no Qox Util.");
  EXPECT_FALSE(replies[2]["result"].contains("isError")) << replies[2];
  EXPECT_TRUE(text_of(replies[2]).starts_with("“Relatório” foi montado (às 18:00 (seg, sex)), mas está desligado"))
      << text_of(replies[2]);
  EXPECT_EQ(text_of(replies[3]),
            "- Relatório: às 18:00 (seg, sex); desligado, esperando a pessoa ligar. Passos: Resumir (Claude)");
  EXPECT_EQ(text_of(replies[4]), "“Relatório” foi apagado.");
  EXPECT_EQ(text_of(replies[5]), "Nenhum agente nem lembrete no Qox Util.");
  const auto calls = host->take_calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_TRUE(calls[1].starts_with("notify_pending_agent ")) << calls[1];
  EXPECT_TRUE(fs::is_empty(mcp::request_folder(dir())));
}

// Reads one line from `fd` within `limit`; nothing when none came.
std::optional<std::string> line_from(int fd, std::chrono::seconds limit) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return got;
    got += c;
  }
  return std::nullopt;
}

// What the run of the test below is given: the data folder.
constexpr const char* kLostRun = "QOX_TESTE_EXECUCAO";

// The run of the test below (run only through start_hidden_test): it starts
// the agent below its keeper, reading from descriptor 3, writing to 4, tells
// on 5 the keeper's pid and the agent's, then waits until it is killed.
TEST(LostRun, DISABLED_StartsTheAgentAndWaits) {
  const char* data = std::getenv(kLostRun);
  if (!data) GTEST_SKIP() << "started by the test below only";
  proc::SpawnOptions o{.argv = {"/bin/sh", "-c", "env -u QOX_PROGRAMA \"$0\" --mcp \"$1\"; :", test::exe_path(), data}};
  o.in = 3;
  o.out = 4;
  o.ends_with_program = true;
  const proc::Spawned agent = proc::spawn(o);
  ::close(3);
  ::close(4);
  const std::string line = std::to_string(agent ? agent.pid : 0) + " " + std::to_string(agent.program) + "\n";
  (void)!::write(5, line.data(), line.size());
  for (;;) ::pause();
}

// A tool server started by an agent of a run that died with its keeper (so
// nothing ended the agent's tree) asks the next run to delete an automation:
// the request is refused, said so, and nothing is deleted. The agent clears
// its tool servers' environment, as some agent programs do: the run is read
// from the agent's own.
TEST_F(ServerTest, ARequestFromAToolServerALostRunLeftIsRefused) {
  auto host = std::make_shared<test::FakeAgentsHost>();
  host->set_now(LocalNow{1710500000, 20240315, 600, 5});
  auto store = load_agents_runtime(dir() / "agents.json", dir() / "agentes", host);
  const Json def = Json::parse(
      R"({"nome":"Água","sobre":"beber","disparo":{"tipo":"manual"},
          "passos":[{"tipo":"aviso","nome":"Lembrete","texto":"beba água"}]})");
  ASSERT_TRUE(mcp::answer_agents_request(*store, Json{{"op", "criar"}, {"agente", def}})["ok"].get<bool>());
  ASSERT_EQ(store->agents.size(), 1u);

  int in[2], out[2], told[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
  // The run that dies: it starts the agent (a shell here) below its keeper.
  // The run is this test program started anew (see LostRun below).
  const pid_t lost_run = test::start_hidden_test(
      "LostRun.DISABLED_StartsTheAgentAndWaits", {{kLostRun, dir().string()}}, {in[0], out[1], told[1]});
  ASSERT_GT(lost_run, 0);
  const test::EndsAtExit ends{lost_run};
  ::close(in[0]);
  ::close(out[1]);
  ::close(told[1]);
  const auto pids = line_from(told[0], std::chrono::seconds(60));
  ::close(told[0]);
  ASSERT_TRUE(pids);
  pid_t keeper = 0, agent = 0;
  std::istringstream(*pids) >> keeper >> agent;
  ASSERT_GT(keeper, 0);
  // The tool server answers: it runs, and knows who started it.
  const std::string ping = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";
  ASSERT_EQ(::write(in[1], ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
  ASSERT_TRUE(line_from(out[0], std::chrono::seconds(60)));
  const auto servers = proc::descendants_of(static_cast<std::uint32_t>(agent));
  ASSERT_EQ(servers.size(), 1u);

  // The run dies with the keeper.
  ::kill(keeper, SIGKILL);
  ::kill(lost_run, SIGKILL);
  ASSERT_EQ(::waitpid(lost_run, nullptr, 0), lost_run);
  ASSERT_TRUE(proc::running_as(servers[0].first, servers[0].second)) << "the tool server was ended";

  // The next run serves the request folder.
  std::jthread program([&](std::stop_token st) { mcp::request_folder_loop(dir(), store, 20ms, st); });
  const std::string call = call_line(2, "agente_apagar", {{"nome", "Água"}});
  ASSERT_EQ(::write(in[1], call.data(), call.size()), static_cast<ssize_t>(call.size()));
  const auto reply = line_from(out[0], std::chrono::seconds(120));
  ::close(in[1]);
  ::close(out[0]);
  program.request_stop();
  program.join();
  ASSERT_TRUE(reply);
  const Json answer = Json::parse(*reply);
  EXPECT_EQ(text_of(answer),
            "o pedido veio de um agente que uma execução anterior do Qox Util deixou rodando e não foi feito");
  EXPECT_TRUE(answer["result"].value("isError", false)) << answer;
  EXPECT_EQ(store->agents.size(), 1u);
  (void)proc::signal_process(servers[0].first, servers[0].second, SIGKILL);
}

// A line past 16 MiB is answered with an error and the next line is served.
TEST_F(ServerTest, LongLinesAreRefused) {
  std::string input(mcp::kLineMax + 10, 'x');
  input += "\n";
  input += std::string(mcp::kLineMax, ' ') + "\r\n";  // at the cap: read (blank, so skipped)
  input += "{\"id\":1,\"method\":\"ping\"}\n";
  input += std::string(mcp::kLineMax + 1, '{');  // the last line, without "\n"
  const auto r = test::run_process({test::exe_path(), "--mcp", dir().string()}, input);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto replies = reply_lines(r.out);
  ASSERT_EQ(replies.size(), 3u) << r.out.substr(0, 400);
  const Json refused{{"jsonrpc", "2.0"},
                     {"id", nullptr},
                     {"error", {{"code", -32600}, {"message", mcp::kLineTooLong}}}};
  EXPECT_EQ(replies[0], refused);
  EXPECT_EQ(replies[1], Json::parse(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
  EXPECT_EQ(replies[2], refused);
}

// A lone surrogate escape in a call's text becomes U+FFFD and the call is
// answered; a missing data folder is made private whatever the umask.
TEST_F(ServerTest, ALoneSurrogateIsAnsweredAndAMissingDataFolderIsPrivate) {
  const fs::path data = dir() / "novo" / "dados";
  const std::string input = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"memoria","arguments":{"acao":"guardar","texto":"a\ud800b"}}})"
                            "\n" R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"conversas_buscar","arguments":{"texto":"x\udc00\ud83d\ude00"}}})" "\n";
  const mode_t old = ::umask(0);
  const auto r = test::run_process({test::exe_path(), "--mcp", data.string()}, input);
  ::umask(old);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto replies = reply_lines(r.out);
  ASSERT_EQ(replies.size(), 2u) << r.out;
  EXPECT_FALSE(replies[0]["result"].contains("isError")) << replies[0];
  EXPECT_EQ(replies[1]["id"], 2);
  EXPECT_NE(read_file(data / "voce.md").value_or("").find("a\xEF\xBF\xBD" "b"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((data / "voce.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The tool server needs no display and loads no GTK or WebKit library.
TEST_F(ServerTest, StartsWithoutADisplayOrTheWindowLibraries) {
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    if (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=") || v.starts_with("DBUS_SESSION_BUS_ADDRESS="))
      continue;
    env.push_back(v);
  }
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  const std::string exe = test::exe_path(), flag = "--mcp", data = dir().string();
  char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(flag.c_str()), const_cast<char*>(data.c_str()),
                  nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(to_child[0]);
  ::close(from_child[1]);

  const std::string ping = "{\"id\":9,\"method\":\"ping\"}\n";
  ASSERT_EQ(::write(to_child[1], ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
  std::string got;
  char buf[256];
  while (got.find('\n') == std::string::npos) {
    const ssize_t n = ::read(from_child[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, "{\"id\":9,\"jsonrpc\":\"2.0\",\"result\":{}}\n");

  // While it waits for the next line, its mapped libraries are on view.
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::stringstream all;
  all << maps.rdbuf();
  const std::string text = all.str();
  EXPECT_FALSE(text.empty());
  for (const char* lib : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libdbusmenu"})
    EXPECT_EQ(text.find(lib), std::string::npos) << lib << " is loaded";

  ::close(to_child[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(from_child[0]);
}

}  // namespace qox
