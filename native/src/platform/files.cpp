#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/clock.h"
#include "platform/log.h"

namespace qox {
namespace fs = std::filesystem;

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

namespace {

// Opens a new temporary file: never an existing name, never through a link.
int create_new(const fs::path& tmp, unsigned mode) {
  return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

// Opens the named temporary sibling new. A regular file left there by a
// write that died is ours to replace; anything else under that name (a
// planted link) is left alone, and the result is -1 with EEXIST.
int open_named(const fs::path& tmp, unsigned mode) {
  int fd = create_new(tmp, mode);
  struct stat st {};
  if (fd < 0 && errno == EEXIST && ::lstat(tmp.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    ::unlink(tmp.c_str());
    fd = create_new(tmp, mode);
  }
  return fd;
}

// A sibling of `path` unique to this process and call; -1 with errno set
// when none could be made.
int open_unique(const fs::path& path, unsigned mode, fs::path& tmp) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = path;
    tmp += ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
    const int fd = create_new(tmp, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Writes and flushes `content` through the open temporary file, gives it
// `mode` and renames it over `path`; the temporary file goes on failure.
Status publish(int fd, const fs::path& tmp, const fs::path& path, const std::string& content, unsigned mode) {
  const char* data = content.data();
  size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string err = std::strerror(n < 0 ? errno : ENOSPC);
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(err);
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  if (::fsync(fd) != 0) {
    const std::string err = std::strerror(errno);
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(err);
  }
  if (::close(fd) != 0) {
    const std::string err = std::strerror(errno);
    ::unlink(tmp.c_str());
    return fail(err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string err = std::strerror(errno);
    ::unlink(tmp.c_str());
    return fail(err);
  }
  return {};
}

}  // namespace

Status write_file_atomic(const fs::path& path, const std::string& content, const std::string& tmp_suffix,
                         unsigned mode) {
  if (tmp_suffix.empty()) return write_file_through({}, path, content, mode);
  fs::path tmp = path;
  tmp += tmp_suffix;
  return write_file_through(tmp, path, content, mode);
}

Status write_file_through(const fs::path& tmp, const fs::path& path, const std::string& content, unsigned mode) {
  fs::path used = tmp;
  int fd = -1;
  if (!tmp.empty()) {
    fd = open_named(tmp, mode);
    if (fd < 0 && errno != EEXIST) return fail(std::strerror(errno));
  }
  if (fd < 0) {
    fd = open_unique(path, mode, used);
    if (fd < 0) return fail(std::strerror(errno));
  }
  return publish(fd, used, path, content, mode);
}

Status make_dirs(const fs::path& dir, unsigned mode) {
  if (dir.empty()) return fail(std::strerror(ENOENT));
  fs::path at;
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), mode) == 0) {
      // The umask may have taken bits the folder needs; it never adds any.
      ::chmod(at.c_str(), mode);
      continue;
    }
    if (errno == EEXIST) continue;
    return fail(std::strerror(errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return fail(std::strerror(ENOTDIR));
  return {};
}

Status ensure_private_dir(const fs::path& dir) {
  if (auto st = make_dirs(dir, 0700); !st) return st;
  // The folder itself is never a link: re-moding one would change its target.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return fail("a pasta é um link: " + dir.string());
    return fail(std::strerror(errno));
  }
  ::fchmod(fd, 0700);
  ::close(fd);
  return {};
}

bool is_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

void keep_bad_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  fs::path bad = path;
  bad += ".bad-" + std::to_string(now_secs());
  fs::rename(path, bad, ec);
  write_log("arquivo ilegível guardado como " + bad.filename().string());
}

FileLock::FileLock(const fs::path& lock_path) {
  fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) return;
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

}  // namespace qox
