#pragma once
// The description of one tool server as agent programs are configured with
// it: the program's own ("qox") and, when WhatsApp is linked, its tool server.
#include <string>
#include <vector>

namespace qox {

/// One tool server an agent program is told to start.
struct McpServerEntry {
  std::string name = "qox";
  std::string command;            ///< program to run (full path)
  std::vector<std::string> args;  ///< for "qox": "--mcp", the data folder
};

}  // namespace qox
