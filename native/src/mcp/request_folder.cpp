#include "mcp/request_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "agents/agents_store.h"
#include "agents/definition.h"
#include "agents/schedule.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/threads.h"
#include "proc/started.h"
#include "proc/table.h"
#include "session/chat_key.h"
#include "text/text.h"

namespace qox::mcp {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kRequestMax = 4u << 20;

constexpr std::string_view kRequest = ".pedido.json";
constexpr std::string_view kTaken = ".servindo";
constexpr std::string_view kRequestTmp = ".tmp";
constexpr std::string_view kAnswer = ".resposta.json";
constexpr std::string_view kAnswerTmp = ".resposta.tmp";

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

std::string sys_error(int err) { return std::strerror(err); }

// "<digits>-<digits>": the only stems the two sides ever make.
bool valid_id(std::string_view id) {
  const auto dash = id.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 >= id.size() || id.size() > 64) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == dash) continue;
    if (id[i] < '0' || id[i] > '9') return false;
  }
  return true;
}

enum class Kind { none, request, taken, request_tmp, answer, answer_tmp };

// The kind of a file name of the folder, and its request id.
Kind name_kind(std::string_view name, std::string& id) {
  static const std::pair<std::string_view, Kind> suffixes[] = {
      {kRequest, Kind::request}, {kAnswer, Kind::answer}, {kAnswerTmp, Kind::answer_tmp},
      {kTaken, Kind::taken},     {kRequestTmp, Kind::request_tmp}};
  for (const auto& [suffix, kind] : suffixes) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      const auto stem = name.substr(0, name.size() - suffix.size());
      if (!valid_id(stem)) return Kind::none;
      id = std::string(stem);
      return kind;
    }
  }
  return Kind::none;
}

// Opens the request folder without following a link; it must be ours, and
// is made private when it is not.
int open_folder(const fs::path& dir, std::string& error) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == ELOOP || e == ENOTDIR) {
      std::error_code ec;
      error = fs::is_symlink(dir, ec) ? "a pasta de pedidos é um link simbólico" : "a pasta de pedidos não é uma pasta";
    } else {
      error = sys_error(e);
    }
    errno = e;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
    ::close(fd);
    error = "a pasta de pedidos é de outro usuário";
    errno = EPERM;
    return -1;
  }
  if ((st.st_mode & 07777) != 0700) ::fchmod(fd, 0700);
  return fd;
}

// An open regular file, read whole from its start (at most `max` bytes).
std::optional<std::string> read_open(int fd, std::size_t max) {
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > max)
    return std::nullopt;
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > max) return std::nullopt;
  }
  return text;
}

// A regular file of the folder, read whole (at most `max` bytes).
std::optional<std::string> read_regular(int dfd, const std::string& name, std::size_t max) {
  Fd fd(::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  return read_open(fd.get(), max);
}

// Writes `text` to `tmp` in the folder and renames it to `name`; the error
// is the system's text. With `held`, the file is locked (flock, exclusive)
// before anything is written and stays open and locked in `held`.
std::optional<std::string> publish(int dfd, const std::string& tmp, const std::string& name, const std::string& text,
                                   Fd* held = nullptr) {
  int fd = ::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    ::unlinkat(dfd, tmp.c_str(), 0);
    fd = ::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) return sys_error(errno);
  auto fail_with = [&](int e) {
    ::close(fd);
    ::unlinkat(dfd, tmp.c_str(), 0);
    return sys_error(e);
  };
  if (held && ::flock(fd, LOCK_EX) != 0) return fail_with(errno);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail_with(n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  if (::renameat(dfd, tmp.c_str(), dfd, name.c_str()) != 0) return fail_with(errno);
  if (held) {
    held->reset(fd);
    return std::nullopt;
  }
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlinkat(dfd, name.c_str(), 0);
    return sys_error(e);
  }
  return std::nullopt;
}

constexpr const char* kWriterEnded = "o processo que pediu terminou";
constexpr const char* kTooLate = "o pedido chegou ao Qox Util depois do tempo de espera e não foi feito: peça de novo";

constexpr const char* kLeftOver =
    "o pedido veio de um agente que uma execução anterior do Qox Util deixou rodando e não foi feito";

// Why the writer of request `id` no longer waits for its answer (nothing:
// it waits). The writer holds a lock on its request file for as long as it
// waits (`request_fd`, the file taken): a file nobody holds locked is left
// from a tool server that ended, whatever process now has its pid. It must
// also be within the wait the request names ("espera_ms"; the tool's usual
// wait when absent), and come from this run's agents when it names the run
// that started its tool server ("programa"). A reading that cannot be
// trusted (a clock moved back) counts as not waiting.
std::optional<std::string> nobody_waits(const std::string& id, const std::optional<json>& request, int request_fd,
                                        std::chrono::system_clock::time_point now) {
  const auto dash = id.find('-');
  std::uint64_t made_ns = 0;
  try {
    (void)std::stoull(id.substr(0, dash));
    made_ns = std::stoull(id.substr(dash + 1));
  } catch (const std::exception&) {
    return "o nome do pedido não diz quem pediu";
  }
  std::chrono::milliseconds wait = HandOffTiming{}.wait;
  if (request && request->is_object()) {
    if (const auto it = request->find("espera_ms"); it != request->end() && it->is_number_unsigned())
      wait = std::chrono::milliseconds(std::min<std::uint64_t>(it->get<std::uint64_t>(), 10u * 60 * 1000));
  }
  const auto made = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(made_ns)));
  if (request_fd < 0) return kWriterEnded;
  // A shared lock is refused while the writer holds its exclusive one.
  if (::flock(request_fd, LOCK_SH | LOCK_NB) == 0) return kWriterEnded;
  if (errno != EWOULDBLOCK) return kWriterEnded;
  if (now - made > wait) return "passou do tempo que a ferramenta espera";
  if (made - now > std::chrono::seconds(1)) return "o relógio mudou desde o pedido";
  if (request && request->is_object()) {
    if (const auto it = request->find("programa"); it != request->end()) {
      if (!it->is_string() || it->get<std::string>() != proc::program_identity()) return kLeftOver;
    }
  }
  return std::nullopt;
}

std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

json reply(bool ok, std::string text) { return json{{"ok", ok}, {"text", std::move(text)}}; }

// ---- the three operations ----

std::string state_word(const AgentsStore& store, const Agent& a) {
  if (store.live.contains(a.id)) return "rodando agora";
  if (a.pending) return "desligado, esperando a pessoa ligar";
  if (a.enabled || std::holds_alternative<trigger::Manual>(a.trigger)) return "ligado";
  if (const auto* s = std::get_if<trigger::Schedule>(&a.trigger); s && s->on != 0 && a.fired_day != 0)
    return "já disparou";
  return "desligado";
}

std::string steps_text(const Agent& a) {
  std::string out;
  for (const auto& s : a.steps) {
    if (!out.empty()) out += " \u2192 ";
    if (s.kind == "notice") {
      out += "aviso \u201c" + cut_chars(trim_text(s.task), 120) + "\u201d";
    } else if (s.kind == "gate") {
      out += s.name + " (a pessoa confere)";
    } else {
      out += s.name + " (" + std::string(agent_short_name(s.who)) + ")";
    }
  }
  return out;
}

json list_agents(AgentsStore& store) {
  std::lock_guard lock(store.mutex);
  if (store.agents.empty()) return reply(true, "Nenhum agente nem lembrete no Qox Util.");
  std::string text;
  for (const auto& a : store.agents) {
    if (!text.empty()) text += "\n";
    text += "- " + a.name + ": " + describe_trigger(a.trigger) + "; " + state_word(store, a) +
            (a.ephemeral ? "; se apaga depois de disparar" : "") + ". Passos: " + steps_text(a);
  }
  return reply(true, text);
}

json create_agent(AgentsStore& store, const json& definition) {
  auto parsed = parse_agent_definition(definition);
  if (!parsed) return reply(false, parsed.error());
  AgentsHost* host = store.host.get();
  const LocalNow now = host ? host->local_now() : local_now();
  auto valid = validate_agent(std::move(*parsed), now);
  if (!valid) return reply(false, valid.error());
  Agent agent = std::move(*valid);
  if (std::any_of(agent.steps.begin(), agent.steps.end(), [](const Step& s) { return s.mode == "full"; }))
    return reply(false,
                 "um agente montado por aqui não pode ter passo com acesso total: use ler ou editar (acesso total, só "
                 "a pessoa dá, na aba Agentes do Qox Util)");
  const bool notices_only =
      std::all_of(agent.steps.begin(), agent.steps.end(), [](const Step& s) { return s.kind == "notice"; });

  Agent saved;
  {
    std::lock_guard lock(store.mutex);
    auto before = agents_snapshot(store);
    agent.created = agent.updated = now.secs;
    std::tie(agent.fired, agent.fired_day) = arm_today(agent.trigger, now);
    agent.enabled = notices_only;
    agent.trusted = false;
    agent.pending = !notices_only;
    const std::string folded = fold_text(agent.name);
    auto it = std::find_if(store.agents.begin(), store.agents.end(),
                           [&](const Agent& a) { return fold_text(a.name) == folded; });
    if (it != store.agents.end()) {
      if (!assistant_may_change(*it))
        return reply(false, "já existe um agente chamado \u201c" + it->name +
                                "\u201d, que a pessoa ligou: escolha outro nome (mudar esse é com ela, na aba Agentes "
                                "do Qox Util)");
      if (store.live.contains(it->id))
        return reply(false, "\u201c" + it->name + "\u201d está rodando agora: tente de novo quando terminar");
      agent.id = it->id;
      agent.created = it->created;
      *it = agent;
    } else {
      if (store.agents.size() >= kAgentsMax)
        return reply(false, "já são " + std::to_string(kAgentsMax) + " agentes; apague algum antes de criar outro");
      agent.id = next_agent_id(store, "a", now.secs);
      store.agents.push_back(agent);
    }
    // An agent agents.json does not hold would be gone at the next start:
    // the assistant is told so instead of "está valendo".
    if (auto st = save_agents_or_restore(store, std::move(before)); !st) return reply(false, st.error());
    saved = agent;
  }
  if (host) host->emit_agents();
  const std::string trigger = describe_trigger(saved.trigger);
  if (!notices_only) {
    if (host) host->notify_pending_agent(saved);
    return reply(true, "\u201c" + saved.name + "\u201d foi montado (" + trigger +
                           "), mas está desligado: um agente em que um assistente trabalha só passa a valer quando a "
                           "pessoa liga. Ela foi avisada agora (na tela e no WhatsApp dela) e liga respondendo \u201cQox "
                           "sim\u201d no WhatsApp ou na aba Agentes do Qox Util. Diga isso a ela; não diga que ele já "
                           "está rodando.");
  }
  return reply(true, "Pronto, \u201c" + saved.name + "\u201d está valendo: " + trigger +
                         ". Quando disparar, a pessoa recebe o aviso no WhatsApp dela (na conversa com ela mesma, se o "
                         "WhatsApp estiver conectado ao Qox Util) e como notificação do Qox Util no PC e no celular" +
                         (saved.ephemeral ? "; depois ele se apaga sozinho" : "") +
                         ". Só dispara com o Qox Util aberto neste PC.");
}

json remove_agent(AgentsStore& store, const json& request) {
  std::string name;
  if (const auto it = request.find("nome"); it != request.end() && it->is_string()) name = trim_text(it->get<std::string>());
  const std::string folded = fold_text(name);
  if (folded.empty()) return reply(false, "diga o nome do agente ou do lembrete a apagar");
  std::vector<Agent> matches;
  {
    std::lock_guard lock(store.mutex);
    for (const auto& a : store.agents)
      if (fold_text(a.name) == folded) matches.push_back(a);
    if (matches.empty()) {
      for (const auto& a : store.agents)
        if (fold_text(a.name).find(folded) != std::string::npos) matches.push_back(a);
    }
  }
  if (matches.empty()) return reply(false, "não achei \u201c" + name + "\u201d: veja os nomes com a ferramenta agentes");
  if (matches.size() > 1) {
    std::string names;
    for (const auto& a : matches) {
      if (!names.empty()) names += ", ";
      names += a.name;
    }
    return reply(false, "mais de um tem \u201c" + name + "\u201d no nome: " + names);
  }
  const Agent& a = matches.front();
  if (!assistant_may_change(a))
    return reply(false, "\u201c" + a.name +
                            "\u201d é um agente que a pessoa ligou: só ela apaga, na aba Agentes do Qox Util. Diga isso "
                            "a ela.");
  if (auto st = delete_agent(store, a.id); !st) return reply(false, st.error());
  return reply(true, "\u201c" + a.name + "\u201d foi apagado.");
}

}  // namespace

fs::path request_folder(const fs::path& data_dir) { return data_dir / "pedidos"; }

const std::optional<std::string>& starting_program_of_this_server() {
  // Read once, at the first call: the tool server makes it as it starts,
  // while the agent that started it is still there to be read.
  static const std::optional<std::string> run = proc::starting_program();
  return run;
}

// ---- tool side ----

ToolOutcome forward_to_app(const fs::path& data_dir, const json& request, const HandOffTiming& timing) {
  auto trouble = [](const std::string& why) {
    return ToolOutcome{"não consegui falar com o Qox Util: " + why, true};
  };
  const fs::path dir = request_folder(data_dir);
  // A missing data folder is made private, as the application makes it.
  if (auto made = ensure_private_dir(data_dir); !made) return trouble(made.error());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return trouble(sys_error(errno));
  std::string why;
  Fd dfd(open_folder(dir, why));
  if (!dfd.ok()) return trouble(why);

  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const std::string id = std::to_string(::getpid()) + "-" + std::to_string(nanos);
  const std::string req = id + std::string(kRequest);
  const std::string ans = id + std::string(kAnswer);
  // The program serves the request only within this wait, only while this
  // process holds the request locked (until the answer is read, or the
  // request withdrawn), and only for the run whose agent started this tool
  // server, when one did.
  json sent = request;
  if (sent.is_object()) {
    sent["espera_ms"] = static_cast<std::uint64_t>(timing.wait.count());
    if (const auto& run = starting_program_of_this_server()) sent["programa"] = *run;
  }
  Fd held;
  if (auto err = publish(dfd.get(), id + std::string(kRequestTmp), req, compact(sent), &held)) return trouble(*err);

  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  std::optional<clock::time_point> taken_at;
  for (;;) {
    const auto now = clock::now();
    if (!taken_at && now - start >= timing.wait) {
      if (::unlinkat(dfd.get(), req.c_str(), 0) == 0 || errno != ENOENT) return ToolOutcome{kNotAnswered, true};
      // Gone: the program took it and is acting on it, so its answer counts.
      taken_at = now;
    }
    if (taken_at && now - *taken_at >= timing.taken_wait) return ToolOutcome{kAnswerLost, true};
    std::this_thread::sleep_for(timing.poll);
    const auto text = read_regular(dfd.get(), ans, kRequestMax);
    if (!text) continue;
    const json answer = json::parse(*text, nullptr, false);
    if (answer.is_discarded()) continue;
    ::unlinkat(dfd.get(), ans.c_str(), 0);
    ToolOutcome out;
    if (answer.is_object()) {
      if (const auto t = answer.find("text"); t != answer.end() && t->is_string()) out.text = t->get<std::string>();
      const auto ok = answer.find("ok");
      out.is_error = !(ok != answer.end() && ok->is_boolean() && ok->get<bool>());
    } else {
      out.is_error = true;
    }
    return out;
  }
}

// ---- program side ----

json answer_agents_request(AgentsStore& store, const std::optional<json>& request) {
  if (!request) return reply(false, "não entendi o pedido");
  std::string op;
  if (request->is_object()) {
    if (const auto it = request->find("op"); it != request->end() && it->is_string()) op = it->get<std::string>();
  }
  if (op == "listar") return list_agents(store);
  if (op == "criar") {
    static const json null_value;
    const auto it = request->find("agente");
    return create_agent(store, it == request->end() ? null_value : *it);
  }
  if (op == "apagar") return remove_agent(store, *request);
  return reply(false, "não sei fazer \u201c" + op + "\u201d com os agentes");
}

void serve_request_folder(const fs::path& data_dir, AgentsStore& store, std::chrono::seconds stale) {
  const fs::path dir = request_folder(data_dir);
  std::string why;
  Fd dfd(open_folder(dir, why));
  if (!dfd.ok()) {
    if (errno != ENOENT) {
      static std::once_flag told;
      std::call_once(told, [&] { write_log("pedidos das ferramentas não lidos: " + why); });
    }
    return;
  }
  std::vector<std::string> names;
  {
    const int copy = ::dup(dfd.get());
    if (copy < 0) return;
    DIR* d = ::fdopendir(copy);
    if (!d) {
      ::close(copy);
      return;
    }
    while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
  }
  const auto now = std::chrono::system_clock::now();
  for (const auto& name : names) {
    std::string id;
    const Kind kind = name_kind(name, id);
    if (kind == Kind::none) continue;
    struct stat st {};
    if (::fstatat(dfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (kind == Kind::request) {
      // Taking the request by renaming it decides, once, between the program
      // serving it and its tool server withdrawing it.
      const std::string taken = id + std::string(kTaken);
      if (::renameat(dfd.get(), name.c_str(), dfd.get(), taken.c_str()) != 0) continue;
      std::optional<json> request;
      Fd held(::openat(dfd.get(), taken.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      if (const auto text = read_open(held.get(), kRequestMax)) {
        json v = json::parse(*text, nullptr, false);
        if (!v.is_discarded()) request = std::move(v);
      }
      // Carried out only while its writer waits for the answer: a request
      // left from a tool server that ended or gave up is never acted on.
      const auto why = nobody_waits(id, request, held.get(), now);
      held.reset(-1);
      ::unlinkat(dfd.get(), taken.c_str(), 0);
      if (why) {
        write_log("pedido das ferramentas " + id + " não feito: " + *why);
        // A writer still alive (past its wait, or an agent left over) looks
        // for an answer a while longer: it learns the request was not
        // carried out.
        if (*why != kWriterEnded)
          (void)publish(dfd.get(), id + std::string(kAnswerTmp), id + std::string(kAnswer),
                        compact(reply(false, *why == kLeftOver ? kLeftOver : kTooLate)));
        continue;
      }
      json answer;
      run_guarded([&] { answer = answer_agents_request(store, request); });
      if (answer.is_null()) answer = reply(false, "não entendi o pedido");
      if (auto err = publish(dfd.get(), id + std::string(kAnswerTmp), id + std::string(kAnswer), compact(answer)))
        write_log("não consegui responder a um pedido das ferramentas: " + *err);
      continue;
    }
    const auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    if (modified < now - stale) ::unlinkat(dfd.get(), name.c_str(), 0);
  }
}

void request_folder_loop(const fs::path& data_dir, const std::shared_ptr<AgentsStore>& store,
                         std::chrono::milliseconds period, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, stop, period, [] { return false; });
    }
    if (stop.stop_requested()) return;
    run_guarded([&] { serve_request_folder(data_dir, *store); });
  }
}

bool request_folder_thread(const fs::path& data_dir, std::shared_ptr<AgentsStore> store) {
  return spawn_thread(
      [data_dir, store = std::move(store)] {
        request_folder_loop(data_dir, store, std::chrono::milliseconds(200), std::stop_token{});
      },
      "pedidos", ThreadLife::Program);
}

}  // namespace qox::mcp
