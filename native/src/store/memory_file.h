#pragma once
// memory.json: the project memory of every folder.
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/result.h"
#include "records/limits_records.h"

namespace qox {

/// The project memory in memory: the path of memory.json and, behind one
/// mutex, the map from project key to ProjectMemory.
struct MemoryStore {
  std::filesystem::path path;
  mutable std::mutex mutex;
  MemoryMap projects;
};

/// Reads memory.json; missing or unreadable gives no projects (an unreadable
/// file is kept aside first).
MemoryMap load_project_memory(const std::filesystem::path& path);

/// The compact JSON text of memory.json.
std::string serialize_project_memory(const MemoryMap& projects);

/// Writes memory.json whole, creating its folder; the caller holds the lock.
Status save_project_memory(const std::filesystem::path& path, const MemoryMap& projects);

}  // namespace qox
