#include "app/remote_ops.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <set>

#include "antigravity/antigravity.h"
#include "app/app_state.h"
#include "app/commands.h"
#include "app/shell.h"
#include "claude/claude.h"
#include "crypto/encoding.h"
#include "codex/codex.h"
#include "json/record.h"
#include "kilo/kilo.h"
#include "limits/codex_logs.h"
#include "orchestra/orchestra.h"
#include "platform/paths.h"
#include "store/store.h"
#include "records/args.h"
#include "records/results.h"
#include "remote/push.h"
#include "remote/settings.h"
#include "scan/history.h"
#include "session/chat_commands.h"
#include "session/chat_log.h"
#include "session/permissions.h"
#include "session/session.h"

namespace qox {
namespace {

using Json = nlohmann::json;

constexpr const char* kDeviceNotPaired = "este aparelho não está pareado com este PC";
constexpr const char* kNotRemote = "isso não está disponível pelo acesso remoto";
constexpr const char* kNoChatKey = "falta dizer qual conversa";
constexpr const char* kNoRequestId = "falta dizer qual pedido";
constexpr const char* kMalformed = "pedido malformado: ";
constexpr const char* kNoFileId = "falta dizer qual arquivo";
constexpr const char* kUnreadablePiece = "pedaço de arquivo ilegível";
// A chat's replay to a phone stops at this many bytes of lines, counted as
// they are written in the reply.
constexpr std::size_t kReplayCap = 400000;
// The least room worth cutting a line to.
constexpr std::size_t kCutRoomMin = 4096;
// A phone's mark for a message: short, of letters, digits, "-" and "_".
constexpr std::size_t kMarkMax = 64;
// How many marks one question may carry.
constexpr std::size_t kMarksAsked = 32;
// How long a question about a message waits for that message's own request
// still running on another worker.
constexpr auto kMarkSettle = std::chrono::seconds(20);

const Json& member(const Json& args, const char* name) {
  static const Json null_value;
  if (!args.is_object()) return null_value;
  const auto it = args.find(name);
  return it == args.end() ? null_value : *it;
}

std::optional<std::string> text_arg(const Json& args, const char* name) {
  const Json& v = member(args, name);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

bool flag_arg(const Json& args, const char* name) {
  const Json& v = member(args, name);
  return v.is_boolean() && v.get<bool>();
}

template <class T>
Result<T> read_record(const Json& args, const char* name) {
  auto r = json::from_value<T>(member(args, name));
  if (!r) return fail(kMalformed + r.error());
  return std::move(*r);
}

Result<std::string> arg_chat_key(const Json& args) {
  if (auto key = text_arg(args, "key")) return *key;
  return fail(kNoChatKey);
}

template <class T>
Json plain(const T& value) {
  return Json::parse(json::to_ordered_value(value).dump());
}

Json cli_status_object(const AgentStatus& st) { return Json{{"found", st.found}, {"logged_in", st.logged_in}}; }

Json serialize_model_list(const std::vector<ModelOption>& models) {
  Json out = Json::array();
  for (const auto& m : models) {
    Json efforts = Json::array();
    for (const auto& e : m.efforts)
      efforts.push_back({{"id", e.id}, {"label", e.label}, {"hint", e.hint}, {"model", e.model}});
    out.push_back({{"id", m.id},
                   {"label", m.label},
                   {"hint", m.hint},
                   {"group", m.group},
                   {"efforts", std::move(efforts)},
                   {"effort", m.effort}});
  }
  return out;
}

// Answers from a phone: a small object of short texts, else none at all.
std::optional<Json> small_string_list(const Json& value) {
  if (!value.is_object() || value.size() > 8) return std::nullopt;
  for (const auto& [k, v] : value.items())
    if (!v.is_string() || v.get_ref<const std::string&>().size() > 2000) return std::nullopt;
  return value;
}

void lower_prefs(std::map<AgentKind, Pref>& prefs) {
  for (auto& [kind, pref] : prefs) pref.mode = remote_device_mode(kind, pref.mode);
}

// Bytes a line takes inside the reply, where it travels as a JSON string:
// quotes, backslashes and control characters grow when escaped, so a chat
// dense with them would pass a count of raw bytes and then fail the
// reply's own cap.
std::size_t encoded_size(const std::string& line) {
  std::size_t n = 2;
  for (unsigned char c : line) {
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') n += 2;
    else if (c < 0x20) n += 6;
    else n += 1;
  }
  return n;
}

constexpr const char* kCutMark = "[… cortado aqui: a mensagem inteira está no PC]\n\n";

// Cuts every text of a line longer than `keep` bytes to its last `keep`
// bytes, the mark on top of what is left: the end of an answer (its newest
// lines, its conclusion) is what a phone opening the chat needs. The cut
// starts on a line's start when one is near, else on a character's start;
// the line keeps its kind and its place.
void cut_texts(Json& v, std::size_t keep) {
  if (v.is_string()) {
    auto& t = v.get_ref<std::string&>();
    if (t.size() <= keep) return;
    std::size_t at = t.size() - keep;
    const std::size_t near = t.find('\n', at);
    if (near != std::string::npos && near - at < std::min<std::size_t>(keep / 8, 2000)) at = near + 1;
    while (at < t.size() && (static_cast<unsigned char>(t[at]) & 0xC0) == 0x80) ++at;
    t = kCutMark + t.substr(at);
  } else if (v.is_array() || v.is_object()) {
    for (auto& item : v) cut_texts(item, keep);
  }
}

// A line too large for `room` bytes, its texts cut as little as lets it
// fit; nothing when even its cut form does not fit.
std::optional<std::string> cut_line(const std::string& line, std::size_t room) {
  const Json value = Json::parse(line, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  const auto cut_to = [&](std::size_t keep) {
    Json copy = value;
    cut_texts(copy, keep);
    return copy.dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  // What a text keeps grows with `keep`: the longest cut that fits is
  // searched for, to within a small share of the room.
  std::optional<std::string> best;
  std::size_t low = 256, high = room;
  while (low <= high) {
    const std::size_t keep = low + (high - low) / 2;
    std::string text = cut_to(keep);
    if (encoded_size(text) <= room) {
      best = std::move(text);
      if (high - keep < std::max<std::size_t>(room / 256, 64)) break;
      low = keep + 1;
    } else {
      high = keep - 1;
    }
  }
  return best;
}

// The newest lines are kept while the replay and the live lines fit. A line
// that does not fit whole is cut, with a mark, to the room left less what
// the lines before it need (at most half of that room), so the question of
// an answer larger than the cap still comes and the cap is filled; once one
// cannot be kept even so, it and every older line stay on the PC, and the
// first line says so. The chat is never emptied.
void cap_replay(SessionStatus& st) {
  static const std::string top =
      Json{{"type", "qox_note"},
           {"cut", true},
           {"text", "As mensagens mais antigas desta conversa estão só no PC; aqui aparecem as mais recentes."}}
          .dump();
  std::size_t total = 0;
  for (const auto& l : st.live) total += encoded_size(l);
  std::vector<std::size_t> before(st.lines.size() + 1, 0);  // bytes of the lines before each
  for (std::size_t i = 0; i < st.lines.size(); ++i) before[i + 1] = before[i] + encoded_size(st.lines[i]);
  if (total + before.back() <= kReplayCap) return;
  total += encoded_size(top);
  std::vector<std::string> kept;  // newest first
  std::size_t i = st.lines.size();
  for (; i > 0; --i) {
    std::string& line = st.lines[i - 1];
    const std::size_t n = before[i] - before[i - 1];
    if (total + n <= kReplayCap) {
      total += n;
      kept.push_back(std::move(line));
      continue;
    }
    const std::size_t left = total < kReplayCap ? kReplayCap - total : 0;
    const std::size_t room = left - std::min(before[i - 1], left / 2);
    auto part = room >= kCutRoomMin ? cut_line(line, room) : std::nullopt;
    if (!part) break;
    total += encoded_size(*part);
    kept.push_back(std::move(*part));
  }
  if (i > 0) kept.push_back(top);
  std::reverse(kept.begin(), kept.end());
  st.lines = std::move(kept);
}

Result<Json> chat_open(AppState& s, const Json& args) {
  auto kind = read_record<AgentKind>(args, "provider");
  if (!kind) return fail(kind.error());
  const Json& r = member(args, "replay");
  const bool replay = r.is_boolean() ? r.get<bool>() : true;
  auto key = arg_chat_key(args);
  if (!key) return fail(key.error());
  // Unlike the page, a phone's look neither marks the chat seen nor tells
  // the chat list; a playing orchestra completes it as on the page.
  SessionStatus st = open_session(s.sessions, *key, *kind, replay);
  if (s.orchestras) {
    if (auto view = orchestra_view(*s.orchestras, *key)) {
      if (replay) apply_orchestra_view(*view, st.lines, st.live);
      else st.live = std::move(view->lines);
      st.orq = true;
    }
  }
  cap_replay(st);
  return Json::parse(session_status_json(st).dump());
}

// A mark as a phone writes it, else nothing.
std::optional<std::string> mark_of(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  const auto& t = v.get_ref<const std::string&>();
  if (t.empty() || t.size() > kMarkMax) return std::nullopt;
  for (unsigned char c : t)
    if (!std::isalnum(c) && c != '-' && c != '_') return std::nullopt;
  return t;
}

// The marked messages whose request is running now: a question about one
// of them waits for its outcome, which the chat's log then holds.
struct MarksInFlight {
  std::mutex mutex;
  std::condition_variable settled;
  std::multiset<std::string> marks;  // chat key, "\n", mark
};

MarksInFlight& marks_in_flight() {
  static MarksInFlight m;
  return m;
}

class MarkRunning {
 public:
  explicit MarkRunning(std::string id) : id_(std::move(id)) {
    if (id_.empty()) return;
    std::lock_guard lock(marks_in_flight().mutex);
    marks_in_flight().marks.insert(id_);
  }
  ~MarkRunning() {
    if (id_.empty()) return;
    auto& m = marks_in_flight();
    {
      std::lock_guard lock(m.mutex);
      m.marks.erase(m.marks.find(id_));
    }
    m.settled.notify_all();
  }
  MarkRunning(const MarkRunning&) = delete;
  MarkRunning& operator=(const MarkRunning&) = delete;

 private:
  std::string id_;
};

Result<Json> chat_send(AppState& s, const Json& args) {
  auto msg = read_record<Message>(args, "msg");
  if (!msg) return fail(msg.error());
  Policy policy;
  policy.deny_all = msg->policy.deny_all;
  policy.from_device = true;
  msg->policy = policy;
  msg->mode = remote_device_mode(msg->provider, msg->mode);
  lower_prefs(msg->team);
  auto key = arg_chat_key(args);
  if (!key) return fail(key.error());
  const auto mark = mark_of(member(args, "sent"));
  if (mark) msg->sent_mark = *mark;
  const MarkRunning running(mark ? *key + "\n" + *mark : std::string());
  if (auto st = start_turn(s.sessions, *key, std::move(*msg)); !st) return fail(st.error());
  return Json(nullptr);
}

// What the PC holds of the phone's marked messages: "na fila" while one
// waits in the chat's queue, "chegou" once the chat's log holds it,
// "não chegou" when neither does, and "incerto" while its own request is
// still running past the wait.
Result<Json> chat_sent(AppState& s, const Json& args) {
  auto key = arg_chat_key(args);
  if (!key) return fail(key.error());
  const Json& asked = member(args, "marks");
  if (!asked.is_array() || asked.size() > kMarksAsked) return fail(kMalformed + std::string("marks"));
  std::vector<std::string> marks;
  for (const auto& v : asked)
    if (auto m = mark_of(v)) marks.push_back(*m);
  std::set<std::string> running;
  {
    auto& m = marks_in_flight();
    std::unique_lock lock(m.mutex);
    const auto until = std::chrono::steady_clock::now() + kMarkSettle;
    const auto busy = [&] {
      for (const auto& mark : marks)
        if (m.marks.count(*key + "\n" + mark)) return true;
      return false;
    };
    m.settled.wait_until(lock, until, [&] { return !busy(); });
    for (const auto& mark : marks)
      if (m.marks.count(*key + "\n" + mark)) running.insert(mark);
  }
  std::set<std::string> queued;
  if (s.sessions) {
    std::lock_guard lock(s.sessions->mutex);
    if (const auto it = s.sessions->sessions.find(*key); it != s.sessions->sessions.end())
      for (const auto& m : it->second.queue)
        if (!m.sent_mark.empty()) queued.insert(m.sent_mark);
  }
  std::set<std::string> logged;
  for (const auto& line : chat_log_lines(s.chats_dir, *key)) {
    if (line.find("\"sent\":") == std::string::npos || line.find("\"qox_user\"") == std::string::npos) continue;
    const Json v = Json::parse(line, nullptr, false);
    if (!v.is_object() || v.value("type", std::string()) != "qox_user") continue;
    if (const auto it = v.find("sent"); it != v.end() && it->is_string()) logged.insert(it->get<std::string>());
  }
  Json out = Json::object();
  for (const auto& mark : marks) {
    if (running.count(mark)) out[mark] = "incerto";
    else if (queued.count(mark)) out[mark] = "na fila";
    else if (logged.count(mark)) out[mark] = "chegou";
    else out[mark] = "não chegou";
  }
  return out;
}

Result<Json> chat_respond(AppState& s, const Json& args) {
  const auto request_id = text_arg(args, "requestId");
  if (!request_id) return fail(kNoRequestId);
  const auto answers = small_string_list(member(args, "answers"));
  const bool allow = flag_arg(args, "allow");
  const bool always = flag_arg(args, "always");
  auto key = arg_chat_key(args);
  if (!key) return fail(key.error());
  if (auto st = answer_request(s.sessions, *key, *request_id, allow, always, answers); !st) return fail(st.error());
  return Json(nullptr);
}

Result<Json> orq_run(AppState& s, const Json& args) {
  auto req = read_record<Request>(args, "req");
  if (!req) return fail(req.error());
  req->no_ask = false;
  req->from_device = true;
  lower_prefs(req->prefs);
  auto key = arg_chat_key(args);
  if (!key) return fail(key.error());
  if (auto err = request_folder_error(*req)) return fail(*err);
  if (!s.orchestras) return fail(kNotYetAvailable);
  // The participants' chats follow the working folder, as on the page.
  req->folder = normalize_path(req->cwd);
  if (auto err = start_orchestra(s.orchestras, *key, std::move(*req))) return fail(*err);
  return Json(nullptr);
}

// A JSON number written as a non-negative integer, else `otherwise`.
std::uint64_t count_arg(const Json& args, const char* name, std::uint64_t otherwise) {
  const Json& v = member(args, name);
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return otherwise;
}

Result<Json> file_op(ReceivedFiles& rf, const std::string& device, const std::string& name, const Json& args) {
  if (name == "file_begin") {
    auto id = receive_file_begin(rf, device, text_arg(args, "name").value_or(""), count_arg(args, "size", 0));
    if (!id) return fail(id.error());
    return Json{{"id", *id}};
  }
  if (name == "file_chunk") {
    const auto id = text_arg(args, "id");
    if (!id) return fail(kNoFileId);
    const auto piece = crypto::b64url_decode(text_arg(args, "data").value_or(""));
    if (!piece) return fail(kUnreadablePiece);
    const auto at = count_arg(args, "at", std::numeric_limits<std::uint64_t>::max());
    auto tot = receive_file_chunk(rf, device, *id, at, *piece);
    if (!tot) return fail(tot.error());
    return Json{{"tot", *tot}};
  }
  const std::string id = text_arg(args, "id").value_or("");
  if (name == "file_end") {
    auto path = receive_file_end(rf, device, id);
    if (!path) return fail(path.error());
    return Json{{"path", *path}};
  }
  receive_file_cancel(rf, device, id);
  return Json(nullptr);
}

}  // namespace

std::string remote_device_mode(AgentKind kind, const std::string& mode) {
  if (mode == "full") return "write";
  if (mode == "auto") return "manual";
  // The modes that still ask before acting; any other word could mean
  // something the program approves by itself.
  static const std::vector<std::string> claude{"", "manual", "plan", "acceptEdits"};
  static const std::vector<std::string> others{"", "manual", "read", "write"};
  const auto& allowed = kind == AgentKind::claude ? claude : others;
  return std::find(allowed.begin(), allowed.end(), mode) != allowed.end() ? mode : "manual";
}

Result<RemoteStatus> forget_remote_device(AppState& s, const std::string& id) {
  if (!s.remote_access) return RemoteStatus{};
  bool others = false;
  {
    std::lock_guard lock(s.remote_access->settings_mutex);
    for (const auto& d : s.remote_access->settings.devices) others = others || d.id != id;
  }
  // Before the device list changes, so the "remote" event it sends finds
  // the notices gone too. A push.json that refuses the change stops it
  // there: the device stays paired with its notices.
  auto subscriptions = push_subscriptions(*s.push_state);
  if (auto st = forget_device_subscriptions(*s.push_state, id, !others); !st) return fail(st.error());
  auto forgotten = remote_forget(*s.remote_access, id);
  if (!forgotten) {
    // Still paired: its notices come back as well (the writer logs a
    // failure of that too).
    if (auto st = restore_push_subscriptions(*s.push_state, std::move(subscriptions)); !st) {
    }
    return fail(forgotten.error());
  }
  // Once more now that the device is gone: a subscription that a request
  // of it added in between is taken out here, or by the request itself,
  // which looks at the paired list after adding it (the writer logs a
  // failure).
  if (auto st = forget_device_subscriptions(*s.push_state, id, !others); !st) {
  }
  return forgotten;
}

Result<Json> remote_call(AppState& s, Shell& shell, RemoteHost* host, const std::string& name, const Json& args,
                         const std::string& device) {
  // Checked when the request runs: a device removed after its session
  // opened (or while its request waited) can do nothing more.
  if (!device.empty() && s.remote_access && !device_paired(*s.remote_access, device)) return fail(kDeviceNotPaired);
  if (name == "scan") return plain(scan::scan_and_record(s.store.mutex, s.store.value));
  if (name == "models")
    return Json{{"codex", serialize_model_list(codex_model_list())},
                {"antigravity", serialize_model_list(antigravity_model_list())},
                {"kilo", serialize_model_list(kilo_model_list())}};
  if (name == "assistants") {
    Json out = Json::object();
    out["claude"] = cli_status_object(claude_status());
    out["codex"] = cli_status_object(codex_status());
    out["antigravity"] = cli_status_object(antigravity_status());
    out["kilo"] = cli_status_object(kilo_status());
    return out;
  }
  if (name == "limits_get") return plain(refresh_codex_limits(s.limits_store));
  if (name == "fav_list") {
    std::vector<Favorite> favorites;
    {
      std::lock_guard lock(s.store.mutex);
      favorites = favorites_snapshot(s.store.value);
    }
    return plain(favorites);
  }
  if (name == "history_list") return plain(scan::history_list(s.store.mutex, s.store.value));
  if (name == "chat_open") return chat_open(s, args);
  if (name == "chat_send") return chat_send(s, args);
  if (name == "chat_sent") return chat_sent(s, args);
  if (name == "chat_respond") return chat_respond(s, args);
  if (name == "chat_interrupt") {
    auto key = arg_chat_key(args);
    if (!key) return fail(key.error());
    interrupt_chat(s.sessions, *key);
    return Json(nullptr);
  }
  if (name == "chat_leave") {
    // The page may still be showing the chat.
    if (shell.main_window_exists()) return Json(nullptr);
    auto key = arg_chat_key(args);
    if (!key) return fail(key.error());
    leave_chat(s.sessions, *key);
    return Json(nullptr);
  }
  if (name == "orq_run") return orq_run(s, args);
  if (name == "orq_stop") {
    auto key = arg_chat_key(args);
    if (!key) return fail(key.error());
    if (s.orchestras) stop_orchestra(*s.orchestras, *key);
    return Json(nullptr);
  }
  if (name == "push_key") return push_key(*s.push_state);
  if (name == "push_subscribe") {
    if (device.empty() || !s.remote_access) return push_subscribe(*s.push_state, host, args, device);
    auto access = s.remote_access;
    return push_subscribe(*s.push_state, host, args, device, [&] { return device_paired(*access, device); });
  }
  if (name == "push_forget") return push_forget(*s.push_state, host, args);
  // The phone forgets its pairing: the PC forgets it too.
  if (name == "unpair" && !device.empty()) {
    if (auto forgotten = forget_remote_device(s, device); !forgotten) return fail(forgotten.error());
    return Json(nullptr);
  }
  if (name == "file_begin" || name == "file_chunk" || name == "file_end" || name == "file_cancel")
    return file_op(s.received_files, device, name, args);
  return fail(kNotRemote);
}

}  // namespace qox
