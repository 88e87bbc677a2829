#include "knowledge/files.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/writer_mark.h"

namespace qox::knowledge {
namespace fs = std::filesystem;

namespace {

// A private folder, made when missing; a symbolic link in its place is
// refused, so nothing is ever written outside the program's folders.
Status ensure_folder(const fs::path& dir) {
  std::error_code ec;
  const auto st = fs::symlink_status(dir, ec);
  if (!ec && fs::is_symlink(st)) return fail("não consegui criar a pasta: " + dir.string() + " é um link simbólico");
  if (!ec && fs::is_directory(st)) return {};
  if (!ec && fs::exists(st)) return fail("não consegui criar a pasta: " + dir.string() + " não é uma pasta");
  if (auto made = ensure_private_dir(dir); !made) return fail("não consegui criar a pasta: " + made.error());
  return {};
}

}  // namespace

Status write_file_atomic(const fs::path& path, const std::string& text) {
  if (path.has_parent_path()) {
    if (auto dir = ensure_folder(path.parent_path()); !dir) return dir;
  }
  static std::atomic<unsigned> counter{0};
  // "voce.md" goes first to "voce.<writer's mark>-<n>.parte".
  fs::path tmp = path;
  tmp.replace_extension();
  tmp += "." + writer_mark() + "-" + std::to_string(counter.fetch_add(1)) + ".parte";
  if (auto st = write_file_through(tmp, path, text, 0600); !st) return fail("não consegui gravar: " + st.error());
  return {};
}

KnowledgeLock::KnowledgeLock(const fs::path& data_dir) : lock_(lock_path(data_dir)) {}

// A lock that cannot be taken (no data folder yet, a read-only one) is no
// reason to refuse the change: the write that follows reports the failure.
fs::path KnowledgeLock::lock_path(const fs::path& data_dir) {
  (void)ensure_private_dir(data_dir);
  return data_dir / "conhecimento.lock";
}

}  // namespace qox::knowledge
