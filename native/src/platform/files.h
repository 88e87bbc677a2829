#pragma once
// Stored files: whole-file reads, writes through a temporary sibling and a
// rename, private modes, and the lock shared with other processes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.h"

namespace qox {

/// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

/// The whole regular file at `path`, not through a link, or nothing when it
/// cannot be read or holds more than `max` bytes.
std::optional<std::string> read_file_bounded(const std::filesystem::path& path, std::uint64_t max);

/// Writes `content` to a temporary sibling (the target's name + `tmp_suffix`,
/// or a name unique to this process and call when the suffix is empty, or
/// when something other than a leftover regular file holds the suffixed
/// name), flushes it, gives it `mode`, and renames it over the target. The
/// sibling is always created new and never through a link; the target is
/// never left half-written. The error is the system's text.
Status write_file_atomic(const std::filesystem::path& path, const std::string& content,
                         const std::string& tmp_suffix = {}, unsigned mode = 0600);

/// Writes `content` to the temporary file `tmp` (a sibling of the target; a
/// unique sibling when `tmp` is empty or taken by anything but a leftover
/// regular file), flushes it, gives it `mode`, and renames it over `path`;
/// the temporary file is removed on failure. It is always created new and
/// never through a link. The error is the system's text.
Status write_file_through(const std::filesystem::path& tmp, const std::filesystem::path& path,
                          const std::string& content, unsigned mode = 0600);

/// Creates the folder and its missing parents, each one it creates with
/// exactly `mode` whatever the umask; folders that exist keep their mode.
Status make_dirs(const std::filesystem::path& dir, unsigned mode);

/// Creates the folder (and its missing parents, 0700) and gives the last one
/// mode 0700. A folder that is a link is refused ("a pasta é um link: …").
Status ensure_private_dir(const std::filesystem::path& dir);

/// True when the path itself is a symbolic link.
bool is_link(const std::filesystem::path& path);

/// Renames an unreadable stored file to "<name>.bad-<seconds>" and writes one
/// log line, so that the next write cannot destroy it. A name an earlier copy
/// holds is never replaced: the next one is "<name>.bad-<seconds>-2", and so on.
void keep_bad_file(const std::filesystem::path& path);

/// Copies the file to the first free name of the same series as
/// keep_bad_file (the file stays); the copy's path, or nothing when it could
/// not be made.
std::optional<std::filesystem::path> keep_copy_aside(const std::filesystem::path& path);

/// An exclusive flock on a lock file, held until destruction.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& lock_path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool locked() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace qox
