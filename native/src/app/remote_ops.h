#pragma once
// What a paired phone may do through the relay: a fixed subset of the
// page's commands, with rules of their own so that a device can never turn
// on "Não perguntar" or full access.
#include <string>

#include <nlohmann/json.hpp>

#include "platform/result.h"
#include "records/enums.h"
#include "records/results.h"

namespace qox {

struct AppState;
class RemoteHost;
class Shell;

/// A device's mode for an agent program: "full" becomes "write", "auto"
/// becomes "manual", and any text outside the modes of `kind` that ask
/// before acting becomes "manual".
std::string remote_device_mode(AgentKind kind, const std::string& mode);

/// Removes a paired device ("remote_forget", or the device leaving by
/// itself): its connections are dropped and its push subscriptions go with
/// it; once no device is left, every subscription goes.
Result<RemoteStatus> forget_remote_device(AppState& s, const std::string& id);

/// Carries out one device request (`name`, `args`) and answers its JSON
/// value or a Portuguese error text. `shell` tells whether the main window
/// exists; `host` receives the push subscriptions' "remote" event;
/// `device` is the paired device's id (its uploads are its own).
Result<nlohmann::json> remote_call(AppState& s, Shell& shell, RemoteHost* host, const std::string& name,
                                   const nlohmann::json& args, const std::string& device = {});

}  // namespace qox
