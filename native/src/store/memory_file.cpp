/*
 * Converts the project memory map to and from its JSON file; saving goes through the same
 * serializer that callers can use alone.
 */
#include "store/memory_file.h"

#include "store/stored_file.h"

namespace qox {

MemoryMap load_project_memory(const std::filesystem::path& path) { return load_stored<MemoryMap>(path); }

std::string serialize_project_memory(const MemoryMap& projects) { return json::write(projects); }

Status save_project_memory(const std::filesystem::path& path, const MemoryMap& projects) {
  return write_stored(path, serialize_project_memory(projects));
}

}  // namespace qox
