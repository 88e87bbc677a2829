#pragma once
// The server panel's settings: the checks "server_set" applies before
// storing server.json, and the lookups the machine operations, the deploy
// and the site watch make.
#include <string>
#include <string_view>

#include "server/server_panel.h"
#include "platform/result.h"
#include "records/settings_records.h"

namespace qox::server {

/// True when `text` is not empty, does not begin with "-", and holds only
/// ASCII letters, digits and the characters of `extra`.
bool ssh_address_ok(std::string_view text, std::string_view extra);

/// The `ssh` text checked as "usuario@servidor" (empty is accepted: no
/// server); the error is the settings' own text.
Status check_ssh_address(std::string_view ssh);

/// A systemd unit name as the panel accepts it (letters, digits, "@._-", not
/// beginning with "-").
bool service_name_ok(std::string_view name);

/// The settings cleaned and checked in the order "server_set" gives; the
/// first rule broken decides the error.
Result<Config> check_config(const Config& config);

/// Settings read from server.json checked again: an address or service name
/// that the checks refuse is dropped (one log line each), since it would
/// reach ssh's command line and the remote scripts.
Config checked_loaded_config(Config config);

/// Checks, writes server.json and then replaces the settings in memory;
/// answers the stored settings.
Result<Config> server_set(ServerPanel& panel, const Config& config);

/// A copy of the settings, taken under their lock.
Config server_config_snapshot(ServerPanel& panel);

/// The settings and a copy of the last deploy.
struct ServerSnapshot {
  Config config;
  DeployState deploy;
};
ServerSnapshot server_snapshot(ServerPanel& panel);

/// The `ssh` text checked again, or "falta dizer qual é o servidor" when it
/// is empty.
Result<std::string> ssh_target(const Config& config);

/// Success when `name` is exactly one of the configured services (and a
/// valid unit name), else "esse serviço não está na lista".
Status known_service(const Config& config, std::string_view name);

}  // namespace qox::server
