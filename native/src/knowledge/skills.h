#pragma once
// Skills ("habilidades"): short Markdown procedures, one file per skill in
// the folder "habilidades" of the data folder, named by the skill's slug.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace qox::knowledge {

inline constexpr std::size_t kSkillNameMax = 80;
inline constexpr std::size_t kSkillAboutMax = 200;
inline constexpr std::size_t kSkillContentMax = 24000;
inline constexpr std::size_t kSkillsMax = 80;
inline constexpr std::size_t kSlugMax = 60;

/// Summary of one skill file.
struct Skill {
  std::string name;   ///< first line without its leading "#", trimmed
  std::string about;  ///< second line without its leading ">", trimmed
  std::uint64_t size = 0;
  std::uint64_t at = 0;  ///< last modification, seconds since 1970
};

/// A skill found by a query: its name and the whole file.
struct FoundSkill {
  std::string name;
  std::string text;
};

/// The folder "habilidades" of the data folder.
std::filesystem::path skills_dir(const std::filesystem::path& data_dir);

/// The folded name with every run of other than ASCII letters and digits
/// turned into one "-", no "-" at the ends, at most 60 characters. Two names
/// with one slug are one skill.
std::string skill_slug(const std::string& name);

/// Calls `each` for every readable, non-empty "*.md" file of the folder
/// whose first line gives a name, in folder order. A missing folder, or a
/// symbolic link in its place, gives nothing.
void list_md_files(const std::filesystem::path& data_dir, const std::function<void(Skill)>& each);

/// Every skill, sorted by folded name (byte order; equal names keep folder
/// order).
std::vector<Skill> list_skills(const std::filesystem::path& data_dir);

/// The skill whose slug equals the query's, else (for a query slug of 3
/// characters or more) the first whose slug holds it; none when its file
/// cannot be read.
std::optional<FoundSkill> find_skill(const std::filesystem::path& data_dir, const std::string& query);

/// Saves (or corrects) a skill; answers the stored name or the error
/// sentence.
Result<std::string> save_skill(const std::filesystem::path& data_dir, const std::string& name,
                               const std::string& about, const std::string& content);

/// Removes the skill `find_skill` finds; true when a file was removed,
/// false when none was found, or "não consegui apagar a habilidade:
/// <reason>" when its file stays.
Result<bool> delete_skill(const std::filesystem::path& data_dir, const std::string& query);

}  // namespace qox::knowledge
