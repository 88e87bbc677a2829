// The real Claude Code, given the program's tool server, calls a tool and
// receives its answer (the model is the scripted server on 127.0.0.1).
#include <gtest/gtest.h>

#include "chat_fixture.h"
#include "support/model_server.h"

namespace qox {
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string claude_program() { return std::string(QOX_SOURCE_DIR) + "/build-deps/agents/node_modules/.bin/claude"; }

}  // namespace

class ClaudeWithTools : public test::TempDirTest {};

TEST_F(ClaudeWithTools, ClaudeSearchesPastConversations) {
  ASSERT_TRUE(fs::exists(claude_program())) << "tools/setup-deps.sh --test installs the agents";
  const fs::path data = dir() / "dados";
  test::ChatData chats(data);
  chats.chat(AgentKind::codex, "/p/loja", "Loja", 1700000000,
             {test::person(1700000000, "o cupom de desconto quebrou no checkout"),
              test::assistant("Corrigi: o cupom agora é validado no servidor.")});
  const fs::path project = dir() / "projeto";
  fs::create_directories(project);

  test::ModelServer server;
  server.push(test::ModelReply::tool("mcp__qox__conversas_buscar", {{"texto", "Cupom"}}, "Vou procurar."));
  server.push(test::ModelReply::say("Achei: o cupom é validado no servidor."));

  const Json config{
      {"mcpServers",
       {{"qox", {{"command", test::exe_path()}, {"args", {"--mcp", data.string()}}, {"env", {{"QOX_ASSISTANT", "claude"}}}}}}}};
  std::map<std::string, std::string> env;
  for (const auto& [k, v] : server.claude_env(dir() / "home")) env[k] = v;
  env["PATH"] = fs::path(claude_program()).parent_path().string() + ":/usr/bin:/bin";
  const auto r = test::run_process({"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", project.string(), claude_program(),
                                    "-p", "o que decidimos sobre o cupom?", "--output-format", "stream-json",
                                    "--verbose", "--strict-mcp-config", "--mcp-config", config.dump(),
                                    "--allowedTools", "mcp__qox__conversas_buscar"},
                                   "", env, std::chrono::seconds(120));
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  // The first model step was told of the program's eleven tools (the
  // agent lists tools of its servers by name and loads them on demand).
  const auto steps = server.messages();
  ASSERT_GE(steps.size(), 2u) << r.out;
  const std::string first = steps[0].body.dump();
  for (const char* name : {"conversas_buscar", "conversa_ler", "memoria", "habilidades", "habilidade_ler",
                           "habilidade_salvar", "habilidade_apagar", "agentes", "lembrete_criar", "agente_criar",
                           "agente_apagar"})
    EXPECT_NE(first.find(std::string("mcp__qox__") + name), std::string::npos) << name;

  // The second carried the tool's answer, read from the chat logs.
  const auto results = test::ModelServer::tool_results(steps.back().body);
  ASSERT_EQ(results.size(), 1u);
  const std::string answer = results[0].dump();
  EXPECT_NE(answer.find("2 trechos, do mais recente para o mais antigo."), std::string::npos) << answer;
  EXPECT_NE(answer.find("[Loja · Codex · 2023-11-14] assistente: Corrigi: o cupom agora é validado no servidor."),
            std::string::npos)
      << answer;
  EXPECT_NE(r.out.find("Achei: o cupom é validado no servidor."), std::string::npos);
}

}  // namespace qox
