#include "app/commands.h"
#include "app/starts.h"

namespace qox {

// The one list of areas; each adds its handlers in app/commands_<area>.cpp.
void register_all_commands(CommandTable& table) {
  register_settings_commands(table);
  register_services_commands(table);
  register_scan_commands(table);
  register_play_commands(table);
  register_watch_commands(table);
  register_update_commands(table);
  register_claude_commands(table);
  register_remote_commands(table);
  register_knowledge_commands(table);
  register_server_commands(table);
  register_antigravity_commands(table);
  register_kilo_commands(table);
  register_codex_commands(table);
  register_limits_commands(table);
  register_chat_commands(table);
  register_accounts_commands(table);
  register_whatsapp_commands(table);
  register_chatlist_commands(table);
  register_orq_commands(table);
  register_agents_commands(table);
}

// The one list of areas whose subsystem runs a background thread.
void register_all_starts(BackgroundStarts& starts) {
  register_watch_starts(starts);
  register_update_starts(starts);
  register_remote_starts(starts);
  register_agents_starts(starts);
  register_antigravity_starts(starts);
  register_mcp_starts(starts);
  register_whatsapp_starts(starts);
}

}  // namespace qox
