// Turns: their start with the queue and the chat's rules, the start of the
// waiting messages, and the end of a turn.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/threads.h"
#include "session/chat_key.h"
#include "session/session.h"
#include "session/stream.h"
#include "session/text.h"
#include "text/text.h"

namespace qox {

const std::string_view claude_question_rule =
    "Regra deste chat (Qox Util): sempre que você for fazer uma ou mais perguntas à pessoa, para decidir, confirmar "
    "ou planejar, use a ferramenta AskUserQuestion em vez de escrevê-las em texto corrido ou em lista. O Qox Util "
    "mostra cada opção como um botão e a pessoa responde com um clique. Ponha a opção que você recomenda em primeiro "
    "lugar, com \"(recomendado)\" no fim do rótulo. Isso vale também quando a própria pessoa pedir que você faça "
    "perguntas.";

const std::string_view delegation_rule =
    "Regra deste chat (Qox Util): você pode passar trabalho a outros assistentes desta máquina. Quando a pessoa pedir "
    "que você delegue algo, ou que use outro assistente para poupar o seu uso, não diga que não consegue: termine a "
    "resposta com um bloco de código da linguagem delegar contendo só JSON, assim:\n"
    "```delegar\n"
    "[{\"para\":\"antigravity\",\"tarefa\":\"Instruções completas e autossuficientes: o outro assistente não vê esta "
    "conversa, só esta tarefa.\",\"modelo\":\"Gemini 3.8 Flash\",\"forca\":\"high\"}]\n"
    "```\n"
    "\"para\" é claude, codex, antigravity ou kilo, nunca você mesmo; \"modelo\" e \"forca\" (low, medium, high…) são "
    "opcionais. O Qox Util roda cada tarefa nesta mesma pasta, mostra à pessoa o que o outro faz e devolve os "
    "resultados a você na mensagem seguinte, para você continuar o trabalho. Cada assistente faz o que a aba dele "
    "permite (só ler, ou também editar). Delegue no máximo 4 tarefas por vez, e só o que a pessoa pediu para delegar.";

namespace {

constexpr std::string_view kDelegationFence = "```delegar";

// How long (in tenths of a second) a turn from outside waits for the chat's
// previous per-turn agent to leave after its answer.
constexpr int kLeavingWaits = 600;

// The chat's last per-turn agent (Codex, Antigravity, Kilo) gave its answer
// but its process has not left the table yet. Table lock held.
bool per_turn_child_leaving(SessionTable& table, const std::string& key, const Session& s) {
  if (s.busy || s.kind == AgentKind::claude) return false;
  return agent_child_running(table.procs.of(s.kind), key);
}


std::string with_rules(const Message& msg) {
  const std::string_view question = question_rule_for(msg.provider);
  std::vector<std::string> parts{std::string(trim_view(msg.context))};
  if (!msg.policy.allow_all && msg.context.find(question) == std::string::npos) parts.emplace_back(question);
  if (msg.context.find(delegation_rule) == std::string::npos) parts.emplace_back(delegation_rule);
  return join_nonempty(parts, " ");
}

bool readable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string silence_text(AgentKind kind, std::chrono::milliseconds limit) {
  const auto secs = std::max<long long>(1, (limit.count() + 500) / 1000);
  const std::string span = secs >= 60 && secs % 60 == 0
                               ? std::to_string(secs / 60) + (secs == 60 ? " minuto" : " minutos")
                               : std::to_string(secs) + (secs == 1 ? " segundo" : " segundos");
  return "O " + std::string(agent_long_name(kind)) + " ficou " + span +
         " sem dar sinal, então parei esta resposta. O mais provável é que falte conexão com a internet ou com o "
         "servidor do modelo; o que ele já tinha dito continua acima.";
}

// One thread per table looks for silent turns, started by the first turn
// (table lock held); it ends with the table, or when every agent is stopped.
void watch_for_silence(const std::shared_ptr<SessionTable>& table) {
  if (table->silence_watch) return;
  auto watch = std::make_shared<SessionTable::SilenceWatch>();
  std::weak_ptr<SessionTable> weak = table;
  const bool started = spawn_thread(
      [weak, watch] {
        for (;;) {
          std::chrono::milliseconds pause;
          {
            auto t = weak.lock();
            if (!t) return;
            pause = std::clamp(t->silence_limit / 5, std::chrono::milliseconds(20), std::chrono::milliseconds(5000));
            end_silent_turns(t);
          }
          std::unique_lock lock(watch->mutex);
          if (watch->wake.wait_for(lock, pause, [&] { return watch->ended; })) return;
        }
      },
      "agentes em silêncio");
  // Refused: the next turn tries again.
  if (started) table->silence_watch = std::move(watch);
}

}  // namespace

void SessionTable::end_silence_watch() {
  std::shared_ptr<SilenceWatch> watch;
  {
    std::lock_guard lock(mutex);
    watch = std::move(silence_watch);
  }
  if (!watch) return;
  std::lock_guard lock(watch->mutex);
  watch->ended = true;
  watch->wake.notify_all();
}

std::size_t end_silent_turns(const std::shared_ptr<SessionTable>& table) {
  struct Ended {
    std::string key;
    SessionActions actions;
    std::vector<TakenChild> children;
    std::shared_ptr<SessionObserver> observer;
  };
  std::vector<Ended> ended;
  {
    std::lock_guard lock(table->mutex);
    const auto now = std::chrono::steady_clock::now();
    for (auto& [key, s] : table->sessions) {
      if (!s.busy) continue;
      // The person deciding a request is not the agent being silent.
      if (!s.pending.empty()) s.heard = now;
      if (now - s.heard <= table->silence_limit) continue;
      s.claude_signature.reset();
      Ended e{key, {}, take_agent_children(table->procs, key), s.observer};
      e.actions = finish_turn(s, silence_text(s.kind, table->silence_limit));
      ended.push_back(std::move(e));
    }
  }
  for (auto& e : ended) {
    end_taken_children(std::move(e.children));
    if (!e.actions.empty()) apply_session_actions(table, e.key, std::move(e.actions), e.observer);
  }
  return ended.size();
}

std::string_view question_rule_for(AgentKind kind) {
  return kind == AgentKind::claude ? claude_question_rule : other_agents_question_rule;
}

Message clone_message(const Message& msg) { return msg; }

bool is_signed_out_text(std::string_view text) {
  const std::string lower = lower_text(repaired_utf8(text));
  if (lower.find("not logged in") != std::string::npos || lower.find("unauthorized") != std::string::npos) return true;
  for (std::size_t at = lower.find("401"); at != std::string::npos; at = lower.find("401", at + 1)) {
    bool before_ok = true;
    if (at > 0) {
      // Step back to the start of the code point before "401".
      std::size_t start = at - 1;
      while (start > 0 && (static_cast<unsigned char>(lower[start]) & 0xC0) == 0x80) --start;
      std::size_t i = start;
      before_ok = !is_word_char(next_code_point(lower, i));
    }
    bool after_ok = true;
    if (at + 3 < lower.size()) {
      std::size_t i = at + 3;
      after_ok = !is_word_char(next_code_point(lower, i));
    }
    if (before_ok && after_ok) return true;
  }
  return false;
}

std::string handoff_summary(const Message& msg, bool outside) {
  if (msg.from_queue) return "(continuou o trabalho com o que os outros assistentes entregaram)";
  if (!outside) return msg.text;
  const std::string& t = msg.text;
  if (t.starts_with("[")) {
    const auto first = t.find("\"\"\"");
    if (first == std::string::npos) return t;
    const auto from = first + 3;
    const auto second = t.find("\"\"\"", from);
    const std::string part(trim_view(std::string_view(t).substr(from, second == std::string::npos ? std::string::npos : second - from)));
    return part.empty() ? t : part;
  }
  const auto cut = t.find("\n\n[Orquestra do Qox Util");
  return std::string(trim_view(std::string_view(t).substr(0, cut)));
}

std::string strip_chat_rules(std::string_view text) {
  std::string s(text);
  for (const std::string_view rule : {other_agents_question_rule, claude_question_rule, delegation_rule}) {
    if (rule.empty()) continue;
    for (auto at = s.find(rule); at != std::string::npos; at = s.find(rule, at)) s.erase(at, rule.size());
  }
  return std::string(trim_view(s));
}

BusyPeers busy_peers(const std::map<std::string, Session>& sessions, const std::string& key,
                     const std::string& folder) {
  BusyPeers peers;
  const std::string want = normalize_path(folder);
  for (const auto& [k, s] : sessions) {
    if (k == key || !s.busy || !s.running) continue;
    if (normalize_path(s.running->cwd) != want) continue;
    peers.emplace_back(s.kind, handoff_summary(*s.running, s.observer != nullptr));
  }
  std::stable_sort(peers.begin(), peers.end(),
                   [](const auto& a, const auto& b) { return agent_kind_name(a.first) < agent_kind_name(b.first); });
  return peers;
}

Status start_turn(const std::shared_ptr<SessionTable>& table, const std::string& key, Message msg,
                  std::shared_ptr<SessionObserver> observer) {
  auto& host = *table->host;
  // Attachments that can no longer be read are left out, then at most 12.
  std::erase_if(msg.files, [](const std::string& f) { return !readable(f); });
  if (msg.files.size() > kMaxAttachments) msg.files.resize(kMaxAttachments);
  msg.policy.free_reads = host.free_reads_enabled() && (msg.policy.free_reads || !msg.policy.unattended);

  // A turn driven from outside waits for its own lines and cannot wait in
  // the queue: a per-turn agent of this chat that is still ending after its
  // answer (it may write for a few more seconds) is waited for instead.
  if (observer) {
    for (int tries = 0; tries < kLeavingWaits; ++tries) {
      {
        std::lock_guard lock(table->mutex);
        const auto it = table->sessions.find(key);
        if (it == table->sessions.end() || it->second.busy || !per_turn_child_leaving(*table, key, it->second)) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // A turn without a shell: how its folder looked before it, to tell what
  // it changed (walked before the table lock is taken).
  // Its added folders too: it writes there under the same rule.
  struct Watched {
    std::string folder;
    FolderSnapshot before;
    std::shared_ptr<const RuleView> rule_view;
  };
  std::vector<Watched> watched;
  if (msg.policy.no_shell && !msg.cwd.empty()) {
    std::vector<std::string> folders = {msg.cwd};
    folders.insert(folders.end(), msg.add_dirs.begin(), msg.add_dirs.end());
    std::set<std::string> keys;
    for (const auto& f : folders) {
      if (f.empty()) continue;
      const std::string key = changes_folder_key(f);
      std::error_code ec;
      if (!keys.insert(key).second || (f != msg.cwd && !std::filesystem::is_directory(key, ec))) continue;
      Watched w{f, snapshot_folder(key), nullptr};
      w.rule_view = rule_view_of(key, w.before);
      watched.push_back(std::move(w));
    }
  }

  {
    std::unique_lock lock(table->mutex);
    const auto it = table->sessions.find(key);
    if (!observer && it != table->sessions.end() && !it->second.observer && !msg.from_queue &&
        (it->second.busy || per_turn_child_leaving(*table, key, it->second))) {
      Session& s = it->second;
      if (s.queue.size() >= kQueueCap) return fail("já há " + std::to_string(kQueueCap) + " mensagens esperando neste chat");
      // The answer is over but its process is still leaving: the message
      // waits for that exit, as a queued one does (checked under the table
      // lock, which the exit's handling takes after the process left).
      if (!s.busy) s.queue_after_exit = true;
      s.queue.push_back(clone_message(msg));
      std::vector<std::string> texts;
      for (const auto& m : s.queue) texts.push_back(m.text);
      // The page shows it below the answer being typed, whose line comes
      // later, or as the start of a turn to come when none runs: the log
      // says which, for the same order on reopening.
      const bool typing = s.typing;
      const bool leaving = !s.busy;
      // Saved, then counted, under the table lock: a program that dies
      // before the queue goes tells each waiting message as not sent when
      // the chat opens again, and no later change of the queue is counted
      // before this one.
      host.record_chat_line(key, qox_user_line(now_secs(), msg.files, true, msg.text, typing, msg.sent_mark, leaving));
      host.keep_waiting_count(key, s.queue.size());
      lock.unlock();
      if (auto note = host.flush_chat_log(key)) host.relay_line(key, *note);
      host.relay_line(key, qox_queue_line(0, false, texts));
      return {};
    }
  }

  // The accounts' tokens come from the keyring, which may take seconds to
  // answer (or not at all): read before the table lock every chat shares.
  const AssistantContext context = table->turn_context(msg, observer != nullptr);

  std::unique_lock lock(table->mutex);
  const BusyPeers peers = busy_peers(table->sessions, key, msg.cwd);
  Session& s = table->session_for(key, msg.provider);
  const bool outside = observer != nullptr;
  if (!outside) msg.context = with_rules(msg);
  if (s.busy) return fail("o " + std::string(agent_short_name(s.kind)) + " ainda está respondendo");
  // The observer belongs to this turn alone; a page turn drops one that an
  // ended outside turn left behind (its lines already went with their turn).
  s.observer = observer;

  s.kind = msg.provider;
  s.busy = true;
  s.queue_after_exit = false;
  s.stopped = false;
  s.typing = false;
  s.lost = false;
  // Each turn may start its agent afresh once.
  s.relaunched = false;
  s.stderr_tail.clear();
  s.policy = msg.policy;
  s.running = clone_message(msg);
  s.edited_files.clear();
  s.answer_text.clear();
  s.heard = std::chrono::steady_clock::now();
  watch_for_silence(table);

  const bool fresh = !host.agent_session_id_of(key);
  const auto memory = host.build_project_memory(msg, fresh, outside, peers);
  std::optional<std::string> block;
  if (memory) block = memory->text;
  if (auto launched = launch_agent(*table, key, s, msg, false, block); !launched) {
    s.busy = false;
    s.observer.reset();
    return launched;
  }
  for (auto& w : watched) table->shellless.turn_started(w.folder, std::move(w.before), std::move(w.rule_view));
  // The person's line goes to the log before this turn's readers can handle
  // their first line (they wait for the table lock), so the log keeps the
  // order things happened in.
  if (!msg.from_queue) {
    const std::string line = qox_user_line(now_secs(), msg.files, false, msg.text, false, msg.sent_mark);
    if (observer && observer->shows_request()) log_and_show_line(host, key, line);
    else host.record_chat_line(key, line);
  }
  if (memory && !outside) {
    log_and_show_line(host, key, qox_memory_line(memory->news, msg.provider, memory->text));
  }
  host.keep_cut_turn_note(key, qox_note_line(cut_by_death_text(s.kind)));
  // What waited is this turn's now (a queued turn took the whole queue).
  host.keep_waiting_count(key, s.queue.size());
  return {};
}

void keep_waiting_count(SessionTable& table, const std::string& key) {
  std::lock_guard lock(table.mutex);
  const auto it = table.sessions.find(key);
  table.host->keep_waiting_count(key, it == table.sessions.end() ? 0 : it->second.queue.size());
}

void start_queued_turn(const std::shared_ptr<SessionTable>& table, const std::string& key) {
  std::vector<Message> waiting;
  {
    std::lock_guard lock(table->mutex);
    const auto it = table->sessions.find(key);
    if (it == table->sessions.end() || it->second.busy || it->second.queue.empty()) return;
    Session& s = it->second;
    // A per-turn agent says its last line before its process ends, and its
    // reader takes the process out of the table only after that line is
    // handled: the queue starts from the reader's exit then. Checked under
    // the table lock, which the exit's handling takes after the removal.
    if (s.kind != AgentKind::claude && agent_child_running(table->procs.of(s.kind), key)) {
      s.queue_after_exit = true;
      return;
    }
    s.queue_after_exit = false;
    waiting.swap(s.queue);
  }
  Message merged = clone_message(waiting.back());
  std::vector<std::string> texts;
  merged.files.clear();
  for (const auto& m : waiting) {
    const std::string t(trim_view(m.text));
    if (!t.empty()) texts.push_back(t);
    merged.files.insert(merged.files.end(), m.files.begin(), m.files.end());
    // One message from a phone among them keeps the tokens away from all,
    // one from WhatsApp keeps the shell away from all.
    merged.policy.from_device = merged.policy.from_device || m.policy.from_device;
    merged.policy.no_shell = merged.policy.no_shell || m.policy.no_shell;
  }
  merged.text = join_nonempty(texts, "\n\n");
  merged.from_queue = true;
  if (auto st = start_turn(table, key, std::move(merged)); !st) {
    // The bubbles still wait on the page: the note marks them as not sent,
    // there and in a reopened chat.
    log_and_show_line(*table->host, key, qox_dropped_note_line(waiting.size(), st.error()));
    keep_waiting_count(*table, key);
    return;
  }
  table->host->relay_line(key, qox_queue_line(0, true, {}));
}

std::string agent_error_text(AgentKind kind, std::string_view raw) {
  std::string text = without_terminal_escapes(raw);
  // A program's own backtrace says nothing to the person.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    if (trim_view(std::string_view(text).substr(at, end - at)) == "Stack backtrace:") {
      text.erase(at);
      break;
    }
    at = end + 1;
  }
  std::string out(trim_view(text));
  for (const std::string_view prefix : {"Error: ", "error: ", "ERROR: "})
    if (out.starts_with(prefix)) out = std::string(trim_view(std::string_view(out).substr(prefix.size())));
  const std::string name(agent_long_name(kind));
  if (out.find("no rollout found for thread id") != std::string::npos ||
      out.find("thread/resume failed") != std::string::npos || out == "Session not found")
    return "O " + name + " não achou mais a conversa anterior deste chat.";
  if (out.empty()) return "O " + std::string(agent_short_name(kind)) + " não conseguiu responder.";
  return out;
}

std::string closed_by_program_text(AgentKind kind, bool closing) {
  const std::string name(agent_long_name(kind));
  // Read after the program opens again, when only what the log saved is
  // shown: the text streamed on screen is not saved.
  if (closing) return "O Qox Util foi fechado no meio desta resposta e encerrou o " + name + "; o que já estava salvo continua acima.";
  return "O Qox Util encerrou o " + name + " no meio desta resposta; o que ele já tinha feito continua acima.";
}

std::string cut_by_death_text(AgentKind kind) {
  return "O Qox Util parou de repente no meio desta resposta do " + std::string(agent_long_name(kind)) +
         "; o que já estava salvo continua acima, e o resto se perdeu.";
}

std::string unsent_by_death_line(std::uint64_t waiting) {
  return qox_dropped_note_line(waiting, "o Qox Util parou de repente antes");
}

namespace {

// Why the program itself ended a turn: the chat's note, and why what waited
// behind it was not sent.
struct ProgramEnd {
  const std::string& note;
  const std::string& unsent;
};

SessionActions close_turn(Session& s, const std::optional<std::string>& given, bool refused,
                          const ProgramEnd* by_program);

}  // namespace

SessionActions end_turn_by_program(Session& s, const std::string& why, const std::string& unsent_why) {
  const ProgramEnd end{why, unsent_why};
  return close_turn(s, std::nullopt, false, &end);
}

SessionActions finish_turn(Session& s, const std::optional<std::string>& given, bool refused) {
  return close_turn(s, given, refused, nullptr);
}

namespace {

SessionActions close_turn(Session& s, const std::optional<std::string>& given, bool refused,
                          const ProgramEnd* by_program) {
  SessionActions actions;
  if (!s.busy) return actions;
  s.busy = false;
  s.typing = false;
  s.pending.clear();
  const bool stopped = std::exchange(s.stopped, false);
  std::string stderr_text;
  for (const auto& l : s.stderr_tail) {
    if (!stderr_text.empty()) stderr_text += '\n';
    stderr_text += l;
  }

  std::optional<std::string> error;
  bool signed_out = false, delegated = false, ok = true;
  std::string note;
  const bool has_fence = s.answer_text.find(kDelegationFence) != std::string::npos;
  if (by_program) {
    note = "(o Qox Util encerrou a resposta antes do fim)";
    ok = false;
  } else if (stopped) {
    note = "(a pessoa interrompeu antes do fim)";
  } else if (!given) {
    delegated = !s.observer && has_fence;
    if (has_fence) note = "(passou tarefas a outros assistentes)";
  } else {
    signed_out = refused || is_signed_out_text(*given + "\n" + stderr_text);
    error = signed_out ? "O " + std::string(agent_short_name(s.kind)) + " não está conectado à sua conta."
                       : agent_error_text(s.kind, *given);
    note = "(parou com erro, sem terminar)";
    ok = false;
  }

  // The answer and the note, joined by a space when both are there; built
  // once, since an answer can run to megabytes.
  const std::string_view answer =
      trim_view(std::string_view(s.answer_text).substr(0, s.answer_text.find(kDelegationFence)));
  std::string summary;
  summary.reserve(answer.size() + 1 + note.size());
  summary.append(answer);
  if (!summary.empty() && !note.empty()) summary += ' ';
  summary += note;

  const bool shellless = s.policy.no_shell && s.running;
  actions.push_back(action::TurnEnded{std::move(summary), std::exchange(s.edited_files, {}), s.observer != nullptr,
                                      shellless ? s.running->cwd : std::string(),
                                      shellless ? s.running->add_dirs : std::vector<std::string>()});
  // What the turn ended with, when it did not simply answer, stays in the
  // chat's own lines: a reopened chat shows it too. What the program did
  // itself is told in its own words, as a note, not as the agent's error.
  if (by_program) {
    const std::string line = qox_note_line(by_program->note);
    actions.push_back(action::Log{line});
    actions.push_back(action::Line{line});
  } else if (error || stopped) {
    actions.push_back(action::Log{qox_turn_line(error, signed_out, stopped)});
  }
  actions.push_back(action::Line{qox_turn_line(by_program ? std::nullopt : error, signed_out, stopped && !by_program)});
  if (delegated) actions.push_back(action::Delegate{std::exchange(s.answer_text, {})});
  const bool hurry = std::exchange(s.hurry, false);
  bool start_queued = false;
  if (!s.observer && !delegated && !s.queue.empty()) {
    if (ok && (!stopped || hurry)) {
      start_queued = true;
    } else {
      // A stop of the person's cancels them; otherwise they were not sent,
      // and the note says why; either is told live as in a reopened chat.
      std::optional<std::string> why;
      if (by_program)
        why = by_program->unsent;
      else if (!ok)
        why = "a resposta anterior parou com erro";
      const std::string dropped = qox_dropped_note_line(s.queue.size(), why);
      actions.push_back(action::Log{dropped});
      actions.push_back(action::Line{dropped});
      actions.push_back(action::Line{qox_queue_line(s.queue.size(), false, {})});
      s.queue.clear();
    }
  }
  const bool release = s.kind == AgentKind::claude ? (!s.policy.hold && !s.live) : signed_out;
  if (release) {
    s.claude_signature.reset();
    actions.push_back(action::ReleaseChild{});
  }
  // After the release: the turn's process ends before the next turn starts.
  if (start_queued) actions.push_back(action::StartQueued{});
  return actions;
}

}  // namespace

}  // namespace qox
