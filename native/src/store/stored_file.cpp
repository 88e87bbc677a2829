#include "store/stored_file.h"

namespace qox {

Status write_stored(const std::filesystem::path& path, const std::string& text, TmpName tmp) {
  if (path.has_parent_path()) {
    auto dir = ensure_private_dir(path.parent_path());
    if (!dir) return dir;
  }
  return write_file_atomic(path, text, tmp == TmpName::json_tmp ? ".tmp" : "", 0600);
}

}  // namespace qox
