// The assistants host's own work: naming a model in free text, the percent
// left of an assistant's usage, and the four status probes side by side.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "app/assistants_host.h"
#include "claude/claude.h"
#include "launch/efforts.h"

namespace qox {
namespace {

ModelOption option(std::string id, std::string label, std::vector<std::string> efforts, std::string effort) {
  ModelOption o;
  o.id = std::move(id);
  o.label = std::move(label);
  for (const auto& e : efforts) o.efforts.push_back(effort_option(e, "", ""));
  o.effort = std::move(effort);
  return o;
}

std::vector<ModelOption> codex_like() {
  return {option("gpt-5.1-codex", "GPT-5.1 Codex", {"low", "medium", "high"}, "medium"),
          option("gpt-5.1-codex-mini", "GPT-5.1 Codex Mini", {"medium", "high"}, "high"),
          option("gpt-5.2", "GPT-5.2", {"low", "medium", "high", "xhigh"}, ""),
          option("o3", "O3 Ñandú", {}, "")};
}

TEST(ModelMentions, Table) {
  struct Case {
    const char* text;
    const char* effort_word;
    std::optional<ModelMention> want;
  };
  const Case cases[] = {
      {"gpt 5.1 codex alta", "", ModelMention{"gpt-5.1-codex", "high", "GPT-5.1 Codex · força alta"}},
      // The explicit effort word wins; max is not offered, so the default.
      {"gpt 5.1 codex alta", "máxima", ModelMention{"gpt-5.1-codex", "medium", "GPT-5.1 Codex · força média"}},
      {"gpt 5.1 codex alta", "  ALTA ", ModelMention{"gpt-5.1-codex", "high", "GPT-5.1 Codex · força alta"}},
      // The first option that has every kept word wins.
      {"GPT-5.1", "", ModelMention{"gpt-5.1-codex", "medium", "GPT-5.1 Codex · força média"}},
      {"modelo gpt-5.1 codex mini com força baixa", "",
       ModelMention{"gpt-5.1-codex-mini", "high", "GPT-5.1 Codex Mini · força alta"}},
      {"gpt_5.2 muito alta", "xhigh", ModelMention{"gpt-5.2", "xhigh", "GPT-5.2 · força muito alta"}},
      // An option without a default and without the effort asked: no effort.
      {"gpt 5.2 máxima", "", ModelMention{"gpt-5.2", "", "GPT-5.2"}},
      {"O3 ÑANDÚ", "", ModelMention{"o3", "", "O3 Ñandú"}},
      // Nothing kept, or a word no option has.
      {"modelo de força alta", "", std::nullopt},
      {"", "alta", std::nullopt},
      {"gpt 5.3", "", std::nullopt},
      {"gpt 5", "", std::nullopt},  // "5" is not "5.1"
      {"claude", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_model_mention_in(codex_like(), c.text, c.effort_word), c.want) << c.text;
  EXPECT_EQ(resolve_model_mention_in({}, "gpt", ""), std::nullopt);
}

TEST(ModelMentions, ClaudeCodeFixedOptions) {
  const auto models = claude_models();
  EXPECT_EQ(resolve_model_mention_in(models, "opus", ""), (ModelMention{"opus", "", "Opus"}));
  EXPECT_EQ(resolve_model_mention_in(models, "o Sonnet, força alta", ""), (ModelMention{"sonnet", "", "Sonnet"}));
  EXPECT_EQ(resolve_model_mention_in(models, "claude opus", ""), std::nullopt);
  EXPECT_EQ(resolve_model_mention_in(models, "kilo", ""), std::nullopt);
}

TEST(ModelMentions, Words) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"GPT-5.1 Codex", {"gpt", "5.1", "codex"}},
      {"  Força  MÁXIMA!! ", {"força", "máxima"}},
      {"a_b/c\td", {"a", "b", "c", "d"}},
      {"ªº", {"ªº"}},
      {"«x»", {"x"}},
      {"...", {"..."}},
      {"\xff bad", {"bad"}},
      {"", {}},
  };
  for (const auto& [text, words] : cases) EXPECT_EQ(split_words_lower(text), words) << text;
}

TEST(AssistantLimits, PercentLeftOfTheFirstWindow) {
  const std::uint64_t now = 1'000'000;
  const std::vector<LimitsReport> report = {
      {"antigravity", "", {}, now, {}},
      {"claude", "", {{"5h", 300, 95, now - 3600, ""}, {"week", 10080, 10, now + 9999, ""}}, now - 7200, {}},
      {"codex", "plus", {{"5h", 300, 37.5, now + 60, ""}}, now, {}},
  };
  EXPECT_EQ(percent_left(report, AgentKind::claude, now), 100.0);  // renewed an hour ago
  EXPECT_EQ(percent_left(report, AgentKind::codex, now), 62.5);
  EXPECT_EQ(percent_left(report, AgentKind::codex, now + 60), 100.0);
  EXPECT_EQ(percent_left(report, AgentKind::antigravity, now), std::nullopt);  // no windows
  EXPECT_EQ(percent_left(report, AgentKind::kilo, now), std::nullopt);
}

AgentStatus status(bool found, bool logged_in) { return AgentStatus{found, logged_in, found ? "/bin/x" : ""}; }

TEST(AssistantProbes, SignedInKindsInKindOrder) {
  // Codex installed but signed out, Kilo installed: Claude Code and Kilo.
  AssistantProbes probes = {[] { return status(true, true); }, [] { return status(true, false); },
                            [] { return status(false, false); }, [] { return status(true, true); }};
  EXPECT_EQ(probe_assistants_with(probes), (std::vector<AgentKind>{AgentKind::claude, AgentKind::kilo}));

  // A probe that fails counts as false; a missing one too.
  probes[0] = []() -> AgentStatus { throw std::runtime_error("boom"); };
  probes[2] = nullptr;
  EXPECT_EQ(probe_assistants_with(probes), (std::vector<AgentKind>{AgentKind::kilo}));
}

// Each probe waits until all four have started: one after another, each
// would give up and answer false.
TEST(AssistantProbes, TheFourRunSideBySide) {
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  auto probe = [&] {
    std::unique_lock lock(m);
    ++started;
    cv.notify_all();
    const bool all = cv.wait_for(lock, std::chrono::seconds(20), [&] { return started == 4; });
    return status(true, all);
  };
  const AssistantProbes probes = {probe, probe, probe, probe};
  EXPECT_EQ(probe_assistants_with(probes).size(), 4u);
}

}  // namespace
}  // namespace qox
