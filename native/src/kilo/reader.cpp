/*
 * Turns the two output streams of a kilo run into lines for the sink. The streams meet in the
 * permission slot: the error reader stores the latest request there, and the output reader takes
 * it for the final line once its own stream has ended.
 */
#include "kilo/reader.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "antigravity/program_run.h"
#include "antigravity/translate.h"

namespace qox {

namespace {
bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }
}  // namespace

void kilo_reader_thread(Fd out, ProcessMap& map, const std::string& key, std::uint64_t run,
                        const std::shared_ptr<PermissionSlot>& slot, const AgentLineSink& sink) {
  const auto started = std::chrono::steady_clock::now();
  KiloTranslation state;
  read_lines(out, [&](const std::string& line) {
    const auto event = nlohmann::json::parse(line, nullptr, false);
    // Text that is not JSON is passed on as error output; the return ends only this line's
    // handling.
    if (event.is_discarded()) {
      if (!blank(line) && sink.error) sink.error(line);
      return;
    }
    for (const auto& l : translate_kilo_event(state, event))
      if (sink.output) sink.output(compact_line(l));
  });
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  // Comes before end_agent_run, so the final line reaches the sink ahead of the end of the run.
  if (auto last = kilo_final_line(state, slot ? slot->get() : std::string(), static_cast<std::uint64_t>(elapsed)))
    if (sink.output) sink.output(compact_line(*last));
  end_agent_run(out, map, key, run, sink);
}

void kilo_stderr_thread(Fd err, const std::shared_ptr<PermissionSlot>& slot, const AgentLineSink& sink) {
  read_lines(err, [&](const std::string& line) {
    if (auto asked = permission_request_in(line); asked && slot) slot->set(std::move(*asked));
    if (!blank(line) && sink.error) sink.error(line);
  });
}

}  // namespace qox
