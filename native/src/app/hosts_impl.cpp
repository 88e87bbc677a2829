#include "app/hosts_impl.h"

#include <algorithm>

#include "accounts/fetch.h"
#include "app/app_state.h"
#include "app/commands.h"
#include "app/events.h"
#include "platform/credential_store.h"
#include "platform/log.h"
#include "session/chat_commands.h"

namespace qox {
namespace {

template <class Base>
class AppHost : public Base {
 public:
  explicit AppHost(std::shared_ptr<App> app) : app_(std::move(app)) {}
  void emit(const std::string& event, const nlohmann::json& payload) override { emit_event(event, payload); }

 protected:
  std::shared_ptr<App> app_;
};

// The window side and the log of the automations' notices, and their turns
// in the chat sessions. Phones and the person's WhatsApp are told by their
// own subsystems once they exist.
class AgentsHostImpl : public AgentsHost {
 public:
  explicit AgentsHostImpl(std::shared_ptr<App> app) : app_(std::move(app)) {}

  std::optional<std::string> send_message(const std::string& key, const AgentTurn& turn,
                                          const TurnLineFn& on_line) override {
    const auto sessions = this->sessions();
    if (!sessions) return std::string(kNotYetAvailable);
    Message msg = turn.message;
    msg.policy.allowed_tools = turn.allowed;
    msg.policy.unattended = turn.unattended;
    msg.policy.free_reads = turn.free_reads;
    return send_from_outside(sessions, key, std::move(msg), on_line);
  }
  void forget_chat(const std::string& key) override {
    if (const auto sessions = this->sessions()) clear_chat(sessions, key);
  }
  void halt_chat(const std::string& key) override {
    if (const auto sessions = this->sessions()) stop_chat(sessions, key);
  }
  void interrupt_turn(const std::string& key) override {
    if (const auto sessions = this->sessions()) interrupt_chat(sessions, key);
  }
  void emit_agents() override { emit_event("agents", nullptr); }
  void send_run_asking(const Agent&, const std::string&) override {
    app_->shell().show_main_window_for_attention(false);
  }
  void send_run_outcome(const Agent& agent, const Run& run) override {
    write_log("agente “" + agent.name + "”: " + run.state + " (" + run.cause + ")");
    const bool reminder = std::all_of(agent.steps.begin(), agent.steps.end(),
                                      [](const Step& s) { return s.kind == "notice"; });
    if (!reminder && (run.state == "nothing" || run.state == "stopped")) return;
    if (!app_->shell().main_window_focused()) app_->shell().show_main_window_for_attention(false);
  }
  void send_agent_notice(const Agent&, const std::string&) override {
    app_->shell().show_main_window_for_attention(true);
  }
  void notify_pending_agent(const Agent&) override {}
  LocalNow local_now() override { return qox::local_now(); }

 private:
  std::shared_ptr<SessionTable> sessions() const {
    const auto state = app_->state();
    return state ? state->sessions : nullptr;
  }
  std::shared_ptr<App> app_;
};

class RemoteHostImpl : public AppHost<RemoteHost> {
 public:
  using AppHost::AppHost;
  // The operations a device may call arrive with the remote operations;
  // until then every call is answered as not available.
  Result<nlohmann::json> remote_host_call(const std::string&, const nlohmann::json&) override {
    return fail(kNotYetAvailable);
  }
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
