/*
 * Runs an agent program as a child process with a fixed argument list, parses what it printed into
 * a Reading and hands that to the limits store. The two "ask" functions stamp the time, probe,
 * store the reading, then let the Codex refresh build the report; a failed probe returns its error
 * before the store is touched. The thread body takes the same path for agy but drops errors and
 * builds no report. No state is kept here between calls except the constant argument lists.
 */
#include "limits/probes.h"

#include <cstring>
#include <string>
#include <system_error>

#include "antigravity/antigravity.h"
#include "claude/claude.h"
#include "limits/codex_logs.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "proc/run.h"
#include "text/text.h"

namespace qox {
namespace {

// A probe that hangs (no network, a prompt of its own) gives up after this.
constexpr auto kClaudeProbeLimit = std::chrono::seconds(120);
constexpr auto kAgyUsageLimit = std::chrono::seconds(60);
// Far more than any answer of theirs; the rest is read and dropped.
constexpr std::size_t kProbeOutputCap = 16u << 20;

std::string system_error_text(int err) { return std::generic_category().message(err); }

// What the callers need of a finished child: spawn_error has meaning when started is false. A
// probe that started and then failed is noticed only because its output holds no usable limits.
struct ProbeRun {
  bool started = false;
  int spawn_error = 0;
  std::string out;
};

ProbeRun run_probe(const std::filesystem::path& program, const std::vector<std::string>& args,
                   std::chrono::milliseconds limit) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // A probe over its limit is killed, and whatever output came back is still handed to the parser.
  auto run = proc::run_child(argv, limit, std::chrono::milliseconds(200), {}, proc::OnTimeout::Kill,
                                 kProbeOutputCap, temp_dir());
  return ProbeRun{run.started, run.spawn_error, std::move(run.out)};
}

}  // namespace

const std::vector<std::string>& claude_probe_args() {
  // claude_reading_from_output depends on stream-json, which puts one JSON object on each line;
  // changing the format here means changing that parser.
  static const std::vector<std::string> args{"-p",       "Responda apenas: ok", "--model",     "haiku",
                                             "--output-format", "stream-json",  "--verbose", "--max-turns",
                                             "1"};
  return args;
}

const std::vector<std::string>& antigravity_usage_args() {
  static const std::vector<std::string> args{"-p", "/usage", "--output-format", "json"};
  return args;
}

Result<Reading> claude_reading_from_output(std::string_view output, std::uint64_t seen_at) {
  const std::string text = valid_text(output);
  std::optional<Reading> last;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    // A cheap text search spares parsing the lines that cannot be the event.
    if (line.find("rate_limit_event") == std::string_view::npos) continue;
    const auto parsed = nlohmann::json::parse(line, nullptr, false);
    // Decided by the parsed type: an answer that merely quotes the name is no reading.
    if (!parsed.is_object() || parsed.value("type", nlohmann::json()) != "rate_limit_event") continue;
    // An event without usable windows leaves the earlier reading in place, so the last usable one
    // wins, not simply the last one.
    if (auto r = claude_limits_reading(parsed, seen_at)) last = std::move(r);
  }
  if (!last) return fail(kClaudeNoLimits);
  return std::move(*last);
}

Result<Reading> claude_probe_reading(std::uint64_t seen_at) {
  const auto program = find_claude();
  if (!program) return fail("não encontrei o Claude Code nesta máquina");
  const auto run = run_probe(*program, claude_probe_args(), kClaudeProbeLimit);
  if (!run.started) return fail("não consegui iniciar o Claude Code: " + system_error_text(run.spawn_error));
  return claude_reading_from_output(run.out, seen_at);
}

Result<Reading> read_antigravity_usage(std::uint64_t seen_at) {
  const auto program = find_agy();
  if (!program) return fail(kAgyNotFound);
  const auto run = run_probe(*program, antigravity_usage_args(), kAgyUsageLimit);
  if (!run.started) return fail("não consegui iniciar o Antigravity: " + system_error_text(run.spawn_error));
  return antigravity_usage_reading(valid_text(run.out), seen_at);
}

Result<std::vector<LimitsReport>> limits_ask_claude(LimitsStore& store) {
  // The stamp is taken before the probe starts, so seen_at may be up to about two minutes older
  // than the answer.
  auto reading = claude_probe_reading(now_secs());
  if (!reading) return fail(reading.error());
  // Whether the store took the reading is not checked: the report is built from the store either
  // way.
  record_limits_reading(store, *reading);
  return refresh_codex_limits(store);
}

Result<std::vector<LimitsReport>> limits_ask_antigravity(LimitsStore& store) {
  auto reading = read_antigravity_usage(now_secs());
  if (!reading) return fail(reading.error());
  record_limits_reading(store, *reading);
  return refresh_codex_limits(store);
}

void antigravity_limits_thread(LimitsStore& store, const std::function<void()>& on_stored) {
  auto reading = read_antigravity_usage(now_secs());
  if (!reading) return;
  // on_stored may be empty, and it runs on the calling thread, after the store took the reading.
  if (record_limits_reading(store, *reading) && on_stored) on_stored();
}

}  // namespace qox
