#include "store/limits_store.h"

#include <algorithm>

#include "store/stored_file.h"

namespace qox {

LimitsFile load_limits(const std::filesystem::path& path) { return load_stored<LimitsFile>(path); }

Status save_limits(const std::filesystem::path& path, const LimitsFile& data) {
  return write_stored(path, json::write(data));
}

bool record_limits_reading(LimitsStore& store, const Reading& reading) {
  std::lock_guard lock(store.mutex);
  auto& data = store.data;
  if (auto it = data.readings.find(reading.provider); it != data.readings.end()) {
    if (it->second.seen_at >= reading.seen_at) return false;
  }
  if (!reading.windows.empty()) {
    auto& samples = data.samples[reading.provider];
    const Window& first = reading.windows.front();
    samples.push_back(Sample{reading.seen_at, first.used, first.resets_at});
    std::erase_if(samples, [&](const Sample& s) { return s.at + kSampleMaxAge < reading.seen_at; });
    if (samples.size() > kMaxSamples) samples.erase(samples.begin(), samples.end() - kMaxSamples);
  }
  data.readings[reading.provider] = reading;
  // A reading is the agent program's, read again at its next turn: one
  // limits.json refused is shown from memory until then, and nobody is
  // answered about it.
  (void)save_limits(store.path, data);
  return true;
}

std::vector<LimitsReport> build_limits_report(const LimitsStore& store) {
  std::lock_guard lock(store.mutex);
  std::vector<LimitsReport> out;
  // std::map keeps the providers in byte order already.
  for (const auto& [provider, r] : store.data.readings) {
    LimitsReport item{r.provider, r.plan, r.windows, r.seen_at, {}};
    if (auto it = store.data.samples.find(provider); it != store.data.samples.end()) item.samples = it->second;
    out.push_back(std::move(item));
  }
  std::sort(out.begin(), out.end(), [](const LimitsReport& a, const LimitsReport& b) { return a.provider < b.provider; });
  return out;
}

}  // namespace qox
