// qox-page-bridge as a test drives it: a real process on a fresh home,
// reached over HTTP on 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <set>
#include <thread>

#include "app/commands.h"
#include "bridge_process.h"
#include "support/model_server.h"
#include "support/responses_server.h"
#include "support/test_support.h"
#include "support/test_support.h"

namespace qox {
namespace {
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Json = nlohmann::json;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using test::Bridge;
using test::HttpAnswer;
using test::slurp;

// Every path under `root`, relative, sorted.
std::set<std::string> tree(const fs::path& root) {
  // The set gives sorted, duplicate-free paths, so a test can compare a whole folder with an exact
  // list in one assertion. Folders are entries too: a file at a/b yields "a" and "a/b". A link to
  // a folder is listed but not entered, and a missing root throws.
  std::set<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) out.insert(fs::relative(e.path(), root).string());
  return out;
}

// Fixture that gives the tests a temporary root holding an empty home. Bridge sets HOME to "home"
// under the root it receives, so a Bridge built on dir() works in the same folder that home() and
// data() inspect.
class BridgeTest : public test::TempDirTest {
 protected:
  fs::path home() const { return dir() / "home"; }
  // Holds because Bridge erases XDG_DATA_HOME from the child's environment, which leaves the
  // default .local/share under HOME. A test that put that variable back through env_over would
  // have to look elsewhere.
  fs::path data() const { return home() / ".local/share/zud.iruvoro.rozazov"; }
  void SetUp() override {
    TempDirTest::SetUp();
    // Made before a bridge starts and left empty, so whatever tree(home()) later shows was put
    // there after this point.
    fs::create_directories(home());
  }
};

TEST_F(BridgeTest, EmptyHomeAnswersEveryCommandAndCreatesOnlyTheDataFolderAndLog) {
  Bridge b(dir());
  ASSERT_TRUE(b.started()) << b.first_line();
  // The constructor returns once the ready line has been read, and no command has been sent yet,
  // so this is the footprint of the start alone. The sets must match exactly: one extra file fails
  // as surely as a missing one.
  EXPECT_EQ(tree(home()), (std::set<std::string>{".local", ".local/share", ".local/share/zud.iruvoro.rozazov",
                                                 ".local/share/zud.iruvoro.rozazov/qox-util.log"}));
  // The mask keeps the permission bits together with set-id and sticky, so equality with owner_all
  // means exactly 0700: nothing for group or others.
  EXPECT_EQ((fs::status(data()).permissions() & fs::perms::all), fs::perms::owner_all);
  EXPECT_NE(slurp(data() / "qox-util.log").find("Qox Util 0.2.31 iniciado ("), std::string::npos);

  // Every name answers: a value, a Portuguese error, or not available yet.
  // Only the update commands are left out: they may reach the network.
  for (const auto& decl : declared_commands()) {
    const std::string name(decl.name);
    if (name == "update_check" || name == "update_install") continue;
    // The commands are called with an empty argument object, so those that need arguments are
    // expected to answer with an error rather than do their work.
    const Json a = b.invoke(name);
    ASSERT_TRUE(a.is_object()) << name;
    const bool ok = a.contains("ok");
    const bool err = a.contains("err") && a["err"].is_string() && !a["err"].get<std::string>().empty();
    // Exactly one of the two must hold. {"ok":null} passes, because contains looks at presence and
    // not at the value; {"err":""} fails, because an empty error makes both flags false; an answer
    // carrying both a value and an error fails too.
    EXPECT_TRUE(ok != err) << name << ": " << a.dump();
  }
  // Command names are case-sensitive. Since invoke also expects status 200, this shows that an
  // unknown command is reported inside the answer's body and not as an HTTP error.
  EXPECT_EQ(b.invoke("Scan"), (Json{{"err", "Command Scan not found"}}));
  // Objects keep the keys in the order the command gives them.
  if (!fs::exists("/opt/brave.com/brave/brave")) {
    // Compared as text because nlohmann::json sorts object keys when it parses: "found" would come
    // before "name" and the order under test would be lost.
    EXPECT_EQ(b.invoke_text("browser_info"), R"({"ok":{"name":"navegador","found":false}})");
  }
  // A wrong argument type is answered with an error naming the argument, the command and both
  // types; the command does not fall back to a default.
  EXPECT_EQ(b.invoke("theme_set", {{"light", "x"}}),
            (Json{{"err", "invalid args `light` for command `theme_set`: invalid type: string \"x\", expected a boolean"}}));
  // Zero means an orderly end. wait_exit gives -1 after 2400 polls of 50 ms, and 128 plus the
  // signal number for a death by signal, so neither a hang nor a crash passes here.
  EXPECT_EQ(b.close_stdin_and_wait(), 0);
}

// Ending the core while the page's saves pour in: every change it answered
// is on disk, and no write was cut in half (no temporary left behind).
TEST_F(BridgeTest, AnExitDuringABurstOfSavesCutsNoWrite) {
  Bridge b(dir());
  ASSERT_TRUE(b.started()) << b.first_line();
  // Read by four sender threads while this thread writes it, hence atomic; the set of acknowledged
  // folders is guarded by the mutex instead.
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::set<std::string> acked;
  std::vector<std::thread> senders;
  // The threads share one Bridge without a lock: request makes its own io_context and socket for
  // the call, and otherwise reads the port and token, which were settled in the constructor.
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; !stop && i < 2000; ++i) {
        // Thread and counter make the folder unique, for example "/projetos/p2-17". No save
        // replaces another, so an acknowledged one must still have its own key in memory.json at
        // the end.
        const std::string cwd = "/projetos/p" + std::to_string(t) + "-" + std::to_string(i);
        // request throws when it can't connect or the connection breaks. An exception leaving a
        // thread's function would end the whole test program, so it has to be caught in here.
        try {
          if (b.invoke("memory_set", {{"cwd", cwd}, {"notes", "nota"}}).contains("ok")) {
            std::lock_guard lock(mutex);
            // Recorded after the answer arrived. A save cut off before its answer may or may not
            // have reached the disk, so nothing is claimed about it.
            acked.insert(cwd);
          }
        } catch (const std::exception&) {
          return;  // the core is gone
        }
      }
    });
  }
  // The exit comes amid the burst: once some saves were acknowledged (a
  // sanitized core on a busy machine may take seconds for the first).
  for (int i = 0; i < 1200; ++i) {
    {
      // Held in a scope of its own, so the lock is released before the sleep and the senders can
      // go on recording. The loop gives up after 1200 rounds of 100 ms, two minutes.
      std::lock_guard lock(mutex);
      if (acked.size() >= 10) break;
    }
    std::this_thread::sleep_for(100ms);
  }
  // Called while the senders are still running; setting stop first would let the burst dry up
  // before the shutdown and test nothing.
  EXPECT_EQ(b.close_stdin_and_wait(), 0);
  stop = true;
  // After the join no other thread touches the set, so the reads below need no lock.
  for (auto& s : senders) s.join();
  // With no acknowledged save the final loop would run zero times and pass without proving
  // anything.
  ASSERT_FALSE(acked.empty());
  for (const auto& e : fs::directory_iterator(data()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  // Parsed in the throwing form, so a file cut in half fails the test here.
  const Json stored = Json::parse(slurp(data() / "memory.json"));
  for (const auto& cwd : acked) EXPECT_TRUE(stored.contains(cwd)) << cwd;
}

TEST_F(BridgeTest, TokenGuardsEveryCall) {
  Bridge b(dir());
  ASSERT_TRUE(b.started()) << b.first_line();
  // One body serves both refused calls and matches the accepted one in content, so the token is
  // what decides between them.
  const std::string body = Json{{"cmd", "theme_set"}, {"args", {{"light", true}}}}.dump();
  EXPECT_EQ(b.request(http::verb::post, "/invoke", body).status, 403);
  EXPECT_EQ(b.request(http::verb::post, "/invoke", body, {{"X-Qox-Token", std::string(32, '0')}}).status, 403);
  EXPECT_EQ(b.request(http::verb::get, "/events?token=nada").status, 403);
  // theme_set writes store.json, as the accepted call below shows, so the file's absence is the
  // evidence that a refused call had no effect.
  EXPECT_FALSE(fs::exists(data() / "store.json"));  // nothing ran
  EXPECT_EQ(b.invoke("theme_set", {{"light", true}}), (Json{{"ok", nullptr}}));
  EXPECT_NE(slurp(data() / "store.json").find("\"theme\": \"light\""), std::string::npos);
  // A process that leaves SIGTERM to its default action would be reported as 128 + 15 = 143; zero
  // shows that the bridge takes the signal and ends by itself.
  EXPECT_EQ(b.terminate_and_wait(), 0);
}

TEST_F(BridgeTest, ServesThePageWithTheBridgeScriptAndPolicy) {
  Bridge b(dir());
  ASSERT_TRUE(b.started()) << b.first_line();
  auto page = b.request(http::verb::get, "/");
  // The checks on the page itself apply when one is served; those on bridge.js below run either
  // way.
  if (page.status == 200) {
    // rfind with position 0 can match only at the start, so this is a prefix test and a charset
    // may follow the type. The header map is case-sensitive and keeps names as the bridge sent
    // them.
    EXPECT_EQ(page.headers["Content-Type"].rfind("text/html", 0), 0u);
    EXPECT_EQ(page.headers["Content-Security-Policy"].rfind("default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'", 0), 0u);
    EXPECT_NE(page.body.find("<script src=\"/bridge.js\"></script>"), std::string::npos);
  }
  auto js = b.request(http::verb::get, "/bridge.js");
  EXPECT_EQ(js.status, 200);
  // A fresh home has no stored theme, so this is the default written into the script.
  EXPECT_NE(js.body.find("window.__QOX_THEME__ = 'dark';"), std::string::npos);
  EXPECT_NE(js.body.find("window.__QOX__"), std::string::npos);
  // The client sends the target as it stands, without folding the dots, so the bridge has to turn
  // the climb away by itself.
  EXPECT_EQ(b.request(http::verb::get, "/../../etc/passwd").status, 404);
  EXPECT_EQ(b.request(http::verb::get, "/nao-existe.js").status, 404);
  b.invoke("theme_set", {{"light", true}});
  // The same address now gives another text: the stored theme is put into the script when it is
  // requested, not once at the start.
  EXPECT_NE(b.request(http::verb::get, "/bridge.js").body.find("window.__QOX_THEME__ = 'light';"), std::string::npos);
}

TEST_F(BridgeTest, PageFolderOptionServesThatFolderOnly) {
  test::write_text(dir() / "pagina/index.html", "<!doctype html><html><head><title>t</title></head></html>");
  test::write_text(dir() / "pagina/main.js", "1;");
  test::write_text(dir() / "segredo.txt", "não");
  // The link's name lies inside the served folder while its target lies outside, so a check of the
  // requested path alone would let it through.
  fs::create_symlink(dir() / "segredo.txt", dir() / "pagina/link.txt");
  // env_over is applied after the inherited environment and the fixed settings, so a value given
  // here wins over both.
  Bridge b(dir(), {{"QOX_PAGE_DIR", (dir() / "pagina").string()}});
  ASSERT_TRUE(b.started()) << b.first_line();
  auto page = b.request(http::verb::get, "/");
  EXPECT_EQ(page.status, 200);
  // The whole body is compared, which fixes the place of the added tag: directly after <head>,
  // ahead of whatever the page loads, with the rest untouched.
  EXPECT_EQ(page.body, "<!doctype html><html><head><script src=\"/bridge.js\"></script><title>t</title></head></html>");
  EXPECT_FALSE(page.headers["Content-Security-Policy"].empty());
  EXPECT_EQ(b.request(http::verb::get, "/main.js").body, "1;");
  EXPECT_EQ(b.request(http::verb::get, "/link.txt").status, 404);
  EXPECT_EQ(b.request(http::verb::get, "/../segredo.txt").status, 404);
  // %2e is an encoded dot, so this is the previous request in another spelling. It catches a check
  // made before the path is decoded.
  EXPECT_EQ(b.request(http::verb::get, "/%2e%2e/segredo.txt").status, 404);
}

TEST_F(BridgeTest, EventsReachTheStream) {
  Bridge b(dir());
  ASSERT_TRUE(b.started()) << b.first_line();
  // A raw socket is needed because request reads one complete answer, and an event stream stays
  // open without reaching an end.
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), b.port()));
  const std::string req = "GET /events?token=" + b.token() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  asio::write(sock, asio::buffer(req));
  timeval tv{120, 0};
  setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  // Collects the stream in got and searches the whole of it after each read, so a text split over
  // two reads is still found. Text that has already come matches without reading again; a read
  // error or the end of the stream gives false.
  auto read_until = [&](const std::string& what) {
    char buf[1024];
    while (got.find(what) == std::string::npos) {
      boost::system::error_code ec;
      const size_t n = sock.read_some(asio::buffer(buf), ec);
      if (ec) return false;
      got.append(buf, n);
    }
    return true;
  };
  // Waiting for this greeting puts the subscription before the emit below. Without it the event
  // could be sent while nobody is listening and the next wait would fail.
  ASSERT_TRUE(read_until(": ligado\n\n"));  // subscribed
  auto r = b.request(http::verb::post, "/test/emit", Json{{"event", "watch"}, {"payload", {{"sites", Json::array()}}}}.dump(),
                     {{"X-Qox-Token", b.token()}});
  EXPECT_EQ(r.status, 200);
  // Checks the complete frame: a name line, one data line with compact JSON and the blank line
  // that ends an event.
  ASSERT_TRUE(read_until("event: watch\ndata: {\"sites\":[]}\n\n")) << got;
  // The raw socket keeps the response head in the same buffer as the events, so the header can be
  // looked up there.
  EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos);
}

TEST_F(BridgeTest, FormerStoreIsMigratedAndKept) {
  const auto former = home() / ".local/share/dev.malvorin.app/store.json";
  // free_reads is true here while an empty home answers false, so the answer below tells whether
  // this file was taken over.
  test::write_text(former, R"({"favorites":[],"history":[],"chats":{},"theme":"light","free_reads":true})");
  Bridge b(dir());
  ASSERT_TRUE(b.started()) << b.first_line();
  EXPECT_EQ(b.invoke("reads_get"), (Json{{"ok", true}}));
  EXPECT_TRUE(fs::exists(data() / "store.json"));
  // The former file stays where it was: its content is taken over without moving it away.
  EXPECT_TRUE(fs::exists(former));
}

TEST_F(BridgeTest, PresentStoreWinsOverTheFormerOne) {
  test::write_text(home() / ".local/share/dev.malvorin.app/store.json",
                   R"({"favorites":[],"history":[],"chats":{},"theme":"light","free_reads":true})");
  // The two stores disagree on free_reads, so the answer shows which was used; a migration over
  // the present file would give true.
  test::write_text(data() / "store.json", R"({"favorites":[],"history":[],"chats":{},"theme":"","free_reads":false})");
  Bridge b(dir());
  ASSERT_TRUE(b.started()) << b.first_line();
  EXPECT_EQ(b.invoke("reads_get"), (Json{{"ok", false}}));
}

TEST_F(BridgeTest, BadStoreGivesTheDefaultAndIsKeptAside) {
  // No "history": not a store.json.
  test::write_text(data() / "store.json", R"({"favorites":[],"chats":{},"theme":"light","free_reads":true})");
  Bridge b(dir());
  ASSERT_TRUE(b.started()) << b.first_line();
  // The rejected file says true, so false means that none of its fields were used, not even those
  // that were well formed.
  EXPECT_EQ(b.invoke("reads_get"), (Json{{"ok", false}}));
  bool kept = false;
  // Matched by prefix, because the kept copy's name goes on after "bad-" with a part the test does
  // not fix.
  for (auto& e : fs::directory_iterator(data()))
    if (e.path().filename().string().rfind("store.json.bad-", 0) == 0) kept = true;
  EXPECT_TRUE(kept);
  // The bad file was moved away rather than copied, and neither the start nor a read writes a new
  // store in its place.
  EXPECT_FALSE(fs::exists(data() / "store.json"));
}

// Stores kept aside at the start are named to the window once: the first
// "scan" answer lists the kept copies, the next one no longer does.
TEST_F(BridgeTest, StoresKeptAsideAreToldOnce) {
  test::write_text(data() / "store.json", R"({"favorites":[],"chats":{},"theme":"light","free_reads":true})");
  // Two ways of being bad: the store above is valid JSON without a required field, this one does
  // not parse at all.
  test::write_text(data() / "accounts.json", "{não é json");
  Bridge b(dir());
  ASSERT_TRUE(b.started()) << b.first_line();
  // Full paths are gathered, since that is the form in which the "scan" answer names the copies.
  std::set<std::string> on_disk;
  for (auto& e : fs::directory_iterator(data()))
    if (e.path().filename().string().find(".bad-") != std::string::npos) on_disk.insert(e.path().string());
  // Fixes the count first, so the comparison below can't succeed with two empty sets.
  ASSERT_EQ(on_disk.size(), 2u);
  const Json first = b.invoke("scan");
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  std::set<std::string> told;
  // A missing "kept" reads as an empty list, so the failure shows up as two differing sets instead
  // of an exception.
  for (const auto& f : first["ok"].value("kept", Json::array())) told.insert(f.get<std::string>());
  EXPECT_EQ(told, on_disk);
  const Json second = b.invoke("scan");
  // When there is nothing to tell the key is left out altogether; an empty list would fail here.
  EXPECT_FALSE(second["ok"].contains("kept")) << second.dump();
}

// A program killed before its window's first scan has told nothing: the
// next start tells every kept copy (in the data folder and below it), and
// the start after that no longer does.
TEST_F(BridgeTest, StoresKeptAsideAreToldAtTheNextStartWhenTheProgramDiedFirst) {
  test::write_text(data() / "store.json", R"({"favorites":[],"chats":{},"theme":"light","free_reads":true})");
  test::write_text(data() / "accounts.json", "{não é json");
  test::write_text(data() / "chats" / "index.json", "[1,");
  {
    // Leaving this scope runs the destructor, which sends SIGKILL. The bridge gets no chance to
    // save anything on its way out, so the next start must work from what is already on disk.
    Bridge b(dir());
    ASSERT_TRUE(b.started()) << b.first_line();
  }  // killed before anything asked for a scan
  std::set<std::string> on_disk;
  // directory_iterator does not descend, so the chats folder is named beside the data folder to
  // count the copy inside it.
  for (const auto& sub : {data(), data() / "chats"})
    for (auto& e : fs::directory_iterator(sub))
      if (e.path().filename().string().find(".bad-") != std::string::npos) on_disk.insert(e.path().string());
  ASSERT_EQ(on_disk.size(), 3u);
  {
    // The bad stores were already moved aside by the first start, so this one meets no bad file of
    // its own; the names it tells come from the copies left behind.
    Bridge b(dir());
    ASSERT_TRUE(b.started()) << b.first_line();
    const Json first = b.invoke("scan");
    ASSERT_TRUE(first.contains("ok")) << first.dump();
    std::set<std::string> told;
    for (const auto& f : first["ok"].value("kept", Json::array())) told.insert(f.get<std::string>());
    EXPECT_EQ(told, on_disk);
  }
  // The second bridge was also ended with SIGKILL, right after its scan. The silence expected here
  // therefore needs a record of the telling that was already stored by then.
  Bridge b(dir());
  ASSERT_TRUE(b.started()) << b.first_line();
  const Json again = b.invoke("scan");
  EXPECT_FALSE(again["ok"].contains("kept")) << again.dump();
}

TEST_F(BridgeTest, AutostartEntryRewrittenOnlyWhenPresent) {
  {
    Bridge b(dir());
    ASSERT_TRUE(b.started()) << b.first_line();
    EXPECT_EQ(b.invoke("autostart_get"), (Json{{"ok", false}}));
  }
  const auto entry = home() / ".config/autostart/qox-util.desktop";
  // Neither a start nor a question about autostart creates the entry.
  EXPECT_FALSE(fs::exists(entry));
  // The entry names a program at another place, as if it had been moved since autostart was
  // switched on.
  test::write_text(entry, "[Desktop Entry]\nType=Application\nName=Qox Util\nExec=\"/antigo/qox-util\" --tray\n");
  Bridge b(dir());
  ASSERT_TRUE(b.started()) << b.first_line();
  // Read directly after the start with no command in between: the rewrite is finished by the time
  // the ready line appears.
  const std::string text = slurp(entry);
  EXPECT_EQ(text.find("/antigo/"), std::string::npos) << text;
  // The new path is the bridge's own binary with links resolved; the quotes and the --tray
  // argument are kept.
  EXPECT_NE(text.find("Exec=\"" + fs::canonical(QOX_PAGE_BRIDGE).string() + "\" --tray\n"), std::string::npos) << text;
  EXPECT_EQ(b.invoke("autostart_get"), (Json{{"ok", true}}));
  // The value under "ok" is the resulting state, so false reports that autostart is now off, not
  // that the command failed.
  EXPECT_EQ(b.invoke("autostart_set", {{"enabled", false}}), (Json{{"ok", false}}));
  EXPECT_FALSE(fs::exists(entry));
}

std::string mode_of(const fs::path& p) {
  struct stat st {};
  // lstat describes a link itself instead of its target. A missing path gives "?", which equals no
  // octal mode, so a comparison fails with a readable message.
  if (::lstat(p.c_str(), &st) != 0) return "?";
  char buf[8];
  // The mask drops the file-type bits: a regular file's 0100600 becomes "0600". Four digits and
  // the terminator fit in the buffer.
  std::snprintf(buf, sizeof buf, "%04o", st.st_mode & 07777);
  return buf;
}

// Links planted in the data folder: the qox-util.log, store.json.tmp and a
// step's log all point at files outside it, which must stay as they were.
TEST_F(BridgeTest, LinksPlantedInTheDataFolderAreNeverWrittenThrough) {
  const fs::path victim = dir() / "alvo.txt";
  test::write_text(victim, "intacto\n");
  fs::create_directories(data() / "logs");
  // The three links cover different moments: this one is met at the start, the next when the store
  // is saved, the last when the step is played.
  fs::create_symlink(victim, data() / "qox-util.log");
  fs::create_symlink(victim, data() / "store.json.tmp");
  // The log's name is made of the played name and the step's number, so "Loja" with one step leads
  // to Loja-1.log.
  fs::create_symlink(victim, data() / "logs" / "Loja-1.log");
  fs::create_directories(dir() / "proj");

  Bridge b(dir());
  ASSERT_TRUE(b.started()) << b.first_line();
  // The save has to succeed although its usual temporary name is taken by a link; refusing to save
  // would be no answer to it.
  auto saved = b.invoke("fav_save", {{"fav", {{"name", "Loja"}, {"steps", Json::array()}}}});
  EXPECT_TRUE(saved.contains("ok")) << saved.dump();
  auto played = b.invoke("play", {{"steps", {{{"command", "echo oi"}, {"cwd", (dir() / "proj").string()}}}},
                                  {"name", "Loja"}});
  // The command as a whole succeeds and "ok" holds one result per step, so a step that gets no log
  // reports its failure inside that list.
  EXPECT_EQ(played, (Json{{"ok", {{{"ok", false}, {"error", "não consegui criar o arquivo de log"}}}}}));
  EXPECT_EQ(b.close_stdin_and_wait(), 0);

  // Compared after the bridge has ended, so writes made during the shutdown are covered too.
  EXPECT_EQ(slurp(victim), "intacto\n");
  for (const auto& link : {data() / "qox-util.log", data() / "store.json.tmp", data() / "logs" / "Loja-1.log"}) {
    // is_symlink looks at the link itself. The links are expected to remain, neither followed nor
    // replaced by ordinary files.
    EXPECT_TRUE(fs::is_symlink(link)) << link;
  }
  EXPECT_NE(slurp(data() / "store.json").find("\"Loja\""), std::string::npos);
}

TEST_F(BridgeTest, DataFolderThatIsALinkIsRefused) {
  const fs::path elsewhere = dir() / "outro";
  fs::create_directories(elsewhere);
  // The mode is set explicitly to 0755, so the check at the end does not depend on the umask of
  // whoever runs the tests.
  fs::permissions(elsewhere, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(data().parent_path());
  fs::create_symlink(elsewhere, data());
  Bridge b(dir());
  // Without a ready line the port stays 0. The constructor does not sit out its 120 seconds,
  // because reading stops when the ended process closes its output.
  EXPECT_FALSE(b.started());
  // The process has already ended by itself; closing its input changes nothing and the call just
  // collects the status, 101 for this refusal.
  EXPECT_EQ(b.close_stdin_and_wait(), 101);
  EXPECT_EQ(mode_of(elsewhere), "0755");  // not re-moded
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// With umask 000 every folder the program makes is still private, and the
// autostart folder and entry are never writable by others.
TEST_F(BridgeTest, FoldersStayPrivateWhateverTheUmask) {
  fs::create_directories(dir() / "proj");
  // A child inherits the umask when it is forked, so it is cleared just around the constructor and
  // put back at once, before the test makes files of its own.
  const mode_t old = ::umask(0);
  Bridge b(dir());
  ::umask(old);
  ASSERT_TRUE(b.started()) << b.first_line();
  // Played for its traces: it brings the logs folder and x-1.log into being for the mode checks,
  // so its answer is not examined.
  b.invoke("play", {{"steps", {{{"command", "true"}, {"cwd", (dir() / "proj").string()}}}}, {"name", "x"}});
  EXPECT_EQ(b.invoke("autostart_set", {{"enabled", true}}), (Json{{"ok", true}}));
  EXPECT_TRUE(b.invoke("fav_save", {{"fav", {{"name", "A"}, {"steps", Json::array()}}}}).contains("ok"));
  EXPECT_EQ(b.close_stdin_and_wait(), 0);
  // With the umask cleared, a folder made with the usual mode would come out as 0777; 0700 shows
  // that the program asks for the narrow mode itself.
  for (const auto& folder : {home() / ".local", home() / ".local/share", data(), data() / "logs"})
    EXPECT_EQ(mode_of(folder), "0700") << folder;
  for (const auto& file : {data() / "qox-util.log", data() / "store.json", data() / "logs" / "x-1.log"})
    EXPECT_EQ(mode_of(file), "0600") << file;
  // Folders under .config are expected with the customary modes instead: others may read them but
  // not write.
  EXPECT_EQ(mode_of(home() / ".config"), "0755");
  EXPECT_EQ(mode_of(home() / ".config/autostart"), "0755");
  EXPECT_EQ(mode_of(home() / ".config/autostart/qox-util.desktop"), "0644");
}

// A raw connection to the bridge.
int connect_raw(unsigned short port) {
  // Returns a connected descriptor that the caller must close, or -1. The close-on-exec flag keeps
  // it from being passed to a bridge started later, which would hold the connection open.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the peer sends until it closes or `limit` passes; `closed` tells which.
std::string read_until_closed(int fd, std::chrono::milliseconds limit, bool& closed) {
  std::string out;
  // Cleared first, so running out of time leaves it false; just the branch that sees the end sets
  // it.
  closed = false;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of 50 ms so the deadline is looked at regularly. A hang-up also wakes poll,
    // and the read below then reports it.
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // Zero is an orderly close and a negative result an error such as a reset. Both count as
    // closed, since a peer that closes with unread input may reset the connection.
    if (n <= 0) {
      closed = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST_F(BridgeTest, WrongTokenIsRefusedBeforeAnyBodyIsRead) {
  Bridge b(dir());
  ASSERT_TRUE(b.started()) << b.first_line();
  const int fd = connect_raw(b.port());
  ASSERT_GE(fd, 0);
  // Announces a body of 50,000,000 bytes that is not sent. A bridge that read the body before
  // looking at the token would wait for it and give no answer in time.
  const std::string head =
      "POST /invoke HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Qox-Token: errado\r\nContent-Length: 50000000\r\n\r\n";
  ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  bool closed = false;
  // Waiting for the close, not just for the answer, shows that the bridge also gives up the
  // connection instead of waiting for the announced body.
  const std::string answer = read_until_closed(fd, 20s, closed);
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << answer;
}

TEST_F(BridgeTest, SilentConnectionsAreClosed) {
  // Longer than a sanitized bridge on a busy machine needs to read a request
  // that is already there.
  Bridge b(dir(), {{"QOX_BRIDGE_IDLE_MS", "3000"}});
  ASSERT_TRUE(b.started()) << b.first_line();
  // Two kinds of stalled client: this one sends nothing at all, the other stops in the middle of
  // its request head.
  const int silent = connect_raw(b.port());
  const int half = connect_raw(b.port());
  ASSERT_GE(silent, 0);
  ASSERT_GE(half, 0);
  // The 16 bytes are the request line with its line end. The blank line that would complete the
  // head is missing, so the bridge has no full request to answer.
  ASSERT_GT(::write(half, "GET / HTTP/1.1\r\n", 16), 0);
  // Both were opened beforehand, so the second one's idle time runs while the first is awaited.
  // The 20 second limit leaves ample room above the 3 second setting.
  for (int fd : {silent, half}) {
    bool closed = false;
    read_until_closed(fd, 20s, closed);
    EXPECT_TRUE(closed);
    ::close(fd);
  }
  EXPECT_EQ(b.invoke("reads_get"), (Json{{"ok", false}}));
}

// CPU seconds the process has used (user + system).
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The program's name stands in parentheses and may itself hold spaces or a parenthesis, so
  // fields are counted from behind the last one.
  const auto close = text.rfind(')');
  // Skips the parenthesis and the space after it: from "812 (a b) S 1 ..." the first word read is
  // "S", which is field 3 and explains where the loop starts counting.
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; rest >> field; ++i) {
    // Fields 14 and 15 are user and system time in clock ticks. With 100 ticks a second, 30 and 20
    // add up to 0.5 seconds.
    if (i == 14 || i == 15) ticks += std::stod(field);
    if (i == 15) break;
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Out of descriptors, the bridge waits between accepts instead of spinning,
// and serves again once descriptors are free.
TEST_F(BridgeTest, FailingAcceptBacksOff) {
  Bridge b(dir());
  ASSERT_TRUE(b.started()) << b.first_line();
  size_t open_fds = 0;
  // The folder has one entry per open descriptor of the bridge. It is read from the test's
  // process, so the reading itself adds none to the count.
  for (auto& e : fs::directory_iterator("/proc/" + std::to_string(b.pid()) + "/fd")) (void)e, ++open_fds;
  rlimit old{};
  ASSERT_EQ(::prlimit(b.pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  // Lowers the soft limit and leaves the hard one alone, because raising a soft limit up to the
  // hard one again needs no privilege. With 12 descriptors open the limit becomes 14, room for
  // about two more.
  const rlimit limit{open_fds + 2, old.rlim_max};
  ASSERT_EQ(::prlimit(b.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  std::vector<int> held;
  // Eight connections exceed that room. The kernel completes them in the listen queue even when
  // the bridge can't accept them, so some stay pending and keep its accept failing.
  for (int i = 0; i < 8; ++i) {
    const int fd = connect_raw(b.port());
    if (fd >= 0) held.push_back(fd);
  }
  // Gives the bridge time to reach the starved state, so the work of the first accepts stays out
  // of the measurement.
  std::this_thread::sleep_for(300ms);
  const double before = cpu_seconds(b.pid());
  std::this_thread::sleep_for(1500ms);
  const double used = cpu_seconds(b.pid()) - before;
  // A loop without a pause would use close to the full 1.5 seconds of the window; half a second
  // leaves room for ordinary work.
  EXPECT_LT(used, 0.5) << "the accept loop spins while out of descriptors";
  // The clients let go first and the limit is then restored, so both causes of the shortage are
  // gone before the bridge is asked to serve again.
  for (int fd : held) ::close(fd);
  ASSERT_EQ(::prlimit(b.pid(), RLIMIT_NOFILE, &old, nullptr), 0);
  EXPECT_EQ(b.invoke("reads_get"), (Json{{"ok", false}}));
}


// An orchestra end to end: "orq_run" through the bridge, the real agent
// programs against the scripted model servers, and its lines reaching the
// chat in order until its "end" line.
TEST_F(BridgeTest, RelayOrchestraPlaysThroughRealChatTurns) {
  const std::string bin = std::string(QOX_SOURCE_DIR) + "/build-deps/agents/node_modules/.bin";
  ASSERT_TRUE(fs::exists(bin + "/claude")) << "tools/setup-deps.sh --test installs the agents";
  test::ModelServer claude;
  claude.set_default_text("plano do claude");
  test::ResponsesServer codex;
  codex.set_default_text("feito pelo codex");
  std::map<std::string, std::string> env;
  for (const auto& [k, v] : claude.claude_env(home())) env[k] = v;
  for (const auto& [k, v] : codex.codex_env(home())) env[k] = v;
  // An API key stored as Codex's own login: its status probe reports it
  // signed in, and the turns still go to the scripted server.
  test::write_text(home() / ".codex/auth.json", R"({"OPENAI_API_KEY":"sk-qox-test"})");
  // Only these two agents are on the search path: the others would sign in
  // without a server to answer them.
  const fs::path agents = dir() / "agentes";
  fs::create_directories(agents);
  // The links are resolved first, so the new folder points at the programs themselves. Claude's
  // presence was asserted above, while Codex is linked if it is installed.
  for (const char* name : {"claude", "codex"})
    if (fs::exists(bin + "/" + name)) fs::create_symlink(fs::canonical(bin + "/" + name), agents / name);
  // Replaces the empty search path that Bridge sets by default; without it the bridge would find
  // no agent to run.
  env["PATH"] = agents.string() + ":/usr/bin:/bin";
  const fs::path project = dir() / "projeto";
  fs::create_directories(project);
  Bridge b(dir(), env);
  ASSERT_TRUE(b.started()) << b.first_line();

  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), b.port()));
  asio::write(sock, asio::buffer("GET /events?token=" + b.token() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  timeval tv{180, 0};
  setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  auto read_until = [&](const std::string& what) {
    char buf[4096];
    while (got.find(what) == std::string::npos) {
      boost::system::error_code ec;
      const size_t n = sock.read_some(asio::buffer(buf), ec);
      if (ec) return false;
      got.append(buf, n);
    }
    return true;
  };
  // The stream is subscribed before the run is asked for, so its first lines can't go by unheard.
  ASSERT_TRUE(read_until(": ligado\n\n"));

  const std::string key = "dir:" + project.string();
  // The request names a folder other than its working directory; the "begin" lines below must
  // still carry the project's key.
  const Json req = {{"provider", "claude"}, {"cwd", project.string()}, {"folder", "/outra/pasta"},
                    {"text", "diga oi"}, {"choice", "relay"}};
  EXPECT_EQ(b.invoke("orq_run", {{"key", key}, {"req", req}}), (Json{{"ok", nullptr}}));
  // The backslashes belong to the text looked for: the chat line travels as a JSON string inside
  // the event, so its quotes arrive escaped.
  ASSERT_TRUE(read_until("\\\"kind\\\":\\\"end\\\"")) << got;

  // The chat's lines, in the order they came.
  std::vector<Json> lines;
  std::istringstream in(got);
  std::string l;
  while (std::getline(in, l)) {
    if (!l.starts_with("data: ")) continue;
    const auto ev = Json::parse(l.substr(6), nullptr, false);
    // The object test has to come first, since value throws on anything else; a line that did not
    // parse is discarded and stops there too.
    if (!ev.is_object() || ev.value("key", "") != key || !ev.contains("line")) continue;
    const auto line = test::EventStream::chat_line_of(ev);
    if (line.is_object() && line.value("type", "") == "qox_orq") lines.push_back(line);
  }
  std::vector<std::string> steps;
  bool codex_played = false;
  for (const auto& line : lines) {
    if (line["kind"] == "begin") {
      EXPECT_TRUE(line["key"].get<std::string>().ends_with("dir:" + project.string())) << line;
      codex_played = codex_played || line["provider"] == "codex";
    }
    if (line["kind"] == "step") {
      EXPECT_TRUE(line["ok"].get<bool>()) << line;
      // Joins agent, role and text into one string, such as "claude:planeja:plano do claude", so
      // the order and content of the steps are compared in one go.
      steps.push_back(line["provider"].get<std::string>() + ":" + line["role"].get<std::string>() + ":" +
                      line["text"].get<std::string>());
    }
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(codex_played) << "Codex signs in with the stored key";
  std::cout << (codex_played ? "Claude e Codex tocaram\n" : "só o Claude tocou (o Codex não está conectado)\n");
  // With both agents the run opens with its plan; with Claude alone a note comes first.
  EXPECT_EQ(lines.front()["kind"], codex_played ? "plan" : "note");
  EXPECT_EQ(lines.back()["kind"], "end");
  // Each step was a real model call of its agent.
  EXPECT_GE(claude.messages().size(), codex_played ? 2u : 3u);
  if (codex_played) EXPECT_GE(codex.responses().size(), 1u);
  if (codex_played)
    EXPECT_EQ(steps, (std::vector<std::string>{"claude:planeja:plano do claude", "codex:implementa:feito pelo codex",
                                               "claude:revisa:plano do claude"}));
  else
    EXPECT_EQ(steps, (std::vector<std::string>{"claude:planeja:plano do claude", "claude:implementa:plano do claude",
                                               "claude:revisa:plano do claude"}));

  // Reopened afterwards, the chat's log holds the request, the plan and the steps.
  const Json status = b.invoke("chat_open", {{"key", key}, {"provider", "claude"}, {"replay", true}})["ok"];
  EXPECT_FALSE(status["orq"].get<bool>());
  std::vector<std::string> kinds;
  for (const auto& text : status["lines"]) {
    const auto line = Json::parse(text.get<std::string>());
    // An orchestra's lines are named by their kind and other lines by their type, which puts the
    // user's request and the steps into one comparable list.
    kinds.push_back(line.value("type", "") == "qox_orq" ? line.value("kind", "") : line.value("type", ""));
  }
  // The "begin" and "end" lines seen on the stream are absent here: the replay gives the request,
  // the plan and the finished steps.
  EXPECT_EQ(kinds, (std::vector<std::string>{"qox_user", "plan", "step", "step", "step"}));
}


// An orchestra cut in its second step by the program's end, with the real
// Claude Code playing every role: killed (as by the system short of memory,
// or a power cut), the next start tells it after the finished step; closed,
// the cut step keeps what it had and the close's note comes after it. The
// note is told once: a second reading adds none.
TEST_F(BridgeTest, AnOrchestraCutByTheProgramsEndIsToldAfterItsSteps) {
  const std::string bin = std::string(QOX_SOURCE_DIR) + "/build-deps/agents/node_modules/.bin";
  ASSERT_TRUE(fs::exists(bin + "/claude")) << "tools/setup-deps.sh --test installs the agents";
  for (const bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "morto" : "fechado");
    // Each round gets a root of its own, so the second does not find the first one's chat. This
    // local name hides the fixture's data().
    const fs::path data = dir() / (killed ? "morto" : "fechado");
    const fs::path profile = data / "home";
    test::ModelServer claude;
    // The replies are queued in the order of the steps: the planning step gets its answer, the
    // next one is held back, which fixes the point of the cut.
    claude.push(test::ModelReply::say("plano do claude"));
    test::ModelReply held = test::ModelReply::say("nunca dito");
    held.held = true;
    claude.push(held);
    std::map<std::string, std::string> env;
    for (const auto& [k, v] : claude.claude_env(profile)) env[k] = v;
    const fs::path agents = data / "agentes";
    fs::create_directories(agents);
    fs::create_symlink(fs::canonical(bin + "/claude"), agents / "claude");
    env["PATH"] = agents.string() + ":/usr/bin:/bin";
    env["HOME"] = profile.string();
    const fs::path project = data / "projeto";
    fs::create_directories(project);
    const std::string key = "dir:" + project.string();
    {
      Bridge b(data, env);
      ASSERT_TRUE(b.started()) << b.first_line();
      test::EventStream events(b);
      ASSERT_TRUE(events.read_until(": ligado\n\n"));
      const Json req = {{"provider", "claude"}, {"cwd", project.string()}, {"text", "diga oi"}, {"choice", "relay"}};
      EXPECT_EQ(b.invoke("orq_run", {{"key", key}, {"req", req}}), (Json{{"ok", nullptr}}));
      // The second step waits at the model.
      ASSERT_TRUE(claude.wait_messages(2, std::chrono::seconds(240))) << events.got();
      if (killed) {
        // SIGKILL can't be caught, so no closing note can be written; whatever is told later must
        // be worked out at the next start. The destructor still collects the ended process.
        ASSERT_EQ(::kill(b.pid(), SIGKILL), 0);
      } else {
        EXPECT_EQ(b.close_stdin_and_wait(), 0);
      }
    }
    // Released once the bridge is gone, so the held answer can no longer complete the second step.
    claude.release();
    // Same root and environment, hence the same data folder: this start finds the log that the cut
    // run left.
    Bridge again(data, env);
    ASSERT_TRUE(again.started()) << again.first_line();
    const std::string note = killed ? std::string(
                                          "O Qox Util parou de repente no meio desta orquestra; os passos que terminaram "
                                          "continuam acima, e o resto se perdeu.")
                                    : std::string("A orquestra parou porque o Qox Util foi fechado.");
    // The difference is the cut step: a kill leaves just the finished one, while an orderly close
    // has time to store the second with what it had.
    const std::vector<std::string> expected =
        killed ? std::vector<std::string>{"qox_user", "plan", "step", "note"}
               : std::vector<std::string>{"qox_user", "plan", "step", "step", "note"};
    for (int reading = 0; reading < 2; ++reading) {
      const Json status = again.invoke("chat_open", {{"key", key}, {"provider", "claude"}, {"replay", true}})["ok"];
      std::vector<std::string> kinds;
      std::vector<std::string> notes;
      for (const auto& text : status["lines"]) {
        const auto line = Json::parse(text.get<std::string>());
        const bool orq = line.value("type", "") == "qox_orq";
        kinds.push_back(orq ? line.value("kind", "") : line.value("type", ""));
        if (orq && line.value("kind", "") == "note") notes.push_back(line.value("text", ""));
        // The size is taken after the push, so 3 means the third line: the first step, behind the
        // request and the plan. The cut step's text is left unchecked.
        if (orq && line.value("kind", "") == "step" && kinds.size() == 3) {
          EXPECT_EQ(line.value("text", ""), "plano do claude") << line;
        }
      }
      EXPECT_EQ(kinds, expected) << status;
      // The whole list is compared on both readings, so a note added by the first reading would
      // show up as a second entry.
      EXPECT_EQ(notes, (std::vector<std::string>{note})) << status;
    }
  }
}


// A delegation end to end: a real Claude chat turn whose answer ends with a
// "delegar" block, the task played on the real Codex, the results handed
// back to the same Claude chat, each against its scripted model server.
TEST_F(BridgeTest, DelegationFromARealAnswerComesBackToTheChat) {
  const std::string bin = std::string(QOX_SOURCE_DIR) + "/build-deps/agents/node_modules/.bin";
  ASSERT_TRUE(fs::exists(bin + "/claude")) << "tools/setup-deps.sh --test installs the agents";
  test::ModelServer claude;
  // The first answer of the chat carries the block that asks for the delegation; the turn that
  // receives the results gets the default text set next.
  claude.push(test::ModelReply::say(
      "Vou passar isto ao Codex.\n```delegar\n[{\"para\":\"codex\",\"tarefa\":\"liste os arquivos\"}]\n```"));
  claude.set_default_text("Tudo certo, o Codex respondeu.");
  test::ResponsesServer codex;
  codex.set_default_text("feito pelo codex");
  std::map<std::string, std::string> env;
  for (const auto& [k, v] : claude.claude_env(home())) env[k] = v;
  for (const auto& [k, v] : codex.codex_env(home())) env[k] = v;
  // Codex signs in with a stored API key; its turns still go to the scripted server.
  test::write_text(home() / ".codex/auth.json", R"({"OPENAI_API_KEY":"sk-qox-test"})");
  env["PATH"] = bin + ":/usr/bin:/bin";
  const fs::path project = dir() / "projeto";
  fs::create_directories(project);
  Bridge b(dir(), env);
  ASSERT_TRUE(b.started()) << b.first_line();

  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), b.port()));
  asio::write(sock, asio::buffer("GET /events?token=" + b.token() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  timeval tv{180, 0};
  setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  auto read_until = [&](const std::string& what) {
    char buf[4096];
    while (got.find(what) == std::string::npos) {
      boost::system::error_code ec;
      const size_t n = sock.read_some(asio::buffer(buf), ec);
      if (ec) return false;
      got.append(buf, n);
    }
    return true;
  };
  ASSERT_TRUE(read_until(": ligado\n\n"));

  const std::string key = "dir:" + project.string();
  const Json msg = {{"provider", "claude"}, {"cwd", project.string()}, {"mode", "manual"}, {"text", "delegue ao codex"}};
  EXPECT_EQ(b.invoke("chat_send", {{"key", key}, {"msg", msg}}), (Json{{"ok", nullptr}}));
  // Waits for the delegation's end, not the first turn's: by then the hand-back is expected to
  // have reached Claude's server, as checked below.
  ASSERT_TRUE(read_until("\\\"kind\\\":\\\"end\\\"")) << got;

  std::vector<Json> orq;
  std::istringstream in(got);
  std::string l;
  while (std::getline(in, l)) {
    if (!l.starts_with("data: ")) continue;
    const auto ev = Json::parse(l.substr(6), nullptr, false);
    if (!ev.is_object() || ev.value("key", "") != key || !ev.contains("line")) continue;
    const auto line = test::EventStream::chat_line_of(ev);
    // Entries of kind "line" are left out, so that the first and last elements can be checked as
    // the plan and the end.
    if (line.is_object() && line.value("type", "") == "qox_orq" && line.value("kind", "") != "line")
      orq.push_back(line);
  }
  ASSERT_FALSE(orq.empty());
  EXPECT_EQ(orq.front()["kind"], "plan");
  EXPECT_EQ(orq.front()["plan"]["mode"], "delegate");
  EXPECT_EQ(orq.front()["plan"]["decidedBy"], "claude");
  EXPECT_EQ(orq.front()["plan"]["steps"][0]["who"], "codex");
  EXPECT_EQ(orq.back()["kind"], "end");

  // The hand-back reached the same Claude conversation with the task's result.
  const auto steps = claude.messages();
  // At least two requests: the turn that delegated and the one that received the result. The last
  // of them is read as the hand-back.
  ASSERT_GE(steps.size(), 2u);
  const std::string handed = test::ModelServer::last_user_text(steps.back().body);
  EXPECT_NE(handed.find("[Qox Util · resultado do que você delegou]"), std::string::npos) << handed;
  bool codex_played = false;
  for (const auto& line : orq)
    if (line["kind"] == "step") {
      codex_played = true;
      EXPECT_EQ(line["text"], "feito pelo codex") << line;
      EXPECT_TRUE(line["ok"].get<bool>()) << line;
    }
  EXPECT_TRUE(codex_played) << "the task is played by the real Codex";
  // The expected wording depends on whether a step was seen: a heading with the agent's name and
  // its answer between triple quotes, or the sentence saying that the task was not done.
  EXPECT_NE(handed.find(codex_played ? "— Codex —\n\"\"\"\nfeito pelo codex\n\"\"\""
                                     : "(não está instalado ou conectado nesta máquina: a tarefa não foi feita)"),
            std::string::npos)
      << handed;

  // Reopened, the chat shows the delegating turn, the delegation's stored
  // lines and the hand-back's answer, each once.
  const Json status = b.invoke("chat_open", {{"key", key}, {"provider", "claude"}, {"replay", true}})["ok"];
  EXPECT_FALSE(status["orq"].get<bool>());
  std::string texts;
  std::size_t plans = 0;
  for (const auto& text : status["lines"]) {
    const auto line = Json::parse(text.get<std::string>());
    // Counting the plans shows that the stored lines are not replayed twice; a duplicate would
    // give 2.
    if (line.value("type", "") == "qox_orq" && line.value("kind", "") == "plan") ++plans;
    if (line.value("type", "") == "assistant") texts += line.dump();
  }
  EXPECT_EQ(plans, 1u);
  EXPECT_NE(texts.find("Tudo certo, o Codex respondeu."), std::string::npos);
}

}  // namespace
}  // namespace qox
