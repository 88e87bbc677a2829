// The automations' commands ("agents_list" … "agents_answer") and their
// background thread: the reminder thread that fires schedules.
#include <filesystem>
#include <system_error>

#include "agents/definition.h"
#include "agents/runs.h"
#include "agents/schedule.h"
#include "app/app_state.h"
#include "app/commands.h"
#include "app/starts.h"
#include "json/record.h"
#include "platform/private_dirs.h"
#include "platform/log.h"

namespace qox {

namespace {
using Json = nlohmann::json;

// An absent key, a null and a value that is not text all read as "". The handlers do not tell
// these cases apart; the function that receives the empty text decides what it means.
std::string text_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Keeps "not given" apart from false. For "agents_set" with only {"enabled": false}, enabled
// becomes false and trusted becomes nullopt, so the two reach update_agent_switches as different
// things.
std::optional<bool> opt_bool(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// The command's body with the store, or the "not yet" answer without one.
template <class F>
auto with_store(F&& body) {
  // The body is kept inside the returned handler, while the store is looked up at each call, so a
  // store put in place after registration is still found. The handler's call operator is const, so
  // the body must be callable as const too.
  return [body = std::forward<F>(body)](AppState& s, const Json& args) -> Result<Answer> {
    if (!s.agents_store) return fail(kNotYetAvailable);
    return body(*s.agents_store, args);
  };
}

// The view's data, the agents folder and the rule of the chat that makes
// agents (with every agent written back for the assistant to change).
AgentsView agents_list(AgentsStore& store) {
  AgentsView view = agents_view(store);
  std::string blocks;
  for (const auto& a : view.agents) {
    // The separator goes before each block but the first, so nothing is added ahead of the first
    // or after the last.
    if (!blocks.empty()) blocks += "\n";
    blocks += agent_block(a);
  }
  // Without agents the hint is BUILD_HINT alone, with no sentence announcing an empty list. The
  // explicit std::string gives both branches one type and lets the + chain start on a string.
  view.hint = blocks.empty() ? std::string(BUILD_HINT)
                             : std::string(BUILD_HINT) +
                                   " Os agentes que já existem, para o caso de a pessoa querer mudar um:\n" + blocks;
  // The folder is named only once ensure_private_dir_beneath reports success. Otherwise view.home
  // stays as agents_view left it and the list is still answered, so a folder that cannot be made
  // does not hide the agents.
  if (!store.home.empty() && ensure_private_dir_beneath(store.home.parent_path(), store.home))
    view.home = store.home.string();
  return view;
}

}  // namespace

// Every handler here is wrapped in with_store, so the bodies can take the store by reference. A
// new command that needs the store should be wrapped the same way.
void register_agents_commands(CommandTable& t) {
  t.set("agents_list", with_store([](AgentsStore& st, const Json&) -> Result<Answer> {
          return json::to_ordered_value(agents_list(st));
        }));
  t.set("agents_preview", with_store([](AgentsStore& st, const Json& a) -> Result<Answer> {
          // The host's clock wins over the system's when the store has a host. The parser gets
          // only the text and this time, not the store, so a preview saves nothing.
          const LocalNow now = st.host ? st.host->local_now() : local_now();
          auto agent = parse_agent_block(text_arg(a, "block"), now);
          if (!agent) return fail(agent.error());
          return json::to_ordered_value(*agent);
        }));
  t.set("agents_save", with_store([](AgentsStore& st, const Json& a) -> Result<Answer> {
          auto agent = save_agent_block(st, text_arg(a, "block"));
          if (!agent) return fail(agent.error());
          return json::to_ordered_value(*agent);
        }));
  t.set("agents_set", with_store([](AgentsStore& st, const Json& a) -> Result<Answer> {
          if (auto r = update_agent_switches(st, text_arg(a, "id"), opt_bool(a, "enabled"), opt_bool(a, "trusted")); !r)
            return fail(r.error());
          return Answer(nullptr);
        }));
  t.set("agents_delete", with_store([](AgentsStore& st, const Json& a) -> Result<Answer> {
          if (auto r = delete_agent(st, text_arg(a, "id")); !r) return fail(r.error());
          return Answer(nullptr);
        }));
  t.set("agents_run", with_store([](AgentsStore& st, const Json& a) -> Result<Answer> {
          auto id = start_agent_run(st, text_arg(a, "id"), "você mandou rodar", "", true, false);
          if (!id) return fail(id.error());
          return Answer(*id);
        }));
  t.set("agents_stop", with_store([](AgentsStore& st, const Json& a) -> Result<Answer> {
          // Nothing is read back from the call, so the null answer does not tell the page whether
          // a run was really stopped.
          stop_agent_run(st, text_arg(a, "id"));
          return Answer(nullptr);
        }));
  t.set("agents_noticed", with_store([](AgentsStore& st, const Json&) -> Result<Answer> {
          agents_noticed(st);
          return Answer(nullptr);
        }));
  t.set("agents_answer", with_store([](AgentsStore& st, const Json& a) -> Result<Answer> {
          auto it = a.find("allow");
          // Only a JSON true allows. An absent key, null, 1 or the text "true" all count as a
          // refusal, so a malformed answer cannot grant anything.
          const bool allow = it != a.end() && it->is_boolean() && it->get<bool>();
          if (auto r = answer_agent_run(st, text_arg(a, "run"), allow); !r) return fail(r.error());
          return Answer(nullptr);
        }));
}

void register_agents_starts(BackgroundStarts& starts) {
  // Only stores the function; the thread starts when it is called with a store. This is a plain
  // assignment, so it replaces whatever was in the slot. A null store is skipped silently, and a
  // thread that cannot start is logged without stopping the rest.
  starts.reminders = [](const std::shared_ptr<AgentsStore>& store) {
    if (store && !reminder_ticker_thread(store)) write_log("não consegui começar a thread dos lembretes");
  };
}

}  // namespace qox
