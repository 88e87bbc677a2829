#pragma once
// Small runs of agent programs outside a chat turn (model listings, tool
// server registrations) and reading a child's output line by
// line. Children get an argument vector, their own process group, and
// standard streams that are ours only where asked.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "launch/child.h"
#include "platform/result.h"

namespace qox {

/// A path as text for the page: invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);

/// Runs argv[0] (a full path) with `argv`, standard input and error on
/// /dev/null and standard output captured, and waits for its end. A child
/// still running after `limit` is killed with its group and what it wrote
/// until then is kept. None when it cannot be started.
std::optional<std::string> run_capturing(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds limit = std::chrono::seconds(60));

/// Like run_capturing with every stream on /dev/null; the outcome is not
/// looked at.
void run_quietly(const std::vector<std::string>& argv, std::chrono::milliseconds limit = std::chrono::seconds(60));

/// Reads `fd` to its end, handing each line (split at "\n", a "\r" before it
/// dropped, invalid UTF-8 replaced) to `line`; a last line without "\n" is
/// handed too. Stops only at the end of the input or a read error, so the
/// writer is never left blocked on a full pipe. Does not close `fd`.
void read_lines(int fd, const std::function<void(std::string)>& line);
/// The same for an agent's output: once the program itself has ended, the
/// input ends soon after even when something it left behind still holds it.
void read_lines(const Fd& fd, const std::function<void(std::string)>& line);
/// read_lines of `fd` watching `end_watch` as read_agent_output does.
void read_lines_watched(int fd, int end_watch, const std::function<void(std::string)>& line);

}  // namespace qox
