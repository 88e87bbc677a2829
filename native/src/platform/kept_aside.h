#pragma once
// Stored files kept aside as unreadable (keep_bad_file, keep_copy_aside in
// platform/files.h) that the person has not been told of yet.
#include <string>
#include <vector>

namespace qox {

/// The files kept aside in this run and not yet told (full paths, oldest
/// first).
std::vector<std::string> kept_aside_untold();
/// Marks these as told: each is shown once.
void kept_aside_told(const std::vector<std::string>& paths);

}  // namespace qox
