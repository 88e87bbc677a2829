// Conversation search benchmark: the `conversas_buscar` search over a data
// folder of 500 chats whose logs total 1 GB in a realistic mix (by bytes about
// 70% tool results and stream events, 20% assistant lines, 10% person's and
// result lines; Portuguese text with accents), warm cache, against
// `grep -cF` of the rarest query word over the same logs in the same run.
// Queries: a common word, three words with an accent and a capital, a rare
// word. Also the peak memory of a search over a tenth of the chats and over
// all of them. Last line: "search: ratio=R ours=X reference=Y" (median ms of
// the slowest query, and of grep).
//
//   bench_search [DATA_DIR]         (kept and reused between runs)
//   bench_search --measure DATA_DIR QUERY PROJECT   (internal: peak memory)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "mcp/search.h"
#include "session/chat_key.h"
#include "session/chat_log.h"
#include "store/chat_index_file.h"

// Builds a synthetic set of chat logs once, then times grep and the search function over it and
// prints the ratio of their medians. One random generator supplies text, line sizes and file
// sizes, and write_chat turns its output into log lines while generate registers each chat in the
// index that is saved beside the logs. A marker file written at the very end decides whether a
// later run may reuse the folder. Peak memory is taken by starting this same program again in its
// internal mode and reading one number from its output.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kChats = 500;
// 1000u << 20 is 1,048,576,000 bytes, which still fits in 32 bits; over 500 chats it gives a mean
// of 2,097,152 bytes per log.
constexpr std::size_t kTotalBytes = 1000u << 20;
// Name of the file that marks a finished data set. A folder holding it is used as it stands, so a
// change to the word list, the mix or the sizes reaches an existing folder only if this name
// changes too.
constexpr const char* kMarker = "gerado-busca-v1";
// Must stay out of kWords: it gets into the logs only through the rare flag of Gen::words, which
// is what keeps it rare.
constexpr const char* kRare = "xilogravura";
constexpr int kRounds = 5;

// Words are drawn uniformly, so one listed twice, such as "memória", turns up twice as often. The
// words of the first two queries in main have to remain here, or those queries would look for text
// the generator does not write.
const std::vector<std::string> kWords = {
    "o", "a", "de", "que", "e", "do", "da", "em", "um", "para", "com", "não", "uma", "os", "no", "se", "na", "por",
    "mais", "as", "dos", "como", "mas", "foi", "ao", "das", "também", "está", "então", "você", "isso", "aqui",
    "função", "configuração", "código", "banco", "dados", "usuário", "página", "botão", "ação", "versão", "arquivo",
    "erro", "teste", "cliente", "pedido", "relatório", "gráfico", "integração", "autenticação", "sessão", "memória",
    "índice", "análise", "revisão", "migração", "produção", "mudança", "cálculo", "número", "período", "lógica",
    "método", "variável", "parâmetro", "opção", "informação", "descrição", "solução", "questão", "atenção", "exceção",
    "conexão", "requisição", "resposta", "componente", "estado", "rota", "tela", "formulário", "tabela", "coluna",
    "consulta", "cache", "fila", "tarefa", "agenda", "horário", "pagamento", "cupom", "desconto", "carrinho",
    "checkout", "estoque", "produto", "categoria", "pesquisa", "filtro", "ordenação", "paginação", "layout", "estilo",
    "cor", "fonte", "ícone", "imagem", "upload", "download", "servidor", "deploy", "ambiente", "variáveis", "chave",
    "segredo", "token", "login", "senha", "permissão", "grupo", "equipe", "reunião", "prazo", "entrega", "correção",
    "melhoria", "refatoração", "documentação", "comentário", "mensagem", "notificação", "e-mail", "WhatsApp", "log",
    "métrica", "desempenho", "lentidão", "memória", "vazamento", "travamento", "reinício", "atualização", "instalação",
    "dependência", "biblioteca", "pacote", "módulo", "classe", "objeto", "lista", "mapa", "conjunto", "árvore", "nó",
    "ponteiro", "referência", "cópia", "comparação", "condição", "laço", "retorno", "valor", "tipo", "conversão",
    "validação", "verificação", "segurança", "criptografia", "hash", "assinatura", "certificado", "domínio", "DNS",
    "proxy", "porta", "rede", "conexões", "timeout", "tentativa", "falha", "sucesso", "resultado", "saída", "entrada"};

// Makes text fit inside a JSON string. Turning a newline into backslash and n also keeps each
// record on one physical line, which the log format and grep's line matching rely on. Other bytes
// pass unchanged, so accented letters stay as UTF-8.
std::string escape(const std::string& s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (const char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

// Every draw advances the one engine, so adding or removing a single draw changes all the text and
// sizes that come after it.
class Gen {
 public:
  explicit Gen(unsigned seed) : rng_(seed) {}

  // Joins n random words, with a full stop and newline instead of a space about once in twelve
  // gaps. The rare word comes on top of n: three words with rare set give four.
  std::string words(std::size_t n, bool rare) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
      if (i) s += (rng_() % 12 == 0) ? ".\n" : " ";
      std::string w = kWords[pick(kWords.size())];
      // Subtracting 32 makes an ASCII capital ('b' is 98, 'B' is 66). The range test leaves words
      // like "índice" alone, because their first byte is only part of a UTF-8 character.
      if (rng_() % 15 == 0 && !w.empty() && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 32);
      s += w;
    }
    if (rare) s += " " + std::string(kRare);
    return s;
  }

  // A tool's output: lines of code and listings with Portuguese comments.
  std::string tool_output(std::size_t bytes) {
    std::string s;
    int n = 0;
    // The size is checked between whole lines, so the result ends with a newline and may run past
    // the requested bytes by part of a line.
    while (s.size() < bytes) {
      switch (rng_() % 4) {
        case 0: s += "  const valor" + std::to_string(n) + " = await buscar(\"" + words(3, false) + "\");\n"; break;
        case 1: s += "// " + words(8, false) + "\n"; break;
        case 2: s += "-rw-r--r-- 1 pessoa pessoa " + std::to_string(rng_() % 99999) + " src/arquivo" + std::to_string(n) + ".ts\n"; break;
        default: s += "    if (estado.erro) { return { ok: false, texto: '" + words(4, false) + "' }; }\n";
      }
      ++n;
    }
    return s;
  }

  // Gives 0 to n - 1; n must not be zero, since the remainder would be undefined.
  std::size_t pick(std::size_t n) { return rng_() % n; }
  std::mt19937& rng() { return rng_; }

 private:
  std::mt19937 rng_;
};

// Appends lines until the file reaches target bytes, choosing each kind by the share of bytes
// written so far. The caller's at and rare_left are updated: at ends as the time of the last
// person's line, and rare_left is one allowance for all chats together.
void write_chat(Gen& g, const fs::path& file, std::size_t target, std::uint64_t& at, int& rare_left, double rare_odds) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  std::size_t tool = 0, assistant = 0, other = 0;
  std::uniform_real_distribution<double> u(0, 1);
  // Once the allowance is used up the test stops at its first half and draws no more random
  // numbers.
  auto rare = [&] {
    if (rare_left > 0 && u(g.rng()) < rare_odds) {
      --rare_left;
      return true;
    }
    return false;
  };
  std::string line;
  while (tool + assistant + other < target) {
    // The added 1 avoids dividing by zero on the first pass. That pass sees 0/1, so a log opens
    // with a line of the "other" kind. If it took 400 bytes, 400/401 is above 0.10 and 0/401 is
    // below 0.20, so an assistant line follows; tool lines then fill up until one of the two
    // shares drops below its limit again.
    const double total = static_cast<double>(tool + assistant + other) + 1;
    if (static_cast<double>(other) / total < 0.10) {
      if (g.pick(3) == 0) {
        line = R"({"type":"result","subtype":"success","is_error":false,"duration_ms":)" + std::to_string(g.pick(90000)) +
               R"(,"num_turns":3,"result":")" + escape(g.words(30 + g.pick(150), false)) +
               R"(","session_id":"4f1c2a9e-0d7b-4c55-9a1e-2f6b8c3d7e10","total_cost_usd":0.0123})";
      } else {
        // Moves forward by at least 30, so times within a chat strictly increase.
        at += 30 + g.pick(3000);
        line = R"({"at":)" + std::to_string(at) + R"(,"files":[],"text":")" + escape(g.words(8 + g.pick(60), rare())) +
               R"(","type":"qox_user"})";
      }
      // The extra 1 is the newline, so the counters add up to the bytes written to the file.
      other += line.size() + 1;
    } else if (static_cast<double>(assistant) / total < 0.20) {
      if (g.pick(4) == 0) {
        line = R"({"type":"assistant","message":{"id":"msg_01","type":"message","role":"assistant","model":"claude","content":[{"type":"tool_use","id":"toolu_01","name":"Edit","input":{"file_path":"/home/pessoa/projeto/src/app.ts","old_string":")" +
               escape(g.tool_output(200 + g.pick(1500))) + R"(","new_string":")" + escape(g.tool_output(200 + g.pick(1500))) +
               R"("}}]},"parent_tool_use_id":null,"session_id":"4f1c2a9e-0d7b-4c55-9a1e-2f6b8c3d7e10"})";
      } else {
        line = R"({"type":"assistant","message":{"id":"msg_01","type":"message","role":"assistant","model":"claude","content":[{"type":"text","text":")" +
               escape(g.words(40 + g.pick(400), rare())) +
               R"("}],"stop_reason":null,"usage":{"input_tokens":3,"output_tokens":120}},"parent_tool_use_id":null,"session_id":"4f1c2a9e-0d7b-4c55-9a1e-2f6b8c3d7e10"})";
      }
      assistant += line.size() + 1;
    } else {
      // By count a third of these are short stream events, but the tool results are so much longer
      // that they make up most of the bytes.
      if (g.pick(3) == 0) {
        line = R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
               escape(g.words(3 + g.pick(12), false)) + R"("}},"session_id":"4f1c2a9e-0d7b-4c55-9a1e-2f6b8c3d7e10","parent_tool_use_id":null})";
      } else {
        const std::string body = escape(g.tool_output(2000 + g.pick(40000)));
        line = R"({"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_01","type":"tool_result","content":")" + body +
               R"(","is_error":false}]},"parent_tool_use_id":null,"session_id":"4f1c2a9e-0d7b-4c55-9a1e-2f6b8c3d7e10","tool_use_result":{"stdout":")" +
               body.substr(0, body.size() / 2) + R"(","stderr":"","interrupted":false}})";
      }
      tool += line.size() + 1;
    }
    out << line << '\n';
  }
}

// Deletes whatever is in data before writing, so the remains of an interrupted run cannot mix with
// the new set. The same happens to any other folder passed in without the marker.
void generate(const fs::path& data) {
  std::printf("gerando %d conversas (%.1f GB) em %s\n", kChats, static_cast<double>(kTotalBytes) / (1u << 30),
              data.c_str());
  std::fflush(stdout);
  fs::remove_all(data);
  fs::create_directories(data / "chats");
  Gen g(20240315);
  qox::ChatIndexFile index;
  int rare_left = 25;
  const qox::AgentKind kinds[] = {qox::AgentKind::claude, qox::AgentKind::codex, qox::AgentKind::antigravity,
                                  qox::AgentKind::kilo};
  for (int c = 0; c < kChats; ++c) {
    char title[32];
    std::snprintf(title, sizeof title, "Projeto %03d", c + 1);
    const std::string folder = "/home/pessoa/projetos/projeto-" + std::to_string(c + 1);
    const auto kind = kinds[c % 4];
    const std::string key = qox::chat_key_for(kind, folder);
    // Sizes from a fifth to nearly twice the mean.
    const std::size_t mean = kTotalBytes / kChats;
    // With a mean of 2,097,152 this is 419,430 plus 0 to 3,355,442. The average stays at the mean,
    // so the 500 logs together come close to kTotalBytes.
    const std::size_t target = mean / 5 + g.pick(mean * 8 / 5);
    std::uint64_t at = 1690000000 + static_cast<std::uint64_t>(g.pick(20000000));
    write_chat(g, qox::chat_log_path(data / "chats", key), target, at, rare_left, 0.0004);
    qox::Stat st;
    st.messages = 10;
    // Read after write_chat has advanced it, so the index holds the time of the chat's latest
    // person's line.
    st.at = at;
    index.chats[key] = st;
    qox::Folder f;
    f.cwd = folder;
    f.title = title;
    index.folders[folder] = f;
  }
  (void)qox::save_chats_index(data / "chats" / "index.json", index);
  // Has to come last: a run stopped earlier leaves no marker, and the next one starts over.
  std::ofstream(data / kMarker) << "ok\n";
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Sorts its own copy, leaving the caller's order alone. The list must not be empty; of five values
// it returns the third, and of an even count the upper middle one.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs a program found through PATH and waits for it. With out set, its standard output is
// collected there and quiet is ignored. Returns -1 if it could not be started, otherwise the raw
// wait status rather than the exit code.
int spawn_wait(std::vector<std::string> args, bool quiet, std::string* out = nullptr) {
  int pipefd[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out) {
    if (::pipe(pipefd) != 0) return -1;
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  } else if (quiet) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which this function owns by value, so they stay
  // valid through the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  // The parent's write end must be closed first, or the read would never see the end of the
  // stream. Reading comes before waiting because a child that fills the pipe would block and never
  // exit.
  if (out) {
    ::close(pipefd[1]);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<std::size_t>(n));
    ::close(pipefd[0]);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// A process's peak memory never goes down again, so each measurement needs a process of its own.
// atol stops at the space after the first number, dropping the hit count that follows; empty
// output gives 0.
long peak_kb(const fs::path& data, const std::string& query, const std::string& project) {
  std::string out;
  spawn_wait({"/proc/self/exe", "--measure", data.string(), query, project}, false, &out);
  return std::atol(out.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // Handled before anything touches the data folder, so the child only searches and reports, and
  // never generates or times.
  if (argc == 5 && std::string(argv[1]) == "--measure") {
    const auto hits = qox::mcp::search_conversations(argv[2], argv[3], argv[4], 12);
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    std::printf("%ld %zu\n", ru.ru_maxrss, hits.size());
    return 0;
  }
  const fs::path data = argc > 1 ? fs::path(argv[1]) : fs::path("build-bench/bench/search-data");
  if (!fs::exists(data / kMarker)) generate(data);

  std::vector<std::string> logs;
  std::uintmax_t bytes = 0;
  for (const auto& e : fs::directory_iterator(data / "chats")) {
    // Leaves out index.json, which sits in the same folder.
    if (e.path().extension() != ".jsonl") continue;
    logs.push_back(e.path().string());
    bytes += e.file_size();
  }
  // Directory order is unspecified; sorting gives grep the same argument order each time.
  std::sort(logs.begin(), logs.end());

  std::vector<std::string> grep{"grep", "-cF", kRare};
  grep.insert(grep.end(), logs.begin(), logs.end());
  spawn_wait(grep, true);  // warm the cache
  std::vector<double> ref;
  for (int i = 0; i < kRounds; ++i) {
    const auto t0 = Clock::now();
    spawn_wait(grep, true);
    ref.push_back(ms_since(t0));
  }
  const double reference = median(ref);

  const std::vector<std::pair<std::string, std::string>> queries = {
      {"palavra comum", "servidor"}, {"três palavras", "Migração banco produção"}, {"palavra rara", kRare}};
  double worst = 0;
  for (const auto& [label, q] : queries) {
    // An untimed search first, so that the timed rounds do not include first-use costs.
    std::size_t hits = qox::mcp::search_conversations(data, q, "", 12).size();
    std::vector<double> t;
    for (int i = 0; i < kRounds; ++i) {
      const auto t0 = Clock::now();
      hits = qox::mcp::search_conversations(data, q, "", 12).size();
      t.push_back(ms_since(t0));
    }
    const double m = median(t);
    // Keeps the largest of the query medians, not the slowest single round, for the final ratio.
    worst = std::max(worst, m);
    std::printf("%s (\"%s\"): %.1f ms, %zu trechos, razão %.2f\n", label.c_str(), q.c_str(), m, hits, m / reference);
  }
  std::printf("grep -cF %s: %.1f ms sobre %zu logs, %.0f MB\n", kRare, reference, logs.size(),
              static_cast<double>(bytes) / (1u << 20));
  const long tenth = peak_kb(data, "servidor", "projeto 0");
  const long all = peak_kb(data, "servidor", "");
  std::printf("memória de pico: %ld KB com um décimo das conversas, %ld KB com todas\n", tenth, all);
  std::printf("search: ratio=%.3f ours=%.1fms reference=%.1fms\n", worst / reference, worst, reference);
  return 0;
}
