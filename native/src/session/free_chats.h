#pragma once
// The folders and files the chat view asks for: a scratch folder for a chat
// without a project (a free chat), a new project under Documents, pasted
// images, and a short description with a thumbnail of attached paths.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace qox {

/// Name prefix of a free chat's folder.
inline constexpr std::string_view kFreeChatPrefix = "livre-";

/// Whether `folder` is a free chat's folder: directly inside the free-chats
/// folder (both compared after normalize_path, exactly) with a name that
/// begins with "livre-". Looks at the text only, not at the disk.
bool is_free_chat_folder(const std::optional<std::filesystem::path>& free_chats_dir, std::string_view folder);

/// Creates a new, empty free-chat folder "livre-<seconds>" (with "-2", "-3"…
/// when that name is taken, so two chats never share one folder).
Result<std::filesystem::path> make_free_chat_folder(const std::optional<std::filesystem::path>& free_chats_dir,
                                                    std::uint64_t now);

/// Removes a free chat's folder with everything in it, but only when its
/// real parent is the free-chats folder, its name begins with "livre-" and it
/// is a folder itself, not a symlink; nothing inside is followed either.
/// True when something was removed.
bool remove_free_chat_folder(const std::optional<std::filesystem::path>& free_chats_dir, std::string_view folder);

/// Documents/SourceCode (not created).
Result<std::filesystem::path> projects_dir_path(const std::optional<std::filesystem::path>& documents_dir);

/// The error of a project name the folder rules refuse. A Linux folder name
/// holds anything but "/" and NUL, so the sentence names only "/".
inline constexpr std::string_view kBadProjectName = "use um nome simples de pasta, sem /";

/// Creates (or finds) the project folder of `name`, trimmed, in the projects
/// folder; names that are not one plain folder name are refused.
Result<std::filesystem::path> make_project_folder(const std::optional<std::filesystem::path>& documents_dir,
                                                  std::string_view name);

/// Bounds of a pasted image: on the base64 text and on the decoded bytes.
inline constexpr std::size_t kPasteTextMax = 20971528;
inline constexpr std::size_t kPasteBytesMax = 15728640;
/// Pasted images older than this are removed at the next paste.
inline constexpr std::uint64_t kPasteKeepSecs = 14 * 24 * 3600;

/// Writes a pasted image (strict standard base64 of a PNG, GIF, JPEG, WebP
/// or BMP file) as "colado-<seconds>-<n>.<ext>" in `pasted_dir`, after
/// removing pasted images older than 14 days there. Never overwrites a file:
/// a taken name moves on to the next number.
Result<std::filesystem::path> save_pasted_image(const std::optional<std::filesystem::path>& pasted_dir,
                                                std::string_view data, std::uint64_t now);

/// How many paths file_info describes, and the largest image it shows.
inline constexpr std::size_t kAttachMax = 12;
inline constexpr std::uint64_t kThumbMax = 3145728;

/// One attached path as the chat view shows it.
struct AttachmentInfo {
  std::string path;
  std::string name;
  std::uint64_t size = 0;
  bool is_image = false;
  bool is_dir = false;
  std::optional<std::string> thumb;  ///< data: URL of the whole image
};

/// The first 12 paths that exist and have a last component, described in
/// order; an image file of at most 3 MiB (not a symlink) carries itself as
/// thumbnail.
std::vector<AttachmentInfo> describe_attachments(const std::vector<std::string>& paths);

}  // namespace qox
