// Antigravity and Kilo chats end to end: the session table with the readers
// the application installs, a turn started as "chat_send" starts it, the
// relayed lines, the chat log and the stored conversation id. Antigravity
// through the fake agy; Kilo through the real kilo and the scripted model.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/agent_readers.h"
#include "launch/test_side.h"
#include "session/chat_key.h"
#include "session/recording_host.h"
#include "session/session.h"
#include "support/model_server.h"
#include "support/test_support.h"

namespace qox {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Each test installs a program lookup, starts a turn on the table, waits until the recording host
// has the turn's closing line, and then inspects what the host collected. All of it is found by
// the chat key.
class AgentChats : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    project = dir() / "project";
    fs::create_directories(project);
    host = std::make_shared<test::RecordingHost>(dir() / "chats");
    table = std::make_shared<SessionTable>(host);
    // Has to come before a turn starts, so that the agent's output goes through the application's
    // own readers.
    install_agent_readers(*table);
  }
  // Agents still running are killed before the base tears down, because their project and files
  // lie under dir().
  void TearDown() override {
    host->close();
    kill_all_agent_children(table->procs);
    TempDirTest::TearDown();
  }
  // The model is left unset; a test that needs one sets it on the returned message.
  Message message(AgentKind kind, std::string text, std::string mode = "write") {
    Message m;
    m.provider = kind;
    m.cwd = project.string();
    m.mode = std::move(mode);
    m.text = std::move(text);
    return m;
  }
  // Built from the normalized path. The same key must be used to start the turn and to look up its
  // session, lines and stored id.
  std::string key(AgentKind kind) { return chat_key_for(kind, normalize_path(project.string())); }
  // Lines that do not parse as stream lines are dropped, so this can be shorter than what the host
  // recorded.
  std::vector<Json> relayed(const std::string& k) {
    std::vector<Json> out;
    for (const auto& l : host->lines_of(k))
      if (auto p = parse_stream_line(l)) out.push_back(*p);
    return out;
  }
  // A line without a type is listed as "?" and stays visible in failure messages.
  std::vector<std::string> types(const std::vector<Json>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.value("type", "?"));
    return out;
  }
  // The readers change sessions from other threads, hence the table's lock. at() throws on an
  // unknown key instead of creating a session.
  bool busy(const std::string& k) {
    std::lock_guard lock(table->mutex);
    return table->sessions.at(k).busy;
  }
  // The turn's end as the page sees it: its line relayed, which follows the
  // turn's lines (and their save to disk) after the session is already idle.
  // Bounded as the reader's waits are: the real kilo starts slowly on a busy machine.
  bool wait_turn_shown(const std::string& k) {
    // 3000 tries 100 ms apart, so about 300 seconds at most.
    for (int i = 0; i < 3000; ++i) {
      const auto t = types(relayed(k));
      // Once the closing line is there the session must already be idle. If it is still busy this
      // returns false at once instead of polling on, so a wrong order of the two fails the test.
      if (std::find(t.begin(), t.end(), "qox_turn") != t.end()) return !busy(k);
      ::usleep(100000);
    }
    return false;
  }

  fs::path project;
  std::shared_ptr<test::RecordingHost> host;
  std::shared_ptr<SessionTable> table;
};

TEST_F(AgentChats, AntigravityChatThroughTheFakeAgy) {
  const fs::path agy = dir() / "bin" / "agy";
  fs::create_directories(agy.parent_path());
  fs::copy_file(std::string(QOX_SOURCE_DIR) + "/native/tests/antigravity/fake_agy.sh", agy);
  fs::permissions(agy, fs::perms::owner_all);
  // The lookups are not tied to this fixture's table, so each test sets its own before starting a
  // turn. Here any agent kind resolves to the copied fake, and the model list is empty.
  set_agent_lookups({[agy](AgentKind) -> std::optional<std::string> { return agy.string(); },
                     [] { return std::vector<ModelOption>{}; }});
  const std::string k = key(AgentKind::antigravity);
  ASSERT_TRUE(start_turn(table, k, message(AgentKind::antigravity, "diga olá")));
  ASSERT_TRUE(wait_turn_shown(k));

  const auto lines = relayed(k);
  const auto t = types(lines);
  // Checks only that each type appears at least once, not the order or the number of lines.
  for (const char* want : {"system", "stream_event", "assistant", "user", "qox_note", "result", "qox_turn"})
    EXPECT_NE(std::find(t.begin(), t.end(), want), t.end()) << want << " em " << testing::PrintToString(t);
  // The id is waited for on its own, since seeing the turn's last line does not by itself show
  // that it was stored.
  EXPECT_TRUE(host->wait_for([&] { return host->ids.count(k) > 0; }));
  EXPECT_EQ(host->ids[k], "conv-1");
  // The answer was logged once; the stream deltas are relayed, not logged.
  const auto logged = chat_log_lines(host->chats, k);
  EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                          [](const std::string& l) { return l.find("Olá, mundo") != std::string::npos; }),
            1);
}

TEST_F(AgentChats, KiloChatThroughTheRealKilo) {
  const fs::path kilo = fs::path(test::agents_bin()) / "kilo";
  // Stops here when the real program is not installed, with a message naming the script that
  // installs it.
  ASSERT_TRUE(fs::exists(kilo)) << "rode tools/setup-deps.sh --test";
  test::ModelServer server;
  // Queued before the turn starts, so the answer is ready when kilo asks the model.
  server.push(test::ModelReply::say("Resposta do Kilo."));
  const fs::path home = dir() / "home";
  // Declares a provider "local" whose requests go to the scripted server, with one model,
  // "test-model". Together they form the name "local/test-model" set on the message below.
  const Json config = {{"provider",
                        {{"local",
                          {{"npm", "@ai-sdk/anthropic"},
                           {"options", {{"baseURL", server.base_url() + "/v1"}, {"apiKey", "test-key"}}},
                           {"models", {{"test-model", {{"name", "Test Model"}, {"tool_call", true}}}}}}}}}};
  test::write_text(home / ".config" / "kilo" / "kilo.json", config.dump());
  // Home and the XDG folders lie in the temporary directory, so kilo reads the configuration
  // written above and not the user's. The proxy exception is given in both spellings because
  // programs differ in which they read; it keeps calls to the local server direct.
  host->context.env = {{"HOME", home.string()},
                       {"XDG_CONFIG_HOME", (home / ".config").string()},
                       {"XDG_DATA_HOME", (home / ".local" / "share").string()},
                       {"XDG_CACHE_HOME", (home / ".cache").string()},
                       {"XDG_STATE_HOME", (home / ".local" / "state").string()},
                       {"NO_PROXY", "127.0.0.1"},
                       {"no_proxy", "127.0.0.1"},
                       {"KILO_DISABLE_AUTOUPDATE", "1"},
                       {"KILO_DISABLE_MODELS_FETCH", "1"},
                       {"KILO_DISABLE_SHARE", "1"},
                       {"KILO_DISABLE_LSP_DOWNLOAD", "1"},
                       {"KILO_TELEMETRY_LEVEL", "off"}};
  set_agent_lookups({[kilo](AgentKind) -> std::optional<std::string> { return kilo.string(); },
                     [] { return std::vector<ModelOption>{}; }});
  const std::string k = key(AgentKind::kilo);
  Message m = message(AgentKind::kilo, "olá, Kilo");
  m.model = "local/test-model";
  ASSERT_TRUE(start_turn(table, k, m));
  ASSERT_TRUE(wait_turn_shown(k));

  const auto lines = relayed(k);
  bool answered = false, ended = false;
  for (const auto& l : lines) {
    // The type is tested first, so only assistant lines are indexed into their message.
    if (l.value("type", "") == "assistant" && l["message"]["content"][0].value("text", "") == "Resposta do Kilo.")
      answered = true;
    // The default is true, so a result line without is_error does not count as a good end.
    if (l.value("type", "") == "result" && l.value("is_error", true) == false) ended = true;
  }
  // All relayed lines are joined for the failure messages, as a run of the real program is hard to
  // judge from a bare false.
  std::string seen;
  for (const auto& l : lines) seen += l.dump() + "\n";
  EXPECT_TRUE(answered) << seen;
  EXPECT_TRUE(ended) << seen;
  EXPECT_TRUE(host->wait_for([&] { return host->ids.count(k) > 0; }));
  // The real kilo makes a new id for each conversation, so only its prefix is compared; rfind from
  // position 0 matches at the start alone.
  EXPECT_EQ(host->ids[k].rfind("ses_", 0), 0u);
}

}  // namespace
}  // namespace qox
