#pragma once
// The person's profile ("Sobre você"): voce.md in the data folder, short
// lines the assistants add, correct and remove, and the person edits.
#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/result.h"

namespace qox::knowledge {

/// The most characters the profile holds.
inline constexpr std::size_t kProfileMax = 3000;

/// voce.md of the data folder.
std::filesystem::path profile_path(const std::filesystem::path& data_dir);

/// The profile text, trimmed; empty when the file is missing or unreadable.
std::string read_person_memory(const std::filesystem::path& data_dir);

/// The `memoria` tool: "guardar" adds a line "- TEXT" (unless some line
/// already holds it), "trocar" replaces the first line holding `old` by
/// "- TEXT", "apagar" removes it; case and accents do not matter in the
/// comparisons. Blank lines are dropped. Answers the new profile, or the
/// error sentence (the file then stays as it was).
Result<std::string> update_person_memory(const std::filesystem::path& data_dir, const std::string& action,
                                         const std::string& text, const std::string& old);

/// The person's own edit ("knowledge_set_user"): the text trimmed and cut
/// to its first 3000 characters, written whole; answers what was stored.
Result<std::string> set_person_memory(const std::filesystem::path& data_dir, const std::string& text);

}  // namespace qox::knowledge
