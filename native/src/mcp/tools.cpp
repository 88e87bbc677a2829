/*
 * Publishes a catalogue of tools and runs a tool call chosen by its exact name. Searching,
 * reading, memory and skills are answered through calls that work on the data folder, while the
 * agent and reminder tools become a small JSON request with an "op" that goes to forward_to_app.
 * The argument readers turn a missing or wrongly typed argument into an empty string, an empty
 * optional or a default, so the tools test for emptiness and not for types. A failed call comes
 * back as an outcome with its flag set, and an unknown name as nullopt. Names are written once in
 * the catalogue and again in call_tool, so the two must change together.
 */
#include "mcp/tools.h"

#include <ctime>
#include <initializer_list>
#include <string_view>

#include "knowledge/person.h"
#include "knowledge/skills.h"
#include "mcp/search.h"
#include "session/chat_key.h"
#include "text/text.h"

namespace qox::mcp {
using nlohmann::json;

namespace {

// ---- the catalogue ----

json string_schema(const char* description) { return json{{"type", "string"}, {"description", description}}; }
json typed_schema(const char* type, const char* description) { return json{{"type", type}, {"description", description}}; }

// The nested brace lists given as `properties` become a JSON object because each element is a pair
// starting with a string; an element of another shape would turn the whole list into an array.
json object_schema(std::initializer_list<const char*> required, json properties) {
  json schema{{"type", "object"}, {"properties", std::move(properties)}};
  // Going through a vector makes even one name a list: {"nome"} gives ["nome"]. With no names the
  // key is left out.
  if (required.size() > 0) schema["required"] = json(std::vector<std::string>(required.begin(), required.end()));
  return schema;
}

// json::object() is spelled out because empty braces would give null there, not an empty object.
json no_arguments() { return json{{"type", "object"}, {"properties", json::object()}}; }

json tool(const char* name, const char* description, json schema) {
  return json{{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

// Descriptions and argument names here are what the calling assistant sees. The defaults and
// maximums in the texts (12 and 60, 16 and 80) are typed by hand and repeat the constants of
// search.h, so a change there needs one here too.
json build_catalogue() {
  json tools = json::array();
  tools.push_back(tool(
      "conversas_buscar",
      "Procura no que já foi dito em qualquer conversa do Qox Util, de qualquer projeto e com qualquer assistente "
      "(Claude, Codex, Antigravity, Kilo). Devolve os trechos que têm todas as palavras, do mais recente para o mais "
      "antigo. Use quando a pessoa se referir a algo que já foi conversado, decidido ou feito antes.",
      object_schema({"texto"},
                    {{"texto", string_schema("Palavras a procurar; acentos e maiúsculas não importam.")},
                     {"projeto", string_schema("Limita a um projeto, pelo nome ou por parte dele.")},
                     {"limite", typed_schema("integer", "Quantos trechos (padrão 12, máximo 60).")}})));
  tools.push_back(tool(
      "conversa_ler",
      "Lê o fim de uma conversa de um projeto: as últimas coisas ditas pela pessoa e pelo assistente, em ordem.",
      object_schema({"projeto"},
                    {{"projeto", string_schema("Nome do projeto, ou parte dele.")},
                     {"assistente",
                      {{"type", "string"},
                       {"enum", {"claude", "codex", "antigravity", "kilo"}},
                       {"description", "Com qual assistente; sem isto, a conversa mais recente do projeto."}}},
                     {"mensagens", typed_schema("integer", "Quantas (padrão 16, máximo 80).")}})));
  // Just `acao` is required, since which of the other two arguments matters depends on the action
  // and the schema does not express that.
  tools.push_back(tool(
      "memoria",
      "Mantém a memória sobre a pessoa, que todo assistente recebe em qualquer projeto: quem ela é, como prefere as "
      "coisas, decisões que valem daqui em diante. Curta e durável: nada que seja só da tarefa atual, nenhum segredo. "
      "\"guardar\" acrescenta uma linha; \"trocar\" substitui a linha que contém `antigo`; \"apagar\" remove a linha "
      "que contém `antigo`.",
      object_schema({"acao"},
                    {{"acao", {{"type", "string"}, {"enum", {"guardar", "trocar", "apagar"}}}},
                     {"texto", string_schema("A linha a guardar, ou o texto novo ao trocar.")},
                     {"antigo", string_schema("Um trecho da linha a trocar ou apagar.")}})));
  tools.push_back(tool("habilidades",
                       "Lista as habilidades guardadas: procedimentos que um assistente escreveu depois de resolver "
                       "algo trabalhoso.",
                       no_arguments()));
  tools.push_back(tool("habilidade_ler",
                       "Lê uma habilidade inteira, pelo nome. Faça isso antes de uma tarefa parecida com a que ela "
                       "descreve.",
                       object_schema({"nome"}, {{"nome", string_schema("O nome da habilidade, ou parte dele.")}})));
  tools.push_back(tool(
      "habilidade_salvar",
      "Guarda (ou corrige, com o mesmo nome) uma habilidade: como fazer algo que deu trabalho descobrir e que pode se "
      "repetir. Escreva para um assistente que não viu esta conversa: o objetivo, os passos exatos (comandos, "
      "arquivos, ordem), as pegadinhas e como conferir que deu certo.",
      object_schema({"nome", "descricao", "conteudo"},
                    {{"nome", string_schema("Um nome curto e específico.")},
                     {"descricao", string_schema("Uma frase dizendo quando esta habilidade serve.")},
                     {"conteudo", string_schema("O procedimento, em Markdown.")}})));
  tools.push_back(tool("habilidade_apagar", "Apaga uma habilidade que não serve mais.",
                       object_schema({"nome"}, {{"nome", string_schema("O nome da habilidade.")}})));
  tools.push_back(tool("agentes",
                       "Lista os agentes e lembretes do Qox Util: o nome de cada um, o que o dispara, se está ligado e "
                       "os passos.",
                       no_arguments()));
  // The two required names match the two checks in reminder_definition, which also accepts other
  // spellings that are not announced here.
  tools.push_back(tool(
      "lembrete_criar",
      "Cria um lembrete no Qox Util: na hora marcada a pessoa recebe o texto no WhatsApp dela (na conversa com ela "
      "mesma) e como notificação no PC e no celular. Vale na hora, sem aprovação, e nenhum assistente roda. É o jeito "
      "certo de atender “me lembra às 19:30 de…”: não use agendadores seus (cron, tarefas agendadas, esperar), que "
      "somem quando a conversa fecha. Sem \"repetir\" é uma vez só e ele se apaga depois de avisar.",
      object_schema(
          {"texto", "as"},
          {{"texto", string_schema("O que a pessoa recebe, como deve ser lido por ela.")},
           {"as", string_schema("A hora, HH:MM (24 h), no horário deste PC.")},
           {"dia", string_schema("hoje (padrão), amanha ou AAAA-MM-DD. Só para lembrete de uma vez.")},
           {"repetir",
            {{"type", "array"},
             {"items", {{"type", "string"}}},
             {"description",
              "Para repetir: os dias da semana (seg, ter, qua, qui, sex, sab, dom), ou [\"todo dia\"]."}}},
           {"nome", string_schema("Um nome curto para ele (padrão: o começo do texto).")}})));
  // The schema declares the trigger and the steps merely as objects, so their inner shape is told
  // to the assistant by this description alone. A new trigger or step type has to be described
  // here to be known.
  tools.push_back(tool(
      "agente_criar",
      "Cria no Qox Util um agente: um trabalho que roda sozinho quando algo acontece. Campos: \"nome\"; \"sobre\" "
      "(uma frase); \"pasta\" (onde os passos trabalham; vazio para uma pasta própria); \"disparo\": "
      "{\"tipo\":\"manual\"} | {\"tipo\":\"horario\",\"as\":\"08:00\",\"dias\":[\"seg\",\"ter\",…]} (sem \"dias\" é "
      "todo dia) | {\"tipo\":\"horario\",\"as\":\"19:30\",\"dia\":\"hoje\"} (uma vez só; \"dia\" é hoje, amanha ou "
      "AAAA-MM-DD) | {\"tipo\":\"horario\",\"a_cada_min\":60} | {\"tipo\":\"whatsapp\",\"conversas\":[\"nome do "
      "contato ou grupo\"],\"palavras\":[]} | {\"tipo\":\"painel\",\"evento\":\"site_caiu\" ou "
      "\"site_voltou\",\"alvo\":\"endereço\"}; \"passos\" (até 8), cada um "
      "{\"tipo\":\"assistente\",\"nome\":\"…\",\"quem\":\"claude\"|\"codex\"|\"antigravity\"|\"kilo\",\"acesso\":"
      "\"ler\"|\"editar\",\"tarefa\":\"instrução completa: o passo não vê esta conversa\"}, "
      "{\"tipo\":\"aprovacao\",\"nome\":\"…\",\"tarefa\":\"o que a pessoa confere\"} ou "
      "{\"tipo\":\"aviso\",\"nome\":\"…\",\"texto\":\"o que a pessoa recebe\"}; \"apagar_depois\": true para ele se "
      "apagar depois de disparar uma vez. Um agente só de avisos vale na hora. Um agente em que um assistente trabalha "
      "fica desligado até a pessoa ligar (ela é avisada e liga com “Qox sim” no WhatsApp ou na aba Agentes): diga "
      "isso a ela. Para um simples lembrete, prefira lembrete_criar.",
      object_schema(
          {"nome", "passos"},
          {{"nome", string_schema("Um nome curto.")},
           {"sobre", string_schema("Uma frase dizendo o que ele faz.")},
           {"pasta", string_schema("A pasta em que os passos trabalham; vazio para uma pasta própria dele.")},
           {"disparo", typed_schema("object", "O que o dispara (veja a descrição da ferramenta).")},
           {"passos",
            {{"type", "array"},
             {"items", {{"type", "object"}}},
             {"description", "Os passos, em ordem (veja a descrição da ferramenta)."}}},
           {"apagar_depois", typed_schema("boolean", "Apaga-se depois de disparar uma vez.")}})));
  tools.push_back(tool("agente_apagar",
                       "Apaga um lembrete, ou um agente que um assistente montou e a pessoa ainda não ligou. Um agente "
                       "que a pessoa ligou só ela apaga, na aba Agentes.",
                       object_schema({"nome"}, {{"nome", string_schema("O nome, ou parte dele.")}})));
  return tools;
}

// ---- argument readers ----

std::string string_arg(const json& args, std::string_view key) {
  if (!args.is_object()) return {};
  const auto it = args.find(key);
  // The type test must come before get_ref, which throws when the value is not a string.
  if (it == args.end() || !it->is_string()) return {};
  return trim_text(it->get_ref<const std::string&>());
}

// Takes the first key that yields a non-empty string, so the order of `keys` is the order of
// preference. A wrongly typed value does not stop the search: {"texto": 5, "query": "prazo"} gives
// "prazo".
std::string first_arg(const json& args, std::initializer_list<std::string_view> keys) {
  for (const auto k : keys) {
    std::string v = string_arg(args, k);
    if (!v.empty()) return v;
  }
  return {};
}

// Reads a count leniently: what is not a non-negative whole number gives the fallback, including a
// number written as a string. Zero is passed on as zero, and upper limits are not applied here;
// search.h states how the callees treat both.
std::uint64_t count_arg(const json& args, std::string_view key, std::uint64_t fallback) {
  if (!args.is_object()) return fallback;
  const auto it = args.find(key);
  if (it == args.end()) return fallback;
  // Asked first because is_number_integer is also true for unsigned values; read as signed, one
  // above the int64 maximum would turn negative and be lost to the fallback.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    return v >= 0 ? static_cast<std::uint64_t>(v) : fallback;
  }
  if (it->is_number_float()) {
    const double v = it->get<double>();
    // The range tests come before the cast because converting a double outside the uint64 range is
    // undefined; 1.8e19 lies just under 2^64, and NaN already fails the first test. The round trip
    // then rejects fractions: 20.0 gives 20, while 20.5 gives the fallback.
    if (v >= 0 && v < 1.8e19 && v == static_cast<double>(static_cast<std::uint64_t>(v)))
      return static_cast<std::uint64_t>(v);
  }
  return fallback;
}

// A missing name and one that matches no kind both give nullopt, which read_conversation_end takes
// as the project's most recent chat.
std::optional<AgentKind> agent_kind_by_name(const json& args) {
  const std::string name = string_arg(args, "assistente");
  for (const AgentKind k : all_agent_kinds)
    if (name == agent_kind_name(k)) return k;
  return std::nullopt;
}

ToolOutcome ok(std::string text) { return ToolOutcome{std::move(text), false}; }
ToolOutcome error(std::string text) { return ToolOutcome{std::move(text), true}; }

std::string in_quotes(const std::string& s) { return "\u201c" + s + "\u201d"; }

// ---- the tools ----

ToolOutcome search_tool(const json& args, const std::filesystem::path& data) {
  // The catalogue announces `texto`; the other keys are accepted as substitutes when it is absent
  // or empty.
  const std::string query = first_arg(args, {"texto", "query", "busca", "termo", "q", "text"});
  if (query.empty()) return error("falta dizer o que procurar: passe as palavras em `texto`");
  const auto hits =
      search_conversations(data, query, string_arg(args, "projeto"), count_arg(args, "limite", kSearchDefault));
  // Finding nothing is a normal answer, not an error; the error flag is kept for a missing query.
  if (hits.empty()) return ok("Nada encontrado com " + in_quotes(query) + ".");
  std::string text = std::to_string(hits.size()) + " trechos, do mais recente para o mais antigo.\n" + kExcerptPreface;
  // The hits keep the order they came in, newest first, which the sentence above them promises.
  for (const auto& h : hits) text += "\n" + hit_line(h.title, h.kind, h.at, h.by_person, h.text);
  return ok(std::move(text));
}

ToolOutcome read_tool(const json& args, const std::filesystem::path& data) {
  auto end = read_conversation_end(data, string_arg(args, "projeto"), agent_kind_by_name(args),
                                   count_arg(args, "mensagens", kReadDefault));
  // The error already holds a sentence for the reader, so it is passed on unchanged. `end` must
  // not be dereferenced before this test.
  if (!end) return error(end.error());
  const std::string who(agent_short_name(end->kind));
  if (end->hits.empty()) return ok("A conversa de " + end->title + " com o " + who + " está vazia.");
  std::string text = "Fim da conversa de " + end->title + " com o " + who + ".\n" + kExcerptPreface;
  // Here the order is oldest first, unlike in search_tool, so the lines read as a conversation.
  for (const auto& h : end->hits) text += "\n" + hit_line(h.title, h.kind, h.at, h.by_person, h.text);
  return ok(std::move(text));
}

ToolOutcome memory_tool(const json& args, const std::filesystem::path& data) {
  auto r = knowledge::update_person_memory(data, string_arg(args, "acao"), string_arg(args, "texto"),
                                           string_arg(args, "antigo"));
  if (!r) return error(r.error());
  // The reply carries the memory text that the update returned, so the caller sees the result of
  // its change without a second call.
  return ok("Memória sobre a pessoa, como ficou:\n" + (r->empty() ? std::string("(vazia)") : *r));
}

ToolOutcome skills_tool(const std::filesystem::path& data) {
  const auto skills = knowledge::list_skills(data);
  if (skills.empty()) return ok("Nenhuma habilidade guardada.");
  std::string text;
  for (const auto& s : skills) {
    // The separator goes before each entry but the first, so the text does not end in a line
    // break.
    if (!text.empty()) text += "\n";
    text += "- " + s.name + ": " + s.about;
  }
  return ok(std::move(text));
}

// Builds the agent definition that stands for a reminder: a time trigger and a single notice step.
// On a missing text or hour it fills `problem` and returns null, so the caller must pass `problem`
// empty and test it before using the result. For example, texto "ligar" and as "19:30" give a
// trigger with as "19:30" and dia "hoje", and apagar_depois true. The hour and day are forwarded
// as written, without checking their form.
json reminder_definition(const json& args, std::string& problem) {
  const std::string text = first_arg(args, {"texto", "mensagem", "text"});
  if (text.empty()) {
    problem = "falta o texto do lembrete, em `texto`";
    return nullptr;
  }
  const std::string at = first_arg(args, {"as", "às", "hora", "horario"});
  if (at.empty()) {
    problem = "falta a hora do lembrete, em `as` (HH:MM)";
    return nullptr;
  }
  std::string name = string_arg(args, "nome");
  if (name.empty()) name = first_chars(text, 40);
  json trigger{{"tipo", "horario"}, {"as", at}};
  // Points into `args`, which outlives this call; null means a one-time reminder. A non-empty
  // array is what makes it repeat: an absent value, an empty array or another type leaves it null.
  const json* repeat = nullptr;
  if (args.is_object()) {
    if (const auto it = args.find("repetir"); it != args.end() && it->is_array() && !it->empty()) repeat = &*it;
  }
  if (repeat) {
    // The trigger gets either `dias` or `dia`, never both, so `dia` is not even read for a
    // repeating reminder.
    trigger["dias"] = *repeat;
  } else {
    const std::string day = string_arg(args, "dia");
    trigger["dia"] = day.empty() ? std::string("hoje") : day;
  }
  // apagar_depois is true exactly when there is no repetition, so a one-time reminder is marked
  // for removal after it fires. json::array keeps the single step inside a list.
  return json{{"nome", name},
              {"sobre", "Lembrete"},
              {"apagar_depois", repeat == nullptr},
              {"disparo", std::move(trigger)},
              {"passos", json::array({json{{"tipo", "aviso"}, {"nome", "Lembrete"}, {"texto", text}}})}};
}

}  // namespace

json tool_catalogue() {
  // Built on the first call and kept; initialisation of a local static is thread-safe. Callers get
  // a copy, so changing it does not touch the kept one.
  static const json catalogue = build_catalogue();
  return catalogue;
}

// Formats one message as "[title · assistant · date] pessoa: text", or "assistente" for the other
// side. `at` is in seconds since 1970, and 0 means the time is unknown: 86400 gives 1970-01-02, 0
// gives "sem data".
std::string hit_line(const std::string& title, AgentKind kind, std::uint64_t at, bool by_person,
                     const std::string& text) {
  std::string date = "sem data";
  if (at != 0) {
    const std::time_t t = static_cast<std::time_t>(at);
    std::tm tm{};
    // gmtime_r fills the local struct instead of a shared buffer, and the day it gives is the UTC
    // one. It returns null when the year does not fit, and the date then stays "sem data".
    if (::gmtime_r(&t, &tm)) {
      char buf[32];
      // tm_year counts from 1900 and tm_mon from 0, so 126, 0 and 5 print as 2026-01-05.
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
      date = buf;
    }
  }
  return "[" + title + " \u00b7 " + std::string(agent_short_name(kind)) + " \u00b7 " + date + "] " +
         (by_person ? "pessoa" : "assistente") + ": " + text;
}

// Runs one tool. nullopt means that no tool has this name, which differs from a tool that ran and
// failed. `args` may be any JSON value, since the readers accept a non-object as having no
// arguments. `timing` matters just to the tools that go through forward_to_app.
std::optional<ToolOutcome> call_tool(const std::string& name, const json& args, const std::filesystem::path& data,
                                     const HandOffTiming& timing) {
  if (name == "conversas_buscar") return search_tool(args, data);
  if (name == "conversa_ler") return read_tool(args, data);
  if (name == "memoria") return memory_tool(args, data);
  if (name == "habilidades") return skills_tool(data);
  if (name == "habilidade_ler") {
    const std::string query = string_arg(args, "nome");
    if (auto found = knowledge::find_skill(data, query)) return ok(std::move(found->text));
    return error("não achei a habilidade " + in_quotes(query) + ": veja os nomes com habilidades");
  }
  if (name == "habilidade_salvar") {
    auto saved = knowledge::save_skill(data, string_arg(args, "nome"), string_arg(args, "descricao"),
                                       string_arg(args, "conteudo"));
    if (!saved) return error(saved.error());
    // The name quoted is the one save_skill returned, not the argument as received.
    return ok("Habilidade " + in_quotes(*saved) + " guardada. Os assistentes a veem na lista a partir da próxima mensagem.");
  }
  if (name == "habilidade_apagar") {
    const std::string query = string_arg(args, "nome");
    auto removed = knowledge::delete_skill(data, query);
    // Two levels of result: an error means the deletion failed, while a false value means that no
    // skill matched, which gets its own message below.
    if (!removed) return error(removed.error());
    if (*removed) return ok("Habilidade apagada.");
    return error("não achei a habilidade " + in_quotes(query));
  }
  if (name == "agentes") return forward_to_app(data, json{{"op", "listar"}}, timing);
  if (name == "lembrete_criar") {
    std::string problem;
    json definition = reminder_definition(args, problem);
    // Must come before forwarding, because the definition is null whenever `problem` is filled.
    if (!problem.empty()) return error(problem);
    // A reminder is created with the same "criar" request as an agent, so both definitions must
    // keep the same field names.
    return forward_to_app(data, json{{"op", "criar"}, {"agente", std::move(definition)}}, timing);
  }
  if (name == "agente_criar") {
    // Accepts the definition either as the arguments themselves or wrapped in "agente": {"agente":
    // {"nome": "X"}} and {"nome": "X"} forward the same thing. Its fields are not checked here,
    // not even those the schema marks as required.
    json definition = args;
    if (args.is_object()) {
      // `it` points into `args`, not into `definition`, so overwriting `definition` leaves it
      // valid.
      if (const auto it = args.find("agente"); it != args.end() && it->is_object()) definition = *it;
    }
    return forward_to_app(data, json{{"op", "criar"}, {"agente", std::move(definition)}}, timing);
  }
  if (name == "agente_apagar")
    return forward_to_app(data, json{{"op", "apagar"}, {"nome", string_arg(args, "nome")}}, timing);
  return std::nullopt;
}

}  // namespace qox::mcp
