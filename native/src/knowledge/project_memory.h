#pragma once
// The project memory: per folder, a journal of finished turns, the person's
// notes for every assistant there, and what each assistant was already
// told; plus the block handed to an assistant at the start of a turn.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "records/args.h"
#include "records/results.h"
#include "store/memory_file.h"

namespace qox::knowledge {

inline constexpr std::size_t kNotesMax = 4000;
inline constexpr std::size_t kEntriesMax = 80;

/// The key of a folder's record (its normalized path).
std::string project_key(const std::string& cwd);

/// Whether sharing is off for the key (false without a record).
bool project_memory_off(const MemoryStore& store, const std::string& key);

/// A copy of the key's entries, notes and switch (empty without a record).
MemoryView project_memory_view(const MemoryStore& store, const std::string& key);

/// "memory_set": sets the notes (trimmed, first 4000 characters), the
/// switch, and/or clears the journal and who was told (notes and switch
/// stay); writes memory.json when anything was given; calls `emitted` with
/// the key in any case; answers the view. An empty folder: "falta dizer
/// qual projeto". A failed write answers its error and leaves the record as
/// it was.
Result<MemoryView> set_project_memory(MemoryStore& store, const std::string& cwd, const std::optional<std::string>& notes,
                                      std::optional<bool> off, std::optional<bool> clear,
                                      const std::function<void(const std::string& key)>& emitted);

/// The end of a turn: appends the entry to the folder's journal (the record
/// made when missing, the oldest dropped beyond 80) and writes memory.json.
/// False, with nothing changed, when the folder is empty or sharing is off.
bool record_memory_entry(MemoryStore& store, const std::string& cwd, Entry entry);

/// The folder's chats were deleted: its record goes and memory.json is
/// written (nothing when it had none). A failed write keeps the record.
Status forget_project_memory(MemoryStore& store, const std::string& cwd);

/// Another chat of the same folder whose turn runs now.
struct MemoryPeer {
  AgentKind kind = AgentKind::claude;
  std::string request;
};

/// Orders peers by the assistant's name, keeping the order of equal kinds.
void sort_memory_peers(std::vector<MemoryPeer>& peers);

/// The block and the number of things it tells.
struct MemoryBlock {
  std::string text;
  std::uint32_t news = 0;
};

/// "agora há pouco", "há N min", "há N h" or "há N dias" for an entry
/// written at `at`, seen at `now`.
std::string memory_moment(std::uint64_t at, std::uint64_t now);

/// The memory block for the turn of `message` (its folder and assistant):
/// for a fresh conversation the last 6 entries, for a resumed one what the
/// other assistants did since this one was last told (at most 8); the notes
/// when new to it; one line per peer. Records what was told and writes
/// memory.json. A turn sent from outside gets only the notes. Nothing when
/// sharing is off or there is nothing to tell. `now` is seconds since 1970.
std::optional<MemoryBlock> build_project_memory(MemoryStore& store, const Message& message, bool fresh, bool outside,
                                                const std::vector<MemoryPeer>& peers, std::uint64_t now);

}  // namespace qox::knowledge
