#pragma once
// Stored files kept aside as unreadable (keep_bad_file, keep_copy_aside in
// platform/files.h) that the person has not been told of yet.
#include <filesystem>
#include <string>
#include <vector>

namespace qox {

/// The name of the record, in the data folder, of the kept files the person
/// was told of.
inline constexpr const char* kKeptToldName = "guardados-avisados.txt";

/// At start: every file kept aside in `folders` (a run may have ended before
/// telling it) that the record in `data_dir` does not name as told joins
/// the untold ones, and later tellings are recorded there.
void find_kept_aside(const std::filesystem::path& data_dir, const std::vector<std::filesystem::path>& folders);

/// The files kept aside and not yet told (full paths, oldest first).
std::vector<std::string> kept_aside_untold();
/// Marks these as told, in the record too: each is shown once.
void kept_aside_told(const std::vector<std::string>& paths);

}  // namespace qox
