#include "mcp/tools.h"

namespace qox::mcp {

nlohmann::json tool_catalogue() { return nlohmann::json::array(); }

std::optional<ToolOutcome> call_tool(const std::string&, const nlohmann::json&, const std::filesystem::path&) {
  return std::nullopt;
}

}  // namespace qox::mcp
