// The messaging assistant: answers the messages the person writes to
// themself that name Qox, with its few commands, and hands every other
// request to a coding assistant in an ordinary chat of the program.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "agents/agents_store.h"
#include "agents/runs.h"
#include "app/app_state.h"
#include "app/session_host.h"
#include "app/whatsapp_host.h"
#include "orchestra/delegation_blocks.h"
#include "orchestra/orchestra.h"
#include "platform/clock.h"
#include "platform/private_dirs.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "session/chat_commands.h"
#include "session/chat_key.h"
#include "session/chat_list.h"
#include "session/chat_log.h"
#include "session/stream.h"
#include "text/text.h"
#include "whatsapp/assistant.h"
#include "whatsapp/bridge.h"

namespace qox {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Requests run by a coding assistant hold their worker for a whole turn (and
// up to half an hour of delegated work): only a few run at once, the rest
// are answered as busy.
constexpr int kAssistantRequestsMax = 3;
std::atomic<int> requests_running{0};

class RequestSlot {
 public:
  RequestSlot() {
    int n = requests_running.load();
    while (n < kAssistantRequestsMax && !requests_running.compare_exchange_weak(n, n + 1)) {
    }
    held_ = n < kAssistantRequestsMax;
  }
  ~RequestSlot() {
    if (held_) requests_running.fetch_sub(1);
  }
  RequestSlot(const RequestSlot&) = delete;
  RequestSlot& operator=(const RequestSlot&) = delete;
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

void reply(WhatsappBridge& bridge, const std::string& text) { say_to_self(bridge, wa::clip_reply_text(text)); }

std::string quoted(const std::string& name) { return "“" + name + "”"; }

std::string status_text(AppState& s, const AgentsView& view) {
  ChatActivityCount count;
  if (s.sessions) count = count_chat_activity(*s.sessions);
  std::vector<std::string> live, asking;
  for (const auto& a : view.agents)
    if (std::find(view.live.begin(), view.live.end(), a.id) != view.live.end()) live.push_back(a.name);
  // The view lists runs newest first; the reply names them in stored order.
  for (auto r = view.runs.rbegin(); r != view.runs.rend(); ++r) {
    if (r->state != "asking") continue;
    const auto a = std::find_if(view.agents.begin(), view.agents.end(), [&](const Agent& x) { return x.id == r->agent; });
    asking.push_back(a != view.agents.end() ? a->name : r->agent);
  }
  return wa::status_reply(count.answering, count.waiting, live, asking);
}

std::string transcription_text(WhatsappBridge& bridge) {
  SpeechStatus speech;
  {
    std::lock_guard lock(bridge.mutex);
    speech = bridge.status.speech;
  }
  if (speech.ready) return "a transcrição já está pronta neste PC. É só pedir o áudio.";
  if (speech.preparing)
    return "a transcrição já está sendo baixada (" + std::to_string(speech.progress) + "%). Aviso aqui quando terminar.";
  if (auto st = request_speech_model(bridge); !st) return "não consegui começar a preparar a transcrição: " + st.error() + ".";
  return "baixando o transcritor de áudios para este PC (cerca de " + std::to_string(speech.bytes / 1048576) +
         " MB, uma vez só). Aviso aqui quando estiver pronto.";
}

std::string answer_text(AgentsStore* store, const AgentsView& view, bool yes) {
  if (!store) return "nenhum agente está esperando uma resposta sua agora.";
  // The newest run waiting in a gate (the view lists runs newest first).
  for (const auto& r : view.runs) {
    if (r.state != "asking") continue;
    if (answer_agent_run(*store, r.id, yes)) return yes ? "certo, o agente segue. Aviso aqui quando terminar." : "certo, o agente não segue.";
    break;
  }
  for (const auto& a : view.agents) {
    if (!a.pending) continue;
    if (yes) {
      auto on = update_agent_switches(*store, a.id, true, std::nullopt);
      if (on) return "certo, o agente " + quoted(a.name) + " está ligado.";
      if (on.error() == kAgentGone) break;
      return "não consegui ligar " + quoted(a.name) + ": " + on.error() + ".";
    }
    if (auto gone = delete_agent(*store, a.id); !gone)
      return "não consegui descartar " + quoted(a.name) + ": " + gone.error() + ".";
    return "certo, descartei o agente " + quoted(a.name) + ".";
  }
  return "nenhum agente está esperando uma resposta sua agora.";
}

std::string run_agent_text(AgentsStore* store, const AgentsView& view, const wa::AssistantIntent& intent) {
  const bool known = std::any_of(view.agents.begin(), view.agents.end(), [&](const Agent& a) { return a.id == intent.agent_id; });
  if (!store || !known) return "não achei esse agente.";
  auto run = start_agent_run(*store, intent.agent_id, "você pediu pelo WhatsApp", "", false, false);
  if (!run) {
    if (run.error() == kAgentGone) return "não achei esse agente.";
    return "não consegui rodar " + quoted(intent.agent_name) + ": " + run.error() + ".";
  }
  return "rodando o agente " + quoted(intent.agent_name) + ". Aviso aqui quando terminar.";
}

// The folders of the chat list, each once, without the program's own
// folders, with the titles the list shows.
std::vector<wa::ProjectCandidate> project_candidates(AppState& s, const fs::path& home) {
  std::vector<wa::ProjectCandidate> out;
  std::set<std::string> seen;
  const std::string own = normalize_path(home.string());
  for (const auto& row : list_chats(s.chat_index)) {
    const std::string folder = normalize_path(row.cwd);
    if (folder.empty() || !seen.insert(folder).second) continue;
    if (!own.empty() && (folder == own || folder.starts_with(own + "/"))) continue;
    out.push_back({row.cwd, row.title});
  }
  return out;
}

std::vector<std::string> extra_folders() {
  std::vector<std::string> out;
  std::optional<fs::path> desktop;
  if (auto p = profile_dir()) desktop = *p / "Desktop";
  for (const auto& d : {desktop, documents_dir(), downloads_dir()}) {
    std::error_code ec;
    if (d && fs::is_directory(*d, ec)) out.push_back(normalize_path(d->string()));
  }
  return out;
}

// The kept answer: the text of the last top-level assistant message that
// had text, shared with the session's delivery of the turn's lines.
class AnswerKeeper {
 public:
  void take(const json& line) {
    take_refusal(line);
    if (stream_line_type(line) != "assistant") return;
    if (const auto p = line.find("parent_tool_use_id"); p != line.end() && !p->is_null()) return;
    const auto msg = line.find("message");
    if (msg == line.end() || !msg->is_object()) return;
    const auto content = msg->find("content");
    if (content == msg->end() || !content->is_array()) return;
    take_attempts(*content);
    const auto texts = line_type_text(*content);
    if (texts.empty()) return;
    std::string joined;
    for (const auto& t : texts) joined += (joined.empty() ? "" : "\n\n") + t;
    std::lock_guard lock(mu_);
    answer_ = std::move(joined);
  }
  std::string get() const {
    std::lock_guard lock(mu_);
    return answer_;
  }
  void set(std::string text) {
    std::lock_guard lock(mu_);
    answer_ = std::move(text);
  }
  std::vector<wa::UnwrittenFile> unwritten() const {
    std::lock_guard lock(mu_);
    return unwritten_;
  }
  /// The files the turn tried to write or edit, refused or not.
  std::vector<wa::UnwrittenFile> attempted() const {
    std::lock_guard lock(mu_);
    return attempted_;
  }

 private:
  static bool is_edit(const std::string& name) {
    return name == "Write" || name == "Edit" || name == "MultiEdit" || name == "NotebookEdit";
  }
  static std::string edited_file(const json& input) {
    if (!input.is_object()) return {};
    std::string file = input.value("file_path", "");
    return file.empty() ? input.value("notebook_path", "") : file;
  }
  static void add(std::vector<wa::UnwrittenFile>& into, const std::string& file, const std::string& reason) {
    for (const auto& u : into)
      if (u.file == file) return;
    into.push_back({file, reason});
  }
  // A turn that could only read writes nothing, whatever it tried: what it
  // tried is named in the reply.
  void take_attempts(const json& content) {
    for (const auto& part : content) {
      if (!part.is_object() || part.value("type", "") != "tool_use") continue;
      const auto name = part.find("name");
      const auto input = part.find("input");
      if (name == part.end() || !name->is_string() || !is_edit(*name) || input == part.end()) continue;
      const std::string file = edited_file(*input);
      if (file.empty()) continue;
      std::lock_guard lock(mu_);
      add(attempted_, file, "");
    }
  }

  // A write the chat's rules refused: the file was not written, whatever
  // the answer says.
  void take_refusal(const json& line) {
    if (!line.is_object() || line.value("type", "") != "qox_perm" || line.value("allow", true)) return;
    const auto tool = line.find("tool_name");
    if (tool == line.end() || !tool->is_string()) return;
    const std::string name = *tool;
    if (name != "Write" && name != "Edit" && name != "MultiEdit" && name != "NotebookEdit") return;
    const auto input = line.find("input");
    if (input == line.end() || !input->is_object()) return;
    std::string file = input->value("file_path", "");
    if (file.empty()) file = input->value("notebook_path", "");
    if (file.empty()) return;
    std::lock_guard lock(mu_);
    for (const auto& u : unwritten_)
      if (u.file == file) return;
    unwritten_.push_back({file, line.value("reason", "")});
  }

  std::vector<wa::UnwrittenFile> unwritten_;
  std::vector<wa::UnwrittenFile> attempted_;
  mutable std::mutex mu_;
  std::string answer_;
};

// Hands the answer's tasks to an unattended delegation in the same chat and
// waits for it (every 500 ms, at most 30 minutes); answers the last thing an
// assistant said in the chat, or why it could not start.
std::string run_delegation(AppState& s, const std::string& key, AgentKind kind, const std::string& folder,
                           const std::vector<std::string>& extras, bool write, std::vector<DelegatedTask> tasks,
                           const Message& msg) {
  if (!s.orchestras) return "Não consegui passar a tarefa adiante: o Qox Util ainda está começando.";
  Request req;
  req.provider = kind;
  req.cwd = folder;
  req.add_dirs = extras;
  req.folder = folder;
  req.choice = "delegate";
  req.tasks = std::move(tasks);
  req.message = msg;
  req.allowed_tools = msg.policy.allowed_tools;
  req.unattended = true;
  req.no_shell = msg.policy.no_shell;
  for (const AgentKind k : all_agent_kinds) req.prefs[k].mode = write ? "write" : "read";
  if (auto err = start_orchestra(s.orchestras, key, std::move(req)))
    return "Não consegui passar a tarefa adiante: " + *err + ".";
  for (int i = 0; i < 3600; ++i) {
    if (!orchestra_view(*s.orchestras, key)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const auto entries = read_transcript_text(chat_log_lines(s.chats_dir, key));
  for (auto e = entries.rbegin(); e != entries.rend(); ++e)
    if (!e->by_person) return e->text;
  return {};
}

// A request handed to a coding assistant; answers the reply's text.
std::string run_assistant_request(const std::shared_ptr<App>& app, AppState& s, const std::string& request) {
  WhatsappBridge& bridge = *s.whatsapp_bridge;
  AssistantSettings settings;
  {
    std::lock_guard lock(bridge.mutex);
    settings = bridge.assistant;
  }
  const auto target = wa::choose_assistant(request, settings.who);
  if (target.prompt.empty()) return std::string(wa::kAssistantHelp);
  const bool write = settings.mode != "read";
  const std::string name(agent_short_name(target.kind));

  RequestSlot slot;
  if (!slot.held())
    return "já estou cuidando de " + std::to_string(kAssistantRequestsMax) +
           " pedidos daqui agora. Tente de novo quando um deles terminar.";
  if (!s.sessions) return "não consegui terminar: " + std::string("o Qox Util ainda está começando");

  const fs::path home = !s.home_dir.empty() ? s.home_dir : home_dir().value_or(fs::path());
  std::string folder, title;
  if (auto found = wa::find_project_folder(project_candidates(s, home), wa::message_words(request))) {
    folder = found->folder;
    title = found->title;
  } else {
    if (home.empty() || !profile_dir()) return "não achei a pasta do usuário neste PC.";
    const fs::path dir = home / "qox";
    (void)ensure_private_dir_beneath(home, dir);
    folder = dir.string();
    title = "Qox (WhatsApp)";
  }
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return "a pasta de " + title + " não existe mais neste PC.";

  const std::string normalized = normalize_path(folder);
  const std::string key = chat_key_for(target.kind, normalized);
  if (chat_activity_of(*s.sessions, key).busy)
    return "o " + name + " está ocupado em " + title +
           " agora. Tente daqui a pouco, ou comece o pedido com o nome de outro assistente.";

  (void)note_folder(s.chats_dir, s.chat_index, normalized, title, "", now_secs());
  const auto extras = extra_folders();
  Message msg = wa::ask_message(target.kind, normalized, extras, target.prompt, write);
  const Message msg_copy = msg;

  // The turn shows the request in the chat, as the window would have drawn
  // it, once the chat's log holds it.
  auto keeper = std::make_shared<AnswerKeeper>();
  const auto error = send_from_outside(
      s.sessions, key, std::move(msg),
      [&app, key, keeper](const std::string& line, const json& parsed) {
        relay_chat_line(*app, key, line);
        keeper->take(parsed);
      },
      true);
  if (!error) {
    if (auto tasks = parse_delegation_blocks(keeper->get(), target.kind); !tasks.empty())
      keeper->set(run_delegation(s, key, target.kind, normalized, extras, write, std::move(tasks), msg_copy));
  }
  // Whichever agent took it, a write request may have run reading only
  // (Codex always, Kilo where its folders could not be walked whole).
  bool reads_only = false;
  {
    std::lock_guard lock(s.sessions->mutex);
    if (const auto it = s.sessions->sessions.find(key); it != s.sessions->sessions.end())
      reads_only = it->second.reads_only;
  }
  leave_chat(s.sessions, key);

  std::string text = wa::ask_reply(target.kind, keeper->get(), error);
  // What was not written is said in the program's words: a model may
  // answer that it did it.
  const bool writes_refused = write && msg_copy.policy.no_shell && reads_only;
  if (const auto note = wa::unwritten_note(target.kind, normalized,
                                           writes_refused ? keeper->attempted() : keeper->unwritten(), writes_refused);
      !note.empty())
    text += "\n\n" + note;
  if (!write || msg_copy.mode == "read") {
    if (const auto caveat = wa::read_only_caveat(target.kind); !caveat.empty()) text += "\n\n" + caveat;
  }
  return text;
}

}  // namespace

void handle_self_message(const std::shared_ptr<App>& app, const std::string& text, const std::string& id) {
  const auto request = wa::find_request(text);
  if (!request) return;
  const auto state = app ? app->state() : nullptr;
  if (!state || !state->whatsapp_bridge) return;
  WhatsappBridge& bridge = *state->whatsapp_bridge;

  bool on = false;
  {
    std::lock_guard lock(bridge.mutex);
    on = bridge.assistant.on;
  }
  if (!id.empty() && on && whatsapp_linked(bridge))
    (void)send_service_command(bridge, {{"cmd", "react"}, {"id", id}, {"emoji", "👀"}});

  AgentsStore* store = state->agents_store.get();
  const AgentsView view = store ? agents_view(*store) : AgentsView{};
  const auto intent = wa::classify_request(*request, view.agents);
  using Kind = wa::AssistantIntent::Kind;
  std::string answer;
  switch (intent.kind) {
    case Kind::help: answer = std::string(wa::kAssistantHelp); break;
    case Kind::status: answer = status_text(*state, view); break;
    case Kind::prepare_transcription: answer = transcription_text(bridge); break;
    case Kind::answer: answer = answer_text(store, view, intent.yes); break;
    case Kind::run_agent: answer = run_agent_text(store, view, intent); break;
    case Kind::ask: answer = run_assistant_request(app, *state, *request); break;
  }
  reply(bridge, answer);
}

}  // namespace qox
