// The bridge driving a stand-in service (fake_service.mjs, run by the real
// Node.js through a stand-in `node` that reports a chosen version): start,
// pairing, messages, approvals, ends and restarts, stop and disconnect.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "platform/credential_store.h"
#include "platform/files.h"
#include "store/settings_files.h"
#include "support/test_support.h"
#include "whatsapp/bridge.h"
#include "whatsapp/service.h"

namespace qox {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Records what the bridge asks of its host. The calls can come from the bridge's own threads while
// the test thread reads, so each recording goes through `bump` and each waiting read through
// `wait`, both on `mu`.
class FakeWhatsappHost : public WhatsappHost {
 public:
  void emit_whatsapp() override { bump([&] { ++emits; }); }
  void run_on_main() override { bump([&] { ++attention; }); }
  std::string relay_web_address() override { return "https://relay.exemplo/r"; }
  void run_whatsapp_triggered_agents(const IncomingMessage& m) override { bump([&] { incoming.push_back(m); }); }
  void spawn_worker(const std::string& text, const std::string& id) override {
    bump([&] { workers.push_back(text + "|" + id); });
  }

  // The predicate runs with `mu` held, so it may read the fields directly but must not call
  // anything that locks `mu` again. The result is the predicate's last value: false means the
  // limit passed without it coming true.
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds limit = 15s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return pred(); });
  }

  std::mutex mu;
  std::condition_variable cv;
  int emits = 0;
  int attention = 0;
  std::vector<IncomingMessage> incoming;
  std::vector<std::string> workers;

 private:
  // Changes the fields under the lock and notifies after releasing it, so a woken waiter can take
  // `mu` at once. A recording made without the notify could leave `wait` asleep until its limit.
  template <class F>
  void bump(F f) {
    {
      std::lock_guard lock(mu);
      f();
    }
    cv.notify_all();
  }
};

// A file that does not exist yet gives an empty list, because the stream fails to open and the
// loop never runs. That lets tests poll for lines before the service has written its first one.
std::vector<std::string> read_lines_of(const fs::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

class WhatsappService : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    home_ = dir() / "home";
    fs::create_directories(home_);
    // Copied into a string because the `setenv` that follows may invalidate the pointer `getenv`
    // returned. HOME has to change at all because the media folder is placed under it.
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home_.c_str(), 1);
    svc_ = dir() / "svc";
    fs::create_directories(svc_);
    fs::copy_file(fs::path(QOX_SOURCE_DIR) / "native/tests/whatsapp/fake_service.mjs", svc_ / "service.mjs");
    set_node_version("v22.13.0");
    creds_ = std::make_shared<MemoryCredentialStore>();
    host_ = std::make_shared<FakeWhatsappHost>();
    bridge_ = std::make_shared<WhatsappBridge>();
    bridge_->data_dir = dir() / "data" / "whatsapp";
    bridge_->service_dir = svc_;
    bridge_->credentials = creds_;
    bridge_->host = host_;
    // Names only the path, so `set_node_version` can swap the file behind it in the middle of a
    // test without touching the bridge.
    bridge_->node_candidates = [this] { return std::vector<fs::path>{dir() / "bin" / "node"}; };
    // Runs on a thread of its own that may outlive the test: it counts into
    // what it holds, not into the fixture.
    bridge_->antigravity_sync = [adds = agy_adds_, removes = agy_removes_](bool add) { (add ? *adds : *removes) += 1; };
    // Short times keep the tests quick, and several waits below are measured against them: a pause
    // of 200 ms, for example, is four restart delays long. Changing one means checking those
    // pauses too.
    bridge_->restart_delay = 50ms;
    bridge_->stop_grace = 3000ms;
    bridge_->write_limit = 500ms;
    fs::create_directories(bridge_->data_dir);
  }
  // The link switched on, as the person's setting would have it.
  void switch_link_on() {
    std::lock_guard lock(bridge_->mutex);
    bridge_->enabled = true;
  }
  void TearDown() override {
    // Comes first, while HOME and the temporary folder are still in place for a running service.
    // It also runs after tests that started nothing or have already stopped, so a stop with no
    // child must do no harm.
    stop_whatsapp_service(*bridge_, "stop");
    ::setenv("HOME", old_home_.c_str(), 1);
    TempDirTest::TearDown();
  }

  // A `node` that answers --version itself and runs everything else with
  // the real Node.js.
  void set_node_version(const std::string& version) {
    // `exec` replaces the shell with Node.js instead of starting a second process, so the child's
    // pid stays the same and signals reach the service itself. The last argument makes the file
    // executable, which the candidate search requires.
    test::write_text(dir() / "bin" / "node",
                     "#!/bin/sh\nif [ \"$1\" = --version ]; then echo '" + version +
                         "'; exit 0; fi\nexec /usr/bin/node \"$@\"\n",
                     true);
  }
  // Replaces the whole script; keys from an earlier call do not carry over. Actions meant for a
  // start must be written before that start.
  void script(const Json& s) { test::write_text(bridge_->data_dir / "script.json", s.dump()); }
  // Appends, so events injected one after another keep their order. The temporary stream closes at
  // the end of the statement, which puts the full line in the file before this returns.
  void inject(const Json& event) {
    std::ofstream(bridge_->data_dir / "inject.jsonl", std::ios::app) << event.dump() << "\n";
  }
  std::vector<Json> received() {
    std::vector<Json> out;
    // Each line is a JSON string that itself holds the text of a command, hence two parses: the
    // first yields the text {"cmd":"stop"}, the second the object.
    for (const auto& l : read_lines_of(bridge_->data_dir / "received.jsonl")) out.push_back(Json::parse(Json::parse(l).get<std::string>()));
    return out;
  }
  // Holds one line for each launch of the service, so the size counts launches, restarts included,
  // and entry 0 is the first one.
  std::vector<Json> starts() {
    std::vector<Json> out;
    for (const auto& l : read_lines_of(bridge_->data_dir / "starts.jsonl")) out.push_back(Json::parse(l));
    return out;
  }
  std::string state() {
    std::lock_guard lock(bridge_->mutex);
    return bridge_->status.state;
  }
  // For conditions that signal nothing, such as a line in a file or a field of the bridge. The
  // last call after the deadline catches a condition that came true during the final sleep.
  template <class Pred>
  bool eventually(Pred pred, std::chrono::milliseconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return pred();
  }
  bool has_child() {
    std::lock_guard lock(bridge_->mutex);
    return static_cast<bool>(bridge_->child);
  }
  // Starts and waits for the service to say "open".
  void start_open() {
    // "starts" is a list with one entry per launch, and each entry is a list of actions to carry
    // out in order. The many braces are those two lists around the action objects.
    script({{"starts", {{{{"emit", {{"event", "state"}, {"state", "open"}, {"me", {{"name", "Ana"}, {"jid", "5511987654321:3@s.whatsapp.net"}}}}}}}}}});
    ASSERT_TRUE(start_whatsapp_service(bridge_).ok());
    switch_link_on();
    ASSERT_TRUE(eventually([&] { return state() == "open"; }));
  }

  fs::path home_, svc_;
  std::string old_home_;
  std::shared_ptr<MemoryCredentialStore> creds_;
  std::shared_ptr<FakeWhatsappHost> host_;
  std::shared_ptr<WhatsappBridge> bridge_;
  // Atomic because the sync thread adds while the test polls, and created with the fixture so that
  // they exist when `SetUp` copies the pointers into the callback.
  std::shared_ptr<std::atomic<int>> agy_adds_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> agy_removes_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(WhatsappService, StartsWithItsEnvironmentAndPairs) {
  const std::string code = "2@" + std::string(200, 'Q');
  script({{"starts",
           {{{{"emit", {{"event", "state"}, {"state", "pairing"}}}},
             {{"emit", {{"event", "state"}, {"state", "qr"}, {"qr", code}}}}}}}});
  ASSERT_TRUE(start_whatsapp_service(bridge_).ok());
  // Waits only for the last scripted state. "pairing" may be gone again within one 20 ms polling
  // step, so waiting for it could miss it.
  ASSERT_TRUE(eventually([&] { return state() == "qr"; }));
  const auto view = whatsapp_view(*bridge_);
  EXPECT_EQ(view.node.version, "v22.13.0");
  EXPECT_TRUE(view.node.ok);
  // Finding the text at position 0 is a "starts with" check: the view carries a drawn picture, not
  // the raw pairing code.
  EXPECT_EQ(view.qr.rfind("<svg", 0), 0u);

  const auto s = starts();
  ASSERT_EQ(s.size(), 1u);
  const std::string key = s[0]["key"];
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  // No key was stored before this start, so the bridge made one, 64 hex digits for 32 bytes, and
  // the service must get the same one that was kept.
  EXPECT_EQ(creds_->read_token("whatsapp-chave"), key);
  EXPECT_EQ(s[0]["dir"], bridge_->data_dir.string());
  EXPECT_EQ(s[0]["media"], (home_ / ".qox-util" / "whatsapp-midia").string());
  EXPECT_EQ(s[0]["keep"], "https://relay.exemplo/r");
  EXPECT_EQ(s[0]["noWarnings"], "1");
  // The key is in no process's command line.
  EXPECT_EQ(s[0]["argv"], Json::array({(svc_ / "service.mjs").string()}));

  // Opening registers the tool server with Antigravity once.
  inject({{"event", "state"}, {"state", "open"}, {"me", {{"name", "Ana"}, {"jid", "55119@s.whatsapp.net"}}}});
  ASSERT_TRUE(eventually([&] { return state() == "open"; }));
  inject({{"event", "state"}, {"state", "open"}});
  // A marker: it is injected after the second "open", so seeing progress 10 means that the
  // repeated "open" has come through before the registrations are counted.
  inject({{"event", "sync"}, {"progress", 10}});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(bridge_->mutex);
    return bridge_->status.progress == std::optional<std::uint64_t>(10);
  }));
  EXPECT_TRUE(eventually([&] { return *agy_adds_ == 1; }));
  EXPECT_EQ(whatsapp_view(*bridge_).qr, "");
}

TEST_F(WhatsappService, KeyRules) {
  // One character short of the 64 a key must have, so the start has to replace it instead of
  // passing it on.
  creds_->put_raw("whatsapp-chave", std::string(63, 'a'));
  // One launch with no actions: the service runs but reports no state, so the test watches the
  // start record instead.
  script({{"starts", Json::array({Json::array()})}});
  ASSERT_TRUE(start_whatsapp_service(bridge_).ok());
  ASSERT_TRUE(eventually([&] { return starts().size() == 1; }));
  const std::string fresh = starts()[0]["key"];
  EXPECT_EQ(fresh.size(), 64u);
  EXPECT_NE(fresh, std::string(63, 'a'));
  stop_whatsapp_service(*bridge_, "stop");

  // A stored key of 64 characters is used as it is.
  ASSERT_TRUE(start_whatsapp_service(bridge_).ok());
  ASSERT_TRUE(eventually([&] { return starts().size() == 2; }));
  EXPECT_EQ(starts()[1]["key"], fresh);
  stop_whatsapp_service(*bridge_, "stop");

  // The store refusing a new key ends the start with its text.
  creds_->delete_token("whatsapp-chave");
  creds_->fail_writes(true);
  auto st = start_whatsapp_service(bridge_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "o sistema não deixou guardar o token");
  // Still the two earlier launches: the refusal comes before any process is created.
  EXPECT_EQ(starts().size(), 2u);
}

TEST_F(WhatsappService, StartErrors) {
  // Just under the limit: the major number 22 matches, but minor 12 is below 13, whatever the
  // patch number says.
  set_node_version("v22.12.9");
  auto st = start_whatsapp_service(bridge_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "o WhatsApp precisa do Node.js 22.13 ou mais novo; esta máquina tem o v22.12.9");

  // The cached answer stands until a connect looks again.
  set_node_version("v23.0.0");
  EXPECT_FALSE(start_whatsapp_service(bridge_).ok());
  // With v23.0.0 in place the version check now passes, so the complaint moves on to the missing
  // script. That change of message is what shows that connect asked Node.js again.
  fs::remove(svc_ / "service.mjs");
  auto connect = whatsapp_connect(bridge_);
  ASSERT_FALSE(connect.ok());
  EXPECT_EQ(connect.error(), "não encontrei o serviço do WhatsApp em " + (svc_ / "service.mjs").string());
  EXPECT_FALSE(bridge_->enabled);

  // The first candidate found is taken, old or not.
  test::write_text(dir() / "old" / "node", "#!/bin/sh\necho v20.11.1\n", true);
  // The second candidate is the v23.0.0 that would do, yet the error names v20.11.1: the search
  // does not go on to look for a newer one.
  bridge_->node_candidates = [this] { return std::vector<fs::path>{dir() / "old" / "node", dir() / "bin" / "node"}; };
  connect = whatsapp_connect(bridge_);
  ASSERT_FALSE(connect.ok());
  EXPECT_EQ(connect.error(), "o WhatsApp precisa do Node.js 22.13 ou mais novo; esta máquina tem o v20.11.1");

  // A folder named node and a file that is not executable do not count.
  bridge_->node_candidates = [this] {
    // Folders normally carry the execute bit, so a check of permissions alone would take this one
    // for a program. The other entry is a regular file written without that bit.
    fs::create_directories(dir() / "d" / "node");
    test::write_text(dir() / "e" / "node", "x");
    return std::vector<fs::path>{dir() / "d" / "node", dir() / "e" / "node"};
  };
  connect = whatsapp_connect(bridge_);
  ASSERT_FALSE(connect.ok());
  EXPECT_EQ(connect.error(), "o WhatsApp precisa do Node.js (22.13 ou mais novo) instalado nesta máquina");
  const auto view = whatsapp_view(*bridge_);
  EXPECT_FALSE(view.node.found);
  EXPECT_EQ(view.node.version, "");
}

TEST_F(WhatsappService, OwnMessagesIncomingMessagesAndLog) {
  start_open();
  inject({{"event", "self"}, {"text", "Qox status"}, {"id", "M1"}});
  inject({{"event", "message"}, {"chat", "Bia"}, {"jid", "55@s.whatsapp.net"}, {"text", "antes"}});
  // "antes" was injected after the first self message, so its arrival shows that "Qox status" was
  // handled while the assistant was still off. Switching it on earlier could turn that text into a
  // worker too.
  ASSERT_TRUE(host_->wait([&] { return !host_->incoming.empty(); }));
  {
    std::lock_guard lock(bridge_->mutex);
    bridge_->assistant.on = true;
  }
  inject({{"event", "self"}, {"text", "Qox ajuda"}, {"id", "M2"}});
  inject({{"event", "message"}, {"chat", "Obra"}, {"jid", "1@g.us"}, {"group", true}, {"from", "Ana"}, {"text", "oi"}});
  ASSERT_TRUE(host_->wait([&] { return host_->incoming.size() == 2; }));
  // The vectors are read directly from here on, outside `wait`, so the test must hold the host's
  // lock itself.
  std::lock_guard lock(host_->mu);
  EXPECT_EQ(host_->workers, (std::vector<std::string>{"Qox ajuda|M2"}));
  EXPECT_EQ(host_->incoming[1].chat, "Obra");
  EXPECT_TRUE(host_->incoming[1].group);
  EXPECT_FALSE(host_->incoming[0].group);
}

TEST_F(WhatsappService, ApprovalBeforeASend) {
  start_open();
  EXPECT_EQ(whatsapp_answer(*bridge_, "m1", true).error(), "essa mensagem não está mais esperando resposta");
  // Keeps the fake from reporting the send by itself after an approval. Otherwise the first answer
  // would clear the request and the second would be refused.
  script({{"noSent", true}});
  inject({{"event", "approval"}, {"id", "m1"}, {"jid", "5511@s.whatsapp.net"}, {"name", "Bia"}, {"text", "chego às 9"}, {"via", "claude"}});
  ASSERT_TRUE(host_->wait([&] { return host_->attention == 1; }));
  auto view = whatsapp_view(*bridge_);
  ASSERT_EQ(view.pending.size(), 1u);
  EXPECT_EQ(view.pending[0].phone, "+5511");
  // Until the service reports the send, each answer goes out again.
  for (const bool allow : {true, false}) {
    const auto answered = whatsapp_answer(*bridge_, "m1", allow);
    ASSERT_TRUE(answered.ok()) << allow << ": " << answered.error();
  }
  ASSERT_TRUE(eventually([&] { return received().size() == 2; }));
  EXPECT_EQ(received()[0], (Json{{"cmd", "approve"}, {"id", "m1"}, {"allow", true}}));
  EXPECT_EQ(received()[1], (Json{{"cmd", "approve"}, {"id", "m1"}, {"allow", false}}));
  inject({{"event", "sent"}, {"id", "m1"}});
  ASSERT_TRUE(eventually([&] { return whatsapp_view(*bridge_).pending.empty(); }));
  EXPECT_EQ(whatsapp_answer(*bridge_, "m1", true).error(), "essa mensagem não está mais esperando resposta");
}

TEST_F(WhatsappService, SpeechAndSayingToSelf) {
  start_open();
  // Must leave no trace: below, the first command received is "speech", not this text.
  say_to_self(*bridge_, "calado");  // the assistant is off
  ASSERT_TRUE(request_speech_model(*bridge_).ok());
  ASSERT_TRUE(eventually([&] { return whatsapp_view(*bridge_).speech.ready; }));
  {
    std::lock_guard lock(bridge_->mutex);
    bridge_->assistant.on = true;
  }
  say_to_self(*bridge_, "oi");
  ASSERT_TRUE(eventually([&] { return received().size() == 2; }));
  EXPECT_EQ(received()[0], (Json{{"cmd", "speech"}}));
  EXPECT_EQ(received()[1], (Json{{"cmd", "say"}, {"text", "oi"}}));

  // A download that ends tells the person once, when the assistant is on.
  inject({{"event", "speech"}, {"preparing", true}});
  inject({{"event", "speech"}, {"preparing", false}, {"ready", true}});
  ASSERT_TRUE(eventually([&] { return received().size() == 3; }));
  EXPECT_EQ(received()[2]["text"],
            "> ⚡ Qox · transcrição de áudios:\n\nPronta neste PC. Pode pedir de novo o áudio que você queria.");
}

TEST_F(WhatsappService, CrashesRestartThreeTimesThenStayFailed) {
  // The same actions serve each launch, so every one crashes: the first start and three restarts
  // make four ends. Of the two stderr lines, only "Error: x" reaches the error shown.
  script({{"starts", {{{{"stderr", "aviso qualquer"}}, {{"stderr", "Error: x"}}, {{"exit", 1}}}}}});
  switch_link_on();
  ASSERT_TRUE(start_whatsapp_service(bridge_).ok());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(bridge_->mutex);
    return bridge_->unexpected_ends == 4;
  }));
  std::this_thread::sleep_for(300ms);  // a fifth start would come 50 ms after the fourth end
  EXPECT_EQ(starts().size(), 4u);
  EXPECT_EQ(state(), "failed");
  EXPECT_EQ(whatsapp_view(*bridge_).error, "o serviço do WhatsApp parou: Error: x");
  EXPECT_FALSE(has_child());
  // The link stays switched on: only a reason from the service turns it off.
  EXPECT_TRUE(load_whatsapp_config(bridge_->data_dir / "config.json").enabled);

  // Seeing "open" clears the count.
  script({{"starts", {{{{"emit", {{"event", "state"}, {"state", "open"}}}}}}}});
  // Giving up stops only the automatic restarts; a start asked for by hand still works and can
  // bring the count back from 4 to 0.
  ASSERT_TRUE(start_whatsapp_service(bridge_).ok());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(bridge_->mutex);
    return bridge_->unexpected_ends == 0;
  }));
}

// The program leaving stops the service while a crashed one waits for its
// restart: nothing starts after that stop.
TEST_F(WhatsappService, AStopDuringTheRestartPauseStartsNothing) {
  script({{"starts", {{{{"exit", 1}}}}}});
  // Widens the pause so that the stop surely falls inside it. The 1200 ms sleep below is twice
  // this, enough for a leftover restart to show itself.
  bridge_->restart_delay = 600ms;
  switch_link_on();
  ASSERT_TRUE(start_whatsapp_service(bridge_).ok());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(bridge_->mutex);
    return bridge_->unexpected_ends == 1;
  }));
  stop_whatsapp_service(*bridge_, "stop");
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_FALSE(has_child());
}

TEST_F(WhatsappService, EndsAfterAReasonTurnTheLinkOff) {
  for (const std::string reason : {"failed", "expired"}) {
    SCOPED_TRACE(reason);
    // Both reasons share one data folder, so the record is cleared to let the count of one launch
    // hold for the second round as well.
    fs::remove(bridge_->data_dir / "starts.jsonl");
    script({{"starts", {{{{"emit", {{"event", "state"}, {"state", reason}, {"error", "motivo"}}}}, {{"exit", 0}}}}}});
    switch_link_on();
    ASSERT_TRUE(start_whatsapp_service(bridge_).ok());
    ASSERT_TRUE(eventually([&] { return !has_child() && state() == reason; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(starts().size(), 1u);
    EXPECT_FALSE(bridge_->enabled);
    EXPECT_FALSE(load_whatsapp_config(bridge_->data_dir / "config.json").enabled);
  }
}

TEST_F(WhatsappService, LoggedOutErasesTheLocalData) {
  const fs::path media = whatsapp_media_dir(*bridge_);
  test::write_text(media / "foto.jpg", "x");
  creds_->put_raw("whatsapp-chave", std::string(64, 'c'));
  // Four names that belong to the service, SQLite side files among them, and one that does not.
  // The last must survive, since the erasing goes by known names and does not empty the folder.
  for (const char* f : {"mensagens.db", "mensagens.db-wal", "auth.db-shm", "api.json", "outro.txt"}) {
    test::write_text(bridge_->data_dir / f, "x");
  }
  script({{"starts", {{{{"emit", {{"event", "state"}, {"state", "logged_out"}}}}, {{"exit", 0}}}}}});
  switch_link_on();
  ASSERT_TRUE(start_whatsapp_service(bridge_).ok());
  ASSERT_TRUE(eventually([&] { return !creds_->read_token("whatsapp-chave") && !has_child(); }));
  EXPECT_FALSE(fs::exists(media));
  for (const char* f : {"mensagens.db", "mensagens.db-wal", "auth.db-shm", "api.json"}) {
    EXPECT_FALSE(fs::exists(bridge_->data_dir / f)) << f;
  }
  EXPECT_TRUE(fs::exists(bridge_->data_dir / "outro.txt"));
  EXPECT_FALSE(creds_->read_token("whatsapp-chave"));
  EXPECT_EQ(state(), "logged_out");
}

TEST_F(WhatsappService, AStopIsNoCrash) {
  start_open();
  stop_whatsapp_service(*bridge_, "stop");
  EXPECT_FALSE(has_child());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(state(), "open");  // whatever the caller sets; no "failed"
  EXPECT_EQ(starts().size(), 1u);
  // The bridge asks before it forces: the stop command reaches the service while it is still
  // reading.
  EXPECT_EQ(received().back(), (Json{{"cmd", "stop"}}));
  EXPECT_EQ(send_service_command(*bridge_, {{"cmd", "say"}}).error(), "o WhatsApp não está ligado");
}

TEST_F(WhatsappService, AServiceThatIgnoresStopIsKilled) {
  script({{"ignoreStop", true}});
  ASSERT_TRUE(start_whatsapp_service(bridge_).ok());
  ASSERT_TRUE(eventually([&] { return starts().size() == 1; }));
  const int pid = starts()[0]["pid"];
  // Cut from 3000 ms, because this service will use up the whole grace period before it is killed.
  bridge_->stop_grace = 300ms;
  stop_whatsapp_service(*bridge_, "stop");
  // The stand-in node execs the real one, so the pid is the service's.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(WhatsappService, DisconnectLogsOutAndForgets) {
  start_open();
  test::write_text(bridge_->data_dir / "auth.db", "x");
  const auto disconnected = whatsapp_disconnect(bridge_);
  ASSERT_TRUE(disconnected) << disconnected.error();
  const auto& view = *disconnected;
  EXPECT_EQ(view.state, "off");
  EXPECT_FALSE(view.enabled);
  EXPECT_EQ(view.name, "");
  // Disconnecting sends "logout" where a plain stop sends "stop", so the session is ended and not
  // merely paused.
  EXPECT_EQ(received().back(), (Json{{"cmd", "logout"}}));
  EXPECT_FALSE(fs::exists(bridge_->data_dir / "auth.db"));
  EXPECT_FALSE(creds_->read_token("whatsapp-chave"));
  EXPECT_FALSE(load_whatsapp_config(bridge_->data_dir / "config.json").enabled);
  EXPECT_TRUE(eventually([&] { return *agy_removes_ == 1; }));

  // With no service running it still resets, stores and erases.
  creds_->put_raw("whatsapp-chave", std::string(64, 'b'));
  const auto again = whatsapp_disconnect(bridge_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->state, "off");
  EXPECT_FALSE(creds_->read_token("whatsapp-chave"));
}

TEST_F(WhatsappService, TwoStartsAtOnceGiveOneService) {
  script({{"starts", Json::array({Json::array()})}});
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      if (start_whatsapp_service(bridge_).ok()) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  // Calls that lose the race succeed as well: finding the service already started is not an error.
  EXPECT_EQ(ok, 6);
  // The service may be slow to come up on a busy machine: wait for its first
  // start, then give a second one time to show up.
  EXPECT_TRUE(eventually([&] { return !starts().empty(); }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(starts().size(), 1u);
}

TEST_F(WhatsappService, AServiceThatStopsReadingFreezesNothing) {
  script({{"starts", {{{{"noread", true}}}}}});
  ASSERT_TRUE(start_whatsapp_service(bridge_).ok());
  ASSERT_TRUE(eventually([&] { return starts().size() == 1; }));
  {
    std::lock_guard lock(bridge_->mutex);
    bridge_->assistant.on = true;
  }
  // Long enough that the write surely still waits when the event is seen,
  // however busy the machine.
  bridge_->write_limit = 5000ms;
  bridge_->stop_grace = 300ms;
  std::atomic<bool> done{false};
  std::string error;
  std::thread writer([&] {
    // One mebibyte is far more than a pipe holds (64 KiB by default on Linux), so with nobody
    // reading the write fills the pipe and has to wait.
    auto st = send_service_command(*bridge_, {{"cmd", "say"}, {"text", std::string(1 << 20, 'x')}});
    error = st ? "" : st.error();
    done = true;
  });
  // While the write waits, events still arrive and the view still answers.
  inject({{"event", "state"}, {"state", "connecting"}});
  EXPECT_TRUE(eventually([&] { return whatsapp_view(*bridge_).state == "connecting"; }));
  // Shows that the view above answered during the write and not after it, which would fail if the
  // write held the bridge's mutex while waiting.
  EXPECT_FALSE(done);
  writer.join();
  // `error` is a plain string written by the other thread; it may be read here only because `join`
  // has returned.
  EXPECT_EQ(error.rfind("o serviço do WhatsApp não respondeu: ", 0), 0u) << error;
}

TEST_F(WhatsappService, AutostartFailureShowsFailed) {
  set_node_version("v18.0.0");
  {
    std::lock_guard lock(bridge_->mutex);
    bridge_->enabled = true;
    // Set beforehand so that the check at the end can see the failed start clear it.
    bridge_->status.speech.ready = true;
  }
  whatsapp_autostart_thread(bridge_);
  ASSERT_TRUE(eventually([&] { return state() == "failed"; }));
  const auto view = whatsapp_view(*bridge_);
  EXPECT_EQ(view.error, "o WhatsApp precisa do Node.js 22.13 ou mais novo; esta máquina tem o v18.0.0");
  EXPECT_FALSE(view.speech.ready);
}

TEST_F(WhatsappService, AssistantSettingsAndLinked) {
  EXPECT_FALSE(whatsapp_linked(*bridge_));
  EXPECT_FALSE(whatsapp_tool_command(*bridge_));
  // Pairs of the mode given and the mode kept: an empty text and "full" both become "write", while
  // "read" and "write" stay as they are. The loop checks the view and the saved file each time.
  for (const auto& [given, stored] : std::vector<std::pair<std::string, std::string>>{
           {"", "write"}, {"full", "write"}, {"read", "read"}, {"write", "write"}}) {
    const auto view = set_qox_assistant(*bridge_, true, AgentKind::codex, given);
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(view->qox.mode, stored);
    const auto saved = load_whatsapp_config(bridge_->data_dir / "config.json");
    EXPECT_EQ(saved.qox, (AssistantSettings{true, AgentKind::codex, stored}));
  }
  start_open();
  EXPECT_TRUE(whatsapp_linked(*bridge_));
  const auto tool = whatsapp_tool_command(*bridge_);
  ASSERT_TRUE(tool);
  // The path is built from the service folder. No mcp.mjs was put there, so the command is given
  // without the file having to exist.
  EXPECT_EQ(tool->script, (svc_ / "mcp.mjs").string());
  EXPECT_EQ(tool->data_dir, bridge_->data_dir.string());
}

}  // namespace
}  // namespace qox
