// The freedesktop.org Trash: a "files" folder with the trashed entries and an
// "info" folder with one ".trashinfo" record per entry, named alike.
#include "platform/trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/files.h"
#include "platform/paths.h"

namespace qox {

namespace fs = std::filesystem;

namespace {

struct TrashDir {
  fs::path base;  // holds "files" and "info"
  fs::path top;   // the mount's top folder; empty for the home trash
};

Error sys_error(int err, int* code) {
  if (code) *code = err;
  return fail(std::strerror(err));
}

// The top folder of the mount that holds `dir`: climb while the device stays.
fs::path mount_top(fs::path dir, dev_t dev) {
  while (dir.has_relative_path()) {
    fs::path up = dir.parent_path();
    struct stat st {};
    if (lstat(up.c_str(), &st) != 0 || st.st_dev != dev) break;
    dir = up;
  }
  return dir;
}

// A folder of ours: made 0700 when missing; one that exists must be a real
// folder owned by this user, so that nobody else's link or folder is used.
bool own_dir(const fs::path& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid();
}

bool ready_trash(const fs::path& base) {
  return own_dir(base) && own_dir(base / "files") && own_dir(base / "info");
}

Result<TrashDir> trash_for(dev_t dev, const fs::path& parent, int* code) {
  if (auto data = xdg_data_home()) {
    struct stat st {};
    if (make_dirs(*data, 0700) && stat(data->c_str(), &st) == 0 && st.st_dev == dev) {
      const fs::path base = *data / "Trash";
      if (!make_dirs(base, 0700) || !ready_trash(base)) return sys_error(errno ? errno : EACCES, code);
      return TrashDir{base, {}};
    }
  }
  // Another file system: its own trash, since a move across devices would be a copy.
  const fs::path top = mount_top(parent, dev);
  const std::string uid = std::to_string(getuid());
  struct stat st {};
  const fs::path shared = top / ".Trash";
  if (lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 &&
      ready_trash(shared / uid))
    return TrashDir{shared / uid, top};
  const fs::path own = top / (".Trash-" + uid);
  if (ready_trash(own)) return TrashDir{own, top};
  return sys_error(errno ? errno : EACCES, code);
}

std::string local_stamp(long long secs) {
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return fsync(fd) == 0;
}

}  // namespace

std::string percent_encode_path(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string trash_info_text(const std::string& path_field, long long when_secs) {
  return "[Trash Info]\nPath=" + path_field + "\nDeletionDate=" + local_stamp(when_secs) + "\n";
}

Result<Trashed> move_to_trash(const fs::path& entry, int* code) {
  struct stat st {};
  if (lstat(entry.c_str(), &st) != 0) return sys_error(errno, code);
  if (S_ISDIR(st.st_mode)) return sys_error(EISDIR, code);
  if (S_ISLNK(st.st_mode)) return sys_error(ELOOP, code);
  const fs::path name = entry.filename();
  if (name.empty() || name == "." || name == "..") return sys_error(EINVAL, code);

  std::error_code ec;
  const fs::path parent = fs::canonical(entry.has_parent_path() ? entry.parent_path() : fs::path("."), ec);
  if (ec) return sys_error(ec.value(), code);
  auto trash = trash_for(st.st_dev, parent, code);
  if (!trash) return Error{trash.error()};

  const fs::path full = parent / name;
  const std::string field =
      percent_encode_path(trash->top.empty() ? full.string() : full.lexically_relative(trash->top).string());
  const std::string info_text = trash_info_text(field, static_cast<long long>(std::time(nullptr)));

  for (int i = 1; i < 100000; ++i) {
    const std::string given = i == 1 ? name.string() : name.string() + "." + std::to_string(i);
    const fs::path info = trash->base / "info" / (given + ".trashinfo");
    const fs::path dest = trash->base / "files" / given;
    // The record is made first and exclusively: it reserves the name.
    const int fd = open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return sys_error(errno, code);
    }
    const bool written = write_all(fd, info_text);
    const int write_err = errno;
    close(fd);
    if (!written) {
      unlink(info.c_str());
      return sys_error(write_err ? write_err : EIO, code);
    }
    if (renameat2(AT_FDCWD, entry.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0)
      return Trashed{dest, info};
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
      // A file system without the no-replace rename: check, then rename.
      struct stat there {};
      if (lstat(dest.c_str(), &there) != 0) {
        if (std::rename(entry.c_str(), dest.c_str()) == 0) return Trashed{dest, info};
        err = errno;
      } else {
        err = EEXIST;
      }
    }
    unlink(info.c_str());
    if (err == EEXIST) continue;  // a stray entry without its record
    return sys_error(err, code);
  }
  return sys_error(EEXIST, code);
}

}  // namespace qox
