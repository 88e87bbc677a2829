#pragma once
// server.json (the server panel's settings) and whatsapp/config.json (the
// WhatsApp link and its assistant).
#include <filesystem>

#include "platform/result.h"
#include "records/settings_records.h"

namespace qox {

/// server.json, or the empty Config when missing or unreadable.
Config load_server_config(const std::filesystem::path& path);

/// Writes server.json pretty. "server_set" reports a failure as
/// "não consegui salvar: " followed by the returned error text.
Status save_server_config(const std::filesystem::path& path, const Config& config);

/// whatsapp/config.json, or enabled off with the assistant's own default
/// (on false, who "claude", mode "write") when missing or unreadable.
WhatsappConfig load_whatsapp_config(const std::filesystem::path& path);

/// Writes whatsapp/config.json compact, creating the whatsapp folder. Safe to
/// call from several threads at once (each write has its own temporary file).
Status write_whatsapp_config(const std::filesystem::path& path, const WhatsappConfig& config);

}  // namespace qox
