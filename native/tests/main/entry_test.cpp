/*
 * Checks how the command line selects the program's mode, first by calling the selection directly
 * on argument lists, then by running the built program with some of the same switches and looking
 * at its exit status and output.
 */
#include <gtest/gtest.h>

#include "main/entry.h"
#include "support/test_support.h"

namespace qox {

// "--stop-service" counts only right after the program path; elsewhere it is ignored. "--mcp"
// counts at any position, wins over "--scan-json", and needs an argument after it to serve as the
// folder. Matching is exact, including case.
TEST(Entry, ModeTable) {
  struct Case {
    std::vector<std::string> args;
    Mode mode;
  } cases[] = {
      {{"qox-util"}, Mode::Windowed},
      {{"qox-util", "--stop-service"}, Mode::StopService},
      {{"qox-util", "--stop-service", "a", "--mcp", "d"}, Mode::StopService},
      {{"qox-util", "x", "--stop-service", "a"}, Mode::Windowed},
      {{"qox-util", "x", "--stop-service", "--scan-json"}, Mode::ScanJson},
      {{"qox-util", "--mcp", "/d"}, Mode::Mcp},
      {{"qox-util", "--mcp"}, Mode::McpWithoutFolder},
      {{"--mcp", "/d"}, Mode::Mcp},  // the program path is compared too
      {{"--mcp"}, Mode::McpWithoutFolder},
      {{"qox-util", "--scan-json", "--mcp", "/d"}, Mode::Mcp},
      {{"qox-util", "--scan-json"}, Mode::ScanJson},
      {{"qox-util", "--mcpx", "/d"}, Mode::Windowed},
      {{"qox-util", "--MCP", "/d"}, Mode::Windowed},
      {{"qox-util", "--tray"}, Mode::Windowed},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (auto& a : c.args) joined += a + " ";
    EXPECT_EQ(choose_mode(c.args), c.mode) << joined;
  }
  // With "--mcp" given twice, the first folder is used.
  EXPECT_EQ(mcp_data_dir({"x", "--mcp", "/a", "--mcp", "/b"}), "/a");
}

TEST(Entry, CommandLineModesAsChildProcesses) {
  const auto exe = test::exe_path();
  auto r = test::run_process({exe, "--stop-service"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  r = test::run_process({exe, "--mcp"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  r = test::run_process({exe, "--scan-json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.back(), '\n');
}

}  // namespace qox
