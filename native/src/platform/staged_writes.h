#pragma once
// Several stored files changed as one: written aside, then put in place
// together.
#include <cstdint>
#include <filesystem>
#include <functional>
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
///
/// The commit is all or nothing: a rename or removal refused midway puts
/// back every file already changed. With a journal folder, what the commit
/// is to do is written there first; a commit cut off by a crash is finished
/// by the next start (sweep_stale_temps of that folder).
class StagedWrites {
 public:
  explicit StagedWrites(std::filesystem::path journal_dir = {});
  ~StagedWrites();
  StagedWrites(const StagedWrites&) = delete;
  StagedWrites& operator=(const StagedWrites&) = delete;
  /// Renames every staged file over its target, in the order written, then
  /// removes the files whose removal waited; on the first refusal every
  /// file is put back as it was and the error answered. A target that
  /// another thread saved after it was staged here keeps that newer save
  /// (made from memory that already held this change).
  Status commit();
  /// Called after each rename or removal of a commit (checks that cut a
  /// commit short, as a crash would).
  void after_each_step(std::function<void()> fn) { after_step_ = std::move(fn); }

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
    std::uint64_t saves = 0;  ///< the target's direct saves when staged
  };
  void unwatch();
  std::vector<Staged> staged_;
  std::vector<std::filesystem::path> removals_;
  std::filesystem::path journal_dir_;
  std::function<void()> after_step_;
  StagedWrites* outer_ = nullptr;
};

/// Tests: hard links are refused while set, as on a file system without
/// them (a commit then keeps copies of the former files).
void refuse_hard_links(bool refused);

/// Removes the file, or, while a StagedWrites lives on this thread, leaves
/// its removal to that one's commit (true: taken there).
bool remove_file_staged(const std::filesystem::path& path, std::error_code& ec);

}  // namespace qox
