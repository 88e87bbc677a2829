#pragma once
// Flushes to the disk, through one door: what a stored file or a chat's log
// counts as saved waits for these, and tests look at (or refuse) each one.
#include <filesystem>
#include <functional>

namespace qox {

/// What a flush is for.
enum class DiskSync {
  data,    ///< a file's bytes (fdatasync)
  file,    ///< a file's bytes and its size and times (fsync)
  folder,  ///< a folder's entries: a new name, a rename, a removal (fsync)
};

/// Flushes `fd` as `what` says; false with errno set when the disk refused.
bool sync_to_disk(int fd, DiskSync what);

/// Flushes the folder holding `path` (its entries); false with errno set
/// when it cannot be opened or flushed.
bool sync_folder_of(const std::filesystem::path& path);

/// Tests: `check` is called before each flush with what it is for and the
/// path of the descriptor; an answer other than 0 is the errno the flush
/// fails with, unmade. Empty: every flush is made.
void set_disk_sync_check(std::function<int(DiskSync, const std::filesystem::path&)> check);

}  // namespace qox
