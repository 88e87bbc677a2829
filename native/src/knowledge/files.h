#pragma once
// Writing the knowledge files (the profile and the skills), which the
// application and every tool-server process share.
#include <filesystem>
#include <string>

#include "platform/files.h"
#include "platform/result.h"

namespace qox::knowledge {

/// Creates the file's folder when missing ("não consegui criar a pasta: …"),
/// writes the text to a sibling named like the file with the extension
/// "parte" plus this process's id and a counter (so two writers never share
/// one), and renames it over the file ("não consegui gravar: …"). A reader
/// sees the old file or the new one, never half of one.
Status write_file_atomic(const std::filesystem::path& path, const std::string& text);

/// Held around every read-change-write of the knowledge files, so that two
/// processes changing them at once lose nothing: an flock on a lock file in
/// the data folder.
class KnowledgeLock {
 public:
  explicit KnowledgeLock(const std::filesystem::path& data_dir);

 private:
  static std::filesystem::path lock_path(const std::filesystem::path& data_dir);
  FileLock lock_;
};

}  // namespace qox::knowledge
