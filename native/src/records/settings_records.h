#pragma once
// The settings of server.json (the server panel and the watched addresses)
// and of whatsapp/config.json (the WhatsApp link and its assistant).
#include <string>
#include <vector>

#include "json/record.h"
#include "records/enums.h"

namespace qox {

/// The root of server.json; every key may be absent.
struct Config {
  std::string ssh;  ///< "user@host", empty while no server is set
  std::vector<std::string> services;
  std::string deploy_dir;
  std::string deploy_cmd;
  std::vector<std::string> watch;  ///< addresses the site watch probes

  bool operator==(const Config&) const = default;
};
const json::RecordDesc<Config>& json_record(json::Tag<Config>);

/// The messaging assistant's setting, stored under "qox".
/// A default-constructed value is the record's own default (mode "write"),
/// used when the key or the whole file is missing; keys missing inside a
/// present object read as mode "".
struct AssistantSettings {
  bool on = false;
  AgentKind who = AgentKind::claude;
  std::string mode = "write";  ///< "read" keeps the assistant from editing files

  bool operator==(const AssistantSettings&) const = default;
};
const json::RecordDesc<AssistantSettings>& json_record(json::Tag<AssistantSettings>);

/// The record's own default: off, "claude", mode "write".
inline AssistantSettings default_assistant_settings() { return AssistantSettings{}; }

/// The root of whatsapp/config.json.
struct WhatsappConfig {
  bool enabled = false;
  AssistantSettings qox;

  bool operator==(const WhatsappConfig&) const = default;
};
const json::RecordDesc<WhatsappConfig>& json_record(json::Tag<WhatsappConfig>);

}  // namespace qox
