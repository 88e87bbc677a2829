// The journal entry every ended turn leaves in its project's memory, the
// "memory" event, and the "terminou" notice to paired phones.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include "app/app_state.h"
#include "app/events.h"
#include "app/hosts_impl.h"
#include "app/session_host.h"
#include "crypto/encoding.h"
#include "crypto/p256.h"
#include "crypto/primitives.h"
#include "platform/paths.h"
#include "remote/push.h"
#include "store/memory_file.h"
#include "support/http_server.h"
#include "support/test_support.h"
#include "text/text.h"

namespace qox {
namespace {

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Fills only the assistant, the folder and the request text; a test that needs another field, such
// as from_queue, sets it on the returned message.
Message message(AgentKind who, const std::string& cwd, const std::string& text) {
  Message m;
  m.provider = who;
  m.cwd = cwd;
  m.text = text;
  return m;
}

// Checks the entry against a slow reference: each text is collapsed in full, then cut by character
// count, and the journal must give the same result.
TEST(TurnJournalEntry, ALongAnswerKeepsTheEndsOfItsCollapsedText) {
  // Only the ends of a long answer are collapsed: the result is the whole
  // text's collapsed head and tail, whatever white space runs across the
  // parts looked at, multi-byte characters included.
  const std::string pieces[] = {"a", "palavra", " ", "  ", "\t", "\n\n", "\u3000", "\u00a0", "ç", "😀", "日本"};
  // The fixed seed makes the generator yield the same numbers on each run, so a failing text can
  // be built again.
  std::mt19937 rng(5);
  // Appends whole pieces until the size is reached, so no character is split and the text may run
  // up to 6 bytes over: the longest piece has 7.
  auto text_of = [&](std::size_t bytes) {
    std::string t;
    while (t.size() < bytes) t += pieces[rng() % std::size(pieces)];
    return t;
  };
  std::vector<std::string> texts;
  for (std::size_t n : {400u, 3000u, 4090u, 4100u, 5000u, 17000u, 70000u, 400000u}) texts.push_back(text_of(n));
  texts.push_back(std::string(20000, ' ') + text_of(600) + std::string(30000, '\n'));  // white space past the parts
  texts.push_back(text_of(300) + std::string(100000, '\t') + text_of(300));
  std::string sparse;  // long, yet 399 characters once collapsed
  // The raw text has 200 × 26 = 5200 bytes but collapses to 200 letters and 199 spaces. That is
  // below the 420 characters kept whole, so judging the length before collapsing would wrongly cut
  // it.
  for (int i = 0; i < 200; ++i) sparse += "a" + std::string(25, ' ');
  texts.push_back(sparse);
  // The first emoji fills bytes 4095 to 4098 and the last one ends 4094 bytes before the end, so a
  // cut 4096 bytes from either side would split a character.
  texts.push_back(std::string(4095, 'x') + "😀" + text_of(9000) + "😀" + std::string(4094, 'y'));  // cut inside a character
  for (const auto& t : texts) {
    std::string want = collapse_white(t);
    if (char_count(want) > kJournalDidWhole)
      want = first_chars(want, kJournalDidHead) + " … " + last_chars(want, kJournalDidTail);
    const auto e = turn_journal_entry(message(AgentKind::claude, "/p", "p"), false, t, {}, 1);
    // Stops here when there is no entry, because the next line dereferences it.
    ASSERT_TRUE(e);
    EXPECT_EQ(e->did, want) << t.size();
  }
}

TEST(TurnJournalEntry, CapsAndFiles) {
  // 10 characters per piece, two of them non-ASCII, so characters and bytes differ.
  const std::string ten = "ação-12345";
  // Each piece is 10 characters but 12 bytes. The 420 characters of did420 take 504 bytes, so a
  // limit counted in bytes would cut a text that must stay whole.
  const std::string did500 = repeat(ten, 50);
  const std::string did420 = repeat(ten, 42);
  struct Row {
    std::string name;
    std::string asked, summary;
    std::string want_asked, want_did;
  };
  // Each limit is tried at its exact length and, with one added "z", just past it. At 421
  // characters the result keeps 280 and 140 around a three-character mark, so it comes out
  // slightly longer than its input.
  const std::vector<Row> rows = {
      {"white space collapsed", "  faça\n\n  o   teste\t", " feito\n com  sucesso ", "faça o teste", "feito com sucesso"},
      {"asked of 220 kept whole", repeat(ten, 22), "x", repeat(ten, 22), "x"},
      {"asked of 221 cut with a mark", repeat(ten, 22) + "z", "x", repeat(ten, 22) + "…", "x"},
      {"did of 420 kept whole", "p", did420, "p", did420},
      {"did of 421 keeps its ends", "p", did420 + "z",
       "p", first_chars(did420 + "z", 280) + " … " + last_chars(did420 + "z", 140)},
      {"did of 500", "p", did500, "p", first_chars(did500, 280) + " … " + last_chars(did500, 140)},
      {"blank request, summary kept", "   ", "ok", "", "ok"},
      {"blank summary, request kept", "pedido", " \n ", "pedido", ""},
  };
  for (const auto& r : rows) {
    const auto e = turn_journal_entry(message(AgentKind::codex, "/p", r.asked), false, r.summary, {}, 77);
    ASSERT_TRUE(e) << r.name;
    EXPECT_EQ(e->asked, r.want_asked) << r.name;
    EXPECT_EQ(e->did, r.want_did) << r.name;
    EXPECT_EQ(e->at, 77u) << r.name;
    EXPECT_EQ(e->who, AgentKind::codex) << r.name;
  }
  // 280 characters of head, 3 for the spaced ellipsis and 140 of tail make 423.
  EXPECT_EQ(char_count(turn_journal_entry(message(AgentKind::claude, "/p", "p"), false, did500, {}, 1)->did), 423u);

  // The rows above show that one blank side still leaves an entry; only with both blank, or
  // without a folder, is there none.
  EXPECT_FALSE(turn_journal_entry(message(AgentKind::claude, "/p", " \t"), false, "\n", {}, 1)) << "both blank";
  EXPECT_FALSE(turn_journal_entry(message(AgentKind::claude, "", "pedido"), false, "feito", {}, 1)) << "no folder";

  // Eleven names with two repeats leave nine distinct ones. The first eight are kept in order of
  // first appearance, so "i.c" falls out.
  const std::vector<std::string> files = {"a.c", "b.c", "a.c", "c.c", "d.c", "b.c", "e.c", "f.c", "g.c", "h.c", "i.c"};
  EXPECT_EQ(turn_journal_entry(message(AgentKind::claude, "/p", "p"), false, "d", files, 1)->files,
            (std::vector<std::string>{"a.c", "b.c", "c.c", "d.c", "e.c", "f.c", "g.c", "h.c"}));

  // What a turn asked, as the other assistants should read it.
  Message queued = message(AgentKind::claude, "/p", "[Qox Util · resultado do que você delegou]\n\n...");
  queued.from_queue = true;
  EXPECT_EQ(turn_journal_entry(queued, true, "d", {}, 1)->asked,
            "(continuou o trabalho com o que os outros assistentes entregaram)");
  // Only the task between the triple quotes should reach the journal, with its white space
  // collapsed; the heading and the introduction are left out.
  const Message delegated = message(AgentKind::codex, "/p",
                                    "[Qox Util · tarefa delegada pelo Claude]\nOutro assistente...\n\nTarefa:\n"
                                    "\"\"\"\nrode   os testes\n\"\"\"");
  EXPECT_EQ(turn_journal_entry(delegated, true, "d", {}, 1)->asked, "rode os testes");
}

// A shell whose window focus the test decides.
class FocusShell : public HeadlessShell {
 public:
  bool main_window_focused() override { return focused.load(); }
  // Starts as not focused, so a test that leaves it alone runs with the window away.
  std::atomic<bool> focused{false};
};

// Runs a session host over an App whose state keeps its files under the test's temporary folder,
// and records the emitted events for the tests to compare.
class TurnJournalTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    app = std::make_shared<App>(shell, std::vector<std::string>{"qox-util"});
    state = std::make_shared<AppState>();
    state->data_dir = dir();
    state->chats_dir = dir() / "chats";
    state->chat_index.path = state->chats_dir / "index.json";
    state->memory_store.path = dir() / "dados" / "memory.json";
    state->push_state->path = dir() / "push.json";
    state->shell = &shell;
    app->register_state(state);
    host = make_session_host(app);
    // Each event is kept as its name, a space and its payload as JSON. The lock allows the sink to
    // be called from a thread other than the test's.
    sink = add_event_sink([this](const std::string& name, const EventPayload& payload) {
      std::lock_guard lock(mu);
      events.push_back(name + " " + payload.dump());
    });
  }
  void TearDown() override {
    // The sink captures this fixture, so it has to go before the fixture's members are destroyed.
    remove_event_sink(sink);
    TempDirTest::TearDown();
  }
  // Empties the list as it returns it, so each check sees only the events since the previous call.
  std::vector<std::string> take_events() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }
  // The journal as memory.json holds it.
  std::vector<Entry> stored(const std::string& folder) {
    // Reads the file instead of the state in memory, so the tests also prove that the entry was
    // saved. A folder absent from the file counts as having no entries.
    const auto map = load_project_memory(state->memory_store.path);
    const auto it = map.find(folder);
    return it == map.end() ? std::vector<Entry>{} : it->second.entries;
  }

  // Declared first and so destroyed last, since the state keeps a plain pointer to it.
  FocusShell shell;
  std::shared_ptr<App> app;
  std::shared_ptr<AppState> state;
  std::shared_ptr<SessionHost> host;
  int sink = 0;
  std::mutex mu;
  std::vector<std::string> events;
};

TEST_F(TurnJournalTest, WhichTurnsAreWrittenAndAnnounced) {
  const std::string cwd = dir().string() + "/proj/";
  const std::string folder = normalize_path(cwd);
  struct Row {
    std::string key;
    std::string asked, summary;
    bool entry;
    bool memory_event;
  };
  // Entry and event are separate outcomes: the trigger's turn and the blank one leave no entry yet
  // still send "memory", while the planning turn does neither.
  const std::vector<Row> rows = {
      {"dir:" + folder, "corrija o bug", "corrigi", true, true},
      {"orq:codex:dir:" + folder, "parte delegada", "feita", true, true},
      {"orq-plan:dir:" + folder, "decida", "{\"modo\":\"reserva\"}", false, false},
      {"agente:a1:dir:" + folder, "texto de um gatilho", "feito", false, true},
      {"codex:dir:" + folder, "   ", "\n", false, true},
  };
  // Entries pile up in the same file from row to row, so a row that must write nothing is checked
  // by the total staying at 2.
  std::size_t written = 0;
  for (const auto& r : rows) {
    // Passing true marks the turn as started outside the page, which keeps the phone notice out of
    // this test. The file and the events are read right after the call, so both must be done when
    // it returns.
    host->record_turn_journal(r.key, message(AgentKind::codex, cwd, r.asked), true, r.summary, {"src/a.c"});
    if (r.entry) ++written;
    const auto entries = stored(folder);
    ASSERT_EQ(entries.size(), written) << r.key;
    if (r.entry) {
      EXPECT_EQ(entries.back().asked, r.asked) << r.key;
      EXPECT_EQ(entries.back().did, r.summary) << r.key;
      EXPECT_EQ(entries.back().files, std::vector<std::string>{"src/a.c"}) << r.key;
      EXPECT_EQ(entries.back().who, AgentKind::codex) << r.key;
    }
    const auto ev = take_events();
    if (r.memory_event)
      EXPECT_EQ(ev, std::vector<std::string>{"memory " + nlohmann::json(folder).dump()}) << r.key;
    else
      EXPECT_TRUE(ev.empty()) << r.key;
  }

  // No folder: nothing written, "memory" still names the empty folder.
  host->record_turn_journal("dir:", message(AgentKind::claude, "", "p"), true, "d", {});
  EXPECT_EQ(take_events(), std::vector<std::string>{"memory \"\""});

  // Sharing switched off: the turn is not written, the event still goes.
  {
    // The block releases the mutex before the next turn is recorded, so the call does not run with
    // it held.
    std::lock_guard lock(state->memory_store.mutex);
    state->memory_store.projects[folder].off = true;
  }
  host->record_turn_journal("dir:" + folder, message(AgentKind::claude, cwd, "p"), true, "d", {});
  EXPECT_EQ(state->memory_store.projects[folder].entries.size(), written);
  EXPECT_EQ(take_events().size(), 1u);
}

TEST_F(TurnJournalTest, EightyEntriesAtMostTheOldestDropped) {
  const std::string cwd = dir().string() + "/proj";
  const std::string folder = normalize_path(cwd);
  // One turn more than the limit: the 81st pushes out "pedido 1", leaving "pedido 2" at the front.
  for (int i = 1; i <= 81; ++i)
    host->record_turn_journal("dir:" + folder, message(AgentKind::claude, cwd, "pedido " + std::to_string(i)), true,
                              "feito", {});
  const auto entries = stored(folder);
  ASSERT_EQ(entries.size(), 80u);
  EXPECT_EQ(entries.front().asked, "pedido 2");
  EXPECT_EQ(entries.back().asked, "pedido 81");
}

// The phones hear of a finished turn only when the person started it here
// and is not looking at the window.
TEST_F(TurnJournalTest, FinishedNoticeOnlyForAPageTurnWithTheWindowAway) {
  // Atomic because the server's handler may count on another thread while the test reads.
  std::atomic<int> posts{0};
  test::HttpServer service([&](const test::HttpRequest& r) {
    if (r.method == "POST") ++posts;
    return test::HttpReply{201, "", {}};
  });
  (void)ensure_push_key(*state->push_state);
  {
    // The device gets a real P-256 public key and 16 random bytes, the key material a Web Push
    // subscription carries, and its address points to the local server, where the posts are
    // counted.
    const auto key = crypto::P256PrivateKey::generate();
    std::lock_guard lock(state->push_state->mutex);
    state->push_state->file.devices.push_back(Sub{service.url("/fone"), crypto::b64url_encode(key.public_uncompressed()),
                                                  crypto::b64url_encode(crypto::random_bytes(16)), "fone"});
  }
  const std::string cwd = dir().string() + "/proj";
  const std::string key = "dir:" + normalize_path(cwd);
  // Waits up to 10 seconds (1000 × 10 ms) until the state's own reference is the only one left.
  // Rows that expect no post need this too, or a late one would be counted in the next row.
  auto settle = [&] {
    // Each notice thread holds the push state until its post is answered.
    for (int i = 0; i < 1000 && state->push_state.use_count() > 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  struct Row {
    std::string name;
    std::string key;
    bool outside, focused;
    int posts;
  };
  // The first four rows each break one condition of the notice. The last meets them all and must
  // post once, which shows that the zeros before it do not come from a broken delivery.
  const std::vector<Row> rows = {
      {"sent from a phone", key, true, false, 0},
      {"window in front", key, false, true, 0},
      {"maestro question", "orq-plan:" + key, false, false, 0},
      {"key that does not parse", "nada", false, false, 0},
      {"page turn, window away", key, false, false, 1},
  };
  for (const auto& r : rows) {
    shell.focused = r.focused;
    // The counter runs on across rows, so each row is judged by the difference.
    const int before = posts.load();
    host->record_turn_journal(r.key, message(AgentKind::claude, cwd, "p"), r.outside, "terminei", {});
    settle();
    EXPECT_EQ(posts.load() - before, r.posts) << r.name;
  }
}

}  // namespace
}  // namespace qox
