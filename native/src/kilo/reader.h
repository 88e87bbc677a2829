#pragma once
// The two readers of one kilo run: standard output (JSON events, then the
// final line and the end of the run) and standard error (passed on, with the
// last permission request kept for the final text).
#include <cstdint>
#include <memory>
#include <string>

#include "antigravity/reader.h"
#include "kilo/translate.h"

namespace qox {

/// Reads `out` to its end, writes the run's final line (when one is due),
/// then closes it, removes the map entry of `key` when it still carries
/// `run`, waits for that child and hands on the end.
void kilo_reader_thread(Fd out, ProcessMap& map, const std::string& key, std::uint64_t run,
                        const std::shared_ptr<PermissionSlot>& slot, const AgentLineSink& sink);

/// Reads kilo's standard error to its end: each non-blank line as error
/// output, its permission request (if any) into the slot.
void kilo_stderr_thread(Fd err, const std::shared_ptr<PermissionSlot>& slot, const AgentLineSink& sink);

}  // namespace qox
