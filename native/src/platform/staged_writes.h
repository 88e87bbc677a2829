#pragma once
// Several stored files changed as one: written aside, then put in place
// together.
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/result.h"

namespace qox {

/// While one lives on a thread, that thread's writes through
/// write_file_through (and so every stored file's save) are staged: each is
/// written whole and flushed to its temporary sibling, and nothing is
/// renamed over its target until commit(). Removals asked through
/// remove_file_staged wait for commit() too. Without a commit every staged
/// sibling is removed: a change made of several saves, one of which the disk
/// refused, leaves every file as it was.
class StagedWrites {
 public:
  StagedWrites();
  ~StagedWrites();
  StagedWrites(const StagedWrites&) = delete;
  StagedWrites& operator=(const StagedWrites&) = delete;
  /// Renames every staged file over its target, in the order written, then
  /// removes the files whose removal waited; the first error, if any.
  Status commit();

  /// The one living on this thread (the innermost), if any.
  static StagedWrites* current();
  /// Takes a written temporary sibling to rename over `path` at the commit;
  /// an earlier one of the same target goes (the later write holds it all).
  void stage(const std::filesystem::path& tmp, const std::filesystem::path& path);
  /// Takes a removal to make at the commit.
  void stage_removal(const std::filesystem::path& path);

 private:
  struct Staged {
    std::filesystem::path tmp, path;
  };
  std::vector<Staged> staged_;
  std::vector<std::filesystem::path> removals_;
  StagedWrites* outer_ = nullptr;
};

/// Removes the file, or, while a StagedWrites lives on this thread, leaves
/// its removal to that one's commit (true: taken there).
bool remove_file_staged(const std::filesystem::path& path, std::error_code& ec);

}  // namespace qox
