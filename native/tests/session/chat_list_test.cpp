// The chat list and its notes, renaming and deleting a folder's chats, free
// chats, projects and attachments: every command through the dispatcher,
// against real files in a temporary data folder and HOME.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "app/app_state.h"
#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/hosts_impl.h"
#include "app/session_host.h"
#include "app/env_guard.h"
#include "knowledge/project_memory.h"
#include "platform/files.h"
#include "session/chat_key.h"
#include "session/chat_list.h"
#include "session/chat_log.h"
#include "session/free_chats.h"
#include "session/stream.h"
#include "store/store.h"
#include "support/test_support.h"

namespace qox {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;

// Sends the chat commands through a dispatcher and compares their answers with the log files, the
// chat index, the store and the session table behind them. The fixture builds an app state over a
// temporary data folder and HOME; its helpers send a command and hand back either the answer or
// the error text. Tests prepare a situation by appending log lines or by writing to the shared
// state under its mutex, in short scopes that end before the next command is sent. Some free-chat
// and image functions are also called directly, where a test has to choose the folder or the time.
std::vector<std::string> keys_of(const Answer& a) {
  std::vector<std::string> out;
  for (const auto& item : a.items()) out.push_back(item.key());
  return out;
}

// A file that cannot be opened reads as an empty string, so comparing with the expected content
// also fails when the file is gone.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Standard Base64 with padding. "BM" is 0x42 0x4D, which gives v = 0x424D00, the six-bit groups
// 16, 36 and 52, and so "Qk0=".
std::string b64(const std::string& bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 is unsigned and would wrap round to a huge number for
  // an empty string.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts matter for bytes from 0x80 up: a signed char would extend its sign into the high
    // bits and index far outside the alphabet. Three bytes fill 24 bits, so v >> 18 is at most 63
    // and needs no mask.
    const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], abc[v & 63]};
  }
  // One byte left over gives two characters and two "=": "B" becomes "Qg==". A length divisible by
  // three enters neither branch and gets no padding.
  if (bytes.size() - i == 1) {
    const unsigned v = (unsigned char)bytes[i] << 16;
    out += {abc[v >> 18], abc[(v >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], '='};
  }
  return out;
}

// The file clock need not count from the same epoch as time(), so the distance from now is worked
// out in seconds and added to the file clock's own now. A time 15 days back becomes an offset of
// -1296000 seconds.
void set_mtime(const fs::path& p, std::int64_t secs) {
  fs::last_write_time(p, fs::file_time_type::clock::now() +
                             std::chrono::duration_cast<fs::file_time_type::duration>(
                                 std::chrono::seconds(secs - static_cast<std::int64_t>(::time(nullptr)))));
}

// Only the eight signature bytes are real PNG. The plain text after them shows that pasting goes
// by the start of the data and does not decode the picture.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a png";

class ChatList : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    home = dir() / "home";
    fs::create_directories(home);
    // The variables point into the temporary folder before the app and its state are built, so
    // whatever reads them from here on finds these folders and not the user's own.
    env.set("HOME", home.string());
    env.set("XDG_CONFIG_HOME", (dir() / "config").string());
    env.set("XDG_DATA_HOME", (dir() / "xdg").string());
    app = std::make_shared<App>(shell, std::vector<std::string>{"qox-util"});
    state = std::make_shared<AppState>();
    state->data_dir = dir() / "dados";
    state->chats_dir = state->data_dir / "chats";
    state->chat_index.path = state->chats_dir / "index.json";
    state->memory_store.path = state->data_dir / "memory.json";
    state->store.value = load_store(state->data_dir);
    state->shell = &shell;
    state->home_dir = home / ".qox-util";
    app->register_state(state);
    // The session host is made from the app, so this comes after the app has been given its state.
    state->sessions = std::make_shared<SessionTable>(make_session_host(app));
    CommandTable table;
    register_all_commands(table);
    dispatcher = std::make_unique<Dispatcher>(state, std::move(table), 1);
    // Spelled from the same folder as state->home_dir; the paths that the free-chat commands
    // answer with are compared with this one.
    free_dir = home / ".qox-util" / "conversas";
  }
  void TearDown() override {
    // Released before the base class tears down, the reverse of the order in SetUp.
    dispatcher.reset();
    TempDirTest::TearDown();
  }

  // A failed command is reported with its name and error text, but the test goes on with a default
  // Answer. That one is null, so is_null() on the result proves nothing by itself; the expectation
  // in here does.
  Answer ok(const std::string& name, const Json& args) {
    auto r = dispatcher->answer(name, args);
    EXPECT_TRUE(r) << name << ": " << r.error();
    return r ? *r : Answer();
  }
  // The mirror of ok. An unexpected success returns an empty string, which matches none of the
  // messages the tests expect.
  std::string error(const std::string& name, const Json& args) {
    auto r = dispatcher->answer(name, args);
    EXPECT_FALSE(r) << name << " answered " << (r ? r->dump() : "");
    return r ? std::string() : r.error();
  }
  // Writes a person's line the way the app's own log function does, with the log folder and the
  // index passed together, so both the file and the Stat change. Without a time the "at" member is
  // left out, not written as null.
  void person(const std::string& key, const std::string& text, std::optional<std::uint64_t> at) {
    Json line{{"type", "qox_user"}, {"text", text}};
    if (at) line["at"] = *at;
    append_chat_line(state->chats_dir, state->chat_index, key, line.dump());
  }
  // Returns a copy taken under the lock. An unknown key gives a default Stat instead of a failure,
  // so use chat_in_index to tell "no entry" from "no messages".
  Stat stat_of(const std::string& key) {
    std::lock_guard lock(state->chat_index.mutex);
    const auto it = state->chat_index.index.chats.find(key);
    return it == state->chat_index.index.chats.end() ? Stat{} : it->second;
  }
  // Looks up the exact text: folders are filed under their normalized path, so "/p/app/" would not
  // be found where "/p/app" is.
  bool has_folder(const std::string& folder) {
    std::lock_guard lock(state->chat_index.mutex);
    return state->chat_index.index.folders.contains(folder);
  }
  // For a folder that must be there: at() throws when it is not, which fails the test. The copy
  // can be read after the lock is released.
  Folder folder_of(const std::string& folder) {
    std::lock_guard lock(state->chat_index.mutex);
    return state->chat_index.index.folders.at(folder);
  }

  test::EnvGuard env;
  // Declared before app and state, so it is destroyed after the fixture's handles on them; state
  // holds only a plain pointer to it.
  HeadlessShell shell;
  std::shared_ptr<App> app;
  std::shared_ptr<AppState> state;
  std::unique_ptr<Dispatcher> dispatcher;
  fs::path home;
  fs::path free_dir;
};

TEST_F(ChatList, ListShowsIndexedChatsNewestFirstWithTheirFolders) {
  const fs::path proj = dir() / "proj";
  fs::create_directories(proj);
  const std::string p = proj.string();
  // The run of blanks and the newline at the end are deliberate: the list has to show "primeira
  // mensagem".
  person(chat_key_for(AgentKind::claude, p), "primeira   mensagem\n", 100);
  person(chat_key_for(AgentKind::claude, p), "segunda", 300);
  person(chat_key_for(AgentKind::codex, p), "outra", 300);
  // This folder does not exist on disk, so its row must come back as missing, yet still be listed.
  person(chat_key_for(AgentKind::kilo, "/sumiu/Pasta"), "sem nota", 200);
  // Has the newest time of all, 400, and would head the list if chats with this prefix were shown.
  person("orq:" + chat_key_for(AgentKind::claude, p), "orquestra", 400);
  {
    std::lock_guard lock(state->chat_index.mutex);
    state->chat_index.index.chats["antigravity:dir:/zero"] = Stat{};  // no message: not listed
  }
  // The slash at the end of cwd must not make a second folder: the note is matched to p, while the
  // row shows cwd as it was written here. The title is trimmed.
  ok("chats_note", Json{{"notes", Json::array({Json{{"cwd", p + "/"}, {"title", "  App  "}, {"context", "ctx"}}})},
                        {"sweep", false}});

  const Answer list = ok("chats_list", Json::object());
  // The index holds five chats; the one with the "orq:" prefix and the one without messages drop
  // out. An ASSERT, since the rows are read by position below.
  ASSERT_EQ(list.size(), 3u) << list.dump();
  // The order of the members is part of the check, not just their names.
  EXPECT_EQ(keys_of(list[0]), (std::vector<std::string>{"key", "provider", "cwd", "title", "context", "free",
                                                        "messages", "first", "last", "began", "at", "bytes",
                                                        "missing", "busy", "waiting", "unread", "moved"}));
  // Equal times by key in byte order: "codex:…" before "dir:…".
  EXPECT_EQ(list[0]["key"], chat_key_for(AgentKind::codex, p));
  EXPECT_EQ(list[1]["key"], chat_key_for(AgentKind::claude, p));
  EXPECT_EQ(list[2]["key"], "kilo:dir:/sumiu/Pasta");
  const auto& claude = list[1];
  EXPECT_EQ(claude["provider"], "claude");
  EXPECT_EQ(claude["cwd"], p + "/");
  EXPECT_EQ(claude["title"], "App");
  EXPECT_EQ(claude["context"], "ctx");
  EXPECT_EQ(claude["free"], false);
  EXPECT_EQ(claude["messages"], 2);
  EXPECT_EQ(claude["first"], "primeira mensagem");
  EXPECT_EQ(claude["last"], "segunda");
  EXPECT_EQ(claude["began"], 100);
  EXPECT_EQ(claude["at"], 300);
  // Measured on the log file itself, which holds both of the person's lines for this chat.
  EXPECT_EQ(claude["bytes"], fs::file_size(chat_log_path(state->chats_dir, chat_key_for(AgentKind::claude, p))));
  EXPECT_EQ(claude["missing"], false);
  EXPECT_EQ(claude["busy"], false);
  EXPECT_EQ(claude["unread"], false);
  // No answer is recorded yet, so this is the time of the last message. Further down an answer at
  // 500 overtakes it.
  EXPECT_EQ(claude["moved"], 300);
  // Never noted: the key's folder, its last component as title.
  EXPECT_EQ(list[2]["cwd"], "/sumiu/Pasta");
  EXPECT_EQ(list[2]["title"], "Pasta");
  EXPECT_EQ(list[2]["context"], "");
  EXPECT_EQ(list[2]["missing"], true);
  EXPECT_EQ(folder_title(state->chat_index, p), "App");
  // The fallback for a folder never noted is the text after the last "/", and the path is not
  // normalized first, so a slash at the end leaves nothing.
  EXPECT_EQ(folder_title(state->chat_index, "/nada/Aqui/"), "");
  EXPECT_EQ(folder_title(state->chat_index, "/nada/Aqui"), "Aqui");

  // A turn's end makes the chat unread until it is seen; a running turn is
  // never unread, and waits while a request is held.
  {
    std::lock_guard lock(state->chat_index.mutex);
    // The two messages alone did not make the chat unread; it takes an answer later than the last
    // time the chat was seen.
    state->chat_index.index.chats[chat_key_for(AgentKind::claude, p)].answered = 500;
  }
  // Still at position 1 although moved is now 500: the list is sorted by the time of the last
  // message, where codex has the same 300 and wins by key.
  auto row = ok("chats_list", Json::object())[1];
  EXPECT_EQ(row["unread"], true);
  EXPECT_EQ(row["moved"], 500);
  {
    std::lock_guard lock(state->sessions->mutex);
    auto& s = state->sessions->session_for(chat_key_for(AgentKind::claude, p), AgentKind::claude);
    s.busy = true;
    s.pending.push_back(Json{{"type", "control_request"}});
  }
  row = ok("chats_list", Json::object())[1];
  EXPECT_EQ(row["busy"], true);
  EXPECT_EQ(row["waiting"], true);
  EXPECT_EQ(row["unread"], false);
  {
    std::lock_guard lock(state->sessions->mutex);
    // The busy session has to go first. While it is there unread is false anyway, and the check
    // after chats_seen would prove nothing.
    state->sessions->sessions.clear();
  }
  EXPECT_TRUE(ok("chats_seen", Json{{"key", chat_key_for(AgentKind::claude, p)}}).is_null());
  EXPECT_EQ(ok("chats_list", Json::object())[1]["unread"], false);
  EXPECT_GT(stat_of(chat_key_for(AgentKind::claude, p)).seen, 0u);
  // Seeing a chat the index does not know creates nothing.
  ok("chats_seen", Json{{"key", "dir:/nunca"}});
  EXPECT_FALSE(chat_in_index(state->chat_index, "dir:/nunca"));
}

TEST_F(ChatList, NotesKeepTheFirstTitleAndRebuildStatsFromLogs) {
  // A log on disk that the index lost: three person's lines, one without a time.
  const std::string key = chat_key_for(AgentKind::antigravity, "/p/app");
  fs::create_directories(state->chats_dir);
  // Written straight to the file, past append_chat_line, so the index has no Stat for it. All five
  // lines contain the word qox_user, but only three are JSON objects of that type; searching the
  // text alone would count five.
  test::write_text(chat_log_path(state->chats_dir, key),
                   Json{{"type", "qox_user"}, {"text", "um"}, {"at", 10}}.dump() + "\n" +
                       Json{{"type", "assistant"}, {"text", "\"qox_user\""}}.dump() + "\n" +
                       Json{{"type", "qox_user"}, {"text", "dois"}, {"at", 20}}.dump() + "\nnot json \"qox_user\"\n" +
                       Json{{"type", "qox_user"}, {"text", "três"}}.dump() + "\n");
  // A note may also be an array: cwd, title, context and time, in that order. A time of 0 counts
  // as no time.
  ok("chats_note", Json{{"notes", Json::array({Json::array({"/p/app/", "Primeiro", "", 0})})}, {"sweep", false}});
  Stat s = stat_of(key);
  EXPECT_EQ(s.messages, 3u);
  EXPECT_EQ(s.first, "um");
  EXPECT_EQ(s.began, 10u);
  EXPECT_EQ(s.last, "três");
  // The last person's line carries no time, and the Stat takes that as 0 instead of keeping the 20
  // from the line before.
  EXPECT_EQ(s.at, 0u);
  EXPECT_EQ(s.answered, 0u);
  Folder f = folder_of("/p/app");
  EXPECT_EQ(f.cwd, "/p/app/");
  EXPECT_EQ(f.title, "Primeiro");
  EXPECT_EQ(f.context, "");
  const auto first_at = f.at;
  EXPECT_GT(first_at, 1000u);  // a note without a time is stamped now

  // A later note neither renames nor clears the context; an older time does
  // not lower "at"; a Stat already there is not rebuilt.
  append_chat_line(state->chats_dir, state->chat_index, key, Json{{"type", "qox_user"}, {"text", "quatro"}, {"at", 30}}.dump());
  ok("chats_note", Json{{"notes", Json::array({Json{{"cwd", "/p/app"}, {"title", "Outro"}, {"context", "c1"}, {"at", 5}}})},
                        {"sweep", false}});
  ok("chats_note", Json{{"notes", Json::array({Json{{"cwd", "/p/app"}, {"title", ""}, {"context", ""}, {"at", 7}}})},
                        {"sweep", false}});
  f = folder_of("/p/app");
  EXPECT_EQ(f.title, "Primeiro");
  EXPECT_EQ(f.context, "c1");
  // Unlike the title, cwd follows the latest note, so the slash from the first one is gone.
  EXPECT_EQ(f.cwd, "/p/app");
  EXPECT_EQ(f.at, first_at);
  EXPECT_EQ(stat_of(key).messages, 4u);

  // A blank cwd records nothing; only the first 200 notes of a call count.
  Json many = Json::array({Json{{"cwd", "  "}}});
  // Makes 206 notes. The blank one uses up the first of the 200 places, so /muitas/0 to
  // /muitas/198 fit and /muitas/199 is the first left out.
  for (int i = 0; i < 205; ++i) many.push_back(Json{{"cwd", "/muitas/" + std::to_string(i)}, {"at", 1}});
  ok("chats_note", Json{{"notes", many}, {"sweep", false}});
  EXPECT_TRUE(has_folder("/muitas/198"));
  EXPECT_FALSE(has_folder("/muitas/199"));
  EXPECT_FALSE(has_folder("  "));

  // Bad notes fail with the argument reader's text.
  EXPECT_FALSE(dispatcher->answer("chats_note", Json{{"notes", Json::array({Json{{"title", "x"}}})}, {"sweep", false}}));
}

TEST_F(ChatList, SweepNotesKnownFoldersWithLogsAndRealFreeChatFolders) {
  // Clears the whole map, including what earlier calls put there. When the sweep runs, only the
  // log files can tell it that these chats exist.
  const auto log_for = [&](AgentKind kind, const std::string& folder) {
    person(chat_key_for(kind, folder), "oi", 1);
    std::lock_guard lock(state->chat_index.mutex);
    state->chat_index.index.chats.clear();  // the index lost them
  };
  log_for(AgentKind::kilo, "/fav/site");
  log_for(AgentKind::codex, "/hist/api");
  {
    std::lock_guard lock(state->store.mutex);
    Favorite fav;
    // The first step's folder has no log and must not be noted. The second is spelled with a slash
    // at the end, while its log was written for the path without one.
    fav.steps = {FavoriteStep{"npm run dev", "/fav/sem-log"}, FavoriteStep{"npm start", "/fav/site/"}};
    state->store.value.data.favorites.push_back(fav);
    HistoryItem item;
    item.cwd = "/hist/api";
    state->store.value.data.history.push_back(item);
    // An item with no folder set, which the sweep has to pass over.
    state->store.value.data.history.push_back(HistoryItem{});
  }
  fs::create_directories(free_dir / "livre-5");
  fs::create_directories(free_dir / "outra");
  // Has the right prefix and gets a log as well, so being a symlink is the only thing that keeps
  // it out. "outra" lacks the prefix.
  fs::create_directory_symlink(home, free_dir / "livre-link");
  log_for(AgentKind::claude, (free_dir / "livre-5").string());
  log_for(AgentKind::claude, (free_dir / "livre-link").string());

  // The list of notes is empty, so whatever is noted afterwards comes from the sweep.
  ok("chats_note", Json{{"notes", Json::array()}, {"sweep", true}});
  EXPECT_EQ(folder_of("/fav/site").title, "site");
  EXPECT_EQ(folder_of("/fav/site").cwd, "/fav/site/");
  // The sweep does not stamp the current time as a note without a time does.
  EXPECT_EQ(folder_of("/fav/site").at, 0u);
  EXPECT_EQ(stat_of("kilo:dir:/fav/site").messages, 1u);
  EXPECT_EQ(folder_of("/hist/api").title, "api");
  EXPECT_FALSE(has_folder("/fav/sem-log"));
  EXPECT_EQ(folder_of((free_dir / "livre-5").string()).title, "Chat livre");
  EXPECT_FALSE(has_folder((free_dir / "livre-link").string()));
  EXPECT_FALSE(has_folder((free_dir / "outra").string()));
  // The sweep only adds.
  EXPECT_TRUE(fs::exists(free_dir / "outra"));

  const Answer list = ok("chats_list", Json::object());
  // Without this flag the loop would pass when the row is absent from the list.
  bool seen_free = false;
  for (const auto& row : list) {
    if (row["cwd"] == (free_dir / "livre-5").string()) {
      seen_free = true;
      EXPECT_EQ(row["free"], true);
      EXPECT_EQ(row["title"], "Chat livre");
    }
  }
  EXPECT_TRUE(seen_free);
}

TEST_F(ChatList, RenameCutsTheTitleAndNeedsANotedFolder) {
  ok("chats_note", Json{{"notes", Json::array({Json{{"cwd", "/p/a"}, {"title", "A"}}})}, {"sweep", false}});
  // Nothing is left of this title after trimming. A folder that was never noted is refused with
  // the same text, and the attempt must not create it.
  EXPECT_EQ(error("chats_rename", Json{{"cwd", "/p/a"}, {"title", " \n\t "}}), "dê um nome à conversa");
  EXPECT_EQ(error("chats_rename", Json{{"cwd", "/p/nunca"}, {"title", "Nome"}}), "dê um nome à conversa");
  EXPECT_FALSE(has_folder("/p/nunca"));
  std::string big;
  // Each "ção " is four characters but six bytes, so a cut made by bytes would give a different
  // title, perhaps ending inside a letter.
  for (int i = 0; i < 2500; ++i) big += "ção ";  // 10 KB
  EXPECT_TRUE(ok("chats_rename", Json{{"cwd", "/p/a/"}, {"title", "  " + big}}).is_null());
  const std::string title = folder_of("/p/a").title;
  std::string expected;
  // 20 times 4 is 80 characters. The two blanks in front are trimmed before the cut, or the text
  // would be shifted; the blank that the cut leaves at the end stays.
  for (int i = 0; i < 20; ++i) expected += "ção ";  // 80 characters, blank included
  EXPECT_EQ(title, expected);
  // Only the outer blanks go; control characters inside the title are kept. The literal is in
  // pieces because \x takes every hex digit after it, and "\x01b" would be a single character.
  ok("chats_rename", Json{{"cwd", "/p/a"}, {"title", " a\x01" "b\x7f "}});
  EXPECT_EQ(folder_of("/p/a").title, "a\x01" "b\x7f");
}

TEST_F(ChatList, DeleteRemovesEveryChatOfTheFolderButLeavesProjectFoldersOnDisk) {
  const fs::path proj = dir() / "meu projeto";
  fs::create_directories(proj);
  const std::string p = proj.string();
  std::vector<std::string> keys;
  // Each agent kind has three possible chats in a folder: the plain key and the two prefixed ones.
  // Deleting the folder has to find them all.
  for (const AgentKind kind : all_agent_kinds)
    for (const char* prefix : {"", "orq:", "orq-plan:"}) keys.push_back(prefix + chat_key_for(kind, p));
  for (const auto& key : keys) person(key, "oi", 1);
  // This path begins with the text of p, so it would be lost if folders were matched by prefix and
  // not as a whole.
  person(chat_key_for(AgentKind::claude, p + "/sub"), "outra pasta", 1);
  {
    std::lock_guard lock(state->store.mutex);
    state->store.value.data.chats[chat_key_for(AgentKind::claude, p)] = "sessao-1";
  }
  ok("chats_note", Json{{"notes", Json::array({Json{{"cwd", p}, {"title", "Meu"}}})}, {"sweep", false}});
  ASSERT_TRUE(knowledge::set_project_memory(state->memory_store, p, std::string("lembrar"), std::nullopt,
                                            std::nullopt, [](const std::string&) {}));

  {
    // A chat in the middle of a turn starts over, one generation on.
    std::lock_guard lock(state->sessions->mutex);
    // The session table is separate from the logs and the index; this entry checks that deleting
    // reaches it too.
    auto& s = state->sessions->session_for(chat_key_for(AgentKind::codex, p), AgentKind::codex);
    s.busy = true;
    s.generation = 3;
    s.live = false;
    s.queue.push_back(Message{});
  }

  EXPECT_EQ(error("chats_delete", Json{{"cwd", ""}}), "falta dizer qual conversa");
  EXPECT_TRUE(ok("chats_delete", Json{{"cwd", p + "/"}}).is_null());
  {
    std::lock_guard lock(state->sessions->mutex);
    // The entry is reset in place and not erased: at() would throw otherwise, and the generation
    // goes on from 3 to 4 instead of starting again.
    const auto& s = state->sessions->sessions.at(chat_key_for(AgentKind::codex, p));
    EXPECT_FALSE(s.busy);
    EXPECT_EQ(s.generation, 4u);
    EXPECT_FALSE(s.live);
    EXPECT_TRUE(s.queue.empty());
  }
  for (const auto& key : keys) {
    EXPECT_FALSE(fs::exists(chat_log_path(state->chats_dir, key))) << key;
    EXPECT_FALSE(chat_in_index(state->chat_index, key)) << key;
  }
  EXPECT_FALSE(has_folder(p));
  EXPECT_TRUE(knowledge::project_memory_view(state->memory_store, p).notes.empty());
  {
    std::lock_guard lock(state->store.mutex);
    EXPECT_FALSE(state->store.value.data.chats.contains(chat_key_for(AgentKind::claude, p)));
  }
  // The path lies outside the free-chats folder, so only the chats go and the project's own folder
  // stays.
  EXPECT_TRUE(fs::is_directory(proj));
  EXPECT_TRUE(chat_in_index(state->chat_index, chat_key_for(AgentKind::claude, p + "/sub")));
  EXPECT_TRUE(ok("chats_list", Json::object()).size() == 1u);
}

TEST_F(ChatList, DeleteRemovesOnlyRealFreeChatFolders) {
  // The outside world that nothing may touch.
  const fs::path outside = dir() / "fora";
  test::write_text(outside / "precioso.txt", "não apague");
  test::write_text(home / "documento.txt", "meu");

  // A real free chat with files, a nested folder and links pointing out.
  const fs::path real = free_dir / "livre-100";
  test::write_text(real / "a.txt", "a");
  test::write_text(real / "sub" / "b.txt", "b");
  // Deleting has to remove the two links themselves. Following them would empty the outside folder
  // or delete the file in it.
  fs::create_directory_symlink(outside, real / "sub" / "link-pasta");
  fs::create_symlink(outside / "precioso.txt", real / "link-arquivo");
  person(chat_key_for(AgentKind::claude, real.string()), "oi", 1);
  EXPECT_TRUE(ok("chats_delete", Json{{"cwd", real.string() + "/"}}).is_null());
  EXPECT_FALSE(fs::exists(real));
  EXPECT_EQ(read_bytes(outside / "precioso.txt"), "não apague");
  EXPECT_FALSE(fs::exists(chat_log_path(state->chats_dir, chat_key_for(AgentKind::claude, real.string()))));

  // A free-chat folder that is a symlink to HOME: its chats go, the link and
  // HOME stay.
  fs::create_directory_symlink(home, free_dir / "livre-casa");
  // The name and the parent folder are those of a free chat, so only the check for a symlink
  // protects HOME here.
  ok("chats_delete", Json{{"cwd", (free_dir / "livre-casa").string()}});
  EXPECT_TRUE(fs::is_symlink(free_dir / "livre-casa"));
  EXPECT_EQ(read_bytes(home / "documento.txt"), "meu");

  // Look-alikes: the free-chats folder reached through a link, another
  // "conversas", one level deeper, another case, no prefix.
  fs::create_directory_symlink(home / ".qox-util", dir() / "atalho");
  const fs::path other = dir() / "outro" / ".qox-util" / "conversas" / "livre-1";
  const std::vector<fs::path> kept = {other, free_dir / "livre-200" / "livre-2", free_dir / "LIVRE-3",
                                      free_dir / "projeto"};
  for (const auto& k : kept) test::write_text(k / "x.txt", "x");
  for (const auto& k : kept) ok("chats_delete", Json{{"cwd", k.string()}});
  for (const auto& k : kept) EXPECT_TRUE(fs::exists(k / "x.txt")) << k;
  fs::create_directories(free_dir / "livre-4");
  // Reaches the real livre-4, but by another spelling of its parent. The comparison is made on the
  // path as text, so this does not count as a free chat.
  ok("chats_delete", Json{{"cwd", (dir() / "atalho" / "conversas" / "livre-4").string()}});
  EXPECT_TRUE(fs::exists(free_dir / "livre-4"));

  // Without a free-chats folder nothing is ever a free chat.
  EXPECT_FALSE(remove_free_chat_folder(std::nullopt, real.string()));
}

TEST_F(ChatList, NewFreeChatsNeverShareAFolder) {
  const std::string a = ok("new_free_chat", Json::object()).get<std::string>();
  const std::string b = ok("new_free_chat", Json::object()).get<std::string>();
  EXPECT_NE(a, b);
  for (const auto& p : {a, b}) {
    EXPECT_TRUE(fs::is_directory(p)) << p;
    EXPECT_EQ(fs::path(p).parent_path(), free_dir);
    EXPECT_TRUE(fs::path(p).filename().string().starts_with("livre-")) << p;
    EXPECT_TRUE(is_free_chat_folder(free_dir, p));
    EXPECT_TRUE(fs::is_empty(p));
  }
  // The same second, many times over.
  std::set<std::string> made;
  // The time is fixed at 42, so each call after the first finds its plain name taken and must
  // choose another. The set drops duplicates, and five entries mean five different folders.
  for (int i = 0; i < 5; ++i) made.insert(make_free_chat_folder(free_dir, 42)->string());
  EXPECT_EQ(made.size(), 5u);
  EXPECT_TRUE(made.contains((free_dir / "livre-42").string()));

  // The folder test looks at the text only, exactly.
  const std::string f = free_dir.string();
  struct Case {
    std::string folder;
    bool free;
  };
  // Most of these folders do not exist, which does not matter here. Doubled slashes and one at the
  // end are ignored, the bare prefix is enough, and the folder must lie directly inside free_dir.
  for (const auto& c : std::vector<Case>{{f + "/livre-1", true},
                                         {f + "//livre-x/", true},
                                         {f + "/livre-", true},
                                         {f + "/LIVRE-1", false},
                                         {f + "/livre-1/livre-2", false},
                                         {f + "/x", false},
                                         {f, false},
                                         {"livre-1", false},
                                         {"/livre-1", false}}) {
    EXPECT_EQ(is_free_chat_folder(free_dir, c.folder), c.free) << c.folder;
  }
  EXPECT_TRUE(is_free_chat_folder(fs::path(f + "/"), f + "/livre-9"));
  EXPECT_FALSE(is_free_chat_folder(std::nullopt, f + "/livre-9"));
}

TEST_F(ChatList, ProjectsGoUnderDocumentsWithPlainFolderNames) {
  const fs::path docs = home / "Documents" / "SourceCode";
  // With no user-dirs.dirs yet, the documents folder is HOME/Documents. Asking for the path does
  // not create it.
  EXPECT_EQ(ok("projects_dir", Json::object()), docs.string());
  EXPECT_FALSE(fs::exists(docs));
  // Written while the app is already running: the next call has to pick it up, with $HOME replaced
  // by the temporary home.
  test::write_text(dir() / "config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Documentos\"\n");
  const fs::path sc = home / "Documentos" / "SourceCode";
  EXPECT_EQ(ok("projects_dir", Json::object()), sc.string());

  EXPECT_EQ(ok("new_project", Json{{"name", "  loja  "}}), (sc / "loja").string());
  EXPECT_TRUE(fs::is_directory(sc / "loja"));
  test::write_text(sc / "loja" / "keep.txt", "k");
  // Creating a project that exists answers with the same path and leaves its files alone.
  EXPECT_EQ(ok("new_project", Json{{"name", "loja"}}), (sc / "loja").string());
  EXPECT_TRUE(fs::exists(sc / "loja" / "keep.txt"));
  // On Linux a folder's name may hold what Windows forbids: only "/" and NUL are out.
  for (const std::string& name : std::vector<std::string>{"com2", "con.txt", "ação", std::string(60, 'x'), "a b", "CON", "nul",
                                                          "fim.", "a:b", "a*", "a?", "a\"b", "a<b", "a>b", "a|b", "a\\b"})
    EXPECT_EQ(ok("new_project", Json{{"name", name}}), (sc / name).string()) << name;

  const std::string bad = std::string(kBadProjectName);
  EXPECT_EQ(bad, "use um nome simples de pasta, sem /");
  // The length 3 keeps the NUL inside the name; without it the string would end there and be the
  // valid name "a". 61 characters is one over the longest name accepted above, and \xc2\x85 is the
  // control character U+0085 in UTF-8.
  for (const std::string& name : std::vector<std::string>{std::string(""), std::string("   "), std::string(".."), std::string("."), std::string(".oculto"),
        std::string("a/b"), std::string("/"), std::string("a/"), std::string("a\0b", 3), std::string(61, 'x'), std::string(300, 'y'),
        std::string("a\tb"), std::string("a\x7f" "b"), std::string("a\xc2\x85" "b"), std::string("a\nb")}) {
    EXPECT_EQ(error("new_project", Json{{"name", name}}), bad) << name;
  }
  // Only SourceCode is in there, so none of the refused names, ".." among them, made a folder
  // beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(home / "Documentos"), fs::directory_iterator()), 1);
  // The name itself is fine, but a plain file is in the way, so the error comes from creating the
  // folder and has its own text.
  test::write_text(sc / "arquivo", "x");
  EXPECT_TRUE(error("new_project", Json{{"name", "arquivo"}}).starts_with("não consegui criar a pasta: "));
}

TEST_F(ChatList, PastedImagesAreCheckedNamedAndCleanedUp) {
  const fs::path pasted = home / ".qox-util" / "colados";
  const std::string path = ok("paste_image", Json{{"data", b64(kPng)}}).get<std::string>();
  EXPECT_EQ(fs::path(path).parent_path(), pasted);
  EXPECT_TRUE(fs::path(path).filename().string().starts_with("colado-"));
  EXPECT_EQ(fs::path(path).extension(), ".png");
  EXPECT_EQ(read_bytes(path), kPng);

  struct Kind {
    std::string bytes;
    std::string ext;
  };
  // The type comes from the first bytes; WebP also needs "WEBP" at offset 8, after the RIFF size.
  // The length 16 is given because that size contains NUL bytes.
  for (const auto& k : std::vector<Kind>{{"GIF89a...", ".gif"},
                                         {"\xFF\xD8\xFF\xE0jpeg", ".jpg"},
                                         {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), ".webp"},
                                         {"BM", ".bmp"}}) {
    const auto got = ok("paste_image", Json{{"data", b64(k.bytes)}});
    EXPECT_EQ(fs::path(got.get<std::string>()).extension(), k.ext) << k.ext;
  }
  const std::string not_image = "o que está na área de transferência não é uma imagem que os assistentes abram";
  // A TIFF, a RIFF file that holds sound, signatures cut short, and no data at all. Empty text is
  // valid Base64, so it fails as not being an image and not as unreadable.
  for (const std::string& bytes : std::vector<std::string>{std::string("II*\0tiff", 8), std::string("RIFF\x10\0\0\0WAVE", 12),
                                  std::string("\x89PN"), std::string("GIF"), std::string("B"), std::string()})
    EXPECT_EQ(error("paste_image", Json{{"data", b64(bytes)}}), not_image) << b64(bytes);

  const std::string unreadable = "não consegui ler a imagem colada";
  const std::string text = b64(kPng);
  // The decoder is strict: no line breaks or blanks, a length divisible by four, no URL-style "-",
  // and "=" only at the end. In "iVBORx==" the last letter stands for 49, binary 110001, whose low
  // four bits belong to no byte and must be zero.
  for (const std::string& bad : std::vector<std::string>{text.substr(0, 10) + "\n" + text.substr(10), " " + text, text.substr(0, text.size() - 1),
                                std::string("iVBORw0KGgo"), std::string("iV-ORw=="), std::string("=iVB"),
                                std::string("iVBORx=="), std::string("iVB=ORw=")})
    EXPECT_EQ(error("paste_image", Json{{"data", bad}}), unreadable) << bad;

  // The two bounds: on the decoded bytes, and on the text before decoding.
  std::string big = kPng + std::string(kPasteBytesMax - kPng.size(), 'x');
  const auto accepted = ok("paste_image", Json{{"data", b64(big)}});
  EXPECT_EQ(fs::file_size(accepted.get<std::string>()), kPasteBytesMax);
  fs::remove(accepted.get<std::string>());
  big += "x";
  EXPECT_EQ(error("paste_image", Json{{"data", b64(big)}}), "a imagem é grande demais para colar");
  // "!" is not a Base64 character, so getting the size message and not the unreadable one shows
  // that the length is checked before decoding.
  EXPECT_EQ(error("paste_image", Json{{"data", std::string(kPasteTextMax + 1, '!')}}),
            "a imagem é grande demais para colar");

  // Clean-up: pasted images older than 14 days go; nothing else does.
  const auto now = static_cast<std::int64_t>(::time(nullptr));
  // One day on either side of the limit, plus an old file without the "colado-" prefix and one
  // dated in the future, which must not be taken for old.
  const std::vector<std::pair<std::string, std::int64_t>> files = {
      {"colado-velho.png", now - 15 * 86400}, {"colado-recente.png", now - 13 * 86400},
      {"outro-velho.png", now - 15 * 86400},  {"colado-futuro.png", now + 5 * 86400}};
  for (const auto& [name, t] : files) {
    test::write_text(pasted / name, "x");
    set_mtime(pasted / name, t);
  }
  fs::create_directories(pasted / "colado-pasta");
  // Has the prefix and is far past the limit, but it is a folder, and only files are cleaned up.
  set_mtime(pasted / "colado-pasta", now - 30 * 86400);
  // Cleaning up is part of pasting, so another paste is what sets it off.
  ok("paste_image", Json{{"data", b64(kPng)}});
  EXPECT_FALSE(fs::exists(pasted / "colado-velho.png"));
  for (const char* kept : {"colado-recente.png", "outro-velho.png", "colado-futuro.png", "colado-pasta"})
    EXPECT_TRUE(fs::exists(pasted / kept)) << kept;
}

TEST_F(ChatList, PastedImageNamesNeverRepeatAndNeverOverwrite) {
  const fs::path pasted = dir() / "colados";
  const auto first = save_pasted_image(pasted, b64(kPng), 1000);
  ASSERT_TRUE(first) << first.error();
  // colado-1000-<n>.png: the next number in the same second is n + 1; a
  // file already there under that name (an earlier run) is skipped.
  const std::string name = first->filename().string();
  // The number is read from the name, not assumed, since earlier pastes in the same process may
  // have moved it on. stoull stops at the dot, so "7.png" gives 7; then 8 is the file planted
  // below and the second paste must get 9.
  const auto n = std::stoull(name.substr(std::string("colado-1000-").size()));
  test::write_text(pasted / ("colado-1000-" + std::to_string(n + 1) + ".png"), "de antes");
  const auto second = save_pasted_image(pasted, b64(kPng), 1000);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->filename(), "colado-1000-" + std::to_string(n + 2) + ".png");
  EXPECT_EQ(read_bytes(pasted / ("colado-1000-" + std::to_string(n + 1) + ".png")), "de antes");

  // A "colados" that is a link elsewhere is neither written nor cleaned.
  const fs::path elsewhere = dir() / "elsewhere";
  // Has the prefix and is 30 days old, so it would be deleted if the clean-up followed the link.
  test::write_text(elsewhere / "colado-velho.png", "x");
  set_mtime(elsewhere / "colado-velho.png", static_cast<std::int64_t>(::time(nullptr)) - 30 * 86400);
  fs::create_directory_symlink(elsewhere, dir() / "link-colados");
  const auto linked = save_pasted_image(dir() / "link-colados", b64(kPng), 2000);
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().starts_with("não consegui criar a pasta das imagens coladas: ")) << linked.error();
  EXPECT_TRUE(fs::exists(elsewhere / "colado-velho.png"));
  // Still one entry: the old file was not removed and no new image was written next to it.
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
}

TEST_F(ChatList, FileInfoDescribesUpToTwelvePaths) {
  const fs::path f = dir() / "files";
  test::write_text(f / "foto.PNG", kPng);
  // One byte over the limit for a thumbnail; limite.jpg below is exactly at it and still gets one.
  test::write_text(f / "grande.png", std::string(kThumbMax + 1, 'x'));
  test::write_text(f / "limite.jpg", std::string(kThumbMax, 'y'));
  test::write_text(f / "nota.txt", "texto");
  // The whole name is ".png", which counts as a name without an extension, so it is not an image.
  test::write_text(f / ".png", "oculto");
  fs::create_directories(f / "x.png");
  fs::create_symlink(f / "foto.PNG", f / "link.png");

  // Ten paths give seven rows: the missing file, "/" and the empty path leave none. The later rows
  // move up, so x.png is row 2, link.png row 4 and limite.jpg row 6.
  Json paths = Json::array({(f / "foto.PNG").string(), (f / "sumiu.png").string(), (f / "grande.png").string(),
                            (f / "x.png/").string(), (f / "nota.txt").string(), (f / "link.png").string(),
                            (f / ".png").string(), "/", "", (f / "limite.jpg").string()});
  const Answer info = ok("file_info", Json{{"paths", paths}});
  ASSERT_EQ(info.size(), 7u) << info.dump().substr(0, 2000);
  EXPECT_EQ(keys_of(info[0]), (std::vector<std::string>{"path", "name", "size", "is_image", "is_dir", "thumb"}));
  EXPECT_EQ(info[0]["path"], (f / "foto.PNG").string());
  EXPECT_EQ(info[0]["name"], "foto.PNG");
  EXPECT_EQ(info[0]["size"], kPng.size());
  // The extension is compared without regard to case.
  EXPECT_EQ(info[0]["is_image"], true);
  EXPECT_EQ(info[0]["is_dir"], false);
  EXPECT_EQ(info[0]["thumb"], "data:image/png;base64," + b64(kPng));
  EXPECT_EQ(info[1]["name"], "grande.png");
  EXPECT_EQ(info[1]["is_image"], true);
  EXPECT_TRUE(info[1]["thumb"].is_null());
  // The path comes back just as it was sent, so the caller can match it; only the name loses the
  // slash.
  EXPECT_EQ(info[2]["path"], (f / "x.png/").string());
  EXPECT_EQ(info[2]["name"], "x.png");
  // Judged by the extension alone, even for a folder. A thumbnail asks for more: a regular file
  // within the limit.
  EXPECT_EQ(info[2]["is_image"], true);
  EXPECT_EQ(info[2]["is_dir"], true);
  EXPECT_TRUE(info[2]["thumb"].is_null());
  EXPECT_EQ(info[3]["is_image"], false);
  EXPECT_TRUE(info[3]["thumb"].is_null());
  EXPECT_EQ(info[4]["name"], "link.png");
  // The size is that of the file the link points to, yet a link gets no thumbnail.
  EXPECT_EQ(info[4]["size"], kPng.size());
  EXPECT_TRUE(info[4]["thumb"].is_null());
  EXPECT_EQ(info[5]["is_image"], false);
  EXPECT_EQ(info[6]["thumb"].get<std::string>().substr(0, 23), "data:image/jpeg;base64,");

  Json thirteen = Json::array();
  // The same path each time: repeated paths are not merged, so the 12 rows below come from the
  // limit alone.
  for (int i = 0; i < 13; ++i) thirteen.push_back((f / "nota.txt").string());
  EXPECT_EQ(ok("file_info", Json{{"paths", thirteen}}).size(), 12u);
  EXPECT_EQ(ok("file_info", Json{{"paths", Json::array()}}).size(), 0u);
}

}  // namespace
}  // namespace qox
