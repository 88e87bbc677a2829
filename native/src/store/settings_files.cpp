/*
 * Loads and saves two unrelated settings records through the shared stored-file helpers, which
 * take the path from the caller; the server's is written indented, the WhatsApp one compact.
 */
#include "store/settings_files.h"

#include "store/stored_file.h"

namespace qox {

Config load_server_config(const std::filesystem::path& path) { return load_stored<Config>(path); }

Status save_server_config(const std::filesystem::path& path, const Config& config) {
  return write_stored(path, json::write(config, json::Style::pretty));
}

WhatsappConfig load_whatsapp_config(const std::filesystem::path& path) {
  return load_stored<WhatsappConfig>(path);
}

Status write_whatsapp_config(const std::filesystem::path& path, const WhatsappConfig& config) {
  return write_stored(path, json::write(config));
}

}  // namespace qox
