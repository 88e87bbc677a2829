// The chat sessions' host on the application handle: the chat logs and the
// index, the agents' stored conversation ids, the free-reads setting, the
// relay of chat lines, Claude Code's usage readings, and the assistant
// context with the tool servers of every turn. What other subsystems add to
// a turn (project memory, delegation, the turn journal, paired phones)
// reaches the chats through the same methods as those subsystems land;
// until then they add nothing.
#include "app/session_host.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <map>

#include "accounts/links.h"
#include "app/app_state.h"
#include "app/assistant_context.h"
#include "app/events.h"
#include "app/hosts_impl.h"
#include "json/value.h"
#include "json/writer.h"
#include "knowledge/project_memory.h"
#include "limits/codex_logs.h"
#include "limits/probes.h"
#include "orchestra/delegation.h"
#include "orchestra/orchestra.h"
#include "limits/readings.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/threads.h"
#include "proc/started.h"
#include "remote/push.h"
#include "remote/settings.h"
#include "session/chat_key.h"
#include "session/chat_log.h"
#include "session/session.h"
#include "session/stream.h"
#include "session/text.h"
#include "store/store.h"
#include "text/text.h"
#include "whatsapp/service.h"

namespace qox {
namespace {

bool has(std::string_view line, std::string_view quoted) { return contains_text(line, quoted); }

// WhatsApp is linked only while its service runs and reports the link open
// or connecting; the tool server needs a usable Node.js too (the cached
// lookup, so no program is run here once it is known).
WhatsappOffer whatsapp_offer(const std::shared_ptr<WhatsappBridge>& bridge) {
  WhatsappOffer offer;
  if (!bridge) return offer;
  offer.service_dir = bridge->service_dir;
  offer.data_dir = bridge->data_dir;
  offer.linked = whatsapp_linked(*bridge);
  if (offer.linked) {
    const NodeInfo node = find_node(*bridge);
    offer.node = node.path;
    offer.node_ok = node.ok;
  }
  return offer;
}

// The title of a chat folder in the notices to paired devices: the title
// the chat list shows for it, else the folder's last part.
std::string folder_title(AppState& s, const std::string& folder) {
  const std::string wanted = normalize_path(folder);
  {
    std::lock_guard lock(s.chat_index.mutex);
    const auto& index = s.chat_index.index;
    for (const auto& [key, stat] : index.chats) {
      if (stat.messages == 0) continue;
      const auto parts = parse_chat_key(key);
      if (!parts) continue;
      const auto f = index.folders.find(parts->folder);
      const std::string cwd = f != index.folders.end() ? f->second.cwd : parts->folder;
      if (normalize_path(cwd) != wanted) continue;
      if (f != index.folders.end() && !f->second.title.empty()) return f->second.title;
      const auto cut = parts->folder.find_last_of("/\\");
      return cut == std::string::npos ? parts->folder : parts->folder.substr(cut + 1);
    }
  }
  const auto cut = folder.find_last_of("/\\");
  return cut == std::string::npos ? folder : folder.substr(cut + 1);
}

}  // namespace

std::string journal_did(std::string_view summary) {
  // Collapsing white space is local, so the first characters of a prefix's
  // collapsed form are those of the whole text's, and the last ones of a
  // suffix's likewise, as soon as the part's form holds more than are
  // taken: a long answer has only its ends collapsed, whatever its length.
  auto char_start = [&](std::size_t at) {
    while (at > 0 && (static_cast<unsigned char>(summary[at]) & 0xC0) == 0x80) --at;
    return at;
  };
  auto ends = [](std::string_view head, std::string_view tail) {
    return first_chars(head, kJournalDidHead) + " … " + last_chars(tail, kJournalDidTail);
  };
  for (std::size_t take = 4096; take < summary.size(); take *= 4) {
    const std::string head = collapse_white(summary.substr(0, char_start(take)));
    if (char_count(head) <= kJournalDidWhole) continue;
    for (std::size_t back = 4096;; back *= 4) {
      const std::size_t from = back < summary.size() ? char_start(summary.size() - back) : 0;
      const std::string tail = collapse_white(summary.substr(from));
      if (from == 0 || char_count(tail) > kJournalDidTail) return ends(head, tail);
    }
  }
  const std::string did = collapse_white(summary);
  return char_count(did) > kJournalDidWhole ? ends(did, did) : did;
}

std::optional<Entry> turn_journal_entry(const Message& msg, bool outside, const std::string& summary,
                                        const std::vector<std::string>& files, std::uint64_t now) {
  const std::string asked = collapse_white(handoff_summary(msg, outside));
  std::string did = journal_did(summary);
  if (knowledge::project_key(msg.cwd).empty() || (asked.empty() && did.empty())) return std::nullopt;
  Entry entry{now, msg.provider, cut_chars(asked, kJournalAskedMax), std::move(did), {}};
  for (const auto& f : files) {
    if (entry.files.size() >= kJournalFilesMax) break;
    if (std::find(entry.files.begin(), entry.files.end(), f) == entry.files.end()) entry.files.push_back(f);
  }
  return entry;
}

namespace {

class SessionHostImpl : public SessionHost {
 public:
  explicit SessionHostImpl(std::shared_ptr<App> app) : app_(std::move(app)) {}

  void emit(const std::string& event, const nlohmann::json& payload) override { emit_event(event, payload); }
  bool main_window_focused() override { return app_->shell().main_window_focused(); }

  void relay_line(const std::string& key, const std::string& line) override { relay_chat_line(*app_, key, line); }
  void relay_stream_line(const std::string& key, std::string_view line, const LineFacts& facts,
                         const LineTyping& typing) override {
    relay_chat_line(*app_, key, line, facts, &typing);
  }

  void record_chat_line(const std::string& key, const std::string& line) override {
    record_stream_line(key, line, line_facts(line));
  }
  void record_stream_line(const std::string& key, std::string_view line, const LineFacts& facts) override {
    AppState* s = state_now();
    if (!s) return;
    // The log stopped taking this turn's lines: the person is told why.
    if (auto note = append_chat_line(s->chats_dir, s->chat_index, key, line, facts))
      relay_chat_line(*app_, key, *note);
    if (!facts.names_qox || !has(line, "\"qox_user\"")) return;
    if (const auto parsed = parse_stream_line(line); parsed && stream_line_type(*parsed) == "qox_user")
      emit_event("chats", nullptr);
  }

  std::optional<std::string> flush_chat_log(const std::string& key) override {
    const auto s = app_->state();
    if (!s) return std::nullopt;
    return qox::flush_chat_log(s->chats_dir, key);
  }

  std::vector<std::string> read_chat_log(const std::string& key) override {
    const auto s = app_->state();
    if (!s) return {};
    tell_cut_turn(s->chats_dir, key);
    return chat_log_tail(s->chats_dir, key, kChatLogTail);
  }

  void keep_cut_turn_note(const std::string& key, const std::optional<std::string>& note) override {
    AppState* s = state_now();
    if (!s) return;
    std::lock_guard lock(cut_mutex_);
    const auto it = cut_ours_.find(key);
    if (!note && it == cut_ours_.end()) return;
    Kept& kept = it != cut_ours_.end() ? it->second : cut_ours_[key];
    kept.note = note;
    store_kept(s->chats_dir, key);
  }

  void keep_waiting_count(const std::string& key, std::size_t waiting) override {
    AppState* s = state_now();
    if (!s) return;
    std::lock_guard lock(cut_mutex_);
    const auto it = cut_ours_.find(key);
    if (it == cut_ours_.end() ? waiting == 0 : it->second.waiting == waiting) return;
    Kept& kept = it != cut_ours_.end() ? it->second : cut_ours_[key];
    kept.waiting = waiting;
    store_kept(s->chats_dir, key);
  }

  Status chat_log_removable(const std::string& key) override {
    const auto s = app_->state();
    if (!s) return {};
    const auto file = chat_log_path(s->chats_dir, key);
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) return {};
    if (::access(s->chats_dir.c_str(), W_OK | X_OK) != 0)
      return fail("não consegui apagar a conversa: " + std::string(::strerror(errno)));
    return {};
  }

  Status delete_chat_log(const std::string& key) override {
    const auto s = app_->state();
    if (!s) return {};
    // What needs room on the disk is saved first and the log goes last: a
    // save the disk refuses leaves the chat as it was, and one refused later
    // puts back what was saved before it.
    std::optional<std::string> id_before, rules_before;
    {
      std::lock_guard lock(s->store.mutex);
      const auto& data = s->store.value.data;
      if (const auto it = data.chats.find(key); it != data.chats.end()) id_before = it->second;
      if (const auto it = data.chat_rules.find(key); it != data.chat_rules.end()) rules_before = it->second;
      if (auto st = remove_chat_setting(s->store.value, key); !st) return st;
    }
    auto put_store_back = [&] {
      if (!id_before && !rules_before) return;
      std::lock_guard lock(s->store.mutex);
      auto& data = s->store.value.data;
      if (id_before) data.chats[key] = *id_before;
      if (rules_before) data.chat_rules[key] = *rules_before;
      if (auto st = save_store(s->store.value); !st) return;  // the writer logs it
    };
    std::optional<Stat> stat_before;
    {
      std::lock_guard lock(s->chat_index.mutex);
      if (const auto it = s->chat_index.index.chats.find(key); it != s->chat_index.index.chats.end())
        stat_before = it->second;
    }
    if (auto st = remove_chat_stat(s->chat_index, key); !st) {
      put_store_back();
      return st;
    }
    if (auto st = remove_chat_log(s->chats_dir, key); !st) {
      {
        std::lock_guard lock(s->chat_index.mutex);
        if (stat_before) {
          s->chat_index.index.chats[key] = *stat_before;
          if (auto w = write_chats_index(s->chat_index); !w) {
            // The writer logs it; the log's removal is the answer.
          }
        }
      }
      put_store_back();
      return st;
    }
    // What a run kept for the chat, this one's or one that died, belongs to
    // the conversation gone: nothing of the chat runs or waits any more.
    {
      std::lock_guard lock(cut_mutex_);
      if (cut_ours_.erase(key) > 0) {
        std::error_code ec;
        std::filesystem::remove(cut_note_path(s->chats_dir, key), ec);
      } else {
        take_dead_runs_notes(cut_note_path(s->chats_dir, key));
      }
    }
    return {};
  }

  std::optional<std::string> agent_session_id_of(const std::string& key) override {
    const auto s = app_->state();
    if (!s) return std::nullopt;
    std::lock_guard lock(s->store.mutex);
    const auto& chats = s->store.value.data.chats;
    const auto it = chats.find(key);
    if (it == chats.end()) return std::nullopt;
    return it->second;
  }

  void store_agent_session_id(const std::string& key, const std::optional<std::string>& id) override {
    const auto s = app_->state();
    if (!s) return;
    std::lock_guard lock(s->store.mutex);
    auto& store = s->store.value;
    // The conversation id is not shown to anyone: one the file refused stays
    // in memory (marked unsaved) so the chat still resumes, and the next
    // save of store.json carries it.
    if (!id) {
      if (!store.data.chats.contains(key)) return;
      store.data.chats.erase(key);
    } else {
      const auto it = store.data.chats.find(key);
      if (it != store.data.chats.end() && it->second == *id) return;
      store.data.chats[key] = *id;
    }
    if (auto st = save_store(store); !st) return;
  }

  std::optional<std::string> agent_rules_of(const std::string& key) override {
    const auto s = app_->state();
    if (!s) return std::nullopt;
    std::lock_guard lock(s->store.mutex);
    const auto& rules = s->store.value.data.chat_rules;
    const auto it = rules.find(key);
    if (it == rules.end()) return std::nullopt;
    return it->second;
  }

  void store_agent_rules(const std::string& key, const std::optional<std::string>& digest) override {
    const auto s = app_->state();
    if (!s) return;
    std::lock_guard lock(s->store.mutex);
    // Like the conversation id: shown to nobody, kept in memory when
    // store.json refuses it (marked unsaved, the writer logs it).
    auto& rules = s->store.value.data.chat_rules;
    if (!digest) {
      if (rules.erase(key) > 0) (void)save_store(s->store.value);
      return;
    }
    const auto it = rules.find(key);
    if (it != rules.end() && it->second == *digest) return;
    rules[key] = *digest;
    (void)save_store(s->store.value);
  }

  void record_limits(const nlohmann::json& line) override {
    const auto s = app_->state();
    if (!s) return;
    const auto reading = claude_limits_reading(line, now_secs());
    // The store keeps only readings newer than its own; the lock is
    // released before the event goes out.
    if (reading && record_limits_reading(s->limits_store, *reading)) emit_event("limits", nullptr);
  }

  // Only a turn the person started in an ordinary chat may delegate: never
  // an orchestra's participant or maestro, nor an automation (their answers
  // carry outside text). A start that fails is told in the chat once its log
  // holds the note: the turn itself stays ended.
  void start_delegation(const std::string& key, const Message& msg, const std::string& answer) override {
    if (key.starts_with("orq:") || key.starts_with("orq-plan:") || key.starts_with("agente:")) return;
    auto tasks = parse_delegation_blocks(answer, msg.provider);
    if (tasks.empty()) return;
    const auto s = app_->state();
    if (!s || !s->orchestras) return;
    if (auto error = start_orchestra(s->orchestras, key, delegation_request(key, msg, std::move(tasks))))
      log_and_show_line(*this, key, qox_note_line("Não consegui começar a delegação: " + *error));
  }

  // The project memory block comes from the knowledge side; none meanwhile.
  std::optional<MemoryBlock> build_project_memory(const Message& msg, bool fresh, bool outside,
                                                  const BusyPeers& peers) override {
    const auto s = app_->state();
    if (!s) return std::nullopt;
    std::vector<knowledge::MemoryPeer> others;
    others.reserve(peers.size());
    for (const auto& [kind, request] : peers) others.push_back({kind, request});
    knowledge::sort_memory_peers(others);
    auto block = knowledge::build_project_memory(s->memory_store, msg, fresh, outside, others, now_secs());
    if (!block) return std::nullopt;
    return MemoryBlock{std::move(block->text), block->news};
  }

  std::vector<McpServerEntry> whatsapp_mcp_server() override {
    const auto s = app_->state();
    if (!s) return {};
    return assistant_tool_servers(s->mcp_server, whatsapp_offer(s->whatsapp_bridge));
  }

  bool free_reads_enabled() override {
    const auto s = app_->state();
    if (!s) return false;
    std::lock_guard lock(s->store.mutex);
    return s->store.value.data.free_reads;
  }

  // Every ended turn leaves a short entry in its project's journal, which
  // later turns of any assistant in that folder are told about; the phones
  // hear of a finished turn when the window is not in front. The maestro's
  // questions are not turns of the project, and automation turns are kept
  // out of the journal so that outside text from a trigger cannot reach every
  // later assistant's context.
  void record_turn_journal(const std::string& key, const Message& msg, bool outside, const std::string& summary,
                           const std::vector<std::string>& files) override {
    if (key.starts_with("orq-plan:")) return;
    const auto s = app_->state();
    if (!s) return;
    const std::string folder = knowledge::project_key(msg.cwd);
    if (!key.starts_with("agente:")) {
      if (auto entry = turn_journal_entry(msg, outside, summary, files, now_secs()))
        (void)knowledge::record_memory_entry(s->memory_store, msg.cwd, std::move(*entry));
    }
    emit_event("memory", folder);

    if (outside || !parse_chat_key(key) || app_->shell().main_window_focused()) return;
    notify_devices(s->push_state,
                   "O " + std::string(agent_short_name(msg.provider)) + " terminou em " + folder_title(*s, msg.cwd),
                   summary, "fim:" + key);
  }

  AssistantContext build_assistant_context(const std::string& folder, bool with_tokens) override {
    const auto s = app_->state();
    if (!s) return {};
    const auto accounts = accounts::accounts_context(s->accounts, folder, with_tokens);
    const std::string knowledge = s->mcp_server ? knowledge_context(s->data_dir, s->mcp_server->name) : std::string();
    const std::string whatsapp = whatsapp_offer(s->whatsapp_bridge).linked ? whatsapp_context() : std::string();
    return join_assistant_context(accounts, knowledge, whatsapp);
  }

 private:
  // The state, registered once and kept by the App as long as it lives (the
  // host holds the App): a chat's stream asks for it line after line, and
  // this spares each line the App's lock.
  AppState* state_now() {
    if (AppState* s = state_.load(std::memory_order_acquire)) return s;
    const auto s = app_->state();
    if (s) state_.store(s.get(), std::memory_order_release);
    return s.get();
  }

  static std::filesystem::path cut_note_path(const std::filesystem::path& chats_dir, const std::string& key) {
    return chat_log_path(chats_dir, key).concat(".cut");
  }

  // Writes what this run keeps for `key` (cut_mutex_ held): the turn's note
  // and how many messages wait, with the run that keeps them; the file goes
  // when nothing is kept.
  void store_kept(const std::filesystem::path& chats_dir, const std::string& key) {
    const std::filesystem::path file = cut_note_path(chats_dir, key);
    const auto it = cut_ours_.find(key);
    if (it == cut_ours_.end()) return;
    const Kept& kept = it->second;
    if (!kept.note && kept.waiting == 0) {
      cut_ours_.erase(it);
      std::error_code ec;
      std::filesystem::remove(file, ec);
      return;
    }
    // The run that keeps it: a program still running on the same data
    // folder is not a run that died.
    nlohmann::json record = {{"run", proc::program_identity()}};
    if (kept.note) record["note"] = *kept.note;
    if (kept.waiting > 0) record["waiting"] = kept.waiting;
    // The chat may have no log yet (an orchestra keeps its note first).
    auto st = ensure_private_dir(file.parent_path());
    if (st) st = write_file_atomic(file, json::write_value(record) + "\n", ".tmp");
    if (!st) write_log("não consegui guardar a nota de uma resposta em curso: " + st.error());
  }

  // The lines a run that died kept in `file`, which goes: its turn's note,
  // then the note that the messages waiting were not sent. Nothing (and the
  // file stays) while the run that keeps it is still running. Only the
  // program's own notes, whatever else the file came to hold.
  static std::vector<std::string> take_dead_runs_notes(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) return {};
    auto text = read_file_bounded(file, 1 << 20);
    while (text && !text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
    const auto kept = text ? parse_stream_line(*text) : std::nullopt;
    if (kept && kept->is_object()) {
      const auto run = kept->find("run");
      if (run != kept->end() && run->is_string() && proc::mark_runs_now(run->get<std::string>())) return {};
    }
    std::filesystem::remove(file, ec);
    if (!kept || !kept->is_object()) return {};
    std::vector<std::string> lines;
    const auto note = kept->find("note");
    if (note != kept->end() && note->is_string()) {
      if (const auto line = parse_stream_line(note->get<std::string>())) {
        const std::string type = stream_line_type(*line);
        if (type == "qox_note" || (type == "qox_orq" && line->value("kind", "") == "note"))
          lines.push_back(note->get<std::string>());
      }
    }
    const auto waiting = kept->find("waiting");
    if (waiting != kept->end() && waiting->is_number_unsigned() && waiting->get<std::uint64_t>() > 0)
      lines.push_back(unsent_by_death_line(waiting->get<std::uint64_t>()));
    return lines;
  }

  // What a run that died in the middle of a turn, or with messages waiting,
  // kept goes into the chat's log, once, before the log is read.
  void tell_cut_turn(const std::filesystem::path& chats_dir, const std::string& key) {
    std::vector<std::string> notes;
    {
      std::lock_guard lock(cut_mutex_);
      if (cut_ours_.contains(key)) return;
      notes = take_dead_runs_notes(cut_note_path(chats_dir, key));
    }
    for (const auto& note : notes) record_chat_line(key, note);
  }

  // What this run keeps for a chat while a turn runs or messages wait.
  struct Kept {
    std::optional<std::string> note;
    std::size_t waiting = 0;
  };

  std::shared_ptr<App> app_;
  std::atomic<AppState*> state_{nullptr};
  std::mutex cut_mutex_;
  std::map<std::string, Kept> cut_ours_;  // chats for which this run keeps a note or a count
};

}  // namespace

void request_window_attention(App& app) { app.shell().request_window_attention(); }

void start_antigravity_limits_reading(App& app) {
  auto state = app.state();
  if (!state) return;
  // Its own thread: agy may take a while, and the reader must not wait.
  spawn_thread_or_log(
      [state] { antigravity_limits_thread(state->limits_store, [] { emit_event("limits", nullptr); }); },
      "limites do Antigravity");
}

// Codex writes a turn's usage into its own logs and emits nothing; the
// header's badge learns of it from one look once the turn has ended.
void start_codex_limits_reading(App& app) {
  auto state = app.state();
  if (!state) return;
  spawn_thread_or_log(
      [state] {
        if (record_codex_reading(state->limits_store, codex_sessions_dir())) emit_event("limits", nullptr);
      },
      "limites do Codex");
}

void relay_chat_line(App& app, const std::string& key, const std::string& line) {
  relay_chat_line(app, key, line, line_facts(line));
}

void relay_chat_line(App& app, const std::string& key, std::string_view line, const LineFacts& facts,
                     const LineTyping* typing) {
  // Every view gets a chat's line only once its log holds what was logged
  // before it, whoever made the line; a write the disk refused is told first.
  const auto state = app.state();
  if (state) {
    // A turn shown finished is on the disk (one flush per turn, not per
    // line), or the note that it may not be comes before it.
    if (facts.names_qox && contains_text(line, "\"qox_turn\"")) sync_chat_log(state->chats_dir, key);
    if (auto note = flush_chat_log(state->chats_dir, key)) relay_chat_line(app, key, *note);
  }
  // The payload {"key","line"} written once, in one pass over the line,
  // for every page transport.
  auto payload_text = [&] {
    std::string payload;
    // Room for the line escaped: a short line may double, a long one is
    // written in pieces that each need about that much ahead.
    payload.reserve(line.size() + std::min<std::size_t>(line.size(), 64 * 1024) + key.size() + 48);
    payload += "{\"key\":";
    json::append_string(payload, key);
    payload += ",\"line\":";
    // A line the reader found to be one whole JSON value in valid UTF-8
    // goes as that value: the page reads it once, not a string and then
    // the string again, and a long answer is not escaped a second time.
    // Not with a line break between its tokens, which would end an event
    // stream's "data:" line.
    if (facts.checked_json && facts.valid_utf8 && !facts.raw_newline && !facts.raw_return)
      payload += line;
    else if (facts.valid_utf8)
      json::append_valid_string(payload, line);
    else
      json::append_string(payload, line);
    payload += '}';
    return payload;
  };
  // Typed text goes to the transports that join it as text: a long answer
  // reaches the window as a few lines a frame, not one per delta.
  if (typing && typing->delta) {
    emit_chat_typed(TypedText{key, typing->index, typing->text}, payload_text);
  } else {
    static const std::string chat_event = "chat";
    emit_event_text(chat_event, payload_text());
  }

  // While no device session is live the line is not even copied.
  if (state && state->remote_access && state->remote_access->live_sessions.load() != 0) {
    send_to_relay(*state->remote_access, RelayChatEvent{key, std::string(line)});
  }

  // Only lines that mention one of these type names are parsed; what is
  // done then follows the parsed "type", so an answer that merely quotes a
  // type name changes nothing. The line's facts tell whether it names one.
  if (!facts.names_qox && !facts.names_can_use_tool) return;
  const bool permission = facts.names_can_use_tool;
  const bool turn_end = has(line, "\"qox_turn\"");
  // The phones hear of a waiting chat from the quoted name alone, when the
  // window is not in front.
  if (permission && !app.shell().main_window_focused()) {
    if (const auto parts = parse_chat_key(key)) {
      if (const auto s = app.state())
        notify_devices(s->push_state,
                       "O " + std::string(agent_short_name(parts->kind)) + " espera você em " +
                           folder_title(*s, parts->folder),
                       "Ele parou para pedir uma permissão ou fazer uma pergunta.", "espera:" + key);
    }
  }
  if (!permission && !turn_end && !has(line, "\"qox_orq\"")) return;
  const auto parsed = parse_stream_line(line);
  if (!parsed) return;
  const std::string type = stream_line_type(*parsed);

  if (type == "qox_turn") {
    if (const auto s = app.state(); s && chat_in_index(s->chat_index, key)) {
      std::lock_guard lock(s->chat_index.mutex);
      if (const auto it = s->chat_index.index.chats.find(key); it != s->chat_index.index.chats.end()) {
        // The list shows the chat unread only once the index says so: one
        // the disk refuses stays as it was (the writer logs it), in memory
        // as after a restart.
        auto before = s->chat_index.index;
        it->second.answered = now_secs();
        (void)write_chats_index_or_restore(s->chat_index, std::move(before));
      }
    }
    emit_event("chats", nullptr);
    if (key.starts_with("antigravity:")) start_antigravity_limits_reading(app);
    if (key.starts_with("codex:")) start_codex_limits_reading(app);
  }

  bool attention = false;
  if (type == "control_request") {
    const auto req = parsed->find("request");
    attention = req != parsed->end() && req->is_object() && req->value("subtype", nlohmann::json()) == "can_use_tool";
  } else if (type == "qox_turn") {
    const auto stopped = parsed->find("stopped");
    attention = !(stopped != parsed->end() && stopped->is_boolean() && stopped->get<bool>());
  } else if (type == "qox_orq") {
    attention = parsed->value("kind", nlohmann::json()) == "end";
  }
  if (attention) request_window_attention(app);

}

std::shared_ptr<SessionHost> make_session_host(std::shared_ptr<App> app) {
  return std::make_shared<SessionHostImpl>(std::move(app));
}

}  // namespace qox
