#pragma once
// The desktop's trash (the freedesktop.org Trash layout): files are moved, with
// a ".trashinfo" record beside them, so that any file manager can restore them.
#include <filesystem>
#include <string>

#include "platform/result.h"

namespace qox {

/// Where a trashed file went.
struct Trashed {
  std::filesystem::path file;  // inside the trash's "files" folder
  std::filesystem::path info;  // its ".trashinfo" record
};

/// Moves one entry into the trash: the home trash ($XDG_DATA_HOME/Trash) when
/// the entry sits on the same file system, else the trash at the top of its
/// own mount ("$top/.Trash/$uid" when that folder is a sticky, real folder,
/// else "$top/.Trash-$uid"). The entry is looked at with lstat only: folders
/// and symbolic links are refused. A name already in the trash gets ".2",
/// ".3"… appended. The entry is only ever renamed, never copied or deleted;
/// when it cannot be renamed it stays where it was and its record is removed.
/// On failure `code` (when given) receives the system's error number, and the
/// error is the system's text.
Result<Trashed> move_to_trash(const std::filesystem::path& entry, int* code = nullptr);

/// A path as ".trashinfo" records and file:// addresses write it: every byte
/// other than an ASCII letter, digit, "-", ".", "_", "~" or "/" as %XX.
std::string percent_encode_path(const std::string& path);

/// The record's text: "[Trash Info]", Path= and DeletionDate= (local time,
/// YYYY-MM-DDThh:mm:ss).
std::string trash_info_text(const std::string& path_field, long long when_secs);

}  // namespace qox
