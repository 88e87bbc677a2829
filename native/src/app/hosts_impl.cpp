#include "app/hosts_impl.h"

#include "app/events.h"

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

class AgentsHostImpl : public AppHost<AgentsHost> {
 public:
  using AppHost::AppHost;
  void show_window_for_attention(bool critical) override { app_->shell().show_main_window_for_attention(critical); }
};

class WhatsappHostImpl : public AppHost<WhatsappHost> {
 public:
  using AppHost::AppHost;
  void run_on_main_show() override { app_->shell().show_main_window_for_attention(false); }
};

class CredentialStoreImpl : public CredentialStore {};
class AccountsFetcherImpl : public AccountsFetcher {};

}  // namespace

std::shared_ptr<AssistantsHost> make_assistants_host(std::shared_ptr<App> app) {
  return std::make_shared<AppHost<AssistantsHost>>(std::move(app));
}
std::shared_ptr<AgentsHost> make_agents_host(std::shared_ptr<App> app) {
  return std::make_shared<AgentsHostImpl>(std::move(app));
}
std::shared_ptr<RemoteHost> make_remote_host(std::shared_ptr<App> app) {
  return std::make_shared<AppHost<RemoteHost>>(std::move(app));
}
std::shared_ptr<ServerHost> make_server_host(std::shared_ptr<App> app) {
  return std::make_shared<AppHost<ServerHost>>(std::move(app));
}
std::shared_ptr<WhatsappHost> make_whatsapp_host(std::shared_ptr<App> app) {
  return std::make_shared<WhatsappHostImpl>(std::move(app));
}
std::shared_ptr<CredentialStore> make_credential_store() { return std::make_shared<CredentialStoreImpl>(); }
std::shared_ptr<AccountsFetcher> make_accounts_fetcher() { return std::make_shared<AccountsFetcherImpl>(); }

}  // namespace qox
