// Changes benchmark: one permission check while a request without a shell
// runs in a folder of 100,000 files (a project with its installed packages
// and a repository). The walk of the folder happens before the table's
// lock; what runs under it is the comparison. Last line: "changes:
// walk=X check=Y" (median milliseconds of the walk, and of the check done
// under the lock).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "session/folder_changes.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFolders = 1000;
constexpr int kFilesEach = 100;
constexpr int kRounds = 7;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/qox-bench-changes-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  for (int d = 0; d < kFolders; ++d) {
    const fs::path dir = fs::path(root) / "node_modules" / ("pkg" + std::to_string(d)) / "lib";
    fs::create_directories(dir);
    for (int f = 0; f < kFilesEach; ++f) std::ofstream(dir / ("f" + std::to_string(f) + ".js")) << "x";
  }
  std::ofstream(fs::path(root) / "package.json") << "{}";
  qox::ShelllessChanges changes;
  changes.turn_started(root, qox::snapshot_folder(root));
  std::ofstream(fs::path(root) / "package.json") << R"({"scripts":{"test":"x"}})";
  std::vector<double> walks, checks;
  std::size_t named = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    changes.refresh();
    walks.push_back(ms_since(t0));
    t0 = Clock::now();
    const auto unseen = changes.unseen({root + "/sub"});
    checks.push_back(ms_since(t0));
    named = unseen ? unseen->files.size() : 0;
  }
  fs::remove_all(root);
  std::printf("files=%d named=%zu\n", kFolders * kFilesEach, named);
  std::printf("changes: walk=%.1f check=%.1f\n", median(walks), median(checks));
  return named == 1 ? 0 : 1;
}
