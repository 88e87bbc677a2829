/*
 * Holds the list of command names with the arguments each one takes, and the table that ties a
 * name to the function answering it. The register functions fill the table through set, which
 * refuses a name absent from the list; set_own_thread can then mark a name already filled.
 * Whichever JSON type a command's function answers in, set derives the other form, so get and
 * get_answer can both serve it. The lookups give null or false for a name with no function.
 */
#include <stdexcept>

#include "app/commands.h"

namespace qox {

// A row is a name and its arguments, as key and kind, and has to agree with what the command's
// function reads. "play", for one, declares "favId" as OptText and reads it with opt_arg, while
// "steps" and "name" are read with arg.
const std::vector<CommandDecl>& declared_commands() {
  using K = ArgKind;
  // Built once, on the first call, and kept until the program ends, so the pointers find_command
  // hands out into it stay good.
  static const std::vector<CommandDecl> decls = {
      // Application shell.
      {"reveal_path", {{"path", K::Text}}},
      {"browser_info", {}},
      {"open_url", {{"url", K::Text}}},
      {"autostart_get", {}},
      {"autostart_set", {{"enabled", K::Bool}}},
      {"theme_set", {{"light", K::Bool}}},
      {"reads_get", {}},
      {"reads_set", {{"free", K::Bool}}},
      {"update_status", {}},
      {"update_check", {}},
      {"update_install", {}},
      {"tray_info", {}},
      {"app_quit", {}},
      // Chat sessions.
      {"chat_open", {{"key", K::Text}, {"provider", K::AgentKind}, {"replay", K::Bool}}},
      {"chat_send", {{"key", K::Text}, {"msg", K::Message}}},
      {"chat_respond",
       {{"key", K::Text}, {"requestId", K::Text}, {"allow", K::Bool}, {"always", K::Bool}, {"answers", K::OptJson}}},
      {"chat_interrupt", {{"key", K::Text}}},
      {"chat_leave", {{"key", K::Text}}},
      {"chat_stop", {{"key", K::Text}}},
      {"chat_clear", {{"key", K::Text}}},
      {"chat_unqueue", {{"key", K::Text}}},
      {"chat_hurry", {{"key", K::Text}}},
      {"chats_list", {}},
      {"chats_note", {{"notes", K::ChatNoteList}, {"sweep", K::Bool}}},
      {"chats_rename", {{"cwd", K::Text}, {"title", K::Text}}},
      {"chats_delete", {{"cwd", K::Text}}},
      {"chats_seen", {{"key", K::Text}}},
      {"new_free_chat", {}},
      {"new_project", {{"name", K::Text}}},
      {"projects_dir", {}},
      {"paste_image", {{"data", K::Text}}},
      {"file_info", {{"paths", K::TextList}}},
      // Agent backends and usage limits.
      {"claude_info", {}},
      {"codex_info", {}},
      {"antigravity_info", {}},
      {"kilo_info", {}},
      {"claude_login", {}},
      {"codex_login", {}},
      {"antigravity_login", {}},
      {"kilo_login", {}},
      {"codex_models", {}},
      {"antigravity_models", {}},
      {"kilo_models", {}},
      {"limits_get", {}},
      {"limits_ask_claude", {}},
      {"limits_ask_antigravity", {}},
      // Local processes and dev servers.
      {"scan", {}},
      {"processes_view", {{"view", K::ProcessView}}},
      {"kill_roots", {{"roots", K::U32List}}},
      {"kill_category", {{"category", K::Text}}},
      {"play", {{"steps", K::FavoriteStepList}, {"name", K::Text}, {"favId", K::OptText}}},
      {"fav_list", {}},
      {"fav_save", {{"fav", K::Favorite}}},
      {"fav_delete", {{"id", K::Text}}},
      {"history_list", {}},
      {"history_clear", {}},
      {"self_stats", {}},
      {"watch_get", {}},
      {"watch_check", {}},
      // Automations and orchestration.
      {"agents_list", {}},
      {"agents_preview", {{"block", K::Text}}},
      {"agents_save", {{"block", K::Text}}},
      {"agents_set", {{"id", K::Text}, {"enabled", K::OptBool}, {"trusted", K::OptBool}}},
      {"agents_delete", {{"id", K::Text}}},
      {"agents_run", {{"id", K::Text}}},
      {"agents_stop", {{"id", K::Text}}},
      {"agents_noticed", {}},
      {"agents_answer", {{"run", K::Text}, {"allow", K::Bool}}},
      {"orq_run", {{"key", K::Text}, {"req", K::Request}}},
      {"orq_stop", {{"key", K::Text}}},
      // Assistant tool server and knowledge.
      {"memory_get", {{"cwd", K::Text}}},
      {"memory_set", {{"cwd", K::Text}, {"notes", K::OptText}, {"off", K::OptBool}, {"clear", K::OptBool}}},
      {"knowledge_get", {}},
      {"knowledge_set_user", {{"text", K::Text}}},
      {"skill_read", {{"name", K::Text}}},
      {"skill_delete", {{"name", K::Text}}},
      {"wa_scan", {}},
      {"wa_clean", {}},
      // Remote access and push notifications.
      {"remote_status", {}},
      {"remote_set", {{"enabled", K::Bool}, {"relay", K::Text}}},
      {"remote_pair", {}},
      {"remote_pair_cancel", {}},
      {"remote_forget", {{"id", K::Text}}},
      {"push_devices", {}},
      {"push_test", {}},
      // WhatsApp bridge and messaging assistant.
      {"whatsapp_get", {{"fresh", K::OptBool}}},
      {"whatsapp_connect", {}},
      {"whatsapp_disconnect", {}},
      {"whatsapp_answer", {{"id", K::Text}, {"allow", K::Bool}}},
      {"whatsapp_speech", {}},
      {"whatsapp_qox", {{"on", K::Bool}, {"who", K::AgentKind}, {"mode", K::Text}}},
      // Deploy accounts and servers.
      {"accounts_list", {}},
      {"accounts_add", {{"kind", K::Provider}, {"label", K::Text}, {"token", K::Text}}},
      {"accounts_remove", {{"id", K::Text}}},
      {"accounts_refresh", {{"id", K::Text}}},
      {"accounts_for", {{"cwd", K::Text}}},
      {"server_get", {}},
      {"server_set", {{"config", K::Config}}},
      {"server_status", {}},
      {"server_restart", {{"service", K::Text}}},
      {"server_log", {{"service", K::Text}}},
      {"server_reboot", {}},
      {"server_deploy", {}},
      {"server_deploy_stop", {}},
  };
  return decls;
}

const CommandDecl* find_command(std::string_view name) {
  // Byte-exact: no case folding, trimming or prefixes.
  for (const auto& s : declared_commands()) {
    if (s.name == name) return &s;
  }
  // Null tells an undeclared name, which both forms of set turn into an exception.
  return nullptr;
}

// For functions that answer in plain json; the ordered form is derived from them.
void CommandTable::set(std::string_view name, CommandFn fn) {
  // A misspelt name fails while the table is being filled, not later when the page calls it.
  if (!find_command(name)) throw std::logic_error("comando não declarado: " + std::string(name));
  // The wrapper captures a copy, because fn itself is moved into the handler afterwards; the two
  // forms run separate copies of one function.
  AnswerFn answer = [fn](AppState& s, const nlohmann::json& a) -> Result<Answer> {
    auto r = fn(s, a);
    if (!r) return fail(r.error());
    // Plain json keeps object keys sorted by name, and the ordered form inherits that order. A
    // command whose declared order matters must answer an Answer from the start.
    return Answer(std::move(*r));
  };
  // Setting a name again replaces its whole handler, and an own-thread mark made earlier does not
  // carry over.
  fns_[std::string(name)] = Handler{std::move(fn), std::move(answer)};
}

// For functions that answer in ordered JSON; here it is the plain form that is derived.
void CommandTable::set(std::string_view name, AnswerFn fn) {
  if (!find_command(name)) throw std::logic_error("comando não declarado: " + std::string(name));
  CommandFn plain = [fn](AppState& s, const nlohmann::json& a) -> Result<nlohmann::json> {
    auto r = fn(s, a);
    if (!r) return fail(r.error());
    // The written order is lost on this side: the "browser_info" answer, written as "name" then
    // "found", reads "found" then "name" in the plain form.
    return nlohmann::json(std::move(*r));
  };
  fns_[std::string(name)] = Handler{std::move(plain), std::move(fn)};
}

// The pointer leads into the table, which keeps the function; a later set of the same name changes
// what it points to.
const CommandFn* CommandTable::get(std::string_view name) const {
  auto it = fns_.find(name);
  return it == fns_.end() ? nullptr : &it->second.json;
}

const AnswerFn* CommandTable::get_answer(std::string_view name) const {
  auto it = fns_.find(name);
  return it == fns_.end() ? nullptr : &it->second.answer;
}

void CommandTable::set_own_thread(std::string_view name) {
  auto it = fns_.find(name);
  // Being declared is not enough here: the name must already have been set, so a mark placed too
  // early shows up at once.
  if (it == fns_.end()) throw std::logic_error("comando sem função: " + std::string(name));
  it->second.own_thread = true;
}

bool CommandTable::own_thread(std::string_view name) const {
  auto it = fns_.find(name);
  // A name with no function is not an error here, unlike in set_own_thread; it counts as not
  // needing its own thread.
  return it != fns_.end() && it->second.own_thread;
}

}  // namespace qox
