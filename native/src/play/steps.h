#pragma once
// Starting a list of shell steps, each with its own log, and telling which
// of them died at once.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/store_records.h"

namespace qox::play {

/// The outcome of starting one step: ok, or the reason it failed.
struct StepResult {
  bool ok = true;
  std::optional<std::string> error;
};

/// [{"ok", "error"}] in step order (keys in that order), error null when ok.
nlohmann::ordered_json step_results_to_json(const std::vector<StepResult>& results);

/// The name used for step logs: every character that is not a letter or a
/// digit (of any script) becomes "-"; cut to a length a file name can carry.
std::string safe_log_name(std::string_view name);

/// "exit code: N", or "signal: N (SIGNAME)" for a child ended by a signal.
std::string exit_status_text(int wait_status);

/// The pauses of `run_steps`: before each step after the first, and between
/// starting a step and asking whether it already ended.
struct StepTiming {
  std::chrono::milliseconds gap{400};
  std::chrono::milliseconds check{1500};
};

/// Starts the steps in order, each as a detached `/bin/sh -c` child writing
/// to "<logs_dir>/<safe name>-<n>.log", and reports one result per step.
/// Steps still running after the check are left running (and reaped when
/// they end).
std::vector<StepResult> run_steps(const std::filesystem::path& logs_dir, const std::vector<FavoriteStep>& steps,
                                  std::string_view name, const StepTiming& timing = {});

}  // namespace qox::play
