#pragma once
// Reading and writing one stored file: the whole file as its root record,
// a file that cannot be read kept aside before its default is used, and
// every write through a temporary sibling and a rename, mode 0600, in a
// private (0700) folder.
#include <filesystem>
#include <string>
#include <utility>

#include "json/record.h"
#include "platform/files.h"
#include "platform/result.h"

namespace qox {

/// The file read as T, or `fallback` when it is missing. A file that exists
/// but cannot be read, or does not read whole as T, is renamed to
/// "<name>.bad-<seconds>" (one log line) and `fallback` is used, so that
/// the next write cannot destroy it.
template <class T>
T load_stored(const std::filesystem::path& path, T fallback = T{}) {
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(st)) return fallback;
  if (auto text = read_file(path)) {
    if (auto value = json::read<T>(*text)) return std::move(*value);
  }
  keep_bad_file(path);
  return fallback;
}

/// The file read as T, or `fallback` when it is missing or unreadable; the
/// file is left as it is (for readers that do not own it).
template <class T>
T peek_stored(const std::filesystem::path& path, T fallback = T{}) {
  if (auto text = read_file(path)) {
    if (auto value = json::read<T>(*text)) return std::move(*value);
  }
  return fallback;
}

/// Which temporary sibling a write goes through.
enum class TmpName {
  json_tmp,  ///< "<name>.tmp" (store.json.tmp): for files whose writer holds their owner's lock
  unique,    ///< a name unique to this process and write: for files that may be written concurrently
};

/// The answer of a command whose change could not be written.
inline constexpr const char* kSaveFailedPrefix = "não consegui salvar: ";

/// Logs that `path` could not be written and returns the error
/// "não consegui salvar: <reason>".
Error save_failed(const std::filesystem::path& path, const std::string& reason);

/// Creates the file's folder (0700) and writes `text` through a temporary
/// sibling renamed over the file, mode 0600. The error is the system's text.
Status write_stored(const std::filesystem::path& path, const std::string& text, TmpName tmp = TmpName::unique);

}  // namespace qox
