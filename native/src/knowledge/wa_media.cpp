/*
 * Finds WhatsApp's videos and voice notes by the start of their names, and either totals them or
 * moves them to the trash. Both requests first answer zero totals when the folder does not exist,
 * then let downloads_folder report other trouble, and list the files afresh. Cleaning totals only
 * what was moved, so its counts tell what was done.
 */
#include "knowledge/wa_media.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/paths.h"
#include "platform/trash.h"

namespace qox::knowledge {

namespace fs = std::filesystem;

namespace {
// The final blank is part of the match: "WhatsApp Videos.zip" has an "s" there and is left alone.
constexpr std::string_view kVideo = "whatsapp video ";
constexpr std::string_view kVoice = "whatsapp ptt ";

bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

Result<fs::path> downloads_folder() {
  auto dir = downloads_dir();
  if (!dir) return fail("não achei a pasta Downloads: sem pasta pessoal");
  struct stat st {};
  // stat follows links, so a Downloads that links to a real folder is accepted.
  if (stat(dir->c_str(), &st) != 0) {
    // Kept at once, because building the messages may change errno.
    const int e = errno;
    if (e == EACCES) return fail("não achei a pasta Downloads: " + dir->string() + ": sem permissão para abrir");
    if (e == ENOENT) return fail("não achei a pasta Downloads: " + dir->string() + " não existe");
    return fail("não achei a pasta Downloads: " + dir->string() + " não pôde ser lida (código " + std::to_string(e) + ")");
  }
  if (!S_ISDIR(st.st_mode)) return fail("não achei a pasta Downloads: " + dir->string() + " não é uma pasta");
  return *dir;
}

bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  // A next byte that continues a UTF-8 character means the prefix ends inside it: "é" is C3 A9, so
  // the single byte C3 is no prefix of it.
  if (text.size() > prefix.size() && continuation_byte(text[prefix.size()])) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (low(text[i]) != low(prefix[i])) return false;
  }
  return true;
}

std::vector<WaMediaFile> list_wa_media(const fs::path& folder) {
  std::vector<WaMediaFile> out;
  DIR* d = opendir(folder.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    const std::string_view name = e->d_name;
    const bool video = starts_with_ignore_ascii_case(name, kVideo);
    if (!video && !starts_with_ignore_ascii_case(name, kVoice)) continue;
    const fs::path full = folder / e->d_name;
    // lstat: a link is never followed, whatever it points at.
    struct stat st {};
    // A file that vanished since readdir fails here and is skipped.
    if (lstat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) continue;
    out.push_back({full, static_cast<std::uint64_t>(st.st_size), video});
  }
  closedir(d);
  return out;
}

MediaScan wa_media_totals(const fs::path& folder, const std::vector<WaMediaFile>& files) {
  MediaScan scan;
  scan.folder = folder.string();
  for (const auto& f : files) {
    (f.video ? scan.videos : scan.audios) += 1;
    scan.bytes += f.size;
  }
  return scan;
}

namespace {

// No Downloads folder at all: nothing was downloaded there, so nothing to
// clean. Only a folder that exists and cannot be read is an error.
std::optional<fs::path> missing_downloads() {
  auto dir = downloads_dir();
  // Left to downloads_folder, which turns the unknown folder into an error.
  if (!dir) return std::nullopt;
  struct stat st {};
  // lstat sees a broken link as present, so that case goes on to downloads_folder and becomes an
  // error instead of an empty result.
  if (lstat(dir->c_str(), &st) != 0 && errno == ENOENT) return *dir;
  return std::nullopt;
}

}  // namespace

Result<MediaScan> scan_wa_media() {
  if (auto none = missing_downloads()) return wa_media_totals(*none, {});
  auto folder = downloads_folder();
  if (!folder) return Error{folder.error()};
  return wa_media_totals(*folder, list_wa_media(*folder));
}

Result<MediaScan> clean_wa_media() {
  if (auto none = missing_downloads()) return wa_media_totals(*none, {});
  auto folder = downloads_folder();
  if (!folder) return Error{folder.error()};
  const auto files = list_wa_media(*folder);
  // Answered before the loop, since an empty `moved` after it means that every move failed.
  if (files.empty()) return wa_media_totals(*folder, files);
  std::vector<WaMediaFile> moved;
  int last_code = 0;
  for (const auto& f : files) {
    int code = 0;
    if (move_to_trash(f.path, &code)) {
      moved.push_back(f);
    } else {
      // Later failures overwrite earlier ones, so the message carries the code of the last.
      last_code = code;
    }
  }
  if (moved.empty())
    return fail("o sistema não deixou apagar os arquivos (código " + std::to_string(last_code) + ")");
  return wa_media_totals(*folder, moved);
}

}  // namespace qox::knowledge
