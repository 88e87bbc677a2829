// The assistants host on the application handle (remote access, the
// WhatsApp assistant and the orchestrations reach the chats through it) and
// the pieces of its own work.
#include "app/assistants_host.h"

#include <algorithm>
#include <thread>

#include "antigravity/antigravity.h"
#include "app/app_state.h"
#include "app/commands.h"
#include "app/events.h"
#include "app/hosts_impl.h"
#include "app/session_host.h"
#include "claude/claude.h"
#include "codex/codex.h"
#include "kilo/kilo.h"
#include "launch/efforts.h"
#include "limits/codex_logs.h"
#include "platform/clock.h"
#include "session/chat_commands.h"
#include "session/chat_log.h"
#include "session/session.h"
#include "session/text.h"

namespace qox {
namespace {

// Dropped from a mention before matching, compared with the lower-cased
// words. "claude" and "kilo" are not among them: no option has them, so a
// mention that says them matches nothing.
constexpr std::string_view kStopWords[] = {"antigravity", "codex", "modelo", "model", "o",     "a",
                                           "no",          "na",    "em",     "com",   "do",    "da",
                                           "de",          "forca", "força",  "effort", "nivel", "nível",
                                           "muito"};

bool stop_word(std::string_view w) {
  return std::find(std::begin(kStopWords), std::end(kStopWords), w) != std::end(kStopWords);
}

// The dot counts as part of a word so that a version such as 5.1 stays whole, while a dash or a
// space cuts. Characters from U+0080 to U+00A9 cut too, whatever is_word_char says of them.
bool mention_char(char32_t c) {
  if (c == '.') return true;
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return c >= 0xAA && is_word_char(c);
}

// Reaches the chats through the application handle. The methods that need the state fetch it on
// each call, since it is empty until setup registers it, and the local shared pointer keeps it
// alive until the call ends.
class AssistantsHostImpl : public AssistantsHost {
 public:
  explicit AssistantsHostImpl(std::shared_ptr<App> app) : app_(std::move(app)) {}

  void emit(const std::string& event, const nlohmann::json& payload) override { emit_event(event, payload); }

  std::vector<AgentKind> probe_assistants() override { return probe_assistants_with(assistant_status_probes()); }

  std::optional<double> limits_report(AgentKind kind) override {
    const auto s = app_->state();
    if (!s) return std::nullopt;
    // The refresh returns the reports of the providers together; the kind only selects which one
    // is read.
    return percent_left(refresh_codex_limits(s->limits_store), kind, now_secs());
  }

  std::optional<std::string> send_message(const std::string& key, const Message& msg,
                                          const TurnLineFn& on_line) override {
    const auto s = app_->state();
    if (!s || !s->sessions) return std::string(kNotYetAvailable);
    return send_from_outside(s->sessions, key, msg, on_line);
  }
  void interrupt_turn(const std::string& key) override {
    if (const auto s = app_->state(); s && s->sessions) interrupt_chat(s->sessions, key);
  }
  void halt_chat(const std::string& key) override {
    if (const auto s = app_->state(); s && s->sessions) stop_chat(s->sessions, key);
  }
  void forget_chat(const std::string& key) override {
    // An assistant's own chat starting over: a log the disk keeps is only
    // read by the next turn (the failure is logged where it happened).
    if (const auto s = app_->state(); s && s->sessions) {
      if (auto st = clear_chat(s->sessions, key); !st) {
      }
    }
  }

  void forward_chat_line(const std::string& key, const std::string& line) override {
    relay_chat_line(*app_, key, line);
  }

  void keep_cut_note(const std::string& key, const std::optional<std::string>& note) override {
    if (const auto s = app_->state(); s && s->sessions && s->sessions->host)
      s->sessions->host->keep_cut_turn_note(key, note);
  }

  void log_outside_message(const std::string& key, const std::string& line) override {
    const auto s = app_->state();
    if (!s) return;
    // A line the log refuses is told at once, before the line itself is
    // forwarded, as a turn's refused line is.
    if (auto note = append_chat_line(s->chats_dir, s->chat_index, key, line)) relay_chat_line(*app_, key, *note);
  }

  void run_next_turn(const std::string& key) override {
    const auto s = app_->state();
    if (!s || !s->sessions) return;
    start_queued_turn(s->sessions, key);
  }

  std::optional<ModelMention> resolve_model_mention(AgentKind kind, const std::string& text,
                                                    const std::string& effort_word) override {
    return resolve_model_mention_in(mention_models(kind), text, effort_word);
  }

 private:
  std::shared_ptr<App> app_;
};

}  // namespace

AssistantProbes assistant_status_probes() {
  // The position of a probe is what ties it to its kind: probe_assistants_with pairs entry i with
  // all_agent_kinds[i], so both orders must change together.
  return {[] { return claude_status(); }, [] { return codex_status(); }, [] { return antigravity_status(); },
          [] { return kilo_status(); }};
}

std::vector<AgentKind> probe_assistants_with(const AssistantProbes& probes) {
  // Each probe may start a program and wait for it: all four at once.
  std::array<bool, 4> logged_in{};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < probes.size(); ++i) {
    // Each thread writes only its own element of logged_in, so no lock is needed. The captured
    // references stay valid because the threads are joined before this function returns.
    auto body = [&probes, &logged_in, i] {
      // An exception that left a thread's function would end the whole program, so it is turned
      // into "not signed in" here.
      try {
        logged_in[i] = probes[i] && probes[i]().logged_in;
      } catch (...) {
        logged_in[i] = false;
      }
    };
    try {
      threads.emplace_back(body);
    } catch (...) {
      body();  // no thread to be had: this one probes in turn
    }
  }
  for (auto& t : threads) t.join();
  std::vector<AgentKind> out;
  // Walking the kinds after the joins gives a result in kind order, whichever probe finished
  // first.
  for (std::size_t i = 0; i < all_agent_kinds.size(); ++i)
    if (logged_in[i]) out.push_back(all_agent_kinds[i]);
  return out;
}

std::optional<double> percent_left(const std::vector<LimitsReport>& report, AgentKind kind, std::uint64_t now) {
  const std::string_view name = agent_kind_name(kind);
  const auto it = std::find_if(report.begin(), report.end(), [&](const LimitsReport& r) { return r.provider == name; });
  // A missing report or one without windows is unknown usage, which is kept apart from 0 or 100
  // percent; it also protects the front() call below.
  if (it == report.end() || it->windows.empty()) return std::nullopt;
  const Window& first = it->windows.front();
  // With used at 30 and resets_at at 1000, the answer is 70 at 999 and 100 from 1000 on, since the
  // stored usage belongs to a window that has ended.
  if (now >= first.resets_at) return 100.0;
  return 100.0 - first.used;
}

// Walks the repaired, lower-cased text one code point at a time and copies the bytes of each word
// character. "Codex 5.1-max" gives codex, 5.1 and max.
std::vector<std::string> split_words_lower(std::string_view text) {
  const std::string lower = lower_text(repaired_utf8(text));
  std::vector<std::string> words;
  std::string word;
  std::size_t i = 0;
  while (i < lower.size()) {
    const std::size_t start = i;
    // This call moves i past the character, so start to i is the byte range of exactly this one.
    const char32_t c = next_code_point(lower, i);
    if (mention_char(c)) {
      word.append(lower, start, i - start);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      // A moved-from string has no guaranteed content, so it is emptied before the next word
      // begins.
      word.clear();
    }
  }
  // A word that runs to the end of the text has no separator after it to push it.
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Splits the mention into effort words, stop words and model words, then takes the first option
// whose words include all the model words. The order of the list therefore decides when a mention
// fits several options.
std::optional<ModelMention> resolve_model_mention_in(const std::vector<ModelOption>& models, std::string_view text,
                                                     std::string_view effort_word) {
  std::optional<std::string> effort = effort_from_word(trim_view(repaired_utf8(effort_word)));
  std::vector<std::string> kept;
  for (auto& w : split_words_lower(text)) {
    if (auto e = effort_from_word(w)) {
      // An effort word is used up even when an effort is already set, so it is never taken for
      // part of a model name. Among several in the text, the first one counts.
      if (!effort) effort = std::move(e);
    } else if (!stop_word(w)) {
      kept.push_back(std::move(w));
    }
  }
  // all_of is true for an empty list, so without this return a text with only stop words or an
  // effort would pick the first model.
  if (kept.empty()) return std::nullopt;
  for (const ModelOption& option : models) {
    // Label and id are pooled, so a mention may take words from both. Words must be equal in full:
    // "5" does not match an option that has "5.1".
    const auto own = split_words_lower(option.label + " " + option.id);
    const bool match = std::all_of(kept.begin(), kept.end(), [&](const std::string& w) {
      return std::find(own.begin(), own.end(), w) != own.end();
    });
    if (!match) continue;
    const EffortOption* chosen = nullptr;
    if (effort)
      for (const auto& e : option.efforts)
        if (e.id == *effort) chosen = &e;
    // If an option offers low and high with low as its default, asking for high gives high, and
    // asking for an effort it lacks leaves chosen null and gives low.
    ModelMention m{option.id, chosen ? chosen->id : option.effort, option.label};
    const std::string& effort_id = m.effort;
    // The label names the effort only when its id is in the option's list; with an empty default
    // the label stays as it is.
    for (const auto& e : option.efforts)
      if (!effort_id.empty() && e.id == effort_id) {
        m.label += " · força " + lower_text(repaired_utf8(e.label));
        break;
      }
    return m;
  }
  return std::nullopt;
}

std::vector<ModelOption> mention_models(AgentKind kind) {
  switch (kind) {
    case AgentKind::claude:
      return claude_models();
    case AgentKind::codex:
      return codex_model_list();
    case AgentKind::antigravity:
      return antigravity_model_list();
    case AgentKind::kilo:
      return kilo_model_list();
  }
  // Reached only by a value outside the four kinds; the empty list then makes each mention resolve
  // to nothing.
  return {};
}

std::shared_ptr<AssistantsHost> make_assistants_host(std::shared_ptr<App> app) {
  return std::make_shared<AssistantsHostImpl>(std::move(app));
}

}  // namespace qox
