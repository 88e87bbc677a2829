/*
 * Connects the automation, remote and server modules to the running application through the host
 * interfaces they call. Page updates go out as events, while news of an automation can also reach
 * the log, the main window, the paired phones and the person's WhatsApp chat. The session and
 * remote calls fetch the application state each time and give up or report unavailability while
 * there is none. The factory functions at the end hand out the implementations behind their
 * interfaces.
 */
#include "app/hosts_impl.h"

#include <algorithm>

#include "accounts/fetch.h"
#include "agents/schedule.h"
#include "app/app_state.h"
#include "app/commands.h"
#include "app/events.h"
#include "app/remote_ops.h"
#include "platform/credential_store.h"
#include "platform/log.h"
#include "remote/push.h"
#include "session/chat_commands.h"
#include "session/chat_key.h"
#include "text/text.h"
#include "whatsapp/bridge.h"

namespace qox {
namespace {

// Supplies emit for any host interface and keeps the application alive through a shared handle.
// The server host uses it directly, without a subclass.
template <class Base>
class AppHost : public Base {
 public:
  explicit AppHost(std::shared_ptr<App> app) : app_(std::move(app)) {}
  void emit(const std::string& event, const nlohmann::json& payload) override { emit_event(event, payload); }

 protected:
  std::shared_ptr<App> app_;
};

// Also true for an agent with no steps, since all_of holds on an empty range.
bool only_notices(const Agent& agent) {
  return std::all_of(agent.steps.begin(), agent.steps.end(), [](const Step& s) { return s.kind == "notice"; });
}

// A notice to the paired phones, tagged by the agent so that a newer one
// replaces the older on the phone; sent whatever the window.
void push_agent_notice(App& app, const Agent& agent, std::string title, std::string body) {
  if (const auto s = app.state()) notify_devices(s->push_state, std::move(title), std::move(body), "agente:" + agent.id);
}

// A message in the person's own WhatsApp chat; say_to_self sends it only
// while the link and the messaging assistant are on.
void tell_whatsapp(App& app, const std::string& label, const std::string& text) {
  const auto s = app.state();
  if (s && s->whatsapp_bridge) say_to_self(*s->whatsapp_bridge, qox_notice_text(label, text));
}

std::string agent_short_name(const Agent& agent) { return "agente “" + agent.name + "”"; }

// Any mode other than "read" is described as editing files. A notice or gate step returns earlier,
// so its mode and assignee are not shown.
std::string step_summary(const Step& step) {
  if (step.kind == "notice") return step.name + " (aviso)";
  if (step.kind == "gate") return step.name + " (você confere)";
  return step.name + " (" + std::string(agent_short_name(step.who)) + ", " +
         (step.mode == "read" ? "só lê" : "edita arquivos") + ")";
}

// The window side, the log and the phones of the automations' notices, and
// their turns in the chat sessions, and the person's own WhatsApp chat.
class AgentsHostImpl : public AgentsHost {
 public:
  explicit AgentsHostImpl(std::shared_ptr<App> app) : app_(std::move(app)) {}

  // Returns an error text when the application state is not there yet; otherwise the result is
  // that of send_from_outside.
  std::optional<std::string> send_message(const std::string& key, const AgentTurn& turn,
                                          const TurnLineFn& on_line) override {
    const auto sessions = this->sessions();
    if (!sessions) return std::string(kNotYetAvailable);
    // Works on a copy, because the turn is const: its own permissions replace those in the
    // message's policy before sending.
    Message msg = turn.message;
    msg.policy.allowed_tools = turn.allowed;
    msg.policy.unattended = turn.unattended;
    msg.policy.free_reads = turn.free_reads;
    return send_from_outside(sessions, key, std::move(msg), on_line);
  }
  void forget_chat(const std::string& key) override {
    // An automation's own chat starting over: a log the disk keeps is only
    // read by the next turn (the failure is logged where it happened).
    if (const auto sessions = this->sessions()) {
      if (auto st = clear_chat(sessions, key); !st) {
      }
    }
  }
  void halt_chat(const std::string& key) override {
    if (const auto sessions = this->sessions()) stop_chat(sessions, key);
  }
  void interrupt_turn(const std::string& key) override {
    if (const auto sessions = this->sessions()) interrupt_chat(sessions, key);
  }
  void emit_agents() override { emit_event("agents", nullptr); }
  // Sent when a run stops to wait for the person. The phones get the whole reason, while the
  // WhatsApp text is cut to 600 characters so that the reply instructions after it stay close.
  void send_run_asking(const Agent& agent, const std::string& why) override {
    app_->shell().show_main_window_for_attention(false);
    push_agent_notice(*app_, agent, "O agente “" + agent.name + "” espera você", why);
    tell_whatsapp(*app_, agent_short_name(agent),
                  "Parou esperando você.\n" + first_chars(why, 600) +
                      "\n\nResponda *Qox sim* para seguir ou *Qox não* para parar (o que foi produzido até aqui está "
                      "no Qox Util).");
  }
  // Every outcome is logged, but how far it travels depends on the run. Agents made of notices
  // stop at the window, because their text goes out through send_agent_notice; runs that ended as
  // "nothing" or "stopped" go no further than the log; the rest reach window, phones and WhatsApp.
  void send_run_outcome(const Agent& agent, const Run& run) override {
    write_log("agente “" + agent.name + "”: " + run.state + " (" + run.cause + ")");
    if (only_notices(agent)) {
      if (!app_->shell().main_window_focused()) app_->shell().show_main_window_for_attention(false);
      return;
    }
    if (run.state == "nothing" || run.state == "stopped") return;
    if (!app_->shell().main_window_focused()) app_->shell().show_main_window_for_attention(false);
    // A failed run with the note "sem rede" reads "falhou (sem rede)", a done one reads
    // "concluído", and any other state shows its note as it is.
    const std::string status =
        run.state == "failed" ? "falhou (" + run.note + ")" : run.state == "done" ? "concluído" : run.note;
    std::string answer;
    // Searches backwards for the last step that produced text, skipping notices and blank results.
    // The run may hold fewer steps than the agent, so the shorter list sets the start: with 4
    // agent steps and 2 run steps, i begins at 1. If nothing is found the answer stays empty and
    // the WhatsApp text is the status alone.
    for (std::size_t i = std::min(agent.steps.size(), run.steps.size()); i-- > 0;) {
      if (agent.steps[i].kind == "notice" || trim_text(run.steps[i].text).empty()) continue;
      answer = first_chars(run.steps[i].text, 1200);
      break;
    }
    push_agent_notice(*app_, agent, "Agente “" + agent.name + "”: " + status, answer);
    tell_whatsapp(*app_, agent_short_name(agent), status + "." + (answer.empty() ? "" : "\n\n" + answer));
  }
  // An agent with nothing but notices is worded as a reminder on both channels; with other steps
  // the text is introduced as coming from the agent.
  void send_agent_notice(const Agent& agent, const std::string& text) override {
    app_->shell().show_main_window_for_attention(true);
    const bool reminder = only_notices(agent);
    push_agent_notice(*app_, agent, reminder ? "Lembrete: " + agent.name : "Agente “" + agent.name + "”", text);
    tell_whatsapp(*app_, reminder ? "lembrete" : agent_short_name(agent), text);
  }
  void notify_pending_agent(const Agent& agent) override {
    std::string steps;
    // The arrow goes in front of each step but the first, giving for example "A (aviso) → B (você
    // confere)".
    for (const auto& step : agent.steps) steps += (steps.empty() ? "" : " → ") + step_summary(step);
    const std::string summary = "Dispara " + describe_trigger(agent.trigger) + ". Passos: " + steps + ".";
    push_agent_notice(*app_, agent, "Um assistente montou o agente “" + agent.name + "”",
                      summary + " Está desligado até você ligar.");
    tell_whatsapp(*app_, agent_short_name(agent),
                  "Um assistente montou este agente e ele está desligado, esperando você.\n" + summary +
                      "\n\nResponda *Qox sim* para ligar ou *Qox não* para descartar (ele também está na aba Agentes "
                      "do Qox Util).");
  }
  // The qualified name reaches the free function; unqualified, it would find this method and
  // recurse without end.
  LocalNow local_now() override { return qox::local_now(); }

 private:
  // Looked up on each call instead of being stored, so a state that becomes available later is
  // picked up. Null means there is no state or no session table, and callers must check for it.
  std::shared_ptr<SessionTable> sessions() const {
    const auto state = app_->state();
    return state ? state->sessions : nullptr;
  }
  std::shared_ptr<App> app_;
};

class RemoteHostImpl : public AppHost<RemoteHost> {
 public:
  using AppHost::AppHost;
  Result<nlohmann::json> remote_host_call(const std::string& name, const nlohmann::json& args) override {
    // An empty device name stands for a call that names no particular device.
    return remote_device_call("", name, args);
  }
  Result<nlohmann::json> remote_device_call(const std::string& device, const std::string& name,
                                            const nlohmann::json& args) override {
    const auto s = app_ ? app_->state() : nullptr;
    if (!s) return fail(kNotYetAvailable);
    // Passes this host along as a plain pointer, so the callee can use it without sharing
    // ownership.
    return remote_call(*s, app_->shell(), this, name, args, device);
  }
  // The null payload carries no data: listeners learn just that the event happened, as with the
  // "agents" event.
  void emit_remote() override { emit_event("remote", nullptr); }
};

}  // namespace

// make_assistants_host: app/assistants_host.cpp.
std::shared_ptr<AgentsHost> make_agents_host(std::shared_ptr<App> app) {
  return std::make_shared<AgentsHostImpl>(std::move(app));
}
std::shared_ptr<RemoteHost> make_remote_host(std::shared_ptr<App> app) {
  return std::make_shared<RemoteHostImpl>(std::move(app));
}
std::shared_ptr<ServerHost> make_server_host(std::shared_ptr<App> app) {
  return std::make_shared<AppHost<ServerHost>>(std::move(app));
}
std::shared_ptr<CredentialStore> make_credential_store() { return make_system_credential_store(); }
std::shared_ptr<AccountsFetcher> make_accounts_fetcher() { return accounts::make_curl_accounts_fetcher(); }

}  // namespace qox
