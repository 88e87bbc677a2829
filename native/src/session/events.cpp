// The readers of an agent process, the handling of what they read, and the
// actions carried out after the table lock is released.
#include <unistd.h>

#include <algorithm>
#include <set>

#include "platform/log.h"
#include "platform/threads.h"
#include "session/chat_key.h"
#include "session/chat_log.h"
#include "session/permissions.h"
#include "session/session.h"
#include "session/stream.h"
#include "session/text.h"

namespace qox {
namespace {

// Standard-error lines only feed a six-line tail: a bound keeps a flooding
// agent from holding much memory.
constexpr std::size_t kMaxStderrLine = 64 * 1024;

void add_edited(Session& s, const std::string& file) {
  if (file.empty()) return;
  if (std::find(s.edited_files.begin(), s.edited_files.end(), file) != s.edited_files.end()) return;
  s.edited_files.push_back(file);
}

const nlohmann::json* member(const nlohmann::json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

// The main agent's latest answer text (a single text is taken from `a`) and
// the files its edit tools name.
void read_assistant(Session& s, AssistantContent& a) {
  if (!a.main_agent || !a.has_content) return;
  if (a.texts.size() == 1) {
    s.answer_text.swap(a.texts[0]);
  } else if (!a.texts.empty()) {
    std::string joined;
    for (const auto& t : a.texts) {
      if (!joined.empty()) joined += "\n\n";
      joined += t;
    }
    s.answer_text = std::move(joined);
  }
  for (const auto& f : a.edited) add_edited(s, f);
}

// Until the permission decision is set: the request waits for the person.
SessionActions hold_for_person(Session& s, const nlohmann::json& line, const std::string& text) {
  s.pending.push_back(line);
  return {action::Line{text}};
}

// The conversation to resume is gone (Claude Code cleans up old ones): the
// program says so in an error result before its first line, then exits.
bool cannot_resume(const Session& s, const nlohmann::json& result) {
  if (s.kind != AgentKind::claude || s.started || s.relaunched || !s.running || !s.busy) return false;
  const auto* is_error = member(result, "is_error");
  if (!is_error || !is_error->is_boolean() || !is_error->get<bool>()) return false;
  const auto* reason = member(result, "startup_failure_reason");
  return reason && reason->is_string() && reason->get_ref<const std::string&>() == "resume_target_not_found";
}

// What Codex and Kilo say, before their first line, when the conversation
// they were told to resume is gone (their saved sessions were removed).
bool says_conversation_lost(AgentKind kind, std::string_view line) {
  switch (kind) {
    case AgentKind::codex:
      return contains_text(line, "no rollout found for thread id") || contains_text(line, "thread/resume failed");
    case AgentKind::kilo:
      return contains_text(without_terminal_escapes(line), "Session not found");
    default:
      return false;
  }
}

// A retry line of Claude Code for a refused key or sign-in: it would try
// again ten times, minutes in all, for an answer that will not change.
bool refused_retry(const nlohmann::json& line) {
  const auto* status = member(line, "error_status");
  if (!status || !status->is_number_integer()) return false;
  const auto code = status->get<std::int64_t>();
  return code == 401 || code == 403;
}

// The running turn goes to a new conversation. The old process's later
// lines and its exit belong to an older generation from here on.
SessionActions start_afresh(Session& s) {
  s.relaunched = true;
  s.claude_signature.reset();
  s.stderr_tail.clear();
  const std::string note = qox_note_line("Não deu para retomar a conversa anterior, então comecei uma nova.");
  return {action::Log{note}, action::Line{note}, action::Relaunch{}};
}

// The line being handled: an owned text (an event) or one of the reader's
// batch, which its actions refer to instead of copying it.
struct StdoutText {
  std::string_view text;
  const LineFacts* facts = nullptr;  // set for a batch line
  const std::string* owned = nullptr;

  std::string copy() const { return owned ? *owned : std::string(text); }
  // The line logged (when `log`) and shown.
  void relay(SessionActions& actions, bool log, LineTyping typing = {}) const {
    if (facts) {
      // Only lines the scan read whole get here.
      LineFacts checked = *facts;
      checked.checked_json = true;
      actions.push_back(action::StreamLine{text, checked, log, std::move(typing)});
      return;
    }
    if (log) actions.push_back(action::Log{copy()});
    actions.push_back(action::Line{copy()});
  }
};

// Appends the line's actions to `actions`.
void on_stdout(Session& s, const std::string& key, const StdoutText& line, SessionTable& table,
               SessionActions& actions) {
  auto add = [&](SessionActions more) {
    actions.insert(actions.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  };
  const std::string_view text = line.text;
  // Most lines (partial messages, answers, tool results) are only logged
  // and relayed: a scan checks them and reads what the turn keeps, and only
  // the rarer lines whose members decide something are parsed whole.
  thread_local StreamLineScan scan;  // its strings are reused line after line
  if (!scan_stream_line(text, scan, line.facts ? std::optional<bool>(line.facts->valid_utf8) : std::nullopt)) return;
  const std::string& type = scan.type;
  if (type == "assistant") {
    if (scan.assistant.main_agent) s.typing = false;
    read_assistant(s, scan.assistant);
    line.relay(actions, true);
    return;
  }
  if (type == "user") {
    // A result Kilo's reader marked as refused by Kilo's own rules, which
    // are the chat's: told as the rule's refusal, with its reason. Only a
    // member of the line itself matches: inside a string every quote is
    // escaped.
    if (s.kind == AgentKind::kilo && text.find("\"qox_rule\":") != std::string_view::npos) {
      if (const auto parsed = parse_stream_line(text); parsed && parsed->is_object() && parsed->contains("qox_rule"))
        return add(told_as_agent_rule(s, *parsed, &table.shellless));
    }
    line.relay(actions, true);
    return;
  }
  if (type == "stream_event" && scan.typed) {
    s.typing = true;
    LineTyping typing;
    if (line.facts && line.facts->valid_utf8 && scan.typed_text.find('\0') == std::string::npos) {
      typing.delta = true;
      typing.index = scan.typed_index;
      typing.text = scan.typed_text;
    }
    line.relay(actions, false, std::move(typing));
    return;
  }
  if (type != "result" && type != "system" && type != "control_request" && type != "rate_limit_event") {
    line.relay(actions, false);
    return;
  }
  const auto parsed = parse_stream_line(text);
  if (!parsed) return;
  if (type == "result") {
    if (cannot_resume(s, *parsed)) {
      ++s.generation;  // its later lines and exit are the old process's
      return add(start_afresh(s));
    }
    line.relay(actions, true);
    std::optional<std::string> error;
    if (const auto* is_error = member(*parsed, "is_error"); is_error && is_error->is_boolean() && is_error->get<bool>()) {
      const auto* result = member(*parsed, "result");
      if (result && result->is_string() && !result->get_ref<const std::string&>().empty())
        error = result->get<std::string>();
      else
        error = "O " + std::string(agent_short_name(s.kind)) + " não conseguiu responder.";
    }
    // The model's server refusing the key or sign-in is being signed out,
    // whatever words the program puts around it.
    const auto* status = member(*parsed, "api_error_status");
    const bool refused = error && status && status->is_number_integer() &&
                         (status->get<int>() == 401 || status->get<int>() == 403);
    add(finish_turn(s, error, refused));
  } else if (type == "system") {
    const auto* subtype = member(*parsed, "subtype");
    if (subtype && subtype->is_string() && subtype->get_ref<const std::string&>() == "init") {
      s.started = true;
      s.relaunched = false;
      if (const auto* id = member(*parsed, "session_id"); id && id->is_string())
        actions.push_back(action::StoreSessionId{id->get<std::string>()});
    } else if (subtype && subtype->is_string() && subtype->get_ref<const std::string&>() == "api_retry" &&
               s.busy && refused_retry(*parsed)) {
      // The turn ends at once as signed out, and the process with it: its
      // later lines and its exit belong to an older generation.
      std::string error;
      if (const auto* e = member(*parsed, "error"); e && e->is_string()) error = e->get<std::string>();
      SessionActions ended = finish_turn(s, error, true);
      s.claude_signature.reset();
      ++s.generation;
      ended.push_back(action::ReleaseChild{});
      return add(std::move(ended));
    }
    line.relay(actions, false);
  } else if (type == "control_request") {
    const auto* request = member(*parsed, "request");
    const auto* subtype = request ? member(*request, "subtype") : nullptr;
    if (subtype && subtype->is_string() && subtype->get_ref<const std::string&>() == "can_use_tool") {
      const std::string copy = line.copy();
      return add(table.decide_permission ? table.decide_permission(s, key, *parsed, copy)
                                         : hold_for_person(s, *parsed, copy));
    }
    line.relay(actions, false);
  } else if (type == "rate_limit_event") {
    actions.push_back(action::RecordLimits{*parsed});
    line.relay(actions, false);
  }
}

// What an agent wrote on its standard error on its way out goes to the
// program's log, not on screen: a crash's text says nothing to the person.
void log_exit_text(const Session& s, const std::string& key) {
  if (s.stderr_tail.empty()) return;
  std::string text = "O " + std::string(agent_long_name(s.kind)) + " do chat " + key + " saiu dizendo:";
  for (const auto& l : s.stderr_tail) text += "\n  " + without_terminal_escapes(l);
  write_log(text);
}

SessionActions on_exit(Session& s, const std::string& key, const event::Exit& exit) {
  const auto code = exit.code;
  s.claude_signature.reset();
  if (!s.busy) return {};
  if (s.stopped) return finish_turn(s, std::nullopt);
  // The program ended the process itself: its own act, in its own words.
  if (exit.ended_by_us) {
    log_exit_text(s, key);
    return end_turn_by_program(s, closed_by_program_text(s.kind, false), "o Qox Util encerrou a resposta anterior");
  }
  // Only an agent that ended on its own before its init line is started
  // again as a new conversation: one we ended keeps its stored conversation.
  // Claude Code ends so only when its conversation is gone; Codex and Kilo
  // say so first.
  if ((s.kind == AgentKind::claude || s.lost) && !s.started && !s.relaunched && s.running) return start_afresh(s);
  log_exit_text(s, key);
  std::string error = "O " + std::string(agent_long_name(s.kind)) + " encerrou antes de responder";
  if (code) error += "\n (código " + std::to_string(*code) + ")";
  error += ".";
  if (!s.stderr_tail.empty()) error += " O que ele disse ao sair está no registro do Qox Util.";
  return finish_turn(s, error);
}

// Starts the running turn again as a new conversation (table lock taken here).
void relaunch(const std::shared_ptr<SessionTable>& table, const std::string& key) {
  // The turn's context is built without the table lock (the keyring may take
  // seconds), for the turn as it is now; a turn that changed meanwhile (a
  // stop, a clear, another launch) is left as it is.
  std::optional<Message> turn;
  std::uint64_t generation = 0;
  bool outside = false;
  {
    std::lock_guard lock(table->mutex);
    const auto it = table->sessions.find(key);
    if (it == table->sessions.end() || !it->second.busy || !it->second.running) return;
    turn = clone_message(*it->second.running);
    generation = it->second.generation;
    outside = it->second.observer != nullptr;
  }
  const AssistantContext context = table->turn_context(*turn, outside);
  SessionActions more;
  {
    std::lock_guard lock(table->mutex);
    const auto it = table->sessions.find(key);
    if (it == table->sessions.end() || !it->second.busy || !it->second.running ||
        it->second.generation != generation || (it->second.observer != nullptr) != outside)
      return;
    Session& s = it->second;
    const Message copy = clone_message(*s.running);
    const BusyPeers peers = busy_peers(table->sessions, key, copy.cwd);
    const auto memory = table->host->build_project_memory(copy, true, s.observer != nullptr, peers);
    std::optional<std::string> block;
    if (memory) block = memory->text;
    if (auto st = launch_agent(*table, key, s, copy, true, block, &context); !st) {
      more = finish_turn(s, st.error());
    } else if (memory && !s.observer) {
      // The new conversation got the block of a fresh one: the chat shows
      // that one. Recorded before the new process's lines can be handled.
      const std::string line = qox_memory_line(memory->news, copy.provider, memory->text);
      log_and_show_line(*table->host, key, line);
    }
  }
  if (!more.empty()) apply_session_actions(table, key, std::move(more));
}

void read_output(TurnHandle handle, ProcessMap& map, std::uint64_t run, Fd out) {
  {
    // The lines of one read of the pipe reach their log with one write,
    // made before the reader waits for more.
    ChatLogBatch batch;
    LineReader reader(out);
    reader.before_read(flush_chat_logs);
    LineBatch lines;
    while (reader.next_batch(lines)) on_session_lines(handle, lines.lines);
  }
  out.reset();
  event::Exit exit;
  if (auto entry = map.take_run(handle.key, run)) {
    if (entry->input) entry->input->close();
    if (entry->child) exit.code = entry->child->wait();
  } else {
    exit.ended_by_us = true;
  }
  on_session_event(handle, exit);
}

}  // namespace

Session& SessionTable::session_for(const std::string& key, AgentKind kind) {
  return sessions.try_emplace(key, kind).first->second;
}

std::optional<std::string> SessionTable::agent_session_id_of(const std::string& key) {
  return host->agent_session_id_of(key);
}

void SessionTable::store_agent_session_id(const std::string& key, const std::optional<std::string>& id) {
  host->store_agent_session_id(key, id);
}

std::optional<std::string> SessionTable::agent_rules_of(const std::string& key) { return host->agent_rules_of(key); }

void SessionTable::store_agent_rules(const std::string& key, const std::optional<std::string>& digest) {
  host->store_agent_rules(key, digest);
}

AssistantContext SessionTable::build_assistant_context(const std::string& key, const Message& msg) {
  // Account tokens only for a turn the person started here and watches: not
  // for one nobody answers, nor one driven from a phone or WhatsApp.
  const auto it = sessions.find(key);
  return turn_context(msg, it != sessions.end() && it->second.observer != nullptr);
}

AssistantContext SessionTable::turn_context(const Message& msg, bool outside) {
  return host->build_assistant_context(msg.cwd, !msg.policy.unattended && !msg.policy.from_device && !outside);
}

std::vector<McpServerEntry> SessionTable::whatsapp_mcp_server() { return host->whatsapp_mcp_server(); }

RuleViews SessionTable::rule_views(const Message& msg) {
  std::vector<std::string> folders = {msg.cwd};
  folders.insert(folders.end(), msg.add_dirs.begin(), msg.add_dirs.end());
  return shellless.rule_views(folders);
}

bool SessionTable::start_readers(AgentKind kind, const std::string& key, std::uint64_t generation, std::uint64_t run,
                                 Fd out, Fd err) {
  TurnHandle handle{shared_from_this(), key, generation, std::make_shared<StreamEnd>()};
  if (const ProcessReaders& both = process_readers[static_cast<int>(kind)])
    return both(std::move(handle), procs.of(kind), run, std::move(out), std::move(err));
  // A reader that did start ends with the child, which the launch ends.
  auto err_fd = std::make_shared<Fd>(std::move(err));
  if (!spawn_thread([handle, err_fd] { agent_stderr_thread(handle, std::move(*err_fd)); }, "stderr do agente"))
    return false;
  auto out_fd = std::make_shared<Fd>(std::move(out));
  ProcessMap& map = procs.of(kind);
  if (kind == AgentKind::claude) {
    return spawn_thread([handle, &map, run, out_fd] { claude_reader_thread(handle, map, run, std::move(*out_fd)); },
                        "saída do Claude Code");
  }
  OutputReader reader = readers[static_cast<int>(kind)];
  if (!reader) reader = read_output;
  return spawn_thread([reader, handle, &map, run, out_fd] { reader(handle, map, run, std::move(*out_fd)); },
                      "saída do agente");
}

void claude_reader_thread(TurnHandle handle, ProcessMap& claude, std::uint64_t run, Fd out) {
  read_output(std::move(handle), claude, run, std::move(out));
}

void agent_stderr_thread(TurnHandle handle, Fd err) {
  {
    LineReader reader(err, kMaxStderrLine);
    while (auto line = reader.next()) {
      if (is_blank(*line)) continue;
      on_session_event(handle, event::StderrLine{std::move(*line)});
    }
  }
  if (handle.stderr_end) handle.stderr_end->done();
}

void StreamEnd::done() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  cv_.notify_all();
}

bool StreamEnd::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [this] { return done_; });
}

SessionActions handle_session_event(SessionTable& table, const std::string& key, std::uint64_t generation,
                                    const SessionEvent& ev) {
  const auto it = table.sessions.find(key);
  if (it == table.sessions.end() || it->second.generation != generation) return {};
  Session& s = it->second;
  s.heard = std::chrono::steady_clock::now();
  if (const auto* err = std::get_if<event::StderrLine>(&ev)) {
    const bool signed_out = s.kind == AgentKind::codex && s.busy && is_signed_out_text(err->text);
    if (s.busy && !s.started && says_conversation_lost(s.kind, err->text)) s.lost = true;
    s.stderr_tail.push_back(err->text);
    while (s.stderr_tail.size() > kStderrTail) s.stderr_tail.pop_front();
    if (signed_out) return finish_turn(s, std::string());
    return {};
  }
  if (const auto* exit = std::get_if<event::Exit>(&ev)) {
    SessionActions actions = on_exit(s, key, *exit);
    // The turn ended on its last line while this process still ran: its
    // queue starts now that the process is out of the table.
    if (std::exchange(s.queue_after_exit, false) && !s.busy && !s.queue.empty())
      actions.push_back(action::StartQueued{});
    return actions;
  }
  const std::string& text = std::get<event::StdoutLine>(ev).text;
  SessionActions actions;
  on_stdout(s, key, StdoutText{text, nullptr, &text}, table, actions);
  return actions;
}

namespace {

// A permission request is decided against what the turns without a shell
// that still run have changed so far: their folders are walked here, before
// the table's lock, which every chat shares.
void look_at_running_changes(SessionTable& table, std::string_view text) {
  if (text.find("can_use_tool") != std::string_view::npos && table.shellless.running()) table.shellless.refresh();
}

}  // namespace

void on_session_lines(const TurnHandle& handle, const std::vector<ReadLine>& lines) {
  SessionTable& table = *handle.table;
  for (const auto& line : lines)
    if (line.text.find("can_use_tool") != std::string::npos) {
      look_at_running_changes(table, line.text);
      break;
    }
  std::size_t i = 0;
  while (i < lines.size()) {
    SessionActions actions;
    std::shared_ptr<SessionObserver> observer;
    {
      std::lock_guard lock(table.mutex);
      const auto it = table.sessions.find(handle.key);
      if (it == table.sessions.end() || it->second.generation != handle.generation) return;
      Session& s = it->second;
      // Lines that ask only to be logged and shown are gathered; one that
      // asks more (a turn's end, a permission, a relaunch) is applied before
      // the next line is handled, as when each line took the lock alone.
      bool plain = true;
      bool heard = false;
      while (plain && i < lines.size()) {
        const ReadLine& line = lines[i++];
        if (is_blank(line.text)) continue;
        // The lines of one read arrived together: one time stands for them.
        if (!heard) s.heard = std::chrono::steady_clock::now();
        heard = true;
        const std::size_t before = actions.size();
        on_stdout(s, handle.key, StdoutText{line.text, &line.facts, nullptr}, table, actions);
        for (std::size_t k = before; k < actions.size(); ++k)
          if (!std::holds_alternative<action::StreamLine>(actions[k])) plain = false;
        // A line may have retired this process's generation.
        if (s.generation != handle.generation) break;
      }
      observer = s.observer;
    }
    if (!actions.empty()) apply_session_actions(handle.table, handle.key, std::move(actions), observer);
  }
}

void on_session_event(const TurnHandle& handle, SessionEvent ev) {
  // An agent that ended on its own may have said why on its standard error
  // just before: that reader is given a moment to hand it over.
  if (const auto* exit = std::get_if<event::Exit>(&ev); exit && !exit->ended_by_us && handle.stderr_end)
    (void)handle.stderr_end->wait(std::chrono::seconds(2));
  if (const auto* out = std::get_if<event::StdoutLine>(&ev)) look_at_running_changes(*handle.table, out->text);
  SessionActions actions;
  std::shared_ptr<SessionObserver> observer;
  {
    std::lock_guard lock(handle.table->mutex);
    actions = handle_session_event(*handle.table, handle.key, handle.generation, ev);
    if (const auto it = handle.table->sessions.find(handle.key); it != handle.table->sessions.end())
      observer = it->second.observer;
  }
  if (!actions.empty()) apply_session_actions(handle.table, handle.key, std::move(actions), observer);
}

std::optional<std::string> SessionHost::flush_chat_log(const std::string&) {
  flush_chat_logs();
  return std::nullopt;
}

void log_and_show_line(SessionHost& host, const std::string& key, const std::string& line) {
  host.record_chat_line(key, line);
  if (auto note = host.flush_chat_log(key)) host.relay_line(key, *note);
  host.relay_line(key, line);
}

void apply_session_actions(const std::shared_ptr<SessionTable>& table, const std::string& key,
                           SessionActions actions, std::optional<std::shared_ptr<SessionObserver>> given) {
  auto& host = *table->host;
  auto observer_now = [&]() -> std::shared_ptr<SessionObserver> {
    if (given) return *given;
    std::lock_guard lock(table->mutex);
    const auto it = table->sessions.find(key);
    return it != table->sessions.end() ? it->second.observer : nullptr;
  };
  // What these actions log is on disk before any of them reaches the page,
  // the phone or the journal: a turn shown finished is already saved, and
  // one the disk refused is shown after the note that says so.
  bool logged = false;
  for (const auto& a : actions) {
    if (const auto* sl = std::get_if<action::StreamLine>(&a); sl && sl->log) {
      host.record_stream_line(key, sl->text, sl->facts);
      logged = true;
    } else if (const auto* log = std::get_if<action::Log>(&a)) {
      host.record_chat_line(key, log->text);
      logged = true;
    }
  }
  if (logged) {
    if (auto note = host.flush_chat_log(key)) {
      if (const auto observer = observer_now())
        observer->on_line(*note);
      else
        host.relay_line(key, *note);
    }
  }
  for (auto& a : actions) {
    if (auto* line = std::get_if<action::Line>(&a)) {
      if (const auto observer = observer_now())
        observer->on_line(line->text);
      else
        host.relay_line(key, line->text);
    } else if (auto* sl = std::get_if<action::StreamLine>(&a)) {
      if (const auto observer = observer_now())
        observer->on_line(std::string(sl->text));
      else
        host.relay_stream_line(key, sl->text, sl->facts, sl->typing);
    } else if (std::holds_alternative<action::Log>(a)) {
      // Logged above.
    } else if (auto* cr = std::get_if<action::ControlResponse>(&a)) {
      std::optional<std::string> message;
      if (!cr->allow) message = cr->message;
      (void)send_control_response(table->procs.claude, key, cr->request_id, cr->allow, cr->input, message);
    } else if (auto* id = std::get_if<action::StoreSessionId>(&a)) {
      host.store_agent_session_id(key, id->id);
    } else if (auto* limits = std::get_if<action::RecordLimits>(&a)) {
      host.record_limits(limits->line);
    } else if (std::holds_alternative<action::ReleaseChild>(a)) {
      // Decided under the lock, ended after it: ending a process tree scans
      // the process table, which other chats need not wait for.
      std::vector<TakenChild> taken;
      {
        std::lock_guard lock(table->mutex);
        const auto it = table->sessions.find(key);
        if (it != table->sessions.end() && !it->second.busy && !it->second.claude_signature)
          taken = take_agent_children(table->procs, key);
      }
      end_taken_children(std::move(taken));
    } else if (std::holds_alternative<action::Relaunch>(a)) {
      relaunch(table, key);
    } else if (auto* d = std::get_if<action::Delegate>(&a)) {
      std::optional<Message> copy;
      {
        std::lock_guard lock(table->mutex);
        if (const auto it = table->sessions.find(key); it != table->sessions.end() && it->second.running)
          copy = clone_message(*it->second.running);
      }
      if (copy) host.start_delegation(key, *copy, d->answer);
    } else if (std::holds_alternative<action::StartQueued>(a)) {
      start_queued_turn(table, key);
    } else if (auto* ended = std::get_if<action::TurnEnded>(&a)) {
      host.keep_cut_turn_note(key, std::nullopt);
      // Messages given up with the turn are noted in the log above; those
      // still to be sent stay counted until their turn starts.
      keep_waiting_count(*table, key);
      if (!ended->shellless_folder.empty()) {
        std::set<std::string> keys;
        std::vector<std::string> folders = {ended->shellless_folder};
        folders.insert(folders.end(), ended->shellless_added.begin(), ended->shellless_added.end());
        for (const auto& f : folders) {
          const std::string folder_key = changes_folder_key(f);
          if (!f.empty() && keys.insert(folder_key).second)
            table->shellless.turn_ended(f, snapshot_folder(folder_key));
        }
      }
      std::optional<Message> copy;
      {
        std::lock_guard lock(table->mutex);
        if (const auto it = table->sessions.find(key); it != table->sessions.end() && it->second.running)
          copy = clone_message(*it->second.running);
      }
      if (copy) host.record_turn_journal(key, *copy, ended->outside, ended->summary, ended->files);
    }
  }
}

}  // namespace qox
