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

Status write_file_atomic(const fs::path& path, const std::string& content, const std::string& tmp_suffix,
                         unsigned mode) {
  static std::atomic<unsigned> counter{0};
  fs::path tmp = path;
  if (tmp_suffix.empty()) {
    tmp += ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
  } else {
    tmp += tmp_suffix;
  }
  return write_file_through(tmp, path, content, mode);
}

Status write_file_through(const fs::path& tmp, const fs::path& path, const std::string& content, unsigned mode) {
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(std::strerror(errno));
  const char* data = content.data();
  size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string err = std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(err);
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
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

Status ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec && !fs::is_directory(dir)) return fail(ec.message());
  ::chmod(dir.c_str(), 0700);
  return {};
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
  fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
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
