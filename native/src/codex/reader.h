#pragma once
// The reader of a Codex turn's standard output: every event translated into
// stream lines for the chat's session, then the end of the process.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "launch/child.h"
#include "launch/launch.h"
#include "session/session.h"

namespace qox {

/// Where the reader hands what it read.
struct CodexReaderSink {
  std::function<void(std::string)> line;        ///< a stream line (the session's output line)
  std::function<void(std::string)> error_line;  ///< output that was no event (an error-output line)
  /// The end: the exit code when this reader's child was still registered
  /// and was waited for; `ended_by_us` when it no longer was (stopped, or
  /// replaced by a newer turn).
  std::function<void(std::optional<int> code, bool ended_by_us)> exit;
};

/// Reads `out` to its end (invalid UTF-8 repaired, never stopping early while
/// the child writes), hands each translated line to `sink`, closes `out`,
/// writes the failure left by a last "error" event, and then, when `map`
/// still holds this run's child under `key`, removes and waits for it.
void read_codex_output(Fd out, ProcessMap& map, const std::string& key, std::uint64_t run,
                       const CodexReaderSink& sink);

/// The reader thread's body for a chat turn (the session table's Codex
/// reader): `read_codex_output` feeding `on_session_event`.
void codex_reader_thread(TurnHandle handle, ProcessMap& map, std::uint64_t run, Fd out);

/// Makes the chat sessions read Codex output through `codex_reader_thread`
/// and the launches find the program with `find_codex`.
void install_codex_backend(SessionTable& table);

}  // namespace qox
