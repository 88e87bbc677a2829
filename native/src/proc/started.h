#pragma once
// The mark of a run: every program this program starts carries it in its
// environment and passes it on to all it starts, in any group or session.
// The runs of this boot are recorded in the data folder, so that a start
// ends what a run that died left running, found by that run's mark alone.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/writer_mark.h"

namespace qox::proc {

/// The environment variable that carries the mark of the run that started a
/// process (an agent, a deploy, what they start).
inline constexpr const char* kProgramVariable = "QOX_PROGRAMA";

/// The record's name in the data folder.
inline constexpr const char* kStartedRecordName = "agentes-iniciados.txt";

/// The folder beside the record that names what a run left running on
/// purpose (a server an agent started, a deploy's background server): an
/// empty file a process, named by that process's own mark
/// ("<pid>-<start ticks>-<boot id>"). No start ends those, nor what runs
/// below them.
inline constexpr const char* kLeftRunningFolderName = "deixados-rodando";

/// A run is known by its process's mark, as a stored file's writer is:
/// "<pid>-<start ticks>-<boot id>".
using ::qox::boot_id;
using ::qox::mark_of;

/// This process's mark (writer_mark).
std::string program_identity();

/// Whether the run `mark` names runs now: its process, with the same start
/// ticks, in this boot. False for anything that is not a run's mark.
bool mark_runs_now(const std::string& mark);

/// The run that started this process: kProgramVariable in its own
/// environment, else in the environment an ancestor was started with,
/// nearest first. Nothing when none carries it (a program not started by us).
std::optional<std::string> starting_program();

/// The mark `pid`'s environment carries, when that process belongs to this
/// user and its environment can be read.
std::optional<std::string> mark_carried_by(std::uint32_t pid);

/// Writes `file` as the record of the runs of this boot still running, this
/// one among them: its first line the boot id, then "<pid> <start ticks>" a
/// run. The line stays after this run ends, so that a later start still
/// finds what it may have left running. False (with one log line saying
/// what that means) when it cannot be written.
bool record_started_in(const std::filesystem::path& file);

/// Names the record this run is written into once it starts its first
/// program that carries the mark (note_started). Writes nothing: a run that
/// starts nothing leaves the data folder as it found it.
void record_runs_in(const std::filesystem::path& file);

/// The folder (kLeftRunningFolderName) beside the record record_runs_in
/// named, where this run's keepers write what they leave running on
/// purpose; empty when no record is named.
std::filesystem::path left_running_folder();

/// A clean exit: this run's line leaves the record (the record goes once no
/// run is left in it), as nothing of this run is left to end but what it
/// left running on purpose. Nothing without a record named.
void forget_this_run();

/// Called before each program that carries the mark is started: the first
/// call writes this run into the record record_runs_in named (again on a
/// later call while that write fails). Nothing without a record named.
void note_started();

/// At start, before anything is started: ends every process of this user
/// whose environment carries the mark of a run `file` names that no longer
/// runs, but what was left running on purpose (named in the folder beside
/// it) and what runs below that. A record of another boot names nothing; a
/// process is never ended by its pid or group alone. The record then keeps
/// only the runs still running, and goes once none is left; the folder
/// keeps only what still runs. The processes ended.
std::size_t end_left_over(const std::filesystem::path& file);

}  // namespace qox::proc
