#pragma once
// WhatsApp's loose voice notes and videos in the Downloads folder, counted and
// moved to the trash on request.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "records/results.h"

namespace qox::knowledge {

/// One loose file: its full path, its size as the listing gives it, and
/// whether it is a video (else a voice note).
struct WaMediaFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
  bool video = false;
};

/// The person's Downloads folder, or "não achei a pasta Downloads: {}".
Result<std::filesystem::path> downloads_folder();

/// True when `text` begins with `prefix`, ASCII letters compared without case,
/// and the prefix ends on a character boundary of the text.
bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix);

/// The entries directly inside `folder` (subfolders are not visited) that are
/// neither folders nor symbolic links and whose name begins with
/// "whatsapp video " or "whatsapp ptt " in any ASCII case, in listing order.
/// A folder that cannot be listed gives nothing.
std::vector<WaMediaFile> list_wa_media(const std::filesystem::path& folder);

/// The counts and total size of `files`, with the folder.
MediaScan wa_media_totals(const std::filesystem::path& folder, const std::vector<WaMediaFile>& files);

/// What "wa_scan" answers: the loose files found now.
Result<MediaScan> scan_wa_media();

/// What "wa_clean" answers: the loose files moved to the trash. A file that
/// cannot be moved stays; the call fails only when none could be moved.
Result<MediaScan> clean_wa_media();

}  // namespace qox::knowledge
