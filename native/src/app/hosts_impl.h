#pragma once
// The application handle's implementations of the host interfaces.
#include <memory>

#include "app/app.h"
#include "app/hosts.h"
#include "whatsapp/bridge.h"

namespace qox {

/// The chat sessions' host (app/session_host.cpp).
std::shared_ptr<SessionHost> make_session_host(std::shared_ptr<App> app);
std::shared_ptr<AssistantsHost> make_assistants_host(std::shared_ptr<App> app);
std::shared_ptr<AgentsHost> make_agents_host(std::shared_ptr<App> app);
std::shared_ptr<RemoteHost> make_remote_host(std::shared_ptr<App> app);
std::shared_ptr<ServerHost> make_server_host(std::shared_ptr<App> app);
std::shared_ptr<WhatsappHost> make_whatsapp_host(std::shared_ptr<App> app);
std::shared_ptr<CredentialStore> make_credential_store();
std::shared_ptr<AccountsFetcher> make_accounts_fetcher();

}  // namespace qox
