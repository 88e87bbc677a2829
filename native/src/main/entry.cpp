/*
 * Reduces the command line to one mode and runs it to an exit status. The folder for the tool
 * server is read from the same arguments in a second pass, and only the windowed mode leaves the
 * switch to reach the callback.
 */
#include "main/entry.h"

#include "platform/trace.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "main/modes.h"
#include "mcp/protocol.h"
#include "proc/spawn.h"

namespace qox {

Mode choose_mode(const std::vector<std::string>& args) {
  // Counts only in first place: "qox-util --mcp --stop-service" selects Mcp, with "--stop-service"
  // as its folder.
  if (args.size() >= 2 && args[1] == "--stop-service") return Mode::StopService;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--mcp") return i + 1 < args.size() ? Mode::Mcp : Mode::McpWithoutFolder;
  }
  for (const auto& a : args) {
    if (a == "--scan-json") return Mode::ScanJson;
  }
  return Mode::Windowed;
}

std::string mcp_data_dir(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--mcp") return i + 1 < args.size() ? args[i + 1] : std::string();
  }
  return {};
}

int run_main(int argc, char** argv, const WindowedApp& windowed) {
  trace_mark("main entered");
  // A vanished reader must give a write error, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  switch (choose_mode(args)) {
    case Mode::StopService:
      // This mode implies at least two arguments, so begin() + 2 never passes end(); without names
      // the list is empty.
      return run_stop_service(std::vector<std::string>(args.begin() + 2, args.end()));
    case Mode::McpWithoutFolder:
      return 0;
    case Mode::Mcp:
      return mcp::run_mcp_loop(STDIN_FILENO, stdout, mcp_data_dir(args));
    case Mode::ScanJson:
      return run_scan_json(stdout);
    case Mode::Windowed:
      break;
  }
  // The window follows the machine's processes through descriptors.
  proc::raise_descriptor_limit();
  return windowed(argc, argv);
}

}  // namespace qox
