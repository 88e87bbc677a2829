/*
 * Connects the output of two agent programs to the chat sessions. Antigravity gets a reader for
 * its output alone, while Kilo gets one that takes output and error output together and runs a
 * thread for each. Both report through the same sink, which turns lines and the exit into session
 * events for the turn's handle.
 */
#include "app/agent_readers.h"

#include <memory>

#include "antigravity/reader.h"
#include "kilo/reader.h"
#include "platform/threads.h"
#include "session/session.h"

namespace qox {

namespace {

// What a reader hands on, as the session's events.
AgentLineSink session_sink(const TurnHandle& handle) {
  AgentLineSink sink;
  sink.output = [handle](const std::string& line) { on_session_event(handle, event::StdoutLine{line}); };
  sink.error = [handle](const std::string& line) { on_session_event(handle, event::StderrLine{line}); };
  sink.end = [handle](std::optional<int> code, bool ended_by_us) {
    on_session_event(handle, event::Exit{code, ended_by_us});
  };
  return sink;
}

}  // namespace

void install_agent_readers(SessionTable& table) {
  table.readers[static_cast<int>(AgentKind::antigravity)] = [](TurnHandle handle, ProcessMap& map, std::uint64_t run,
                                                               Fd out) {
    const std::string key = handle.key;
    antigravity_reader_thread(std::move(out), map, key, run, session_sink(handle));
  };
  table.process_readers[static_cast<int>(AgentKind::kilo)] = [](TurnHandle handle, ProcessMap& map, std::uint64_t run,
                                                                Fd out, Fd err) {
    auto slot = std::make_shared<PermissionSlot>();
    const AgentLineSink sink = session_sink(handle);
    // A lambda's copied captures are const, so the descriptor sits behind a shared pointer and the
    // thread can still move it out.
    auto err_fd = std::make_shared<Fd>(std::move(err));
    // The error thread goes first: when it cannot start, no output reader is started either and
    // the caller gets false.
    if (!spawn_thread(
            [slot, sink, err_fd, end = handle.stderr_end] {
              kilo_stderr_thread(std::move(*err_fd), slot, sink);
              if (end) end->done();
            },
            "stderr do Kilo"))
      return false;
    auto out_fd = std::make_shared<Fd>(std::move(out));
    // The process map is captured by reference, so it must outlive this thread.
    return spawn_thread(
        [slot, sink, out_fd, &map, key = handle.key, run] {
          kilo_reader_thread(std::move(*out_fd), map, key, run, slot, sink);
        },
        "saída do Kilo");
  };
}

}  // namespace qox
