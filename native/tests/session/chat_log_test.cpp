// Chat logs and the chat index on real files in a fresh folder: names,
// appends with their Stat, reading whole and from the end, repairs of
// invalid UTF-8, logs that are folders or symlinks, the index file kept aside
// when unreadable, previews and transcripts.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/files.h"
#include "session/chat_log.h"
#include "session/stream.h"
#include "support/test_support.h"

namespace qox {
namespace {
namespace fs = std::filesystem;

class ChatLogTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    chats = dir() / "chats";
    index.path = chats / "index.json";
  }
  void put(const std::string& key, const std::string& bytes) {
    fs::create_directories(chats);
    std::ofstream(chat_log_path(chats, key), std::ios::binary) << bytes;
  }
  std::string log_text(const std::string& key) { return read_file(chat_log_path(chats, key)).value_or("<none>"); }
  ChatIndexFile on_disk() { return peek_chats_index(index.path); }

  fs::path chats;
  ChatIndex index;
};

TEST(ChatLogName, Fnv1a) {
  EXPECT_EQ(chat_log_name("a"), "af63dc4c8601ec8c.jsonl");
  EXPECT_EQ(chat_log_name(""), "cbf29ce484222325.jsonl");
  EXPECT_NE(chat_log_name("dir:/Proj"), chat_log_name("dir:/proj"));
  EXPECT_EQ(chat_log_name("dir:/proj").size(), 22u);
}

TEST_F(ChatLogTest, AppendCountsOnlyThePersonsLines) {
  const std::string key = "codex:dir:/p";
  append_chat_line(chats, index, key, qox_user_line(100, std::vector<std::string>{}, false, "  primeira\n\nmensagem "));
  append_chat_line(chats, index, key, R"({"type":"assistant","message":{"content":[{"type":"text","text":"\"qox_user\""}]}})");
  append_chat_line(chats, index, key, R"({"type":"qox_user","text":)");  // stored, not counted
  append_chat_line(chats, index, key, qox_user_line(200, std::nullopt, true, "segunda"));
  const Stat want{2, "primeira mensagem", "segunda", 100, 200, 0, 0};
  EXPECT_EQ(index.index.chats.at(key), want);
  EXPECT_EQ(on_disk().chats.at(key), want);
  const auto lines = chat_log_lines(chats, key);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], R"({"type":"assistant","message":{"content":[{"type":"text","text":"\"qox_user\""}]}})");
  EXPECT_EQ(mode_t(fs::status(chat_log_path(chats, key)).permissions()) & 0777, 0600u);
  EXPECT_EQ(mode_t(fs::status(chats).permissions()) & 0777, 0700u);
}

// A full disk refuses a person's line: the chat list counts only what the
// log took, so it shows after a restart what it showed before.
TEST_F(ChatLogTest, TheListCountsOnlyWhatTheLogTook) {
  fs::create_directories(chats);
  if (::mount("tmpfs", chats.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0)
    FAIL() << "sem como montar um tmpfs pequeno: " << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() {
      set_chat_log_limits(ChatLogLimits{});
      ::umount2(at.c_str(), MNT_DETACH);
    }
  } unmount{chats};
  set_chat_log_limits(ChatLogLimits{256ull << 20, 0});
  const std::string key = "codex:dir:/p";
  append_chat_line(chats, index, key, qox_user_line(100, std::nullopt, false, "primeira"));
  {
    // Every page of the disk taken, the index already written.
    std::ofstream fill(chats / "enchimento", std::ios::binary);
    const std::string block(4096, 'x');
    while (fill.write(block.data(), block.size())) {
    }
  }
  EXPECT_FALSE(append_chat_line(chats, index, key, qox_user_line(200, std::nullopt, false, "recusada " + std::string(6000, 'x'))));
  // Told before the chat's next line is shown.
  const auto note = flush_chat_log(chats, key);
  ASSERT_TRUE(note.has_value()) << "the person is told the disk refused it";
  EXPECT_NE(note->find("a sua mensagem"), std::string::npos) << *note;
  const Stat want{1, "primeira", "primeira", 100, 100, 0, 0};
  EXPECT_EQ(index.index.chats.at(key), want);
  EXPECT_EQ(log_text(key).find("recusada"), std::string::npos);

  fs::remove(chats / "enchimento");
  append_chat_line(chats, index, key, qox_user_line(300, std::nullopt, false, "segunda"));
  const Stat after{2, "primeira", "segunda", 100, 300, 0, 0};
  EXPECT_EQ(index.index.chats.at(key), after);
  EXPECT_EQ(on_disk().chats.at(key), after);
}

// Lines gathered by a batch that the disk refuses: the log goes back to its
// last line that may have been shown (a long line the batch wrote on its own
// goes too), the note comes once, before the next line shown, and says from
// where nothing is kept; the next person's line tries the disk again but
// does not erase a note not told yet.
TEST_F(ChatLogTest, ARefusedBatchIsToldOnceBeforeTheNextLineShown) {
  fs::create_directories(chats);
  if (::mount("tmpfs", chats.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
    FAIL() << "sem como montar um tmpfs pequeno: " << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() {
      set_chat_log_limits(ChatLogLimits{});
      ::umount2(at.c_str(), MNT_DETACH);
    }
  } unmount{chats};
  set_chat_log_limits(ChatLogLimits{256ull << 20, 0});
  auto fill = [&] {
    std::ofstream out(chats / "enchimento", std::ios::binary);
    const std::string block(4096, 'x');
    while (out.write(block.data(), block.size())) {
    }
  };
  auto answer = [](const std::string& text) {
    return nlohmann::json{{"type", "assistant"}, {"message", {{"content", {{{"type", "text"}, {"text", text}}}}}}}
        .dump();
  };
  const std::string key = "dir:/p";
  const std::string first = qox_user_line(1, std::nullopt, false, "primeira");
  struct Case {
    const char* name;
    bool long_line;       // the batch writes a long line on its own before the disk fills
    bool room_then;       // the disk has room again before the person's next line
    const char* told;     // what the note says, told before the next line shown
  };
  for (const Case c : {Case{"mesma resposta", false, false, nullptr},
                       Case{"linha longa antes", true, false, nullptr},
                       Case{"próxima mensagem", false, true, "o fim da resposta anterior"}}) {
    SCOPED_TRACE(c.name);
    fs::remove(chats / "enchimento");
    (void)remove_chat_log(chats, key);
    append_chat_line(chats, index, key, first);
    ASSERT_FALSE(flush_chat_log(chats, key));
    {
      ChatLogBatch batch;
      if (c.long_line) append_chat_line(chats, index, key, answer(std::string(300 * 1024, 'l')));
      fill();
      // More than the room left in the log's last page.
      for (int i = 0; i < 3; ++i) append_chat_line(chats, index, key, answer(std::string(3000, 'p')));
    }
    // Nothing of the batch is kept, the person's line is.
    EXPECT_EQ(chat_log_lines(chats, key), std::vector<std::string>{first});
    if (c.room_then) {
      fs::remove(chats / "enchimento");
      EXPECT_FALSE(append_chat_line(chats, index, key, qox_user_line(2, std::nullopt, false, "segunda")));
    } else {
      // The rest of the answer is not logged, even once there is room.
      fs::remove(chats / "enchimento");
      append_chat_line(chats, index, key, answer(std::string(5000, 'd')));
      EXPECT_EQ(chat_log_lines(chats, key), std::vector<std::string>{first});
    }
    const auto note = flush_chat_log(chats, key);
    ASSERT_TRUE(note.has_value()) << "ninguém foi avisado";
    EXPECT_NE(note->find("O disco encheu"), std::string::npos) << *note;
    EXPECT_NE(note->find(c.told ? c.told : "daqui até o fim desta resposta"), std::string::npos) << *note;
    EXPECT_FALSE(flush_chat_log(chats, key)) << "avisado duas vezes";
  }
}

TEST_F(ChatLogTest, PersonsTimeFallsBackToNow) {
  const char* lines[] = {
      R"({"type":"qox_user","text":"a"})",
      R"({"type":"qox_user","text":"a","at":-3})",
      R"({"type":"qox_user","text":"a","at":1.5})",
      R"({"type":"qox_user","text":"a","at":"9"})",
  };
  for (const char* line : lines) {
    const std::string key = std::string("dir:/") + line;
    const auto before = now_secs();
    append_chat_line(chats, index, key, line);
    const auto& st = index.index.chats.at(key);
    EXPECT_GE(st.at, before) << line;
    EXPECT_LE(st.at, now_secs()) << line;
    EXPECT_EQ(st.began, st.at) << line;
  }
  // A text that is not a string counts with an empty preview.
  append_chat_line(chats, index, "dir:/n", R"({"type":"qox_user","text":5,"at":7})");
  EXPECT_EQ(index.index.chats.at("dir:/n"), (Stat{1, "", "", 7, 7, 0, 0}));
}

TEST_F(ChatLogTest, OrchestrationKeysGetNoStat) {
  append_chat_line(chats, index, "orq:dir:/p", qox_user_line(5, std::nullopt, false, "x"));
  EXPECT_TRUE(index.index.chats.empty());
  EXPECT_FALSE(fs::exists(index.path));
  EXPECT_EQ(chat_log_lines(chats, "orq:dir:/p").size(), 1u);
}

TEST_F(ChatLogTest, SeenOnlyForKnownChats) {
  EXPECT_TRUE(mark_chat_seen(index, "dir:/p", 50));
  EXPECT_FALSE(fs::exists(index.path));
  EXPECT_FALSE(chat_in_index(index, "dir:/p"));
  append_chat_line(chats, index, "dir:/p", qox_user_line(5, std::nullopt, false, "x"));
  EXPECT_TRUE(chat_in_index(index, "dir:/p"));
  EXPECT_TRUE(mark_chat_seen(index, "dir:/p", 50));
  EXPECT_EQ(on_disk().chats.at("dir:/p").seen, 50u);
  EXPECT_TRUE(remove_chat_stat(index, "dir:/p"));
  EXPECT_TRUE(on_disk().chats.empty());
}

TEST_F(ChatLogTest, ReadsRepairInvalidUtf8AndKeepGoing) {
  // One bad byte, a carriage return, blank lines, and a sequence cut at the
  // end of the file.
  put("dir:/p", "{\"a\":\"\xff\"}\r\n  \n{\"b\":1}\n\n{\"c\":\"\xE2\x82");
  const std::vector<std::string> all = {"{\"a\":\"\xEF\xBF\xBD\"}\r", "{\"b\":1}", "{\"c\":\"\xEF\xBF\xBD"};
  EXPECT_EQ(chat_log_lines(chats, "dir:/p"), all);
  const std::vector<std::string> tail = {"{\"a\":\"\xEF\xBF\xBD\"}", "{\"b\":1}", "{\"c\":\"\xEF\xBF\xBD"};
  EXPECT_EQ(chat_log_tail(chats, "dir:/p"), tail);
  EXPECT_EQ(chat_log_tail(chats, "dir:/p", 1), std::vector<std::string>{tail[2]});
}

TEST_F(ChatLogTest, TailReadsTheLast800FromTheEnd) {
  std::string text;
  for (int i = 1; i <= 1000; ++i) text += "{\"n\":" + std::to_string(i) + "}\n" + (i % 7 ? "" : " \n");
  put("dir:/p", text);
  const auto lines = chat_log_tail(chats, "dir:/p");
  ASSERT_EQ(lines.size(), 800u);
  EXPECT_EQ(lines.front(), "{\"n\":201}");
  EXPECT_EQ(lines.back(), "{\"n\":1000}");
  EXPECT_EQ(chat_log_lines(chats, "dir:/p").size(), 1000u);
}

TEST_F(ChatLogTest, TailAcrossHugeLines) {
  const std::string big = "{\"t\":\"" + std::string(10u << 20, 'x') + "\"}";
  put("dir:/p", "{\"n\":1}\n" + big + "\n{\"n\":2}\n" + big + "\n{\"n\":3}");
  const auto lines = chat_log_tail(chats, "dir:/p", 4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], big);
  EXPECT_EQ(lines[1], "{\"n\":2}");
  EXPECT_EQ(lines[2], big);
  EXPECT_EQ(lines[3], "{\"n\":3}");
  EXPECT_EQ(chat_log_tail(chats, "dir:/p", 10).size(), 5u);
}

TEST_F(ChatLogTest, MissingFolderOrSymlinkLogsReadEmptyAndAreNotWrittenThrough) {
  EXPECT_TRUE(chat_log_lines(chats, "dir:/none").empty());
  EXPECT_TRUE(chat_log_tail(chats, "dir:/none").empty());
  fs::create_directories(chat_log_path(chats, "dir:/folder"));
  EXPECT_TRUE(chat_log_lines(chats, "dir:/folder").empty());
  EXPECT_TRUE(chat_log_tail(chats, "dir:/folder").empty());
  append_chat_line(chats, index, "dir:/folder", "{}");
  EXPECT_TRUE(fs::is_directory(chat_log_path(chats, "dir:/folder")));

  // Another chat's log behind a symlink is neither read nor appended to.
  put("dir:/other", "{\"secret\":1}\n");
  fs::create_symlink(chat_log_path(chats, "dir:/other"), chat_log_path(chats, "dir:/link"));
  EXPECT_TRUE(chat_log_lines(chats, "dir:/link").empty());
  EXPECT_TRUE(chat_log_tail(chats, "dir:/link").empty());
  append_chat_line(chats, index, "dir:/link", qox_user_line(1, std::nullopt, false, "x"));
  EXPECT_EQ(log_text("dir:/other"), "{\"secret\":1}\n");
}

// The chats folder itself planted as a link: logs never land behind it.
TEST_F(ChatLogTest, APlantedChatsFolderLinkIsNeverWrittenThrough) {
  const fs::path elsewhere = dir() / "outra";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, chats);
  append_chat_line(chats, index, "dir:/p", "{\"n\":1}");
  flush_chat_logs();
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// One turn adds at most the cap to its log: past it the turn's lines are
// no longer logged and one note line says so (and is handed back to be
// shown); the person's next line starts a new budget.
TEST_F(ChatLogTest, AFloodingTurnStopsAtItsCapWithOneNote) {
  set_chat_log_limits(ChatLogLimits{4096, 0});
  const std::string key = "dir:/p";
  EXPECT_FALSE(append_chat_line(chats, index, key, qox_user_line(1, std::nullopt, false, "vai")));
  const std::string flood = "{\"type\":\"assistant\",\"x\":\"" + std::string(1000, 'a') + "\"}";
  std::vector<std::string> notes;
  for (int i = 0; i < 50; ++i)
    if (auto note = append_chat_line(chats, index, key, flood)) notes.push_back(*note);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("\"qox_note\""), std::string::npos);
  auto lines = chat_log_lines(chats, key);
  ASSERT_EQ(lines.size(), 5u);  // the person's line, three of the flood, the note
  EXPECT_EQ(lines.back(), notes[0]);
  EXPECT_LE(fs::file_size(chat_log_path(chats, key)), 4096u + notes[0].size() + 1);

  EXPECT_FALSE(append_chat_line(chats, index, key, qox_user_line(2, std::nullopt, false, "de novo")));
  EXPECT_FALSE(append_chat_line(chats, index, key, flood));
  lines = chat_log_lines(chats, key);
  EXPECT_EQ(lines.size(), 7u);

  // Under the free-space floor nothing is logged; the person is told once.
  set_chat_log_limits(ChatLogLimits{4096, ~0ull});
  const auto told = append_chat_line(chats, index, key, qox_user_line(3, std::nullopt, false, "cheio"));
  ASSERT_TRUE(told);
  EXPECT_NE(told->find("quase cheio"), std::string::npos);
  EXPECT_FALSE(append_chat_line(chats, index, key, qox_user_line(4, std::nullopt, false, "ainda")));
  EXPECT_EQ(chat_log_lines(chats, key).size(), 7u);
  set_chat_log_limits(ChatLogLimits{});
}

// A log whose end is no whole line: a write that died with the program
// (cut in the middle of a line), or a power cut that kept the file's length
// but not its last bytes (NULs). Readers never show the NULs, and the next
// line follows the last whole line; a whole line that only lacks its line
// break is kept.
TEST_F(ChatLogTest, ALogEndingInNoWholeLineGoesBackToItsLastWholeLine) {
  const std::string whole = "{\"text\":\"inteira\",\"type\":\"qox_user\"}";
  const std::string unbroken = "{\"type\":\"assistant\",\"x\":1}";
  const std::string nuls(300, '\0');
  struct Case {
    std::string name, bytes;
    std::vector<std::string> read_before;  // what readers give before the next line
    std::vector<std::string> kept;         // the lines kept before the next one
  };
  const std::string cut = "{\"type\":\"assistant\",\"mess";
  const std::vector<Case> cases = {
      {"cortada no meio", whole + "\n" + cut, {whole, cut}, {whole}},
      {"NULs depois da última linha", whole + "\n" + nuls, {whole}, {whole}},
      {"NULs no meio de uma linha", whole + "\n" + cut + nuls, {whole}, {whole}},
      {"só NULs", nuls, {}, {}},
      // Ends in a whole line: left as it is, the readers pass the NULs over.
      {"NULs e uma quebra", whole + "\n" + nuls + "\n", {whole}, {whole, nuls}},
      {"inteira sem a quebra", whole + "\n" + unbroken, {whole, unbroken}, {whole, unbroken}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "codex:dir:/cortado" + std::to_string(++n);
    put(key, c.bytes);
    EXPECT_EQ(chat_log_lines(chats, key), c.read_before);
    EXPECT_EQ(chat_log_tail(chats, key), c.read_before);
    const std::string next = qox_user_line(100, std::nullopt, false, "depois");
    append_chat_line(chats, index, key, next);
    std::string expected;
    for (const auto& l : c.kept) expected += l + "\n";
    EXPECT_EQ(log_text(key), expected + next + "\n");
  }
  // NULs a power cut left inside the log, before lines that did reach the
  // disk, are not read as a line either.
  put("dir:/meio", whole + "\n" + nuls + "\n" + unbroken + "\n");
  EXPECT_EQ(chat_log_lines(chats, "dir:/meio"), (std::vector<std::string>{whole, unbroken}));
  EXPECT_EQ(chat_log_tail(chats, "dir:/meio"), (std::vector<std::string>{whole, unbroken}));
}

// A log whose chats folder went away (its chat deleted with the folder)
// before its first flush: closing it to make room for others is no failed
// save of theirs, nor one to tell.
TEST_F(ChatLogTest, ALogWhoseFolderWentAwayIsNoOtherChatsFailedSave) {
  const fs::path gone = dir() / "outra" / "chats";
  ChatIndex other;
  other.path = gone / "index.json";
  append_chat_line(gone, other, "dir:/sumiu", "{\"type\":\"assistant\"}");
  fs::remove_all(dir() / "outra");
  for (int i = 0; i < 20; ++i) {
    const std::string key = "dir:/p" + std::to_string(i);
    EXPECT_FALSE(append_chat_line(chats, index, key, qox_user_line(1, std::nullopt, false, "oi"))) << key;
    EXPECT_FALSE(flush_chat_log(chats, key)) << key;
    EXPECT_EQ(chat_log_lines(chats, key).size(), 1u) << key;
  }
}

TEST_F(ChatLogTest, ALineBreakInsideAnAppendedLineStaysOneLine) {
  append_chat_line(chats, index, "dir:/p", "{\"a\":\n1}");
  EXPECT_EQ(log_text("dir:/p"), "{\"a\": 1}\n");
}

TEST_F(ChatLogTest, IndexWithInvalidUtf8LoadsRepaired) {
  fs::create_directories(chats);
  test::write_text(index.path,
             "{\"folders\":{\"/p\":{\"cwd\":\"/p\",\"title\":\"T\xe9tulo\",\"context\":\"\",\"at\":3}},"
             "\"chats\":{\"dir:/p\":{\"messages\":1,\"first\":\"a\",\"last\":\"a\",\"began\":1,\"at\":1,\"answered\":0,"
             "\"seen\":9}}}");
  const auto loaded = load_chats_index(index.path);
  ASSERT_EQ(loaded.folders.size(), 1u);
  EXPECT_EQ(loaded.folders.at("/p").title, "T\xEF\xBF\xBDtulo");
  EXPECT_EQ(loaded.chats.at("dir:/p").seen, 9u);
  EXPECT_TRUE(fs::exists(index.path));
}

TEST_F(ChatLogTest, UnreadableIndexIsKeptAsideBeforeTheNextWrite) {
  fs::create_directories(chats);
  const std::string broken =
      R"({"folders":{},"chats":{"dir:/p":{"messages":1,"last":"a","began":1,"at":1}}})";  // no "first"
  test::write_text(index.path, broken);
  index.index = load_chats_index(index.path);
  EXPECT_TRUE(index.index.chats.empty());
  append_chat_line(chats, index, "dir:/q", qox_user_line(4, std::nullopt, false, "nova"));
  EXPECT_EQ(on_disk().chats.size(), 1u);
  bool kept = false;
  for (const auto& e : fs::directory_iterator(chats)) {
    if (e.path().filename().string().starts_with("index.json.bad-")) {
      kept = true;
      EXPECT_EQ(read_file(e.path()).value_or(""), broken);
    }
  }
  EXPECT_TRUE(kept);
}

TEST(ChatPreview, Cases) {
  const std::string s160(160, 'a');
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"  um\n\n  dois\t ", "um dois"},
      {"", ""},
      {" \n ", ""},
      {s160, s160},
      {s160 + "b", s160 + "\xE2\x80\xA6"},
      {std::string(80, 'a') + " " + std::string(80, 'b'), std::string(80, 'a') + " " + std::string(79, 'b') + "\xE2\x80\xA6"},
      // Characters, not bytes: 161 two-byte letters cut after 160.
      {[] { std::string s; for (int i = 0; i < 161; ++i) s += "\xC3\xA9"; return s; }(),
       [] { std::string s; for (int i = 0; i < 160; ++i) s += "\xC3\xA9"; return s + "\xE2\x80\xA6"; }()},
      // Unicode spaces split words too (no-break space, ideographic space).
      {"a\xC2\xA0" "b\xE3\x80\x80" "c", "a b c"},
  };
  for (const auto& c : cases) EXPECT_EQ(preview_text(c.in), c.want) << c.in;
}

TEST(ChatTranscript, PersonAndMainAgentInOrder) {
  const std::vector<std::string> lines = {
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"antes"}]}})",
      R"({"type":"qox_user","at":10,"text":"pergunta"})",
      "não é json",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":" um "},{"type":"tool_use","id":"t","name":"Bash","input":{}},{"type":"text","text":"dois"},{"type":"text","text":"  "}]}})",
      R"({"type":"assistant","parent_tool_use_id":"t","message":{"content":[{"type":"text","text":"sub"}]}})",
      R"({"type":"assistant","parent_tool_use_id":null,"message":{"content":"texto puro"}})",
      R"({"type":"result","result":"fim"})",
      R"({"type":"qox_user","at":-1,"text":5})",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"depois"}]}})",
  };
  const std::vector<TranscriptEntry> want = {
      {0, false, "antes"}, {10, true, "pergunta"}, {10, false, " um \n\ndois"}, {10, true, ""}, {10, false, "depois"},
  };
  EXPECT_EQ(read_transcript_text(lines), want);
}

}  // namespace
}  // namespace qox
