#pragma once
// Files that paired devices send to the PC, piece by piece, into the folder
// "recebidos" of the home folder: the upload table, the names the files get,
// and the clean-up of abandoned uploads and of old received files.
//
// Locks: `mutex` guards `uploads` and is held while a piece is written (pieces
// of every upload are written one at a time); no other lock is taken under it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "crypto/bytes.h"
#include "platform/result.h"

namespace qox {

/// One file being received.
struct Upload {
  std::string id;
  std::string device;  ///< the paired device that began it; only it may go on
  std::filesystem::path path;
  std::chrono::steady_clock::time_point last_activity;
  int fd = -1;  ///< open for writing; closed by the table's owner
  std::uint64_t size = 0;
  std::uint64_t received = 0;
};

/// The clocks the uploads read; tests give their own.
struct UploadClocks {
  std::function<std::uint64_t()> wall_secs;  ///< seconds since 1970
  std::function<std::chrono::steady_clock::time_point()> steady;
};

/// The real wall clock and monotonic clock.
UploadClocks system_upload_clocks();

/// Files received from paired devices.
struct ReceivedFiles {
  ReceivedFiles();
  ~ReceivedFiles();
  ReceivedFiles(const ReceivedFiles&) = delete;
  ReceivedFiles& operator=(const ReceivedFiles&) = delete;

  std::filesystem::path dir;  ///< "recebidos" in the home folder
  std::mutex mutex;
  std::unordered_map<std::string, Upload> uploads;
  /// Part of every received file's name; 0 at each start.
  std::atomic<std::uint64_t> counter{0};
  UploadClocks clocks;
};

inline constexpr std::uint64_t kReceivedMaxSize = 314572800;  // 300 × 1,048,576
inline constexpr std::size_t kMaxUploads = 8;
inline constexpr std::chrono::seconds kUploadIdleLimit{600};
inline constexpr std::uint64_t kReceivedKeepSecs = 1209600;  // 14 days

/// The longest file name the system takes, in bytes.
inline constexpr std::size_t kMaxFileNameBytes = 255;

/// The name a received file keeps after "<seconds>-<counter>-": the last
/// part of a path, without control and reserved characters, trimmed of
/// blanks and dots, its stem cut to 60 characters and then, on character
/// boundaries, until the whole name takes at most `max_bytes`; "arquivo"
/// when nothing is left.
std::string clean_received_name(std::string_view name, std::size_t max_bytes = kMaxFileNameBytes);

/// The system's error in words of ours, for the texts that end with it.
std::string received_error_text(int err);

/// True for a name this program gives received files ("<digits>-<digits>-…").
bool is_received_file_name(std::string_view name);

/// Starts an upload for `device`: its id, or the Portuguese error text.
/// Drops idle uploads and received files older than 14 days first.
Result<std::string> receive_file_begin(ReceivedFiles& rf, const std::string& device, const std::string& name,
                                       std::uint64_t size);

/// Writes the piece at `offset` (which must be where the upload stands):
/// the bytes received so far, or the error text.
Result<std::uint64_t> receive_file_chunk(ReceivedFiles& rf, const std::string& device, const std::string& id,
                                         std::uint64_t offset, crypto::ByteView bytes);

/// Ends the upload: the saved file's full path once every byte arrived and
/// reached the disk; else the partial file is deleted and the error given.
Result<std::string> receive_file_end(ReceivedFiles& rf, const std::string& device, const std::string& id);

/// Drops the upload and its partial file; an unknown id changes nothing.
void receive_file_cancel(ReceivedFiles& rf, const std::string& device, const std::string& id);

}  // namespace qox
