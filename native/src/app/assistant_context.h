#pragma once
// What every agent turn is told about the workbench around its folder: the
// connected accounts (with their tokens for the agent's environment), the
// person's profile and skills with the program's own tools, and the WhatsApp
// tools when WhatsApp is linked; and the tool servers each agent program is
// configured with.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "accounts/links.h"
#include "launch/launch.h"
#include "records/mcp_server_entry.h"

namespace qox {

/// The WhatsApp side as the assistant context needs it.
struct WhatsappOffer {
  bool linked = false;               ///< enabled, its service running, and open or connecting
  std::string node;                  ///< the Node.js program found; empty when none
  bool node_ok = false;              ///< that Node.js is 22.13 or later
  std::filesystem::path service_dir; ///< where mcp.mjs is
  std::filesystem::path data_dir;    ///< the WhatsApp data folder
};

/// The tool-server name of the WhatsApp tools.
inline constexpr const char* kWhatsappServerName = "qox-whatsapp";

/// The memory, skills and reminders paragraphs for the program's own tool
/// server `server_name`, read from the data folder.
std::string knowledge_context(const std::filesystem::path& data_dir, const std::string& server_name);

/// The paragraph telling the agent about the WhatsApp tools.
std::string whatsapp_context();

/// The parts that are not blank joined with a blank line, with the accounts'
/// environment pairs unchanged and in order.
AssistantContext join_assistant_context(const accounts::AccountsContext& accounts, const std::string& knowledge,
                                        const std::string& whatsapp);

/// The program's own tool server first (when its entry exists), then the
/// WhatsApp tool server when WhatsApp is linked and a Node.js recent enough
/// was found.
std::vector<McpServerEntry> assistant_tool_servers(const std::optional<McpServerEntry>& own,
                                                   const WhatsappOffer& whatsapp);

}  // namespace qox
