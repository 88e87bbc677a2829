#pragma once
// One running instance per user: the first start holds a lock and listens on
// a Unix socket in $XDG_RUNTIME_DIR (else a private folder in the temporary
// folder); a later start hands its working folder and arguments over that
// socket and ends. The same holds per data folder, whatever the runtime folder.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.h"

namespace qox::gui {

/// What a second start hands to the running instance.
struct Handoff {
  std::string cwd;
  std::vector<std::string> args;
};

/// The folder of the lock and the socket: $XDG_RUNTIME_DIR when set, else
/// "<tmp>/qox-util-<uid>" (created 0700, refused when another user owns it).
Result<std::filesystem::path> instance_dir();

class InstanceGuard {
 public:
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  /// Becomes the running instance, or nothing when another one holds `dir`.
  /// An error when the folder or socket cannot be used.
  static Result<std::unique_ptr<InstanceGuard>> acquire(const std::filesystem::path& dir);

  /// Starts the thread that accepts later starts; `on_handoff` runs on that
  /// thread for each one from the same user.
  void listen(std::function<void(Handoff)> on_handoff);

 private:
  InstanceGuard() = default;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::filesystem::path socket_path_;
};

/// Hands `handoff` to the instance that holds `dir`, waiting up to `limit`
/// for it to answer. The error is a short reason.
Status hand_off(const std::filesystem::path& dir, const Handoff& handoff,
                std::chrono::milliseconds limit = std::chrono::seconds(10));
/// The same through the socket at `socket`.
Status hand_off_to(const std::filesystem::path& socket, const Handoff& handoff,
                   std::chrono::milliseconds limit = std::chrono::seconds(10));

/// The socket an instance holding `dir` listens on.
std::filesystem::path instance_socket(const std::filesystem::path& dir);

/// One program per data folder: an exclusive lock on "qox-util.lock" in the
/// data folder, held for the program's life, with the path of the holder's
/// instance socket written in it. A second program started with another
/// runtime folder (so another instance lock) on the same data folder finds
/// the first through it and hands over as a second instance does.
class DataFolderLock {
 public:
  ~DataFolderLock();
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;

  /// Takes the data folder for this program, writing `socket` in the lock
  /// file; nothing when another program holds it. An error when the lock
  /// file cannot be used.
  static Result<std::unique_ptr<DataFolderLock>> acquire(const std::filesystem::path& data_dir,
                                                         const std::filesystem::path& socket);
  /// The socket of the program that holds `data_dir`, as it wrote it (it may
  /// still be writing it: waits up to `limit`).
  static Result<std::filesystem::path> holder_socket(const std::filesystem::path& data_dir,
                                                     std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  DataFolderLock() = default;
  int fd_ = -1;
};

}  // namespace qox::gui
