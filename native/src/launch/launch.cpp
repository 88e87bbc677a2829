#include "launch/launch.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "claude/claude.h"
#include "crypto/encoding.h"
#include "crypto/primitives.h"
#include "launch/command_lines.h"
#include "platform/program_search.h"
#include "proc/signals.h"
#include "scan/process_table.h"
#include "scan/scan.h"
#include "text/text.h"

namespace qox {
using Json = nlohmann::json;

const std::string_view other_agents_question_rule =
    "Regra deste chat (Qox Util): sempre que você for fazer uma ou mais perguntas à pessoa, para decidir, "
    "confirmar ou planejar, não as escreva em texto corrido nem em lista. Escreva no máximo duas frases e termine "
    "a resposta com um bloco de código da linguagem perguntas contendo só JSON, assim:\n"
    "```perguntas\n"
    "[{\"pergunta\":\"Qual banco de dados?\",\"opcoes\":[\"Postgres (recomendado)\",\"SQLite\"],\"varias\":false}]\n"
    "```\n"
    "O Qox Util transforma cada opção num botão e a escolha chega na mensagem seguinte. Dê de 2 a 5 opções curtas "
    "por pergunta, com a recomendada em primeiro lugar e terminada em \"(recomendado)\"; use \"varias\":true quando "
    "couber mais de uma; não inclua a opção \"outro\", porque a pessoa sempre pode escrever outra resposta. Isso vale "
    "também quando a própria pessoa pedir que você faça perguntas.";

const std::string_view current_rules_mark =
    "[Qox Util · instruções atuais deste chat: valem no lugar das que vieram antes nesta conversa]";

const std::string_view full_access_note =
    "A pessoa liberou acesso total a você neste chat: você pode instalar programas e dependências (apt, npm, pip…), "
    "usar a internet e ler, criar ou alterar arquivos fora desta pasta, sem pedir permissão. Quando algo estiver "
    "faltando na máquina, instale você mesmo em vez de pedir que ela rode comandos. Só avise e espere se o sistema "
    "pedir a senha de administrador: isso só ela pode confirmar, na tela dela. Continue cuidadoso: não apague nem "
    "sobrescreva o que não for seu sem dizer antes.";

std::string rules_digest(std::string_view rules) {
  const auto d = crypto::sha256(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(rules.data()), rules.size()));
  return crypto::hex_encode(crypto::ByteView(d.data(), d.size()));
}

// ---- Process maps ----

std::uint64_t ProcessMap::add(const std::string& key, std::shared_ptr<AgentChild> child,
                              std::shared_ptr<AgentInput> input) {
  std::optional<RunningChild> old;
  std::uint64_t run;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    run = ++runs_;
    auto it = entries_.find(key);
    if (it != entries_.end()) old = std::move(it->second);
    entries_[key] = RunningChild{std::move(child), std::move(input), run};
  }
  if (old) {
    if (old->input) old->input->close();
    old->child->kill();
    old->child->wait();
  }
  return run;
}

std::optional<RunningChild> ProcessMap::take(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  RunningChild e = std::move(it->second);
  entries_.erase(it);
  return e;
}

std::optional<RunningChild> ProcessMap::take_run(const std::string& key, std::uint64_t run) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.run != run) return std::nullopt;
  RunningChild e = std::move(it->second);
  entries_.erase(it);
  return e;
}

bool ProcessMap::contains(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.count(key) != 0;
}

std::shared_ptr<AgentInput> ProcessMap::input_of(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second.input;
}

std::vector<std::string> ProcessMap::keys() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) out.push_back(k);
  return out;
}

ProcessMap& AgentProcesses::of(AgentKind kind) {
  switch (kind) {
    case AgentKind::claude: return claude;
    case AgentKind::codex: return codex;
    case AgentKind::antigravity: return antigravity;
    case AgentKind::kilo: return kilo;
  }
  return claude;
}

bool claude_child_running(const ProcessMap& claude, const std::string& key) { return claude.contains(key); }
bool agent_child_running(const ProcessMap& map, const std::string& key) { return map.contains(key); }

// ---- Ending children ----

namespace {

// A reader thread the system would not start: the turn is nobody's to read.
constexpr const char* kNobodyReads =
    "não consegui acompanhar a resposta: o sistema não deixou iniciar a leitura do agente, que foi encerrado";

std::string base_name(const std::string& p) {
  const auto slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// A tool server says so in its program's or script's name ("mcp-server-x",
// "server-mcp.js", "python -m mcp_fetch"); a word "mcp" elsewhere in its
// arguments or folder (a dev server in ~/mcp-dashboard) does not count.
bool is_tool_server(const scan::Process& p) {
  std::vector<std::string> names = {p.name};
  if (p.exe) names.push_back(base_name(*p.exe));
  if (!p.args.empty()) names.push_back(base_name(p.args[0]));
  if (p.script) names.push_back(base_name(*p.script));
  // A runtime's script is its first argument that is not an option; Python's
  // "-m module" names it too.
  if (scan::is_runtime(p)) {
    for (std::size_t i = 1; i < p.args.size(); ++i) {
      if (p.args[i] == "-m" && i + 1 < p.args.size()) {
        names.push_back(p.args[i + 1]);
        break;
      }
      if (!p.args[i].empty() && p.args[i][0] != '-') {
        names.push_back(base_name(p.args[i]));
        break;
      }
    }
  }
  for (const auto& n : names)
    if (lower_ascii(n).find("mcp") != std::string::npos) return true;
  return false;
}

void end_child(RunningChild& e) {
  if (e.input) e.input->close();
  e.child->kill();
  e.child->wait();
}

}  // namespace

namespace {

// The agent's tree and the rest of its own process group: a child it sent
// to the background (reparented away from the tree) still holds the output
// pipe its reader waits on.
std::vector<std::uint32_t> agent_processes(const scan::ProcessTable& table, const scan::ChildMap& children,
                                           std::uint32_t pid) {
  auto tree = scan::descendants(children, pid);
  std::set<std::uint32_t> seen(tree.begin(), tree.end());
  for (const auto& [member, proc] : table.processes()) {
    if (proc.pgrp != static_cast<std::int32_t>(pid) || seen.count(member)) continue;
    for (std::uint32_t d : scan::descendants(children, member))
      if (seen.insert(d).second) tree.push_back(d);
  }
  return tree;
}

// Ends the agent's tree and the rest of its process group. Everything is
// stopped before anything is killed: first the whole group at once, then
// each member a walk of the table finds (one that moved to a group of its
// own too), walking again until a walk finds nothing new, so that a member
// forking while we work can neither fork away nor leave a child we never
// saw. With `spare_servers`, the subtrees of processes listening on a TCP
// port that are not tool servers (a dev server the agent started) are let
// go on and outlive it.
void end_agent_processes(RunningChild& e, bool spare_servers) {
  const auto pid = static_cast<std::uint32_t>(e.child->pid());
  // While the child is not reaped its pid, and so its group's id, is ours.
  if (!e.child->reaped()) proc::signal_group(static_cast<pid_t>(pid), SIGSTOP);
  {
    auto table = scan::lock_process_table(true);
    std::set<std::pair<std::uint32_t, std::uint64_t>> stopped;
    std::vector<std::uint32_t> tree;
    for (int walk = 0; walk < 50; ++walk) {
      if (walk > 0) table->refresh();
      const auto children = scan::child_map(table->processes());
      tree = agent_processes(*table, children, pid);
      bool fresh = false;
      for (std::uint32_t p : tree) {
        const scan::Process* proc = table->find(p);
        if (!proc || !stopped.insert({proc->pid, proc->start_ticks}).second) continue;
        fresh = true;
        proc::signal_process(proc->pid, proc->start_ticks, SIGSTOP);
      }
      if (!fresh) break;
    }
    const auto children = scan::child_map(table->processes());
    std::set<std::uint32_t> spared;
    if (spare_servers) {
      const scan::Ports ports = table->listening_ports();
      for (std::uint32_t p : tree) {
        const auto port = ports.by_pid.find(p);
        if (port == ports.by_pid.end() || port->second.empty()) continue;
        const scan::Process* proc = table->find(p);
        if (!proc || is_tool_server(*proc)) continue;
        for (std::uint32_t d : scan::descendants(children, p)) spared.insert(d);
        spared.insert(p);
      }
    }
    for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
      const scan::Process* proc = table->find(*it);
      if (!proc) continue;
      // A spared server goes on where the group stop left it.
      proc::signal_process(proc->pid, proc->start_ticks, spared.count(*it) ? SIGCONT : SIGKILL);
    }
  }
  end_child(e);
}

void end_claude_entry(RunningChild& e) { end_agent_processes(e, true); }

void end_agent_entry(RunningChild& e) { end_agent_processes(e, false); }

}  // namespace

void kill_claude_child(ProcessMap& claude, const std::string& key) {
  if (auto e = claude.take(key)) end_claude_entry(*e);
}

void kill_agent_child(ProcessMap& map, const std::string& key) {
  if (auto e = map.take(key)) end_agent_entry(*e);
}

std::vector<TakenChild> take_agent_children(AgentProcesses& maps, const std::string& key) {
  std::vector<TakenChild> out;
  for (AgentKind kind : {AgentKind::claude, AgentKind::codex, AgentKind::antigravity, AgentKind::kilo})
    if (auto e = maps.of(kind).take(key)) out.push_back(TakenChild{kind, std::move(*e)});
  return out;
}

void end_taken_children(std::vector<TakenChild> taken) {
  for (auto& t : taken) {
    if (t.kind == AgentKind::claude)
      end_claude_entry(t.entry);
    else
      end_agent_entry(t.entry);
  }
}

void drop_agent_child(AgentProcesses& maps, const std::string& key) {
  kill_claude_child(maps.claude, key);
  kill_agent_child(maps.codex, key);
  kill_agent_child(maps.antigravity, key);
  kill_agent_child(maps.kilo, key);
}

void kill_all_agent_children(AgentProcesses& maps) {
  for (const auto& k : maps.claude.keys()) kill_claude_child(maps.claude, k);
  for (ProcessMap* m : {&maps.codex, &maps.antigravity, &maps.kilo})
    for (const auto& k : m->keys()) kill_agent_child(*m, k);
}

std::optional<int> finish_child(ProcessMap& map, const std::string& key, std::uint64_t run) {
  auto e = map.take_run(key, run);
  if (!e) return std::nullopt;
  if (e->input) e->input->close();
  return e->child->wait();
}

// ---- Writing to Claude Code ----

Status write_claude_stdin(ProcessMap& claude, const std::string& key, const Json& value,
                          std::chrono::milliseconds limit) {
  // The map's lock is held only to find the input; the write waits on the
  // input's own lock, so a stuck chat never holds up the others.
  auto input = claude.input_of(key);
  if (!input) return fail("essa conversa não está ativa");
  Status st = input->write_all(agent_json_line(value) + "\n", limit);
  if (!st) return fail("o Claude Code não respondeu: " + st.error());
  return {};
}

Status send_control_response(ProcessMap& claude, const std::string& key, const std::string& request_id, bool allow,
                             const Json& updated_input, const std::optional<std::string>& message) {
  return write_claude_stdin(claude, key, claude_control_response(request_id, allow, updated_input, message));
}

// ---- Launch ----

namespace {

std::mutex lookups_mutex;
AgentLookups lookups;

std::optional<std::string> find_program(AgentKind kind) {
  if (kind == AgentKind::claude) {
    auto p = find_claude();
    return p ? std::optional<std::string>(p->string()) : std::nullopt;
  }
  std::function<std::optional<std::string>()> own;
  std::function<std::optional<std::string>(AgentKind)> f;
  {
    std::lock_guard<std::mutex> lock(lookups_mutex);
    own = kind == AgentKind::codex ? lookups.find_codex
          : kind == AgentKind::antigravity ? lookups.find_agy
                                           : lookups.find_kilo;
    f = lookups.find_program;
  }
  if (own) return own();
  if (f) return f(kind);
  const char* name = kind == AgentKind::codex ? "codex" : kind == AgentKind::antigravity ? "agy" : "kilo";
  auto p = find_agent_program(name);
  return p ? std::optional<std::string>(p->string()) : std::nullopt;
}

std::vector<ModelOption> antigravity_models() {
  std::function<std::vector<ModelOption>()> f;
  {
    std::lock_guard<std::mutex> lock(lookups_mutex);
    f = lookups.antigravity_models;
  }
  return f ? f() : std::vector<ModelOption>{};
}

std::string trim(const std::string& s) { return std::string(trim_ascii(s)); }

bool is_existing_folder(const std::string& p) {
  struct stat st {};
  return !p.empty() && p.front() == '/' && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct KindTexts {
  const char* not_found;
  const char* busy;
  const char* start_failed;
};

KindTexts texts_of(AgentKind kind) {
  switch (kind) {
    case AgentKind::claude:
      return {"não encontrei o Claude Code nesta máquina", "", "não consegui iniciar o Claude Code: "};
    case AgentKind::codex:
      return {"não encontrei o Codex nesta máquina", "o Codex ainda está respondendo", "não consegui iniciar o Codex: "};
    case AgentKind::antigravity:
      return {"não encontrei a CLI do Antigravity (agy) nesta máquina", "o Antigravity ainda está respondendo",
              "não consegui iniciar o Antigravity: "};
    case AgentKind::kilo:
      return {"não encontrei o Kilo Code nesta máquina", "o Kilo ainda está respondendo", "não consegui iniciar o Kilo: "};
  }
  return {"", "", ""};
}

// The chat's rules as a conversation receives them, and their digest.
struct TurnRules {
  std::string text;    ///< trimmed, without control characters but line feed and tab
  std::string digest;  ///< empty when there are none
};

TurnRules turn_rules(const std::string& rules) {
  TurnRules r{trim(without_controls(rules)), {}};
  if (!r.text.empty()) r.digest = rules_digest(r.text);
  return r;
}

// The turn's text for a conversation that goes on: the current rules in a
// marked block first when the conversation last received others (or none
// that we know of).
std::string continuing_text(LaunchSide& side, const std::string& key, LaunchState& s, const TurnRules& rules,
                            const std::string& turn_text) {
  if (rules.text.empty()) return turn_text;
  if (!s.rules_memo) s.rules_memo = side.agent_rules_of(key);
  if (s.rules_memo == rules.digest) return turn_text;
  return std::string(current_rules_mark) + "\n" + quote_block(rules.text) + "\n\n" + turn_text;
}

// The conversation received the rules: kept only once the message carrying
// them was written to the agent. No rules leave what it had.
void rules_delivered(LaunchSide& side, const std::string& key, LaunchState& s, const TurnRules& rules) {
  if (rules.text.empty()) return;
  if (s.rules_memo == rules.digest) return;
  s.rules_memo = rules.digest;
  side.store_agent_rules(key, rules.digest);
}

Status launch_claude(LaunchSide& side, const std::string& key, LaunchState& s, const Message& msg,
                     const std::optional<std::string>& resume, const std::string& turn_text, const std::string& rules,
                     const std::string& extra, const AssistantContext& ctx,
                     const std::vector<McpServerEntry>& servers) {
  ProcessMap& map = side.processes().claude;
  ClaudeSignature sig{msg.mode, msg.model, trim(extra), ctx.env, msg.policy.no_shell};
  // A process whose output already ended (its reader removed it and waits
  // for our lock to report the exit) cannot take the message: start anew.
  const bool reuse = s.claude_signature && *s.claude_signature == sig && map.contains(key);
  if (!reuse) {
    kill_claude_child(map, key);
    s.claude_signature.reset();
    ++s.generation;
    s.started = false;
    const auto path = find_program(AgentKind::claude);
    if (!path) return fail(texts_of(AgentKind::claude).not_found);
    if (!is_existing_folder(msg.cwd)) return fail("a pasta não existe: " + msg.cwd);
    SpawnSpec spec;
    spec.program = *path;
    spec.args = claude_args(msg, rules, resume, servers);
    spec.env = ctx.env;
    spec.cwd = msg.cwd;
    auto started = AgentChild::start(spec);
    if (!started) return fail(texts_of(AgentKind::claude).start_failed + started.error());
    if (!started->in) return fail("sem stdin");
    if (!started->out) return fail("sem stdout");
    if (!started->err) return fail("sem stderr");
    const auto run = map.add(key, started->child, std::make_shared<AgentInput>(std::move(started->in)));
    if (!side.start_readers(AgentKind::claude, key, s.generation, run, std::move(started->out),
                            std::move(started->err))) {
      kill_claude_child(map, key);
      return fail(kNobodyReads);
    }
    s.claude_signature = sig;
  }
  // A new conversation reads the rules in its system prompt; one that goes on
  // (a living process, or --resume) keeps the prompt it began with, so
  // changed rules come with the message.
  const bool continues = reuse || resumes_conversation(AgentKind::claude, resume);
  const TurnRules now = turn_rules(rules);
  const std::string text = continues ? continuing_text(side, key, s, now, turn_text) : turn_text;
  Status st = write_claude_stdin(map, key, claude_user_message(text));
  if (!st) {
    kill_claude_child(map, key);
    s.claude_signature.reset();
    return st;
  }
  rules_delivered(side, key, s, now);
  return {};
}

Status launch_per_turn(LaunchSide& side, const std::string& key, LaunchState& s, const Message& msg,
                       const std::optional<std::string>& resume, const std::string& turn_text,
                       const std::string& rules, const AssistantContext& ctx,
                       const std::vector<McpServerEntry>& servers) {
  const AgentKind kind = msg.provider;
  // A new conversation gets the rules ahead of its first message; one that
  // goes on keeps its first message's (Codex's `exec resume` and Kilo's
  // sessions alike), so changed rules come as a marked block.
  const TurnRules now = turn_rules(rules);
  const bool continues = resumes_conversation(kind, resume);
  std::string text;
  if (!continues)
    text = rules.empty() ? turn_text : rules + "\n\n" + turn_text;
  else
    text = continuing_text(side, key, s, now, turn_text);
  ++s.generation;
  // Every turn is a new process: its init line is still to come.
  s.started = false;

  ProcessMap& map = side.processes().of(kind);
  const KindTexts t = texts_of(kind);
  if (map.contains(key)) return fail(t.busy);
  const auto path = find_program(kind);
  if (!path) return fail(t.not_found);
  if (!is_existing_folder(msg.cwd)) return fail("a pasta não existe: " + msg.cwd);

  // A turn without the shell that may write: Codex only reads, and says
  // why; Kilo is kept to ordinary project files by what a walk of its
  // folders found, and a walk cut short leaves it reading only too.
  std::optional<SetupWalk> walk;
  s.reads_only = false;
  if (no_shell_writes(msg)) {
    if (kind == AgentKind::codex) {
      text = std::string(kCodexNoShellNote) + "\n\n" + text;
      s.reads_only = true;
    } else {
      walk = turn_setup_walk(msg, side.rule_views(msg));
      if (!kilo_edit_rules(msg, *walk)) {
        text = std::string(walk->complete && walk->folds_case ? kFoldingCaseNote : kSetupWalkCutNote) + "\n\n" + text;
        s.reads_only = true;
      }
    }
  }
  const SetupWalk* found = walk ? &*walk : nullptr;

  SpawnSpec spec;
  spec.program = *path;
  std::string input;
  switch (kind) {
    case AgentKind::codex:
      spec.args = codex_args(msg, resume, servers);
      input = text;
      break;
    case AgentKind::antigravity:
      spec.args = antigravity_args(msg, antigravity_run_model(msg, antigravity_models()), resume);
      spec.cwd = msg.cwd;
      input = antigravity_input_line(text);
      break;
    default:
      spec.args = kilo_args(msg, resume);
      spec.cwd = msg.cwd;
      spec.env.emplace_back("KILO_CONFIG_CONTENT", kilo_config_content(msg, servers, found));
      input = text;
      break;
  }
  spec.env.insert(spec.env.end(), ctx.env.begin(), ctx.env.end());
  auto started = AgentChild::start(spec);
  if (!started) return fail(t.start_failed + started.error());
  bool written = false;
  {
    // The whole input at once, then its end; an agent that does not read it
    // is not waited for beyond the limit.
    AgentInput in(std::move(started->in));
    written = static_cast<bool>(in.write_all(input));
    in.close();
  }
  if (!started->out) return fail("sem stdout");
  if (!started->err) return fail("sem stderr");
  const auto run = map.add(key, started->child);
  if (!side.start_readers(kind, key, s.generation, run, std::move(started->out), std::move(started->err))) {
    kill_agent_child(map, key);
    return fail(kNobodyReads);
  }
  if (written) rules_delivered(side, key, s, now);
  return {};
}

}  // namespace

void set_agent_lookups(AgentLookups l) {
  std::lock_guard<std::mutex> lock(lookups_mutex);
  if (l.find_program) lookups.find_program = std::move(l.find_program);
  if (l.antigravity_models) lookups.antigravity_models = std::move(l.antigravity_models);
  if (l.find_codex) lookups.find_codex = std::move(l.find_codex);
  if (l.find_agy) lookups.find_agy = std::move(l.find_agy);
  if (l.find_kilo) lookups.find_kilo = std::move(l.find_kilo);
}

Status launch_agent(LaunchSide& side, const std::string& key, LaunchState& session, const Message& msg, bool fresh,
                    const std::optional<std::string>& memory_block, const AssistantContext* context) {
  if (fresh) {
    // The new conversation has received nothing yet.
    side.store_agent_session_id(key, std::nullopt);
    side.store_agent_rules(key, std::nullopt);
    session.rules_memo.reset();
  }
  const std::optional<std::string> resume = side.agent_session_id_of(key);

  std::string prompt = trim(msg.text);
  if (!msg.files.empty()) {
    prompt += "\n\nArquivos anexados pela pessoa (abra os que forem necessários):\n";
    for (const auto& f : msg.files) prompt += "- " + f + "\n";
  }
  prompt = trim(prompt);
  const std::string turn_text = join_nonempty({memory_block.value_or(std::string()), prompt}, "\n\n");

  const AssistantContext ctx = context ? *context : side.build_assistant_context(key, msg);
  const std::vector<McpServerEntry> servers = side.whatsapp_mcp_server();
  const bool full = msg.mode == "full" || msg.policy.allow_all;
  const std::string extra = join_nonempty({trim(ctx.text), full ? std::string(full_access_note) : std::string()}, "\n\n");
  const std::string rules = join_nonempty({trim(msg.context), trim(extra)}, "\n\n");

  if (msg.provider == AgentKind::claude)
    return launch_claude(side, key, session, msg, resume, turn_text, rules, extra, ctx, servers);
  return launch_per_turn(side, key, session, msg, resume, turn_text, rules, ctx, servers);
}

}  // namespace qox
