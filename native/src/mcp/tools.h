#pragma once
// The catalogue of tools served to agent programs and their behaviour.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "mcp/protocol.h"

namespace qox::mcp {

/// The tools in their fixed order, as "tools/list" gives them.
nlohmann::json tool_catalogue();

/// Runs the named tool; nothing when no tool has that name.
std::optional<ToolOutcome> call_tool(const std::string& name, const nlohmann::json& arguments,
                                     const std::filesystem::path& data_dir);

}  // namespace qox::mcp
