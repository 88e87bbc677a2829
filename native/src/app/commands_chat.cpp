// The chat commands of the page: "chat_open", "chat_send", "chat_respond",
// "chat_interrupt", "chat_leave", "chat_stop", "chat_clear", "chat_unqueue",
// "chat_hurry".
#include "app/app_state.h"
#include "app/arg_readers.h"
#include "app/chats.h"
#include "app/commands.h"
#include "app/events.h"
#include "platform/clock.h"
#include "session/chat_commands.h"
#include "session/chat_log.h"
#include "session/permissions.h"

namespace qox {
namespace {

using Json = nlohmann::json;

// An operation on a chat key that answers null whatever happened.
CommandFn on_key(void (*op)(const std::shared_ptr<SessionTable>&, const std::string&)) {
  return [op](AppState& s, const Json& a) -> Result<Json> {
    op(s.sessions, arg<std::string>(a, "key"));
    return Json(nullptr);
  };
}

}  // namespace

SessionStatus open_chat(AppState& s, const std::string& key, AgentKind kind, bool replay) {
  // Opening does not depend on the mark: one the file refuses is taken back
  // (the chat stays unread, as the next start would show it).
  if (auto st = mark_chat_seen(s.chat_index, key, now_secs()); !st) {
  }
  emit_event("chats", nullptr);
  auto status = open_session(s.sessions, key, kind, replay);
  // While an orchestra plays here its lines come as live lines, and its
  // stored lines leave the replayed log so nothing shows twice.
  if (s.orchestras) {
    if (auto view = orchestra_view(*s.orchestras, key)) {
      if (replay) apply_orchestra_view(*view, status.lines, status.live);
      else status.live = std::move(view->lines);
      status.orq = true;
    }
  }
  return status;
}

void register_chat_commands(CommandTable& t) {
  t.set("chat_open", [](AppState& s, const Json& a) -> Result<Answer> {
    return session_status_json(
        open_chat(s, arg<std::string>(a, "key"), arg<AgentKind>(a, "provider"), arg<bool>(a, "replay")));
  });
  t.set("chat_send", [](AppState& s, const Json& a) -> Result<Json> {
    Message msg = arg<Message>(a, "msg");
    set_page_edit_folders(msg);
    if (auto st = start_turn(s.sessions, arg<std::string>(a, "key"), std::move(msg)); !st) return fail(st.error());
    return Json(nullptr);
  });
  t.set("chat_respond", [](AppState& s, const Json& a) -> Result<Json> {
    std::optional<Json> answers;
    if (const auto it = a.find("answers"); it != a.end() && !it->is_null()) answers = *it;
    if (auto st = answer_request(s.sessions, arg<std::string>(a, "key"), arg<std::string>(a, "requestId"),
                                 arg<bool>(a, "allow"), arg<bool>(a, "always"), answers);
        !st)
      return fail(st.error());
    return Json(nullptr);
  });
  t.set("chat_interrupt", on_key(interrupt_chat));
  t.set("chat_leave", on_key(leave_chat));
  t.set("chat_stop", on_key(stop_chat));
  t.set("chat_clear", [](AppState& s, const Json& a) -> Result<Json> {
    if (auto st = clear_chat(s.sessions, arg<std::string>(a, "key")); !st) return fail(st.error());
    return Json(nullptr);
  });
  t.set("chat_unqueue", on_key(unqueue_chat));
  t.set("chat_hurry", on_key(hurry_chat));
}

}  // namespace qox
