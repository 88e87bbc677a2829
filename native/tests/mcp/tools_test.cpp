/*
 * Tests the tool catalogue and the text, error flag and requests of the tools, calling the handler
 * inside the test process instead of starting a server. Most checks send a `tools/call` through
 * the request handler and read the outcome from its reply. Tools that need the running program are
 * tested through files instead: the tool runs on a second thread, and the test thread finds its
 * request in a folder, writes the answer and compares what was asked. Both paths work on the
 * test's own temporary data folder, where the chats are also laid down.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "chat_fixture.h"
#include "knowledge/skills.h"
#include "mcp/protocol.h"
#include "mcp/tools.h"
#include "platform/files.h"

namespace qox {
using Json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Tests pick `call` for tools that finish by themselves and `hand_off` for those that wait for the
// program. With `call` nobody answers a request file, so it also suits agents tools whose
// arguments are refused before any request is made.
class ToolsTest : public test::TempDirTest {
 protected:
  // Writes its chats below the same folder that is passed to the tools, so they find them there.
  // The base class is built before this member, so `dir()` can be used here.
  test::ChatData chats{dir()};

  // A tools/call through the request handler; the outcome's text and flag.
  mcp::ToolOutcome call(const std::string& name, const Json& args) {
    const auto reply = mcp::handle_mcp_request(
        Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", args}}}},
        dir());
    // A tool's own failure still arrives inside `result`, marked by `isError`, and a missing flag
    // reads as false. `result` must exist: indexing a const Json with a missing key is undefined.
    const Json& result = (*reply)["result"];
    return mcp::ToolOutcome{result["content"][0]["text"].get<std::string>(), result.value("isError", false)};
  }

  // Runs an agents tool while this thread plays the program: the request it
  // wrote is answered with `answer` and handed back.
  std::pair<mcp::ToolOutcome, Json> hand_off(const std::string& name, const Json& args, const Json& answer) {
    // The tool blocks until its answer file appears, so it needs a thread of its own;
    // `launch::async` rules out a deferred run, which would start only at `get()`, after the loop
    // below had given up.
    auto out = std::async(std::launch::async, [&] {
      return *mcp::call_tool(name, args, dir(), mcp::HandOffTiming{5000ms, 5ms, 5000ms});
    });
    const fs::path folder = dir() / "pedidos";
    Json request;
    // Up to 1000 rounds of 5 ms, so at least 5 s of looking. The loop ends once a request is
    // parsed; if none came, `request` stays null and the caller's comparison fails.
    for (int i = 0; i < 1000 && request.is_null(); ++i) {
      std::this_thread::sleep_for(5ms);
      // The folder may not exist until the tool has written to it. With an error code the iterator
      // then equals the end and the round finds nothing, instead of throwing.
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(folder, ec)) {
        const std::string n = e.path().filename().string();
        if (!n.ends_with(".pedido.json")) continue;
        request = Json::parse(*read_file(e.path()));
        // The wait the tool gives the program, beside the tool's own request.
        EXPECT_EQ(request.value("espera_ms", 0), 5000);
        // Taken out after its check, so that tests can compare the whole request with only the
        // fields the tool built.
        request.erase("espera_ms");
        fs::remove(e.path());
        // `.pedido.json` is 12 characters, so `ab.pedido.json` (14) leaves `ab`, and the answer
        // goes to `ab.resposta.json`. The shared stem ties the answer to its request.
        const std::string stem = n.substr(0, n.size() - 12);
        (void)write_file_atomic(folder / (stem + ".resposta.json"), answer.dump());
      }
    }
    // `get()` waits for the tool to end and rethrows anything it threw.
    return {out.get(), request};
  }
};

}  // namespace

TEST_F(ToolsTest, CatalogueInOrder) {
  const auto reply = mcp::handle_mcp_request(Json{{"id", 1}, {"method", "tools/list"}}, dir());
  const Json& tools = (*reply)["result"]["tools"];
  std::vector<std::string> names;
  for (const auto& t : tools) {
    names.push_back(t["name"]);
    EXPECT_FALSE(t["description"].get<std::string>().empty());
    EXPECT_EQ(t["inputSchema"]["type"], "object");
    for (const auto& r : t["inputSchema"].value("required", Json::array()))
      EXPECT_TRUE(t["inputSchema"]["properties"].contains(r.get<std::string>())) << t["name"] << " " << r;
  }
  // The order matters here, not just the set of names: the checks below pick tools by their index
  // in this list.
  EXPECT_EQ(names, (std::vector<std::string>{"conversas_buscar", "conversa_ler", "memoria", "habilidades",
                                             "habilidade_ler", "habilidade_salvar", "habilidade_apagar", "agentes",
                                             "lembrete_criar", "agente_criar", "agente_apagar"}));
  // Whole-object equality: a tool without arguments has an empty `properties` object and no
  // `required` key.
  EXPECT_EQ(tools[3]["inputSchema"], Json::parse(R"({"type":"object","properties":{}})"));
  EXPECT_EQ(tools[0]["inputSchema"]["required"], Json::array({"texto"}));
  EXPECT_EQ(tools[0]["inputSchema"]["properties"]["limite"]["type"], "integer");
  EXPECT_EQ(tools[1]["inputSchema"]["properties"]["assistente"]["enum"],
            Json::array({"claude", "codex", "antigravity", "kilo"}));
  EXPECT_EQ(tools[2]["inputSchema"]["properties"]["acao"], Json::parse(R"({"type":"string","enum":["guardar","trocar","apagar"]})"));
  EXPECT_EQ(tools[8]["inputSchema"]["properties"]["repetir"]["items"], Json::parse(R"({"type":"string"})"));
  EXPECT_EQ(tools[9]["inputSchema"]["properties"]["passos"]["items"], Json::parse(R"({"type":"object"})"));
  EXPECT_EQ(tools[9]["inputSchema"]["required"], Json::array({"nome", "passos"}));
  EXPECT_TRUE(tools[8]["description"].get<std::string>().ends_with(
      "Sem \"repetir\" é uma vez só e ele se apaga depois de avisar."));
}

TEST_F(ToolsTest, SearchTool) {
  chats.chat(AgentKind::codex, "/p/loja", "Loja", 1700000000,
             {test::person(1700000000, "o cupom de desconto quebrou"), test::assistant("Corrigi o Cupom.")});
  chats.chat(AgentKind::claude, "/p/site", "Site", 100, {test::person(0, "cupom antigo")});
  const std::string preface = mcp::kExcerptPreface;
  // The words may come under `q`, spaces around them are dropped and case is ignored, so `Cupom`
  // matches too. A message with time 0 is shown as `sem data`, even though its chat has a time.
  auto out = call("conversas_buscar", Json{{"q", "  cupom  "}});
  EXPECT_FALSE(out.is_error);
  EXPECT_EQ(out.text, "3 trechos, do mais recente para o mais antigo.\n" + preface +
                          "\n[Loja · Codex · 2023-11-14] pessoa: o cupom de desconto quebrou"
                          "\n[Loja · Codex · 2023-11-14] assistente: Corrigi o Cupom."
                          "\n[Site · Claude · sem data] pessoa: cupom antigo");
  // An empty `texto` counts as absent and the next name, `busca`, is used. A limit written as a
  // string is accepted.
  out = call("conversas_buscar", Json{{"texto", ""}, {"busca", "desconto"}, {"limite", "5"}});
  EXPECT_EQ(out.text, "1 trechos, do mais recente para o mais antigo.\n" + preface +
                          "\n[Loja · Codex · 2023-11-14] pessoa: o cupom de desconto quebrou");
  // Three excerpts match, yet a limit of 0 gives one: the limit is raised to at least 1.
  out = call("conversas_buscar", Json{{"texto", "cupom"}, {"limite", 0}});
  EXPECT_TRUE(out.text.starts_with("1 trechos")) << out.text;
  out = call("conversas_buscar", Json{{"texto", "cupom"}, {"projeto", "site"}, {"limite", -3}});
  EXPECT_TRUE(out.text.starts_with("1 trechos")) << out.text;
  // Finding nothing is a normal answer, whereas a search without usable words, such as a number in
  // `texto`, is an error.
  out = call("conversas_buscar", Json{{"texto", "pix"}});
  EXPECT_FALSE(out.is_error);
  EXPECT_EQ(out.text, "Nada encontrado com “pix”.");
  out = call("conversas_buscar", Json{{"texto", 5}});
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.text, "falta dizer o que procurar: passe as palavras em `texto`");
  out = call("conversas_buscar", nullptr);
  EXPECT_TRUE(out.is_error);
}

TEST_F(ToolsTest, ReadTool) {
  const std::string claude =
      chats.chat(AgentKind::claude, "/p/app", "App", 200, {test::person(200, "olá"), test::assistant("oi")});
  chats.chat(AgentKind::kilo, "/p/app", "App", 100, {});
  // Project and assistant are matched without regard to case: `app` finds `App`.
  auto out = call("conversa_ler", Json{{"projeto", "app"}, {"assistente", "Claude"}});
  const std::string read = "Fim da conversa de App com o Claude.\n" + std::string(mcp::kExcerptPreface) +
                           "\n[App · Claude · 1970-01-01] pessoa: olá\n[App · Claude · 1970-01-01] assistente: oi";
  EXPECT_EQ(out.text, read);
  // The NULs a power cut can leave at a log's end are read as nothing.
  std::ofstream(chat_log_path(dir() / "chats", claude), std::ios::app | std::ios::binary) << std::string(300, '\0');
  EXPECT_EQ(call("conversa_ler", Json{{"projeto", "app"}, {"assistente", "Claude"}}).text, read);
  EXPECT_TRUE(call("conversas_buscar", Json{{"texto", "olá"}}).text.starts_with("1 trechos"));
  // A chat that exists but holds no messages is a success; a chat that doesn't exist, as with
  // `codex` below, is an error.
  out = call("conversa_ler", Json{{"projeto", "app"}, {"assistente", "kilo"}});
  EXPECT_FALSE(out.is_error);
  EXPECT_EQ(out.text, "A conversa de App com o Kilo está vazia.");
  out = call("conversa_ler", Json{{"projeto", "app"}, {"assistente", "codex"}});
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.text, "não há conversa com esse assistente nesse projeto");
  out = call("conversa_ler", Json::object());
  EXPECT_EQ(out.text, "diga de qual projeto");
}

TEST_F(ToolsTest, MemoryAndSkills) {
  auto out = call("memoria", Json{{"acao", "guardar"}, {"texto", "  prefere   respostas curtas "}});
  EXPECT_FALSE(out.is_error);
  EXPECT_EQ(out.text, "Memória sobre a pessoa, como ficou:\n- prefere respostas curtas");
  // Part of the remembered line is enough to pick it, in any case: `CURTAS` removes `prefere
  // respostas curtas`.
  out = call("memoria", Json{{"acao", "apagar"}, {"antigo", "CURTAS"}});
  EXPECT_EQ(out.text, "Memória sobre a pessoa, como ficou:\n(vazia)");
  out = call("memoria", Json{{"acao", "mudar"}});
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.text, "não conheço a ação “mudar”: use guardar, trocar ou apagar");

  out = call("habilidades", nullptr);
  EXPECT_FALSE(out.is_error);
  EXPECT_EQ(out.text, "Nenhuma habilidade guardada.");
  out = call("habilidade_salvar",
             Json{{"nome", "Publicar  no Servidor!"}, {"descricao", "ao publicar"}, {"conteudo", "1. rode deploy"}});
  EXPECT_EQ(out.text, "Habilidade “Publicar no Servidor!” guardada. Os assistentes a veem na lista a partir da próxima "
                      "mensagem.");
  // Refused as a whole: the list read next still shows only the first skill.
  out = call("habilidade_salvar", Json{{"nome", "x"}, {"descricao", "y"}});
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.text, "falta o conteúdo: o passo a passo");
  out = call("habilidades", Json::object());
  EXPECT_EQ(out.text, "- Publicar no Servidor!: ao publicar");
  // The start of a name is enough to find the skill. The deletion further down gives the name in
  // lower case and without its `!`.
  out = call("habilidade_ler", Json{{"nome", "publicar"}});
  EXPECT_EQ(out.text, "# Publicar no Servidor!\n> ao publicar\n\n1. rode deploy\n");
  out = call("habilidade_ler", Json{{"nome", "nada"}});
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.text, "não achei a habilidade “nada”: veja os nomes com habilidades");
  out = call("habilidade_apagar", Json{{"nome", "nada"}});
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.text, "não achei a habilidade “nada”");
  out = call("habilidade_apagar", Json{{"nome", "publicar no servidor"}});
  EXPECT_EQ(out.text, "Habilidade apagada.");
  EXPECT_TRUE(knowledge::list_skills(dir()).empty());
}

TEST_F(ToolsTest, ReminderDefinitions) {
  const Json answer{{"ok", true}, {"text", "feito"}};
  // `às` works like `as`, and an empty `repetir` means no repeat: the reminder is for `hoje` and
  // deletes itself afterwards.
  auto [out, req] = hand_off("lembrete_criar", Json{{"texto", "beber água"}, {"às", "19:30"}, {"repetir", Json::array()}},
                             answer);
  EXPECT_EQ(out.text, "feito");
  EXPECT_FALSE(out.is_error);
  EXPECT_EQ(req, Json::parse(R"({"op":"criar","agente":{"nome":"beber água","sobre":"Lembrete","apagar_depois":true,
      "disparo":{"tipo":"horario","as":"19:30","dia":"hoje"},
      "passos":[{"tipo":"aviso","nome":"Lembrete","texto":"beber água"}]}})"));

  const std::string sixty(60, 'r');
  // With days to repeat on, `dia` is dropped and the reminder is kept after it fires. The hour is
  // trimmed, and the 60-letter text gives a name cut to 40.
  std::tie(out, req) = hand_off(
      "lembrete_criar", Json{{"mensagem", sixty}, {"as", " 08:00 "}, {"repetir", {"seg", "qua"}}, {"dia", "amanha"}},
      Json{{"ok", "sim"}, {"text", "não"}});
  EXPECT_TRUE(out.is_error) << "only ok true is a success";
  EXPECT_EQ(req["agente"]["nome"], std::string(40, 'r'));
  EXPECT_EQ(req["agente"]["apagar_depois"], false);
  EXPECT_EQ(req["agente"]["disparo"], Json::parse(R"({"tipo":"horario","as":"08:00","dias":["seg","qua"]})"));

  // Missing text is reported first, then a missing hour, both without the program's help.
  auto missing = call("lembrete_criar", Json{{"as", "10:00"}});
  EXPECT_EQ(missing.text, "falta o texto do lembrete, em `texto`");
  missing = call("lembrete_criar", Json{{"texto", "x"}});
  EXPECT_EQ(missing.text, "falta a hora do lembrete, em `as` (HH:MM)");
  EXPECT_TRUE(missing.is_error);
}

TEST_F(ToolsTest, AgentRequests) {
  const Json answer{{"ok", true}, {"text", "ok"}};
  const Json flat{{"nome", "Vigia"}, {"passos", Json::array({{{"tipo", "aviso"}, {"texto", "caiu"}}})}};
  auto [out, req] = hand_off("agente_criar", flat, answer);
  EXPECT_EQ(req, (Json{{"op", "criar"}, {"agente", flat}}));
  // When the arguments hold an `agente`, only that is sent on and its neighbours are dropped;
  // otherwise the arguments themselves are the agent.
  std::tie(out, req) = hand_off("agente_criar", Json{{"agente", flat}, {"outro", 1}}, answer);
  EXPECT_EQ(req, (Json{{"op", "criar"}, {"agente", flat}}));
  // The tool doesn't judge the definition: even null is passed on for the program to decide.
  std::tie(out, req) = hand_off("agente_criar", nullptr, answer);
  EXPECT_EQ(req, (Json{{"op", "criar"}, {"agente", nullptr}}));
  std::tie(out, req) = hand_off("agente_apagar", Json{{"nome", "  Vigia "}}, answer);
  EXPECT_EQ(req, (Json{{"op", "apagar"}, {"nome", "Vigia"}}));
  // An answer whose `text` isn't a string gives empty text, but `ok` true still makes it a
  // success.
  std::tie(out, req) = hand_off("agentes", Json::object(), Json{{"ok", true}, {"text", 3}});
  EXPECT_EQ(req, (Json{{"op", "listar"}}));
  EXPECT_EQ(out.text, "");
  EXPECT_FALSE(out.is_error);
}

}  // namespace qox
