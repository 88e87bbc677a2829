// The limits commands as the page calls them, through the real Claude Code
// (a subscription token and the rate-limit headers of the scripted model
// server), a stand-in agy answering "/usage", and Codex logs in a temporary
// HOME; the chat relay's two triggers of a reading and the "limits" event.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/app_state.h"
#include "app/commands.h"
#include "app/env_guard.h"
#include "app/events.h"
#include "app/hosts_impl.h"
#include "app/session_host.h"
#include "limits/probes.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "store/store.h"
#include "support/model_server.h"
#include "support/test_support.h"

namespace qox {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

std::string agents_bin() { return std::string(QOX_SOURCE_DIR) + "/build-deps/agents/node_modules/.bin"; }

// Answers "-p /usage --output-format json" with $FAKE_AGY_USAGE, recording
// its arguments and working folder.
const char* kFakeAgy =
    "#!/bin/sh\n"
    "{ for a in \"$@\"; do printf '[%s]' \"$a\"; done; printf ' %s\\n' \"$PWD\"; } >> \"$FAKE_AGY_LOG\"\n"
    "printf '%s' \"$FAKE_AGY_USAGE\"\n";

const char* kAgyUsage = R"({"command":{"name":"/usage","data":{"groups":[
  {"name":"Gemini Models","buckets":[
    {"window":"weekly","remaining_fraction":0.75,"reset_time":"2031-01-08T00:00:00Z"},
    {"window":"5h","remaining_fraction":0.25,"reset_time":"2031-01-01T05:00:00Z"}]},
  {"name":"Claude and GPT models","buckets":[{"window":"5h","remaining_fraction":1,"reset_time":"2031-01-01T05:00:00Z"}]}]}}})";

class LimitsCommands : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    register_limits_commands(table);
    bin = dir() / "bin";
    fs::create_directories(bin);
    fs::create_directories(dir() / "home");
    fs::create_directories(dir() / "tmp");
    env.set("HOME", (dir() / "home").string());
    env.set("XDG_DATA_HOME", (dir() / "home" / ".local" / "share").string());
    env.set("XDG_CONFIG_HOME", (dir() / "home" / ".config").string());
    env.set("TMPDIR", (dir() / "tmp").string());
    env.set("PATH", bin.string());
    env.unset("CODEX_HOME");
    env.set("FAKE_AGY_LOG", (dir() / "agy.log").string());
    state->limits_store.path = dir() / "data" / "limits.json";
  }
  Result<Answer> call(const std::string& name) {
    const AnswerFn* fn = table.get_answer(name);
    EXPECT_TRUE(fn) << name;
    return (*fn)(*state, json::object());
  }
  void fake_agy(const std::string& usage) {
    test::write_text(bin / "agy", kFakeAgy, true);
    env.set("FAKE_AGY_USAGE", usage);
  }
  std::string agy_log() { return read_file(dir() / "agy.log").value_or(""); }

  CommandTable table;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  fs::path bin;
  test::EnvGuard env;
};

TEST_F(LimitsCommands, GetAnswersTheStoredReportWithCodexLogsLookedAt) {
  EXPECT_EQ(call("limits_get")->dump(), "[]");
  record_limits_reading(state->limits_store, Reading{"claude", "", {{"5h", 300, 12.5, 2000, ""}}, 1000});
  record_limits_reading(state->limits_store,
                        Reading{"antigravity", "", {{"5h", 300, 1, 3000, "Gemini"}, {"week", 10080, 2, 9000, ""}}, 900});
  test::write_text(dir() / "home/.codex/sessions/2025/06/01/rollout-1.jsonl",
                   R"({"timestamp":"2025-06-01T12:00:00.000Z","type":"event_msg","payload":{"type":"token_count","info":null,)"
                   R"("rate_limits":{"primary":{"used_percent":30.0,"window_minutes":300,"resets_at":1748790000},"plan_type":"pro"}}})"
                   "\n");
  auto r = call("limits_get");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->dump(),
            R"([{"provider":"antigravity","plan":"","windows":[{"id":"5h","minutes":300,"used":1.0,"resets_at":3000,"group":"Gemini"},)"
            R"({"id":"week","minutes":10080,"used":2.0,"resets_at":9000}],"seen_at":900,"samples":[{"at":900,"used":1.0,"resets_at":3000}]},)"
            R"({"provider":"claude","plan":"","windows":[{"id":"5h","minutes":300,"used":12.5,"resets_at":2000}],"seen_at":1000,)"
            R"("samples":[{"at":1000,"used":12.5,"resets_at":2000}]},)"
            R"({"provider":"codex","plan":"pro","windows":[{"id":"5h","minutes":300,"used":30.0,"resets_at":1748790000}],)"
            R"("seen_at":1748779200,"samples":[{"at":1748779200,"used":30.0,"resets_at":1748790000}]}])");
  // limits.json holds the same, compact.
  const auto file = read_file(state->limits_store.path);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->find('\n'), std::string::npos);
  EXPECT_EQ(load_limits(state->limits_store.path), state->limits_store.data);
}

TEST_F(LimitsCommands, AntigravityProbe) {
  auto missing = call("limits_ask_antigravity");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "não encontrei a CLI do Antigravity (agy) nesta máquina");

  fake_agy(kAgyUsage);
  const std::uint64_t before = now_secs();
  auto r = call("limits_ask_antigravity");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(agy_log(), "[-p][/usage][--output-format][json] " + (dir() / "tmp").string() + "\n");
  ASSERT_EQ(r->size(), 1u);
  const auto& item = (*r)[0];
  EXPECT_EQ(item["provider"], "antigravity");
  EXPECT_GE(item["seen_at"].get<std::uint64_t>(), before);
  EXPECT_EQ(item["windows"].dump(),
            R"([{"id":"5h","minutes":300,"used":75.0,"resets_at":1925010000,"group":"Gemini"},)"
            R"({"id":"week","minutes":10080,"used":25.0,"resets_at":1925596800,"group":"Gemini"},)"
            R"({"id":"5h","minutes":300,"used":0.0,"resets_at":1925010000,"group":"Claude e GPT"}])");

  for (const std::string& bad : {std::string("Error: you are not signed in"), std::string(R"({"command":{"data":{}}})"),
                                 std::string()}) {
    fake_agy(bad);
    auto e = call("limits_ask_antigravity");
    ASSERT_FALSE(e.ok()) << bad;
    EXPECT_EQ(e.error(), "o Antigravity respondeu sem informar os limites (ele está conectado?)");
  }

  // A program that cannot be started.
  test::write_text(bin / "agy", "#!/nonexistent/interpreter\n", true);
  auto e = call("limits_ask_antigravity");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), "não consegui iniciar o Antigravity: No such file or directory");
}

TEST_F(LimitsCommands, ClaudeProbeWithoutTheProgram) {
  auto r = call("limits_ask_claude");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "não encontrei o Claude Code nesta máquina");
  test::write_text(bin / "claude", "#!/nonexistent/interpreter\n", true);
  r = call("limits_ask_claude");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "não consegui iniciar o Claude Code: No such file or directory");
}

// The real claude, signed in with a subscription token, stamps the
// rate-limit headers of the answer as a "rate_limit_event" line.
class ClaudeProbe : public LimitsCommands {
 protected:
  void SetUp() override {
    LimitsCommands::SetUp();
    ASSERT_TRUE(fs::exists(agents_bin() + "/claude")) << "tools/setup-deps.sh --test installs the agents";
    env.set("PATH", agents_bin() + ":/usr/bin:/bin");
    for (const auto& [k, v] : server.claude_env(dir() / "home")) env.set(k, v);
  }
  void subscription() {
    env.unset("ANTHROPIC_API_KEY");
    env.set("CLAUDE_CODE_OAUTH_TOKEN", "sk-ant-oat01-qox-test");
  }
  test::ModelServer server;
};

TEST_F(ClaudeProbe, ASubscriptionReportsItsWindows) {
  subscription();
  const std::uint64_t reset5h = now_secs() + 3 * 3600, reset7d = now_secs() + 4 * 86400;
  server.set_reply_headers({{"anthropic-ratelimit-unified-status", "allowed"},
                            {"anthropic-ratelimit-unified-reset", std::to_string(reset5h)},
                            {"anthropic-ratelimit-unified-representative-claim", "five_hour"},
                            {"anthropic-ratelimit-unified-5h-status", "allowed"},
                            {"anthropic-ratelimit-unified-5h-utilization", "0.31"},
                            {"anthropic-ratelimit-unified-5h-reset", std::to_string(reset5h)},
                            {"anthropic-ratelimit-unified-7d-status", "allowed"},
                            {"anthropic-ratelimit-unified-7d-utilization", "0.07"},
                            {"anthropic-ratelimit-unified-7d-reset", std::to_string(reset7d)}});
  const std::uint64_t before = now_secs();
  auto r = call("limits_ask_claude");
  ASSERT_TRUE(r.ok()) << r.error();

  // One minimal turn: haiku, the fixed prompt.
  const auto steps = server.messages();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_NE(steps[0].body.value("model", "").find("haiku"), std::string::npos) << steps[0].body.value("model", "");
  // (claude puts its own reminders before the prompt)
  const std::string asked = test::ModelServer::last_user_text(steps[0].body);
  EXPECT_TRUE(asked.ends_with("\n\nResponda apenas: ok") || asked == "Responda apenas: ok") << asked;

  ASSERT_EQ(r->size(), 1u);
  const auto& item = (*r)[0];
  EXPECT_EQ(item["provider"], "claude");
  EXPECT_GE(item["seen_at"].get<std::uint64_t>(), before);
  ASSERT_EQ(item["windows"].size(), 2u);
  EXPECT_EQ(item["windows"][0]["id"], "5h");
  EXPECT_NEAR(item["windows"][0]["used"].get<double>(), 31, 1e-9);
  EXPECT_EQ(item["windows"][0]["resets_at"], reset5h);
  EXPECT_EQ(item["windows"][1]["id"], "week");
  EXPECT_NEAR(item["windows"][1]["used"].get<double>(), 7, 1e-9);
  EXPECT_EQ(item["windows"][1]["resets_at"], reset7d);
  EXPECT_EQ(load_limits(state->limits_store.path).readings.at("claude").windows.size(), 2u);
}

TEST_F(ClaudeProbe, AnApiKeyAccountReportsNoLimits) {
  server.set_reply_headers({{"anthropic-ratelimit-unified-5h-utilization", "0.5"}});
  auto r = call("limits_ask_claude");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "o Claude respondeu sem informar os limites (ele está conectado?)");
  EXPECT_TRUE(state->limits_store.data.readings.empty());
}

// The chat relay: a "rate_limit_event" line through the session host, and
// the end of an Antigravity turn starting a usage reading.
class LimitsRelay : public LimitsCommands {
 protected:
  void SetUp() override {
    LimitsCommands::SetUp();
    app = std::make_shared<App>(shell, std::vector<std::string>{"qox-util"});
    state->data_dir = dir();
    state->chats_dir = dir() / "chats";
    state->chat_index.path = state->chats_dir / "index.json";
    state->shell = &shell;
    app->register_state(state);
    host = make_session_host(app);
    sink = add_event_sink([this](const std::string& name, const EventPayload& payload) {
      std::lock_guard lock(mu);
      names.push_back(name + " " + payload.dump());
      if (name == "limits") ++limits_events;
      cv.notify_all();
    });
  }
  void TearDown() override {
    remove_event_sink(sink);
    LimitsCommands::TearDown();
  }
  bool wait_limits_events(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return limits_events >= n; });
  }
  int events_now() {
    std::lock_guard lock(mu);
    return limits_events;
  }

  HeadlessShell shell;
  std::shared_ptr<App> app;
  std::shared_ptr<SessionHost> host;
  int sink = 0;
  std::mutex mu;
  std::condition_variable cv;
  int limits_events = 0;
  std::vector<std::string> names;
};

TEST_F(LimitsRelay, ARateLimitLineIsStoredOnceAndAnnounced) {
  const json line = json::parse(
      R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed","resetsAt":1797258172,"rateLimitType":"five_hour",)"
      R"("unifiedWindows":{"five_hour":{"utilization":0.42,"resetsAt":1797258172},"seven_day_opus":{"utilization":0.9,"resetsAt":1797513772}}}})");
  host->record_limits(line);
  EXPECT_EQ(events_now(), 1);
  {
    const auto& reading = state->limits_store.data.readings.at("claude");
    ASSERT_EQ(reading.windows.size(), 2u);
    EXPECT_EQ(reading.windows[1].id, "week-opus");
    EXPECT_EQ(state->limits_store.data.samples.at("claude").size(), 1u);
  }
  // An event older than the stored reading (a probe's, say) changes nothing
  // and is not announced; nor is a line without a usable window.
  record_limits_reading(state->limits_store, Reading{"claude", "", {{"5h", 300, 1, 5, ""}}, now_secs() + 100000});
  host->record_limits(line);
  host->record_limits(json::parse(R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed"}})"));
  EXPECT_EQ(events_now(), 1);
  EXPECT_EQ(state->limits_store.data.readings.at("claude").windows[0].used, 1);
  EXPECT_EQ(state->limits_store.data.samples.at("claude").size(), 2u);
}

TEST_F(LimitsRelay, TheEndOfAnAntigravityTurnReadsItsUsage) {
  fake_agy(kAgyUsage);
  const std::string turn_end = R"({"at":1,"error":null,"signed_out":false,"stopped":false,"type":"qox_turn"})";
  // Not for other chats, nor for lines that only quote the type.
  host->relay_line("dir:/p", turn_end);
  host->relay_line("codex:dir:/p", turn_end);
  host->relay_line("antigravity:dir:/p",
                   R"({"type":"assistant","message":{"content":[{"type":"text","text":"\"qox_turn\""}]}})");
  host->relay_line("antigravity:dir:/p", turn_end);
  ASSERT_TRUE(wait_limits_events(1));
  EXPECT_EQ(agy_log(), "[-p][/usage][--output-format][json] " + (dir() / "tmp").string() + "\n");
  std::lock_guard lock(state->limits_store.mutex);
  EXPECT_EQ(state->limits_store.data.readings.at("antigravity").windows.size(), 3u);
}

// Codex announces nothing itself: the end of its turn looks at its logs,
// and "limits" goes out only when that gave a newer reading.
TEST_F(LimitsRelay, TheEndOfACodexTurnLooksAtItsLogs) {
  env.set("CODEX_HOME", (dir() / "codex").string());
  const std::string turn_end = R"({"at":1,"error":null,"signed_out":false,"stopped":false,"type":"qox_turn"})";
  const auto write_log = [&](const std::string& stamp, int used) {
    test::write_text(dir() / "codex" / "sessions" / "2026" / "12" / "14" / "r.jsonl",
                     R"({"timestamp":")" + stamp +
                         R"(","type":"event_msg","payload":{"type":"token_count","rate_limits":{"limit_id":"codex","primary":{"used_percent":)" +
                         std::to_string(used) + R"(,"window_minutes":300,"resets_at":1900000000}}}})" + "\n");
  };
  write_log("2026-12-14T10:00:00Z", 20);
  host->relay_line("codex:dir:/p", turn_end);
  ASSERT_TRUE(wait_limits_events(1));
  write_log("2026-12-14T11:00:00Z", 77);
  host->relay_line("codex:dir:/p", turn_end);
  ASSERT_TRUE(wait_limits_events(2));
  {
    std::lock_guard lock(state->limits_store.mutex);
    EXPECT_EQ(state->limits_store.data.readings.at("codex").windows[0].used, 77);
  }
  // The same reading again: nothing to announce.
  host->relay_line("codex:dir:/p", turn_end);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(events_now(), 2);
}

TEST_F(LimitsRelay, AFailedUsageReadingIsSilent) {
  fake_agy("not json");
  host->relay_line("antigravity:dir:/p", R"({"at":1,"stopped":true,"type":"qox_turn"})");
  // The thread ends without a reading: wait for agy to have run, then a bit
  // for the thread to finish what it does after.
  for (int i = 0; i < 3000 && agy_log().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(agy_log().empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(events_now(), 0);
  std::lock_guard lock(state->limits_store.mutex);
  EXPECT_TRUE(state->limits_store.data.readings.empty());
}

// The assistants host as remote access and the orchestrations call it.
TEST_F(LimitsRelay, TheAssistantsHost) {
  const auto assistants = make_assistants_host(app);
  EXPECT_TRUE(assistants->probe_assistants().empty());
  fake_agy(kAgyUsage);
  EXPECT_EQ(assistants->probe_assistants(), std::vector<AgentKind>{AgentKind::antigravity});

  record_limits_reading(state->limits_store, Reading{"claude", "", {{"5h", 300, 95, now_secs() - 3600, ""}}, 1});
  record_limits_reading(state->limits_store, Reading{"antigravity", "", {{"5h", 300, 30, now_secs() + 3600, "Gemini"}}, 2});
  EXPECT_EQ(assistants->limits_report(AgentKind::claude), 100.0);  // its window renewed an hour ago
  EXPECT_EQ(assistants->limits_report(AgentKind::antigravity), 70.0);
  EXPECT_EQ(assistants->limits_report(AgentKind::codex), std::nullopt);
  EXPECT_EQ(assistants->limits_report(AgentKind::kilo), std::nullopt);

  EXPECT_EQ(assistants->resolve_model_mention(AgentKind::claude, "o Opus", "alta"), (ModelMention{"opus", "", "Opus"}));
  EXPECT_EQ(assistants->resolve_model_mention(AgentKind::codex, "gpt 5", ""), std::nullopt);  // no codex here

  assistants->forward_chat_line("dir:/p", R"({"type":"assistant"})");
  assistants->log_outside_message("dir:/p", R"({"type":"qox_note","text":"do telefone"})");
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), R"(chat {"key":"dir:/p","line":"{\"type\":\"assistant\"}"})");
  }
  EXPECT_EQ(host->read_chat_log("dir:/p"), std::vector<std::string>{R"({"type":"qox_note","text":"do telefone"})"});
}

}  // namespace
}  // namespace qox
