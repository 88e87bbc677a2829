#pragma once
// The folders of the data folder and of ~/.qox-util: made private whatever
// the umask, never reached through a planted link; odd or stale files in
// them; and the exit's wait for the writes in progress.
#include <chrono>
#include <filesystem>

#include "platform/result.h"

namespace qox {

/// ensure_private_dir for a folder of ours below `root` (the data folder,
/// ~/.qox-util): `root` and every folder from it down to `dir` must be real
/// folders, never links ("a pasta é um link: …").
Status ensure_private_dir_beneath(const std::filesystem::path& root, const std::filesystem::path& dir);

/// The data folder to use for `data` (made private when missing). When
/// `data` itself is a link (the folder moved to another disk), the folder it
/// leads to, resolved, is used only when it is the person's own with mode
/// 0700; links below the data folder stay refused by the writers.
Result<std::filesystem::path> resolve_data_dir(const std::filesystem::path& data);

/// Opens `file` through a descriptor of its folder: the folder is made
/// private as ensure_private_dir does (a link there is refused), then the
/// file is opened in it with `flags` and O_NOFOLLOW, created with exactly
/// `mode`. Only a regular file is opened (a FIFO there never blocks). -1
/// with errno set when refused (ELOOP for a link).
int open_in_private_dir(const std::filesystem::path& file, int flags, unsigned mode = 0600);

/// Finishes every commit whose journal in `dir` a writer other than this
/// process left, then removes the temporary siblings that a killed writer
/// left there ("<name>.tmp-<mark>-<n>", "<name>.<mark>-<n>.parte" when the
/// writer the mark names (writer_mark) no longer runs; "<name>.json.tmp",
/// which only the program holding the data folder writes, always): regular
/// files only. Each is logged. Called at start, with the data folder's lock
/// held.
void sweep_stale_temps(const std::filesystem::path& dir);

/// Waits, at most `limit`, until no stored write is in progress and none has
/// started for `quiet`: the process's exit must not cut one in half.
void wait_for_stored_writes(std::chrono::milliseconds quiet, std::chrono::milliseconds limit);

}  // namespace qox
