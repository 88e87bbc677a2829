/*
 * Turns the output of one agy run into event lines for the sink, then closes the run. Lines that
 * parse as JSON pass through the translator, other non-blank text goes to the error callback, and
 * end_agent_run reports the exit.
 */
#include "antigravity/reader.h"

#include <nlohmann/json.hpp>

#include "antigravity/program_run.h"
#include "antigravity/translate.h"

namespace qox {

namespace {
bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }
}  // namespace

void antigravity_reader_thread(Fd out, ProcessMap& map, const std::string& key, std::uint64_t run,
                               const AgentLineSink& sink) {
  // Lives for the whole run, since later events depend on what earlier ones left in it.
  AntigravityTranslation state;
  read_lines(out, [&](const std::string& line) {
    const auto event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_discarded()) {
      if (!blank(line) && sink.error) sink.error(line);
      return;
    }
    for (const auto& l : translate_antigravity_event(state, event))
      if (sink.output) sink.output(compact_line(l));
  });
  end_agent_run(out, map, key, run, sink);
}

void end_agent_run(Fd& out, ProcessMap& map, const std::string& key, std::uint64_t run, const AgentLineSink& sink) {
  // Our end is closed before waiting, so a child blocked on a full pipe can end.
  out.reset();
  std::optional<int> code;
  bool ours = false;
  // Without an entry nothing is waited for here, and the end is reported with no exit code.
  if (auto entry = map.take_run(key, run)) {
    ours = true;
    if (entry->input) entry->input->close();
    if (entry->child) code = entry->child->wait();
  }
  if (sink.end) sink.end(code, !ours);
}

}  // namespace qox
