// Every stored file through its owner's load and save: realistic fixtures
// read, written and read again; writes through a temporary sibling, file modes, unreadable
// files kept aside; the runs fix-up of agents.json.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/private_dirs.h"
#include "platform/writer_mark.h"
#include "store/agents_file.h"
#include "store/chat_index_file.h"
#include "store/limits_store.h"
#include "store/memory_file.h"
#include "store/remote_files.h"
#include "store/settings_files.h"
#include "store/store.h"
#include "support/test_support.h"
#include "update/updater.h"

namespace qox {
namespace {
namespace fs = std::filesystem;

// Reads from the source tree, so the tests don't depend on the working directory. A missing
// fixture records a failure but doesn't stop the caller, which goes on with an empty text.
std::string fixture(const std::string& name) {
  auto text = read_file(fs::path(QOX_SOURCE_DIR) / "native/tests/store/fixtures" / name);
  EXPECT_TRUE(text) << name;
  return text.value_or("");
}

// Gives the permission bits alone, without the file type. A failed stat gives 0, so a missing file
// fails a comparison with 0600 instead of passing unnoticed.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Sorted because directory_iterator promises no order, and callers compare whole lists. The folder
// must exist, or the iterator throws; subfolders appear by name and are not entered.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Looks for the prefix only, since what follows ".bad-" varies from one copy to the next. rfind
// with position 0 matches at the start of the name and nowhere else.
bool has_bad_copy(const fs::path& dir, const std::string& name) {
  for (const auto& n : names_in(dir))
    if (n.rfind(name + ".bad-", 0) == 0) return true;
  return false;
}

class StoredFiles : public test::TempDirTest {
 protected:
  // Only computes the path. Tests that need the folder before any file is written create it
  // themselves.
  fs::path data() const { return dir() / "data"; }
  // Puts a fixture in place, loads it, saves it back; the text must come out
  // the same (the fixtures are in the writer's own layout) with mode 0600.
  template <class Load, class Save>
  void round_trip(const std::string& fixture_name, const fs::path& target, Load load, Save save) {
    const std::string original = fixture(fixture_name);
    test::write_text(target, original);
    auto first = load(target);
    // Without the removal, the mode checked below could be the one write_text gave the file, and a
    // save that wrote nothing would still pass the text check.
    fs::remove(target);
    save(target, first);
    EXPECT_EQ(read_file(target).value_or(""), original) << fixture_name;
    EXPECT_EQ(mode_of(target), 0600u) << fixture_name;
    EXPECT_EQ(mode_of(target.parent_path()), 0700u) << fixture_name;
    // Compares values as well as text, so the saved file is shown to load again into what was
    // first read.
    EXPECT_EQ(load(target), first) << fixture_name;
  }
};

TEST_F(StoredFiles, EveryFileRoundTrips) {
  // load_store takes the folder while the save goes to the path held in the Store, so this pair
  // adapts both to the file path that round_trip passes.
  round_trip("store.json", data() / "store.json",
             [](const fs::path& p) { return load_store(p.parent_path()).data; },
             [](const fs::path& p, const Data& d) {
               Store s;
               s.path = p;
               s.data = d;
               // ASSERT_TRUE returns from this lambda only. After a failed save round_trip goes
               // on, and its own checks fail as well.
               ASSERT_TRUE(save_store(s));
             });
  round_trip("remote.json", data() / "remote.json", load_remote_settings,
             [](const fs::path& p, const RemoteSettings& v) { ASSERT_TRUE(save_remote_settings(p, v)); });
  round_trip("accounts.json", data() / "accounts.json", load_accounts,
             [](const fs::path& p, const std::vector<Account>& v) { ASSERT_TRUE(save_accounts(p, v)); });
  round_trip("server.json", data() / "server.json", load_server_config,
             [](const fs::path& p, const Config& v) { ASSERT_TRUE(save_server_config(p, v)); });
  round_trip("index.json", data() / "chats" / "index.json", load_chats_index,
             [](const fs::path& p, const ChatIndexFile& v) { ASSERT_TRUE(save_chats_index(p, v)); });
  round_trip("limits.json", data() / "limits.json", load_limits,
             [](const fs::path& p, const LimitsFile& v) { ASSERT_TRUE(save_limits(p, v)); });
  round_trip("memory.json", data() / "memory.json", load_project_memory,
             [](const fs::path& p, const MemoryMap& v) { ASSERT_TRUE(save_project_memory(p, v)); });
  // The fixture has a name of its own because the stored file is just "config.json" inside the
  // whatsapp folder.
  round_trip("whatsapp_config.json", data() / "whatsapp" / "config.json", load_whatsapp_config,
             [](const fs::path& p, const WhatsappConfig& v) { ASSERT_TRUE(write_whatsapp_config(p, v)); });
  round_trip("push.json", data() / "push.json", load_push_store,
             [](const fs::path& p, const PushFile& v) { ASSERT_TRUE(save_push_store(p, v)); });
  // agents.json changes on load (its asking run is closed), so its text round
  // trip goes through the record alone; the load is checked below.
  const std::string agents = fixture("agents.json");
  // Parsing the record directly skips the fix-up that load_agents_file applies, so the run still
  // open in the fixture is written back as it was.
  auto parsed = json::read<AgentsFile>(agents);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(json::write(*parsed), agents);
  ASSERT_TRUE(save_agents_file(data() / "agents.json", *parsed));
  EXPECT_EQ(read_file(data() / "agents.json").value_or(""), agents);
  EXPECT_EQ(mode_of(data() / "agents.json"), 0600u);
  // No temporary sibling stays behind after a good write.
  for (const auto& n : names_in(data())) EXPECT_EQ(n.find(".tmp"), std::string::npos) << n;
}

TEST_F(StoredFiles, AgentsLoadClosesRunsCutOffByAnExit) {
  test::write_text(data() / "agents.json", fixture("agents.json"));
  const AgentsFile file = load_agents_file(data() / "agents.json");
  ASSERT_EQ(file.agents.size(), 4u);
  ASSERT_EQ(file.runs.size(), 2u);
  // The finished run is untouched.
  EXPECT_EQ(file.runs[0], json::read<AgentsFile>(fixture("agents.json"))->runs[0]);
  // The qualifier is needed: inside a TEST_F body a plain Run finds the member function of
  // testing::Test first.
  const qox::Run& cut = file.runs[1];
  EXPECT_EQ(cut.state, "stopped");
  EXPECT_EQ(cut.note, "o Qox Util foi fechado no meio desta execução");
  EXPECT_FALSE(cut.asking);
  // The end time stays 0: closing the run changes its state and note but makes up no moment at
  // which it ended.
  EXPECT_EQ(cut.ended, 0u);
  ASSERT_EQ(cut.steps.size(), 3u);
  // Only the step that was under way becomes "skipped". A finished step and one not yet started
  // keep their states.
  EXPECT_EQ(cut.steps[0].state, "done");
  EXPECT_EQ(cut.steps[1].state, "skipped");
  EXPECT_EQ(cut.steps[2].state, "waiting");
  // Nothing is written back by the load itself.
  EXPECT_EQ(read_file(data() / "agents.json").value_or(""), fixture("agents.json"));

  // Hand-made runs cover what the fixture lacks: a note already present, two open steps in one
  // run, and run states that must be left alone.
  std::vector<qox::Run> runs(3);
  runs[0].state = "running";
  runs[0].note = "antes";
  // Both "running" and "asking" count as open steps and become "skipped", while "failed" is final
  // and stays. The earlier note "antes" is replaced, not extended.
  runs[0].steps = {{"running", "", 1, 0}, {"asking", "", 0, 0}, {"failed", "", 0, 0}};
  runs[1].state = "refused";
  // The run's own state decides: in a refused run even a step marked "running" is not touched.
  runs[1].steps = {{"running", "", 0, 0}};
  // A state the fix-up doesn't know passes through unchanged.
  runs[2].state = "outro";
  close_cut_off_runs(runs);
  EXPECT_EQ(runs[0].state, "stopped");
  EXPECT_EQ(runs[0].note, kRunCutOffNote);
  EXPECT_EQ(runs[0].steps[0].state, "skipped");
  EXPECT_EQ(runs[0].steps[1].state, "skipped");
  EXPECT_EQ(runs[0].steps[2].state, "failed");
  EXPECT_EQ(runs[1].state, "refused");
  EXPECT_EQ(runs[1].steps[0].state, "running");
  EXPECT_EQ(runs[2].state, "outro");
}

TEST_F(StoredFiles, UnreadableFilesAreKeptAsideAndDefaultsUsed) {
  // `gives_default` performs the load itself and then compares the result, so calling it is also
  // what moves the file aside.
  struct Case {
    fs::path file;
    std::string text;
    std::function<bool(const fs::path&)> gives_default;
  };
  // The texts fail in different ways: an empty file, a stray character after a complete object,
  // the key "relay" given twice, minutes written as 300.0. Each must be refused as a whole, with
  // no half-read value reaching the caller.
  const Case cases[] = {
      {data() / "store.json", R"({"favorites":[]})",
       [](const fs::path& p) { return load_store(p.parent_path()).data == Data{}; }},
      {data() / "store.json", "{\"favorites\":[],\"history\":[]}x",
       [](const fs::path& p) { return load_store(p.parent_path()).data == Data{}; }},
      {data() / "agents.json", R"({"agents":[{"steps":[]}]})",
       [](const fs::path& p) { return load_agents_file(p) == AgentsFile{}; }},
      {data() / "remote.json", R"({"relay":"a","relay":"b","devices":[]})",
       [](const fs::path& p) { return load_remote_settings(p) == RemoteSettings{}; }},
      {data() / "accounts.json", R"({"accounts":[{"id":"a","kind":"github","label":"l","added":1}]})",
       [](const fs::path& p) { return load_accounts(p).empty(); }},
      {data() / "push.json", "", [](const fs::path& p) { return load_push_store(p) == PushFile{}; }},
      {data() / "server.json", R"({"services":"nginx"})",
       [](const fs::path& p) { return load_server_config(p) == Config{}; }},
      {data() / "chats" / "index.json", R"({"chats":{"k":{"messages":1,"first":"a","last":"b","at":1}}})",
       [](const fs::path& p) { return load_chats_index(p) == ChatIndexFile{}; }},
      {data() / "limits.json", R"({"readings":{"claude":{"provider":"claude","plan":"","windows":[{"id":"5h","minutes":300.0,"used":1,"resets_at":2}],"seen_at":1}}})",
       [](const fs::path& p) { return load_limits(p) == LimitsFile{}; }},
      {data() / "memory.json", R"({"/p":{"entries":[{"at":1,"who":"gemini","asked":"a","did":"d"}]}})",
       [](const fs::path& p) { return load_project_memory(p).empty(); }},
      {data() / "whatsapp" / "config.json", R"({"qox":{"on":true}})",
       [](const fs::path& p) {
         // The default here is not an all-empty record: the mode must be "write", so the fields
         // are compared one by one.
         auto c = load_whatsapp_config(p);
         return !c.enabled && c.qox == AssistantSettings{false, AgentKind::claude, "write"};
       }},
  };
  for (const auto& c : cases) {
    test::write_text(c.file, c.text);
    // Must come before the two checks below, since this call does the load that takes the file
    // away from its name.
    EXPECT_TRUE(c.gives_default(c.file)) << c.file;
    EXPECT_FALSE(fs::exists(c.file)) << c.file;
    EXPECT_TRUE(has_bad_copy(c.file.parent_path(), c.file.filename().string())) << c.file;
    // Clears the kept copy too. Two cases use store.json, and a copy left by the first would
    // satisfy has_bad_copy for the second.
    fs::remove_all(data());
  }
}

// A FIFO, a socket or a folder at a stored file's name: read as unreadable
// at once (a blocking open would hang start-up), kept aside, default used.
TEST_F(StoredFiles, OddFilesAtAStoredNameNeitherHangNorStaySilent) {
  // Each loader is paired with its own path, because the odd entry must be handled by every one of
  // them and not just by a shared reader.
  const std::pair<fs::path, std::function<bool(const fs::path&)>> files[] = {
      {data() / "store.json", [](const fs::path& p) { return load_store(p.parent_path()).data == Data{}; }},
      {data() / "agents.json", [](const fs::path& p) { return load_agents_file(p) == AgentsFile{}; }},
      {data() / "memory.json", [](const fs::path& p) { return load_project_memory(p).empty(); }},
      {data() / "chats" / "index.json", [](const fs::path& p) { return load_chats_index(p) == ChatIndexFile{}; }},
      {data() / "whatsapp" / "config.json",
       [](const fs::path& p) { return load_whatsapp_config(p).qox.mode == "write"; }},
      {data() / "remote.json", [](const fs::path& p) { return load_remote_settings(p) == RemoteSettings{}; }},
  };
  // Each maker leaves an entry that exists but can't be read as a regular file. Nobody opens the
  // FIFO for writing, so a blocking open for reading would wait forever; the socket node has no
  // listener behind it.
  const std::function<bool(const fs::path&)> makers[] = {
      [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; },
      [](const fs::path& p) { return fs::create_directory(p); },
      [](const fs::path& p) { return ::mknod(p.c_str(), S_IFSOCK | 0600, 0) == 0; },
  };
  for (const auto& make : makers) {
    for (const auto& [file, gives_default] : files) {
      // The parent has to be made again on each pass, since the end of the loop removes the whole
      // data folder.
      fs::create_directories(file.parent_path());
      ASSERT_TRUE(make(file)) << file;
      EXPECT_TRUE(gives_default(file)) << file;
      // symlink_status looks at the entry itself, so a link left at the name would count as still
      // there, even one pointing nowhere.
      EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << file;
      EXPECT_TRUE(has_bad_copy(file.parent_path(), file.filename().string())) << file;
      fs::remove_all(data());
    }
  }
}

// Copies kept aside in the same second never replace one another: each
// unreadable file (and the copy agents.json keeps before refusing agents)
// takes the next free name, and each holds its own bytes.
TEST_F(StoredFiles, KeptAsideCopiesOfTheSameSecondAreNeverReplaced) {
  fs::create_directories(data());
  const fs::path file = data() / "store.json";
  // The texts all differ, so a replaced copy would show up as a missing text below and not only as
  // a lower count.
  const std::vector<std::string> texts = {"primeiro{", "segundo{", "terceiro{"};
  for (const auto& t : texts) {
    test::write_text(file, t);
    EXPECT_EQ(load_store(data()).data, Data{});
  }
  // A copy (the file stays) takes a free name of the same series too.
  test::write_text(file, "quarto{");
  // Unlike a load, this leaves the original in place, so the same bytes are then found under both
  // names.
  const auto copy = keep_copy_aside(file);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(read_file(file).value_or(""), "quarto{");
  std::vector<std::string> kept;
  for (const auto& n : names_in(data()))
    if (n.rfind("store.json.bad-", 0) == 0) kept.push_back(read_file(data() / n).value_or(""));
  // The copies are compared by content in sorted order, because their names depend on the clock.
  // The expected list is therefore alphabetical, not in the order of writing.
  std::sort(kept.begin(), kept.end());
  // The clock may turn a second between them; the bytes are what count.
  EXPECT_EQ(kept, (std::vector<std::string>{"primeiro{", "quarto{", "segundo{", "terceiro{"}));
}

// What a killed writer left is swept when its process is gone, and a stored
// file's own temporary sibling ("store.json.tmp", which can hold the relay
// secret in remote.json.tmp) always; a live writer's file, a link and other
// names stay. A writer is known by its mark: a pid alone may belong to
// another process by now (here this one, with the gone writer's ticks).
TEST_F(StoredFiles, TemporariesOfGoneWritersAreSwept) {
  // The child ends at once and is waited for, since an unreaped child would still hold its pid.
  // _exit keeps it from running the exit handlers and flushing the buffers copied from the test
  // process.
  const pid_t gone = [] {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
  }();
  const std::string dead = std::to_string(gone), live = std::to_string(::getpid());
  const std::string mark = writer_mark();
  // The rest of the test cuts the mark into pieces, so its form is checked first: it must begin
  // with this process's pid and a dash.
  ASSERT_EQ(mark.rfind(live + "-", 0), 0u);
  const std::string after_pid = mark.substr(live.size());
  // Only the pid differs from the live mark, which shows that a matching remainder doesn't save a
  // file whose process is gone.
  const std::string dead_mark = dead + after_pid;
  // The pid runs, the ticks are another process's.
  const auto dash = after_pid.find('-', 1);
  // Adds one to the number between the first two dashes and keeps the rest. With a mark of
  // "42-900-7", after_pid is "-900-7", dash is 4, and the result is "42-901-7": a running pid with
  // the wrong ticks.
  const std::string stranger =
      live + "-" + std::to_string(std::stoull(after_pid.substr(1, dash - 1)) + 1) + after_pid.substr(dash);
  fs::create_directories(data());
  // Names come with a bare pid and with a full mark. A bare pid is judged by whether that process
  // runs, so the `live` one stays; the `stranger` ones go although their pid runs. "notas.tmp-x-1"
  // has no pid, and "notas.tmp" doesn't belong to a stored file.
  for (const std::string& name : std::vector<std::string>{
           "memory.json.tmp-" + dead + "-3", "voce.md." + dead + "-0.parte", "agents.json.tmp-" + live + "-1",
           "store.json.tmp", "remote.json.tmp", "accounts.json.tmp", "notas.tmp-x-1", "memory.json", "notas.tmp",
           "memory.json.tmp-" + dead_mark + "-4", "voce.md." + dead_mark + "-1.parte",
           "memory.json.tmp-" + stranger + "-5", "voce.md." + stranger + "-2.parte",
           "chats.json.tmp-" + mark + "-6", "voce.md." + mark + "-3.parte"})
    test::write_text(data() / name, "x");
  // Both links have names that would be swept if they were regular files, one by its gone pid and
  // one as a stored file's sibling. They must stay, and so must the file they point to.
  fs::create_symlink(data() / "memory.json", data() / ("chats.json.tmp-" + dead + "-2"));
  fs::create_symlink(data() / "memory.json", data() / "push.json.tmp");
  sweep_stale_temps(data());
  std::vector<std::string> kept{"agents.json.tmp-" + live + "-1", "chats.json.tmp-" + dead + "-2",
                                "chats.json.tmp-" + mark + "-6",  "memory.json",
                                "notas.tmp",                      "notas.tmp-x-1",
                                "push.json.tmp",                  "voce.md." + mark + "-3.parte"};
  std::sort(kept.begin(), kept.end());
  // Comparing the whole listing catches both errors at once: a leftover that survived and a file
  // that should not have been removed.
  EXPECT_EQ(names_in(data()), kept);
  // And what a killed update left beside the program.
  const fs::path exe = dir() / "bin" / "qox-util";
  test::write_text(exe, "programa");
  // The same five kinds of writer as above, now after "qox-util.update-". Those of `dead`,
  // `dead_mark` and `stranger` must go; `live` and `mark` stay.
  for (const std::string& writer : {dead, live, dead_mark, stranger, mark})
    test::write_text(dir() / "bin" / ("qox-util.update-" + writer), "x");
  // The writer is gone, but the name belongs to another program, so a sweep for `exe` must leave
  // it.
  test::write_text(dir() / "bin" / ("outro.update-" + dead), "x");
  update::sweep_stale_update(exe);
  std::vector<std::string> left{"outro.update-" + dead, "qox-util", "qox-util.update-" + live, "qox-util.update-" + mark};
  std::sort(left.begin(), left.end());
  EXPECT_EQ(names_in(dir() / "bin"), left);
}

TEST_F(StoredFiles, MissingFilesGiveDefaultsAndCreateNothing) {
  // Only the data folder exists. The chats and whatsapp folders are missing as well, and the empty
  // listing at the end shows that a load doesn't create them either.
  fs::create_directories(data());
  EXPECT_EQ(load_store(data()).data, Data{});
  EXPECT_EQ(load_agents_file(data() / "agents.json"), AgentsFile{});
  EXPECT_EQ(load_whatsapp_config(data() / "whatsapp" / "config.json").qox.mode, "write");
  EXPECT_EQ(load_chats_index(data() / "chats" / "index.json"), ChatIndexFile{});
  EXPECT_EQ(load_push_store(data() / "push.json"), PushFile{});
  EXPECT_TRUE(names_in(data()).empty());
}

TEST_F(StoredFiles, ToolServerReadOfTheIndexLeavesABadFileAlone) {
  const fs::path file = data() / "chats" / "index.json";
  test::write_text(file, fixture("index.json"));
  // On a good file the peek and the full load must agree; they part only on a bad one, where the
  // load would move the file aside.
  EXPECT_EQ(peek_chats_index(file), load_chats_index(file));
  test::write_text(file, "{\"folders\":");
  EXPECT_EQ(peek_chats_index(file), ChatIndexFile{});
  // The listing proves both halves: the bad file is still under its own name, and no copy was put
  // beside it.
  EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"index.json"});
}

TEST_F(StoredFiles, ServerWriteFailureIsReported) {
  // A regular file where the parent folder should be makes the save fail whatever the user's
  // rights, which a folder without write permission would not do for root.
  test::write_text(dir() / "blocker", "not a folder");
  auto r = save_server_config(dir() / "blocker" / "server.json", Config{});
  ASSERT_FALSE(r);
  // The caller gets a text to show, so a failure with an empty message counts as broken too.
  EXPECT_FALSE(r.error().empty());
}

TEST_F(StoredFiles, ConcurrentWhatsappWritesLeaveAWholeFile) {
  const fs::path file = data() / "whatsapp" / "config.json";
  std::vector<std::thread> threads;
  // Eight threads write 20 times each, 160 writes to one path. `i` is captured by value because
  // the loop goes on changing it while the threads run.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      for (int j = 0; j < 20; ++j) {
        WhatsappConfig c;
        c.enabled = (i + j) % 2 == 0;
        // Lengths run from 200 to 1600 characters, so mixed writes would show: a short text over a
        // longer one would leave a tail that no longer parses.
        c.qox.mode = std::string(200 * (i + 1), 'x');
        (void)write_whatsapp_config(file, c);
      }
    });
  // All writers must have finished before the file is read; a temporary sibling still in use would
  // otherwise fail the listing below.
  for (auto& t : threads) t.join();
  // Which write comes last is left open, so the check asks only for one complete record and not
  // for a certain value.
  EXPECT_TRUE(json::read<WhatsappConfig>(read_file(file).value_or("")));
  EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"config.json"});
}

}  // namespace
}  // namespace qox
