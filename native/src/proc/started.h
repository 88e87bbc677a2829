#pragma once
// The programs this program started to end with it (SpawnOptions::
// ends_with_program), recorded in the data folder, so that a start ends
// what a run that died left running; and the identity of a run, which those
// programs carry and pass on to the tool servers they start.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace qox::proc {

/// The environment variable that names the run that started an agent.
inline constexpr const char* kProgramVariable = "QOX_PROGRAMA";

/// The record's name in the data folder.
inline constexpr const char* kStartedRecordName = "agentes-iniciados.txt";

/// This process as "<pid>-<start ticks>": a later process with the same pid
/// has other start ticks.
std::string program_identity();

/// The run that started this process: kProgramVariable in its own
/// environment, else in the environment an ancestor was started with,
/// nearest first. Nothing when none carries it (a program not started by us).
std::optional<std::string> starting_program();

/// From now on every start and end is written to `file` (one line per
/// started keeper and program: "<pid> <start ticks>"), replaced whole.
void record_started_in(const std::filesystem::path& file);

/// A keeper and its program just started.
void note_started(pid_t keeper, pid_t program);

/// The keeper was reaped: its line goes.
void forget_started(pid_t keeper);

/// At start, before anything is started: ends every process group `file`
/// names whose leader is the process recorded (same pid, same start ticks),
/// and the members left of a recorded group whose leader is gone (begun
/// after it and before this process). The pids ended.
std::size_t end_left_over(const std::filesystem::path& file);

}  // namespace qox::proc
