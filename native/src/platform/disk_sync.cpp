/*
 * Flushes files and folders to disk, reporting failure as false with the cause in errno. Folder
 * flushes also pass through sync_to_disk, so a check that is set sees them as well and can make
 * them fail.
 */
#include "platform/disk_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

namespace qox {
namespace fs = std::filesystem;

namespace {

std::mutex g_check_mutex;
std::shared_ptr<const std::function<int(DiskSync, const fs::path&)>> g_check;

// The check set by a test, if any.
std::shared_ptr<const std::function<int(DiskSync, const fs::path&)>> current_check() {
  // The returned copy keeps the check alive while it runs outside the lock, even if it is replaced
  // meanwhile.
  std::lock_guard lock(g_check_mutex);
  return g_check;
}

}  // namespace

bool sync_to_disk(int fd, DiskSync what) {
  if (const auto check = current_check()) {
    std::error_code ec;
    const fs::path path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (const int err = (*check)(what, path)) {
      errno = err;
      return false;
    }
  }
  for (;;) {
    const int rc = what == DiskSync::data ? ::fdatasync(fd) : ::fsync(fd);
    if (rc == 0) return true;
    // A signal only interrupted the call, so it is tried again.
    if (errno != EINTR) return false;
  }
}

bool sync_folder_of(const fs::path& path) {
  // A bare name such as "a.txt" has no parent and means the current folder.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = sync_to_disk(fd, DiskSync::folder);
  // Saved because close may overwrite errno.
  const int err = errno;
  ::close(fd);
  errno = err;
  return ok;
}

void set_disk_sync_check(std::function<int(DiskSync, const fs::path&)> check) {
  std::lock_guard lock(g_check_mutex);
  g_check = check ? std::make_shared<const std::function<int(DiskSync, const fs::path&)>>(std::move(check)) : nullptr;
}

}  // namespace qox
