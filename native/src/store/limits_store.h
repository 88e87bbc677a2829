#pragma once
// limits.json and the usage-limit store: the newest reading of each provider
// and the history of its first window.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/result.h"
#include "records/limits_records.h"
#include "records/results.h"

namespace qox {

/// Samples older than this before the newest reading are dropped (8 days).
inline constexpr std::uint64_t kSampleMaxAge = 691'200;
/// At most this many samples are kept per provider.
inline constexpr std::size_t kMaxSamples = 400;

/// The usage-limit store: the path of limits.json and, behind one mutex,
/// the readings and samples.
struct LimitsStore {
  std::filesystem::path path;
  mutable std::mutex mutex;
  LimitsFile data;
};

/// Reads limits.json; missing or unreadable gives no readings and no
/// samples (an unreadable file is kept aside first).
LimitsFile load_limits(const std::filesystem::path& path);

/// Writes limits.json compact, creating its folder.
Status save_limits(const std::filesystem::path& path, const LimitsFile& data);

/// Stores a reading when it is newer than the provider's stored one: adds
/// its first window as a sample (pruned to 8 days and 400), replaces the
/// reading and rewrites limits.json (a failed write is ignored). Takes the
/// store's lock. True when the reading was stored.
bool record_limits_reading(LimitsStore& store, const Reading& reading);

/// One report per stored reading with its provider's samples, sorted by
/// provider name byte by byte. Takes the store's lock.
std::vector<LimitsReport> build_limits_report(const LimitsStore& store);

}  // namespace qox
