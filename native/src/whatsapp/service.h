#pragma once
// The WhatsApp service process: finding Node.js, starting service.mjs with
// its environment and the data key, reading its two output streams,
// restarting it after unexpected ends, and stopping it.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "whatsapp/bridge.h"

namespace qox {

/// The data key's name in the credential store.
inline constexpr const char* kWhatsappKeyName = "whatsapp-chave";

/// (major, minor) of "v22.13.0" / "22.13"; none when the first two parts are
/// not unsigned numbers.
std::optional<std::pair<unsigned, unsigned>> node_version_parts(const std::string& version);

/// True for 22.13 or later.
bool node_version_ok(const std::string& version);

/// Where Node.js is looked for, in order: each folder of `path_var`, then
/// /usr/local/bin, /usr/bin, ~/.volta/bin and $NVM_BIN (each joined with
/// "node"); an unknown home or unset NVM_BIN is skipped.
std::vector<std::filesystem::path> node_candidates_from(const std::string& path_var,
                                                        const std::optional<std::filesystem::path>& home,
                                                        const char* nvm_bin);

/// The candidates of this process's environment, then the node of nvm's
/// default version (`nvm_default_bin`).
std::vector<std::filesystem::path> system_node_candidates();

/// The cached NodeInfo, or looks it up: the first candidate that is an
/// executable file is taken whatever its version, and run with --version.
NodeInfo find_node(WhatsappBridge& bridge);

/// Drops the cached NodeInfo, so that the next `find_node` looks again (a
/// Node.js installed meanwhile is found without a restart).
void forget_node(WhatsappBridge& bridge);

/// Starts the service unless one runs or is being started. Errors: the
/// texts of a missing or old Node.js, a missing service.mjs, the credential
/// store's refusal, a failed spawn.
Status start_whatsapp_service(const std::shared_ptr<WhatsappBridge>& bridge);

/// Sends {"cmd": command} ("stop" or "logout"), takes the service out of the
/// bridge, and waits for its exit (killed after `stop_grace`).
void stop_whatsapp_service(WhatsappBridge& bridge, const std::string& command);

/// Asks Antigravity (when its tool is found) to add or drop the WhatsApp
/// tool server, on a thread of its own.
void spawn_agy_whatsapp_mcp(const std::shared_ptr<WhatsappBridge>& bridge, bool add);

/// Started once at setup: when the link is switched on, starts the service;
/// a failure shows as state "failed" with its text.
void whatsapp_autostart_thread(std::shared_ptr<WhatsappBridge> bridge);

}  // namespace qox
