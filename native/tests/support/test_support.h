#pragma once
// Shared helpers for the native test suites.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qox::test {

/// A fresh temporary folder per test, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

/// Makes a fresh temporary folder (not removed automatically).
std::filesystem::path make_temp_dir(const std::string& prefix = "qox-test-");

/// The outcome of a finished child process.
struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

/// Runs `argv` to its end with `input` on its standard input, optional extra
/// environment entries, and a time limit after which it is killed (long
/// enough for a sanitized program on a busy machine: it only bounds a hang).
RunResult run_process(const std::vector<std::string>& argv, const std::string& input = {},
                      const std::map<std::string, std::string>& env = {},
                      std::chrono::milliseconds limit = std::chrono::seconds(120));

/// A pipe fed with `bytes` by its own thread, which closes the write end
/// when all is written (or the reader has gone): read `fd`, then join.
struct FedPipe {
  int fd = -1;
  std::thread writer;
};
FedPipe fed_pipe(std::string bytes);

/// Writes a file (creating its folders) and optionally makes it executable.
void write_text(const std::filesystem::path& path, const std::string& text, bool executable = false);

/// Runs `body` in a forked child that has its own mount namespace (a user
/// namespace too when not root), where it may mount tmpfs or bind mounts that
/// nothing outside sees. Returns what `body` returned, or nothing when the
/// system allows no private namespace (the caller fails, saying
/// private_mounts_refusal()). Call it while the test process has no other
/// threads (it fails the test otherwise: see start_hidden_test).
std::optional<std::string> run_in_private_mounts(const std::function<std::string()>& body);
/// What refused the last run_in_private_mounts its namespace.
std::string private_mounts_refusal();

/// Mounts a tmpfs of `bytes` at `dir` (inside run_in_private_mounts);
/// false when refused.
bool mount_tmpfs(const std::filesystem::path& dir, std::size_t bytes);

/// This test program started anew to run only the hidden test `test`
/// ("Suite.DISABLED_Name"), with `env` added to its environment and the
/// descriptors `fds` given as 3, 4, ... (every other one closed). For a test
/// whose "program" must be a process of its own while this one may have
/// threads: a fork of a process with threads inherits every lock one of them
/// held at that moment, and the sanitizers' allocator, unlike the C
/// library's, does not take its locks around a fork, so the fork could wait
/// forever for memory. Its standard output (Google Test's) goes nowhere; what
/// it says of a failure goes to the standard error. The pid, or -1.
pid_t start_hidden_test(const std::string& test, const std::vector<std::pair<std::string, std::string>>& env,
                        const std::vector<int>& fds = {});

/// start_hidden_test run to its end (bounded, as run_process): its exit
/// status and what it wrote to its descriptor 3 (as `out`).
RunResult output_of_hidden_test(const std::string& test, const std::vector<std::pair<std::string, std::string>>& env,
                                std::chrono::milliseconds limit = std::chrono::seconds(300));

/// Writes all of `text` to `fd` (until the reader has gone).
void write_all(int fd, const std::string& text);

/// The names of this process's threads other than the calling one: none is
/// where a fork may run ordinary code (allocate, start threads).
std::vector<std::string> other_threads();

/// Ends (SIGKILL) and reaps a started child still unreaped when the scope
/// ends: a test that leaves early leaves nothing running.
struct EndsAtExit {
  pid_t pid;
  ~EndsAtExit();
};

/// The qox-util executable under test (defined per test target).
inline std::string exe_path() {
#ifdef QOX_EXE
  return QOX_EXE;
#else
  return "qox-util";
#endif
}

}  // namespace qox::test
