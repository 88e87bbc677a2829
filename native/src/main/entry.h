#pragma once
// The executable's entry: which mode a command line selects, and running it.
#include <functional>
#include <string>
#include <vector>

namespace qox {

enum class Mode { StopService, Mcp, McpWithoutFolder, ScanJson, Windowed };

/// The mode for a full argument vector (argv[0] included); first match wins.
Mode choose_mode(const std::vector<std::string>& args);

/// The data folder given after the first "--mcp" (empty when none follows).
std::string mcp_data_dir(const std::vector<std::string>& args);

/// What the windowed application is, given the arguments; returns the exit
/// status when its event loop ends.
using WindowedApp = std::function<int(int argc, char** argv)>;

/// Runs the mode selected by the arguments and returns the exit status.
int run_main(int argc, char** argv, const WindowedApp& windowed);

}  // namespace qox
