// The WhatsApp bridge's host: the "whatsapp" event, the window, the relay's
// web address, the automations fired by incoming messages and the workers of
// the person's own messages.
#include "app/whatsapp_host.h"

#include "app/app_state.h"
#include "app/events.h"
#include "app/hosts_impl.h"
#include "platform/threads.h"
#include "whatsapp/triggers.h"

namespace qox {
namespace {

class WhatsappHostImpl : public WhatsappHost {
 public:
  explicit WhatsappHostImpl(std::shared_ptr<App> app) : app_(std::move(app)) {}

  void emit_whatsapp() override { emit_event("whatsapp", nullptr); }
  void run_on_main() override { app_->shell().show_main_window_for_attention(false); }
  std::string relay_web_address() override {
    const auto state = app_->state();
    if (!state || !state->remote_access) return "";
    std::string relay;
    {
      std::lock_guard lock(state->remote_access->settings_mutex);
      relay = state->remote_access->settings.relay;
    }
    return relay_web_address_of(relay);
  }
  void run_whatsapp_triggered_agents(const IncomingMessage& message) override {
    const auto state = app_->state();
    if (!state || !state->agents_store) return;
    (void)qox::run_whatsapp_triggered_agents(*state->agents_store, message);
  }
  void spawn_worker(const std::string& text, const std::string& id) override {
    spawn_thread_or_log([app = app_, text, id] { handle_self_message(app, text, id); }, "qox_assistant_thread");
  }

 private:
  std::shared_ptr<App> app_;
};

}  // namespace

std::shared_ptr<WhatsappHost> make_whatsapp_host(std::shared_ptr<App> app) {
  return std::make_shared<WhatsappHostImpl>(std::move(app));
}

}  // namespace qox
