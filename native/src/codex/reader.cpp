/*
 * Reads a Codex process's output line by line, translates each line and passes the results to a
 * sink, then reaps the process and reports its end. In a chat turn the sink forwards everything to
 * the session as events. The exit report comes last, after any closing failure line, so the
 * session has the whole output before it learns of the end.
 */
#include "codex/reader.h"

#include "codex/codex.h"
#include "codex/translate.h"
#include "session/stream.h"

namespace qox {

void read_codex_output(Fd out, ProcessMap& map, const std::string& key, std::uint64_t run,
                       const CodexReaderSink& sink) {
  CodexTurnState state;
  state.id_prefix = codex_turn_prefix();
  {
    LineReader reader(out);
    while (auto line = reader.next()) {
      CodexLines r = translate_codex_line(state, *line);
      for (auto& l : r.out) sink.line(std::move(l));
      if (r.err) sink.error_line(std::move(*r.err));
    }
  }
  // Our end goes first: a child still writing then fails its write instead
  // of blocking on a full pipe while we wait for it.
  out.reset();
  if (auto l = codex_end_line(state)) sink.line(std::move(*l));
  std::optional<int> code;
  bool ended_by_us = false;
  // Both key and run must match, so a newer turn registered under the same key is left alone.
  if (auto entry = map.take_run(key, run)) {
    // Input is closed before the wait: a child still reading it to its end would otherwise not
    // exit, and wait would block.
    if (entry->input) entry->input->close();
    if (entry->child) code = entry->child->wait();
  } else {
    ended_by_us = true;
  }
  sink.exit(code, ended_by_us);
}

void codex_reader_thread(TurnHandle handle, ProcessMap& map, std::uint64_t run, Fd out) {
  CodexReaderSink sink;
  // The callbacks hold handle by reference, which works because read_codex_output calls them on
  // this thread and returns before handle goes away.
  sink.line = [&handle](std::string l) { on_session_event(handle, event::StdoutLine{std::move(l)}); };
  sink.error_line = [&handle](std::string l) { on_session_event(handle, event::StderrLine{std::move(l)}); };
  sink.exit = [&handle](std::optional<int> code, bool ended_by_us) {
    event::Exit exit;
    exit.code = code;
    exit.ended_by_us = ended_by_us;
    on_session_event(handle, exit);
  };
  const std::string key = handle.key;
  read_codex_output(std::move(out), map, key, run, sink);
}

void install_codex_backend(SessionTable& table) {
  table.readers[static_cast<int>(AgentKind::codex)] = codex_reader_thread;
  AgentLookups lookups;
  lookups.find_codex = []() -> std::optional<std::string> {
    auto p = find_codex();
    return p ? std::optional<std::string>(p->string()) : std::nullopt;
  };
  set_agent_lookups(std::move(lookups));
}

}  // namespace qox
