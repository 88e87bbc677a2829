/*
 * Checks the path of a command from its name to its reply text: the name is matched, the arguments
 * are checked in declared order, the handler runs on a worker or on its own thread, and the answer
 * is written as JSON. A test fills a CommandTable, moves it into a Dispatcher with an AppState,
 * and mostly sends commands through call(), which turns the callback of invoke into a wait with a
 * limit. Handlers capture locals of the test by reference, so those locals are declared before the
 * dispatcher and outlive it. Concurrency is shown by handlers that wait for each other, not by
 * timing.
 */
#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <set>

#include "app/app_state.h"
#include "app/arg_readers.h"
#include "app/commands.h"
#include "records/results.h"
#include "records/store_records.h"
#include "platform/log.h"
#include "support/test_support.h"

namespace qox {
namespace {
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Calls through the pool and waits (bounded) for the answer.
Result<Json> call(Dispatcher& d, const std::string& name, Json args) {
  // Shared with the callback, because the answer may still come after the wait below has given up
  // and this function has returned; the promise has to exist until then.
  auto p = std::make_shared<std::promise<Result<Json>>>();
  auto f = p->get_future();
  // A false return means the callback will not be called, so waiting for it would only run into
  // the time limit.
  if (!d.invoke(name, std::move(args), [p](const Result<Json>& r) { p->set_value(r); }))
    return fail(unknown_command_text(name));
  if (f.wait_for(20s) != std::future_status::ready) return fail("sem resposta");
  return f.get();
}

// "<ok>" matches no expected error text, so a call that succeeds where an error is expected fails
// the comparison and shows why.
std::string err_of(const Result<Json>& r) { return r ? std::string("<ok>") : r.error(); }

// Handlers that return their arguments: an ok answer then proves that the argument checks let the
// call through. Commands left out here, such as "scan", are still declared and can be invoked, but
// have no handler.
CommandTable echo_table() {
  CommandTable t;
  auto echo = [](AppState&, const Json& a) -> Result<Json> { return a; };
  for (const char* n : {"chat_respond", "play", "theme_set", "agents_set", "memory_set", "kill_roots", "chat_send", "chat_open",
                        "accounts_add", "chats_note", "server_set", "file_info", "processes_view"}) t.set(n, echo);
  return t;
}

// 101, "tray_info" and "app_quit" for a desktop without a tray host, and
// "processes_view", the page telling what it shows.
TEST(DeclaredCommands, HundredAndFourDistinctNames) {
  std::set<std::string_view> names;
  for (const auto& s : declared_commands()) names.insert(s.name);
  EXPECT_EQ(declared_commands().size(), 104u);
  // The set drops repeated names, so it reaches the size of the list only if no name occurs twice.
  EXPECT_EQ(names.size(), 104u);
  for (auto n : names) EXPECT_TRUE(n.size() == 4 || (n.size() >= 7 && n.size() <= 22)) << n;
}

TEST(CommandTable, RefusesAnUndeclaredName) {
  CommandTable t;
  // A misspelled name stops the registration itself instead of leaving a handler that no call
  // could reach.
  EXPECT_THROW(t.set("nao_existe", [](AppState&, const Json&) -> Result<Json> { return Json(); }), std::logic_error);
}

TEST(Dispatcher, NamesMatchByteForByte) {
  Dispatcher d(std::make_shared<AppState>(), echo_table());
  // Each entry misses a declared name by one thing: case, a space before or after, a letter too
  // few or too many, a final newline, or no text at all. Nothing is trimmed or folded.
  for (const std::string bad : {"Scan", "SCAN", "scan ", " scan", "sca", "scanx", "theme_set\n", ""}) {
    bool replied = false;
    // An unknown name is reported through the return value and leaves the callback alone; run,
    // which has no callback, returns the text instead.
    EXPECT_FALSE(d.invoke(bad, Json::object(), [&](const Result<Json>&) { replied = true; })) << bad;
    EXPECT_EQ(err_of(d.run(bad, Json::object())), "Command " + bad + " not found");
    EXPECT_FALSE(replied);
  }
  // True says that the name is declared, not that a handler exists: the echo table sets none for
  // "scan".
  EXPECT_TRUE(d.invoke("scan", Json::object(), [](const Result<Json>&) {}));
}

TEST(Dispatcher, ArgumentRules) {
  Dispatcher d(std::make_shared<AppState>(), echo_table());
  struct Case {
    const char* name;
    Json args;
    std::string error;  // empty: accepted
  };
  // nlohmann reads a braced list of pairs that start with a string as an object and other lists as
  // arrays, so {{"roots", {-1}}} is {"roots":[-1]}. The u32 rows sit on the limits: 4294967295
  // passes, 4294967296 and -1 do not. Null is accepted for optional arguments ("answers",
  // "enabled") and refused for the required "light"; undeclared keys such as "extra" are ignored;
  // an array in place of the arguments counts as having no keys. With "key" wrong and "allow"
  // missing, "key" is named, as it is checked first.
  const std::vector<Case> cases = {
      {"chat_respond", {{"key", "k"}, {"allow", true}, {"always", false}},
       "command chat_respond missing required key requestId"},
      {"chat_respond", {{"key", "k"}, {"requestId", "r"}, {"allow", true}, {"always", false}}, ""},
      {"chat_respond", {{"key", "k"}, {"requestId", "r"}, {"allow", true}, {"always", false}, {"answers", nullptr}}, ""},
      {"chat_respond", {{"key", 5}, {"requestId", 1}}, "invalid args `key` for command `chat_respond`: invalid type: integer `5`, expected a string"},
      {"kill_roots", {{"roots", {-1}}}, "invalid args `roots` for command `kill_roots`: invalid value: integer `-1`, expected u32"},
      {"kill_roots", {{"roots", {4294967296ULL}}}, "invalid args `roots` for command `kill_roots`: invalid value: integer `4294967296`, expected u32"},
      {"kill_roots", {{"roots", {1.5}}}, "invalid args `roots` for command `kill_roots`: invalid type: floating point `1.5`, expected u32"},
      {"kill_roots", {{"roots", "1"}}, "invalid args `roots` for command `kill_roots`: invalid type: string \"1\", expected a sequence"},
      {"kill_roots", {{"roots", {0, 4294967295ULL}}}, ""},
      {"theme_set", {{"light", "x"}}, "invalid args `light` for command `theme_set`: invalid type: string \"x\", expected a boolean"},
      {"theme_set", {{"light", nullptr}}, "invalid args `light` for command `theme_set`: invalid type: null, expected a boolean"},
      {"theme_set", {{"light", true}, {"extra", {{"x", {1, 2}}}}}, ""},
      {"theme_set", Json::array(), "command theme_set missing required key light"},
      {"agents_set", {{"id", "a"}, {"enabled", nullptr}}, ""},
      {"agents_set", {{"id", "a"}, {"enabled", "sim"}}, "invalid args `enabled` for command `agents_set`: invalid type: string \"sim\", expected a boolean"},
      {"memory_set", {{"cwd", "/p"}, {"notes", 3}}, "invalid args `notes` for command `memory_set`: invalid type: integer `3`, expected a string"},
      // Records and enums fail with their readers' texts.
      {"chat_send", {{"key", "k"}, {"msg", {{"provider", "claude"}, {"cwd", "/p"}, {"mode", "plan"}}}},
       "invalid args `msg` for command `chat_send`: missing field `text`"},
      {"chat_send", {{"key", "k"}, {"msg", {{"provider", "claude"}, {"cwd", "/p"}, {"mode", "plan"}, {"text", "oi"}}}}, ""},
      {"chat_open", {{"key", "k"}, {"provider", "Claude"}, {"replay", false}},
       "invalid args `provider` for command `chat_open`: unknown variant `Claude`, expected one of `claude`, `codex`, `antigravity`, `kilo`"},
      {"chat_open", {{"key", "k"}, {"provider", {{"codex", nullptr}}}, {"replay", false}}, ""},
      {"accounts_add", {{"kind", "netlify"}, {"label", ""}, {"token", ""}},
       "invalid args `kind` for command `accounts_add`: unknown variant `netlify`, expected `supabase` or `vercel`"},
      {"chats_note", {{"notes", {{{"title", "t"}}}}, {"sweep", false}},
       "invalid args `notes` for command `chats_note`: missing field `cwd`"},
      {"server_set", {{"config", {{"ssh", 5}}}},
       "invalid args `config` for command `server_set`: invalid type: integer `5`, expected a string"},
      {"file_info", {{"paths", {"/a", 1}}},
       "invalid args `paths` for command `file_info`: invalid type: integer `1`, expected a string"},
      {"processes_view", {{"view", {{"categories", {"dev"}}}}},
       "invalid args `view` for command `processes_view`: missing field `live`"},
      {"processes_view", {{"view", {{"live", true}, {"mem", {{{"from", 0}, {"step", "1"}}}}}}},
       "invalid args `view` for command `processes_view`: invalid type: string \"1\", expected f64"},
      {"processes_view", {{"view", {{"live", true}, {"categories", {"dev", "db"}}, {"protected", true}}}}, ""},
  };
  for (const auto& c : cases) {
    auto r = call(d, c.name, c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << " " << c.args.dump() << ": " << err_of(r);
    } else {
      // The whole text is compared, so a change of wording in the argument readers shows up here.
      EXPECT_EQ(err_of(r), c.error) << c.args.dump();
    }
  }
}

// The page's "orq_run" refuses a folder it could not start the participants
// in before anything starts, as the paired devices' does.
TEST(Dispatcher, OrqRunRefusesFoldersThatAreNotExistingAbsoluteOnes) {
  const auto tmp = test::make_temp_dir();
  // A regular file: its path exists and is absolute, but it is no folder, so it must be refused
  // like a missing one.
  test::write_text(tmp / "arquivo", "x");
  CommandTable t;
  register_orq_commands(t);
  Dispatcher d(std::make_shared<AppState>(), std::move(t));
  // Four paths that are not absolute, among them an empty one and one that looks like an option,
  // then two absolute ones: a name that is missing and the file written above.
  for (const std::string cwd : {std::string("projeto"), std::string("-rf"), std::string(""), std::string("./x"),
                                (tmp / "falta").string(), (tmp / "arquivo").string()}) {
    const Json req = {{"cwd", cwd}, {"text", "oi"}};
    // The text repeats the folder exactly as it was sent, so for the empty one it ends right after
    // the colon and the space.
    EXPECT_EQ(err_of(call(d, "orq_run", {{"key", "k"}, {"req", req}})), "a pasta não existe: " + cwd);
  }
  // An existing folder passes the check (no orchestra runs in this state).
  EXPECT_EQ(err_of(call(d, "orq_run", {{"key", "k"}, {"req", {{"cwd", tmp.string()}, {"text", "oi"}}}})),
            kNotYetAvailable);
  std::filesystem::remove_all(tmp);
}

TEST(Dispatcher, FirstFailingArgumentInDeclaredOrderWins) {
  Dispatcher d(std::make_shared<AppState>(), echo_table());
  // "steps" is declared before "name": both wrong, steps is named.
  EXPECT_EQ(err_of(call(d, "play", {{"name", 1}})), "command play missing required key steps");
}

TEST(Dispatcher, OptionalNullOrAbsentReachesTheHandler) {
  CommandTable t;
  std::mutex mu;
  // Filled on the dispatcher's workers, hence the lock in the handler.
  std::vector<Json> seen;
  t.set("play", [&](AppState&, const Json& a) -> Result<Json> {
    std::lock_guard l(mu);
    // Null and an absent key both come out as no value here, so the handler need not tell them
    // apart.
    auto fav = opt_arg<std::string>(a, "favId");
    auto steps = arg<std::vector<FavoriteStep>>(a, "steps");
    seen.push_back(fav ? Json(*fav) : Json("none"));
    seen.push_back(Json(steps.size()));
    return Json();
  });
  Dispatcher d(std::make_shared<AppState>(), std::move(t));
  // The record kind of "steps" is checked by the records' reader; an empty
  // list is always a valid list of steps.
  ASSERT_TRUE(call(d, "play", {{"steps", Json::array()}, {"name", "n"}, {"favId", nullptr}}).ok());
  ASSERT_TRUE(call(d, "play", {{"steps", Json::array()}, {"name", "n"}}).ok());
  ASSERT_TRUE(call(d, "play", {{"steps", {{{"command", "npm run dev"}, {"cwd", "/p"}}}}, {"name", "n"}, {"favId", "f1"}}).ok());
  // Two entries for each call, the favorite and the number of steps: null gives "none" and 0,
  // absent gives the same, and the last call gives "f1" and 1. It is read without the lock because
  // the three calls have answered.
  EXPECT_EQ(seen, (std::vector<Json>{"none", 0, "none", 0, "f1", 1}));
}

TEST(Dispatcher, UnsetHandlerIsNotYetAvailable) {
  Dispatcher d(std::make_shared<AppState>(), CommandTable{});
  // Spelled out rather than taken from the constant, so that the wording itself is tested.
  EXPECT_EQ(err_of(call(d, "whatsapp_get", Json::object())), "ainda não disponível nesta versão");
  // Arguments are still checked first.
  EXPECT_EQ(err_of(call(d, "skill_read", Json::object())), "command skill_read missing required key name");
}

TEST(Dispatcher, TwoCallsRunAtOnce) {
  CommandTable t;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  t.set("scan", [&](AppState&, const Json&) -> Result<Json> {
    // Waiting on cv releases this lock, which is what lets the second call enter while the first
    // is still inside.
    std::unique_lock l(mu);
    ++inside;
    cv.notify_all();
    // Each call waits until the other is inside too: only concurrent calls
    // both get through.
    const bool both = cv.wait_for(l, 10s, [&] { return inside >= 2; });
    // Run one after the other, the first call would time out with false and the second would find
    // inside at 2 and return true; that is why both answers are checked. The 10 s limit is shorter
    // than the 20 s in call(), so such a failure appears as a false and not as "sem resposta".
    return Json(both);
  });
  Dispatcher d(std::make_shared<AppState>(), std::move(t));
  // call() blocks until the answer comes, so each of the two needs a thread of its own.
  auto a = std::async(std::launch::async, [&] { return call(d, "scan", Json::object()); });
  auto b = std::async(std::launch::async, [&] { return call(d, "scan", Json::object()); });
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra.ok() && rb.ok());
  EXPECT_EQ(*ra, Json(true));
  EXPECT_EQ(*rb, Json(true));
}

// A command marked to run on its own thread leaves the shared workers free:
// with one worker, another command answers while it waits.
TEST(Dispatcher, OwnThreadCommandsLeaveTheWorkersFree) {
  CommandTable t;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false, inside = false;
  // Holds its thread until the test sets released, and answers false if that takes longer than 10
  // s.
  t.set("server_status", [&](AppState&, const Json&) -> Result<Json> {
    std::unique_lock l(mu);
    inside = true;
    cv.notify_all();
    return Json(cv.wait_for(l, 10s, [&] { return released; }));
  });
  t.set("scan", [](AppState&, const Json&) -> Result<Json> { return Json("livre"); });
  // Must follow set(): marking a command that has no handler throws, as the next check shows with
  // "server_log".
  t.set_own_thread("server_status");
  EXPECT_THROW(t.set_own_thread("server_log"), std::logic_error) << "only a command with a handler";
  // The 1 is the number of shared workers. With more of them "scan" could find a free one even if
  // the slow command occupied another.
  Dispatcher d(std::make_shared<AppState>(), std::move(t), 1);
  auto slow = std::async(std::launch::async, [&] { return call(d, "server_status", Json::object()); });
  {
    std::unique_lock l(mu);
    // Without this wait "scan" might run before the slow command has started, and its answer would
    // prove nothing.
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return inside; }));
  }
  auto quick = call(d, "scan", Json::object());
  ASSERT_TRUE(quick.ok()) << quick.error();
  EXPECT_EQ(*quick, Json("livre"));
  {
    std::lock_guard l(mu);
    // Changed under the lock, so the change cannot fall between the handler's look at released and
    // its going to sleep, where the notification would be lost.
    released = true;
  }
  cv.notify_all();
  auto r = slow.get();
  ASSERT_TRUE(r.ok()) << r.error();
  // This is the check that catches a blocked worker: "scan" would then answer only after the slow
  // call's 10 s had run out, which is still within its own limit, but the slow call would have
  // returned false.
  EXPECT_EQ(*r, Json(true)) << "the slow call was still waiting when the other answered";
  d.shutdown();
}

TEST(Dispatcher, ExceptionAnswersAnErrorAndIsLogged) {
  const auto dir = test::make_temp_dir();
  set_log_path(dir / "qox-util.log");
  // The log path is set once per process: another test may have set it to a
  // folder that is gone by now.
  const auto logged = log_path();
  // Without the folder the log could not be written, and the check at the end would fail for a
  // reason unrelated to the dispatcher.
  std::filesystem::create_directories(logged.parent_path());
  CommandTable t;
  t.set("scan", [](AppState&, const Json&) -> Result<Json> { throw std::runtime_error("quebrou aqui"); });
  t.set("fav_list", [](AppState&, const Json&) -> Result<Json> { return Json::array(); });
  Dispatcher d(std::make_shared<AppState>(), std::move(t));
  auto r = call(d, "scan", Json::object());
  ASSERT_FALSE(r.ok());
  // The caller gets an error that names the command; the exception's own text is looked for in the
  // log.
  EXPECT_NE(r.error().find("scan"), std::string::npos);
  // The pool goes on answering.
  EXPECT_TRUE(call(d, "fav_list", Json::object()).ok());
  // Read after the calls have answered, so the entry has to be in the file by then.
  std::ifstream in(logged);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(all.find("ERRO FATAL na thread \"sem nome\": quebrou aqui"), std::string::npos) << all;
}

TEST(Dispatcher, AnswersKeepTheKeyOrderTheHandlerBuilt) {
  CommandTable t;
  // A record answer keeps its declared key order; a plain nlohmann::json
  // answer still works in both forms.
  t.set("update_status", [](AppState&, const Json&) -> Result<Answer> {
    // Only current is set; the other fields show the record's defaults in the expected text: null,
    // 0 and "".
    UpdateStatus st;
    st.current = "0.2.31";
    return json::to_ordered_value(st);
  });
  // Built with procs first, but nlohmann::json sorts its keys, so mb comes first in the reply. An
  // ordered record keeps its declared order instead.
  t.set("self_stats", [](AppState&, const Json&) -> Result<Json> { return Json{{"procs", 3}, {"mb", 1.5}}; });
  t.set("open_url", [](AppState&, const Json&) -> Result<Answer> { return fail("só links http:// ou https:// podem ser abertos"); });
  Dispatcher d(std::make_shared<AppState>(), std::move(t));

  struct Case {
    const char* name;
    Json args;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"update_status", Json::object(), R"({"ok":{"current":"0.2.31","available":null,"checked_at":0,"error":""}})"},
      {"self_stats", Json::object(), R"({"ok":{"mb":1.5,"procs":3}})"},
      {"open_url", {{"url", "ftp://x"}}, R"({"err":"só links http:// ou https:// podem ser abertos"})"},
      {"open_url", Json::object(), R"({"err":"command open_url missing required key url"})"},
  };
  for (const auto& c : cases) {
    auto p = std::make_shared<std::promise<std::string>>();
    auto f = p->get_future();
    // The text is made inside the callback from the Answer it receives, the form that still has
    // the handler's key order.
    ASSERT_TRUE(d.invoke(c.name, c.args, [p](const Result<Answer>& r) { p->set_value(reply_json_text(r)); }));
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready) << c.name;
    EXPECT_EQ(f.get(), c.text) << c.name;
    // The other forms carry the same value.
    EXPECT_EQ(reply_json_text(d.run(c.name, c.args)), Json::parse(c.text).dump()) << c.name;
    // Parsing and dumping the expected text sorts its keys, as a Json answer does: for
    // update_status that gives available, checked_at, current, error. The values must be the same
    // in both forms.
    EXPECT_EQ(reply_json_text(call(d, c.name, c.args)), Json::parse(c.text).dump()) << c.name;
  }
}

TEST(Dispatcher, ReplyTextIsCompactAndReplacesBadUtf8) {
  EXPECT_EQ(reply_json_text(Result<Json>(Json{{"a", 1}, {"b", {true, nullptr}}})), R"({"ok":{"a":1,"b":[true,null]}})");
  // A handler with nothing to return still gives an "ok" key, so a reader can tell success from
  // failure by the key alone.
  EXPECT_EQ(reply_json_text(Result<Json>(Json())), R"({"ok":null})");
  // A floating point number keeps its decimal part: 50.0 is not shortened to 50.
  EXPECT_EQ(reply_json_text(Result<Json>(Json{{"mb", 50.0}})), R"({"ok":{"mb":50.0}})");
  EXPECT_EQ(reply_json_text(Result<Json>(fail("não deu"))), R"({"err":"não deu"})");
  // The invalid byte becomes U+FFFD, so a handler's bad text cannot keep the reply from being
  // written.
  EXPECT_EQ(reply_json_text(Result<Json>(Json(std::string("a\xff")))), "{\"ok\":\"a\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace qox

namespace qox {
namespace {

// 48 real "play" calls, each waiting for its step's check: a quick command
// sent after them is answered while every one of them still waits.
TEST(DispatcherLoad, QuickCommandIsAnsweredWhileManyPlaysWait) {
  const auto dir = test::make_temp_dir();
  auto state = std::make_shared<AppState>();
  state->store.value = load_store(dir);
  state->logs_dir = dir / "logs";
  CommandTable table;
  register_all_commands(table);
  Dispatcher d(state, std::move(table));

  // The callbacks hold references to this counter and to cv, so the test has to see all 48 of them
  // before it returns.
  std::atomic<int> plays_done{0};
  std::mutex mu;
  std::condition_variable cv;
  for (int i = 0; i < 48; ++i) {
    const Json args{{"steps", {{{"command", "true"}, {"cwd", dir.string()}}}}, {"name", "p" + std::to_string(i)}};
    // invoke returns as soon as the call is accepted; the plays are still under way when the loop
    // ends.
    ASSERT_TRUE(d.invoke("play", args, [&](const Result<Json>&) {
      ++plays_done;
      cv.notify_all();
    }));
  }
  int plays_when_answered = -1;
  const auto reads = call(d, "reads_get", Json::object());
  // Taken right after the answer and before any check, so that plays finishing later are not
  // counted.
  plays_when_answered = plays_done.load();
  ASSERT_TRUE(reads) << reads.error();
  EXPECT_EQ(*reads, false);
  // One finished play is enough to fail: it would mean that the quick command had been answered
  // only after a play was through.
  EXPECT_EQ(plays_when_answered, 0) << "reads_get waited for plays to finish";

  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, 60s, [&] { return plays_done.load() == 48; }));
  lock.unlock();
  // Comes before the folder is removed, because the state's store and logs live in it.
  d.shutdown();
  std::error_code ec;
  // With an error code a failed removal throws nothing and does not affect the test's outcome.
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace qox
