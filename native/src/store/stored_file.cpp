/*
 * Turns a failed write into a log line and an error, and makes the parent folder before the write.
 */
#include "store/stored_file.h"

#include "platform/log.h"

namespace qox {

Error save_failed(const std::filesystem::path& path, const std::string& reason) {
  write_log("não consegui salvar " + path.filename().string() + ": " + reason);
  return fail(kSaveFailedPrefix + reason);
}

Status write_stored(const std::filesystem::path& path, const std::string& text, TmpName tmp) {
  if (path.has_parent_path()) {
    auto dir = ensure_private_dir(path.parent_path());
    if (!dir) return dir;
  }
  // The empty suffix leaves naming the temporary sibling to write_file_atomic.
  return write_file_atomic(path, text, tmp == TmpName::json_tmp ? ".tmp" : "", 0600);
}

}  // namespace qox
