// The relay's fast path must decide exactly as the parsed path did: the line
// scan against a full parse (same lines accepted, same type, same answer
// texts and edited files), the quick substring test and the one-pass facts
// of a line against plain finds, and batched log appends against the order of the calls.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <random>
#include <thread>

#include "platform/utf8.h"
#include "session/chat_key.h"
#include "session/chat_log.h"
#include "session/stream.h"
#include "session/text.h"
#include "support/test_support.h"

namespace qox {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;

// What the session read of an assistant line when every line was parsed.
AssistantContent oracle(const Json& line) {
  // The reference is built with plain lookups in a full parse, for expect_same to hold the scan's
  // fields against. The line's type is not looked at, so a "user" line with a content array is
  // read in the same way as an "assistant" one. Each early return leaves has_content unset and
  // both lists empty.
  AssistantContent a;
  a.main_agent = true;
  if (!line.is_object()) return a;
  // An absent or null parent means the main agent. Any other value means a subagent, even a falsy
  // one: the sample with "parent_tool_use_id":0 gives false.
  if (const auto p = line.find("parent_tool_use_id"); p != line.end() && !p->is_null()) a.main_agent = false;
  const auto msg = line.find("message");
  if (msg == line.end() || !msg->is_object()) return a;
  const auto content = msg->find("content");
  if (content == msg->end() || !content->is_array()) return a;
  // Set as soon as content is an array, so an empty one counts as content with no texts.
  a.has_content = true;
  a.texts = line_type_text(*content);
  // Elements such as 5, null or "x" are passed over here, yet they count in the block total that
  // expect_same compares with the array's size.
  for (const auto& b : *content) {
    if (!b.is_object()) continue;
    const auto type = b.find("type");
    const auto name = b.find("name");
    // Both must be strings before get<std::string>() below, which throws on a number such as the
    // sample's "name":7.
    if (type == b.end() || name == b.end() || !type->is_string() || !name->is_string()) continue;
    const std::string n = name->get<std::string>();
    if (*type != "tool_use" || (n != "Edit" && n != "Write" && n != "MultiEdit" && n != "NotebookEdit")) continue;
    const auto input = b.find("input");
    if (input == b.end() || !input->is_object()) continue;
    const auto fp = input->find("file_path");
    const auto np = input->find("notebook_path");
    // A string file_path wins, and notebook_path is tried only without one. The "files" list is
    // then added after it, skipping what is not a string:
    // {"file_path":"/m","files":["/f1",2,"/f2"]} gives /m, /f1, /f2.
    if (fp != input->end() && fp->is_string()) a.edited.push_back(fp->get<std::string>());
    else if (np != input->end() && np->is_string()) a.edited.push_back(np->get<std::string>());
    if (const auto files = input->find("files"); files != input->end() && files->is_array())
      for (const auto& f : *files)
        if (f.is_string()) a.edited.push_back(f.get<std::string>());
  }
  return a;
}

// The typed text of a main-agent text delta, when the parsed line is one.
std::optional<std::pair<std::int64_t, std::string>> typed_oracle(const Json& line) {
  // The object test comes first because the samples also hold a bare array, string and number, on
  // which the lookups below have no keys to find.
  if (!line.is_object() || stream_line_type(line) != "stream_event") return std::nullopt;
  if (const auto p = line.find("parent_tool_use_id"); p != line.end() && !p->is_null()) return std::nullopt;
  const auto ev = line.find("event");
  if (ev == line.end() || !ev->is_object()) return std::nullopt;
  const auto type = ev->find("type");
  const auto index = ev->find("index");
  const auto delta = ev->find("delta");
  // Each iterator is held against end() before it is dereferenced, so the order inside the
  // condition matters. An index of -2 passes as an integer, while 1.5 makes the line not typed.
  if (type == ev->end() || *type != "content_block_delta" || index == ev->end() || !index->is_number_integer())
    return std::nullopt;
  if (delta == ev->end() || !delta->is_object()) return std::nullopt;
  const auto dtype = delta->find("type");
  const auto text = delta->find("text");
  // An empty string is still typed text: the sample with index -2 gives the pair (-2, ""), which
  // differs from nullopt.
  if (dtype == delta->end() || *dtype != "text_delta" || text == delta->end() || !text->is_string()) return std::nullopt;
  return std::make_pair(index->get<std::int64_t>(), text->get<std::string>());
}

// Holds one line's scan against its full parse, then scans it twice more with the UTF-8 answer
// passed in. The return type must stay void for ASSERT_ to compile, and a failed ASSERT_ leaves
// only this function, so a looping caller goes on unless it checks for failure itself.
void expect_same(const std::string& line, StreamLineScan& scan) {
  const auto parsed = parse_stream_line(line);
  const bool ok = scan_stream_line(line, scan);
  ASSERT_EQ(ok, parsed.has_value()) << line;
  // Both sides refused the line, so there is no parsed value to compare and the scan's fields are
  // not looked at.
  if (!ok) return;
  EXPECT_EQ(scan.type, stream_line_type(*parsed)) << line;
  const AssistantContent want = oracle(*parsed);
  EXPECT_EQ(scan.assistant.main_agent, want.main_agent) << line;
  EXPECT_EQ(scan.assistant.has_content, want.has_content) << line;
  // The reference's has_content proves that message and content exist. Without this guard the at()
  // calls below would throw on lines that lack them.
  if (want.has_content) {
    EXPECT_EQ(scan.assistant.texts, want.texts) << line;
    EXPECT_EQ(scan.assistant.edited, want.edited) << line;
    EXPECT_EQ(scan.assistant.blocks, parsed->at("message").at("content").size()) << line;
  }
  const auto typed = typed_oracle(*parsed);
  EXPECT_EQ(scan.typed, typed.has_value()) << line;
  // Both sides are needed: a mismatch was already reported above without stopping, and an empty
  // optional must not be dereferenced.
  if (typed && scan.typed) {
    EXPECT_EQ(scan.typed_index, typed->first) << line;
    EXPECT_EQ(scan.typed_text, typed->second) << line;
  }
  // The line's UTF-8 check handed in (as a reader's batch does) reads the
  // same; a line taken as unchecked has each string checked on its own.
  for (const bool known : {line_facts(line).valid_utf8, false}) {
    // A fresh scan, unlike the caller's reused one. Equal results therefore also show that nothing
    // of an earlier line leaked into the reused scan.
    StreamLineScan again;
    ASSERT_TRUE(scan_stream_line(line, again, known)) << line;
    EXPECT_EQ(again.type, scan.type) << line;
    EXPECT_EQ(again.assistant.texts, scan.assistant.texts) << line;
    EXPECT_EQ(again.assistant.edited, scan.assistant.edited) << line;
    EXPECT_EQ(again.typed, scan.typed) << line;
    // A reused scan keeps its last typed text when the line is not typed.
    if (scan.typed) EXPECT_EQ(again.typed_text, scan.typed_text) << line;
  }
}

// The order matters: the mutation test draws its base lines from the first sixteen entries, all
// well-formed, so a new line placed among them pushes another out. Lines with a repeated key, such
// as "content" given as an array and then as 7, hold the scan to whichever value the parse keeps.
std::vector<std::string> sample_lines() {
  std::vector<std::string> lines = {
      R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"olá"},{"type":"text","text":"  "},{"type":"tool_use","name":"Edit","input":{"file_path":"/a.txt"}}]},"parent_tool_use_id":null})",
      R"({"message":{"content":[{"text":"fim","type":"text"}]},"type":"assistant"})",
      R"({"type":"assistant","parent_tool_use_id":"toolu_1","message":{"content":[{"type":"text","text":"sub"}]}})",
      R"({"type":"assistant","parent_tool_use_id":0,"message":{"content":[]}})",
      R"({"type":"assistant","message":{"content":"só texto"}})",
      R"({"type":"assistant","message":[1,2]})",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"}]},"message":{"content":[{"type":"text","text":"b"}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"}],"content":7}})",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"a","text":"b","type":"tool_use"}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"te\u0078t","text":"a\"b\\c\u00e9\ud83d\ude00"}, 5, null, "x"]}})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"NotebookEdit","input":{"notebook_path":"/n.ipynb"}},{"type":"tool_use","name":"MultiEdit","input":{"file_path":"/m","files":["/f1",2,"/f2"]}},{"type":"tool_use","name":"Read","input":{"file_path":"/r"}},{"type":"tool_use","name":7,"input":{"file_path":"/x"}},{"type":"tool_use","name":"Write","input":[1]},{"type":"tool_use","name":"Write"}]}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"oi\n`a`"}},"session_id":"s","parent_tool_use_id":null,"uuid":"u"})",
      R"({"type":"user","message":{"content":[{"type":"tool_result","content":"ok"}]}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"oi"}}})",
      R"({"parent_tool_use_id":null,"event":{"delta":{"text":"\u00e9\ud83d\ude00","type":"text_delta"},"index":3,"type":"content_block_delta"},"type":"stream_event"})",
      R"({"type":"stream_event","parent_tool_use_id":"toolu_1","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"sub"}}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{"}}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":-2,"delta":{"type":"text_delta","text":""}}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":1.5,"delta":{"type":"text_delta","text":"x"}}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":7}}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a","text":"b"}},"event":5})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}},"type":"assistant"})",
      R"({"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}}})",
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"text":"a\u0000b","type":"text_delta"}}})",
      R"({"type":"user","message":{"content":[{"type":"tool_result","content":"ok"}]}})",
      R"({"type":7})",
      R"({"type":"a","type":null})",
      R"({"type":null,"type":"result"})",
      R"({"nested":{"type":"assistant"}})",
      R"(["type","assistant"])",
      R"("assistant")",
      R"(12345678901234567890123456789)",
      R"({"n":-0.5e-3,"big":123456789012345678901234567890,"t":true,"f":false})",
      R"(  {"type":"system","subtype":"init"}   )",
      R"({"type":"assistant",})",
      R"({"type":"assistant"} x)",
      R"({"type":"assistant")",
      "{\"type\":\"a\tb\"}",
      R"({"type":"\x"})",
      R"({"type":"\ud800"})",
      R"({"a":01})",
      R"({"a":.5})",
      R"({"a":[1,]})",
      R"({'a':1})",
      R"({"a" 1})",
      R"()",
      R"(nul)",
      R"({"a":tru})",
  };
  // Nesting around the reader's bound.
  for (int depth : {126, 127, 128, 129}) {
    // The enclosing object adds one level, so 126 to 129 brackets make 127 to 130 levels open at
    // once. Accepted or refused, the scan must side with the parse at each.
    std::string deep(static_cast<std::size_t>(depth), '[');
    deep += std::string(static_cast<std::size_t>(depth), ']');
    lines.push_back(R"({"type":"user","x":)" + deep + "}");
  }
  return lines;
}

// One scan goes through all the lines in order, so a field left over from the line before shows up
// as a difference. The typed "oi" delta, for instance, is followed by a "user" line, for which
// typed must be false again.
TEST(StreamScan, DecidesAsTheFullParseDoes) {
  StreamLineScan scan;  // reused, as the reader reuses it
  for (const auto& line : sample_lines()) expect_same(line, scan);
}

TEST(StreamScan, MutatedLinesStillDecideAsTheFullParseDoes) {
  // Cuts, dropped bytes and replaced bytes of real-looking lines: whatever
  // the scan accepts, the parse accepts, and both read the same.
  std::mt19937 rng(24);
  // Structure marks, the letters of escapes and literals, digits, a raw control byte, and the two
  // bytes of "é" as separate picks, so that one replacement can leave half a character.
  const std::string alphabet = "{}[]\",:\\ntfu0123456789.-eE \x01\xC3\xA9";
  StreamLineScan scan;
  const auto base = sample_lines();
  for (int round = 0; round < 20000; ++round) {
    // Sixteen is the number of leading samples used as bases, not the size of the list.
    std::string line = base[rng() % 16];
    const int edits = 1 + static_cast<int>(rng() % 3);
    // A cut at position 0 empties the line, and the next edit would then take a remainder by zero.
    for (int e = 0; e < edits && !line.empty(); ++e) {
      const std::size_t at = rng() % line.size();
      switch (rng() % 3) {
        case 0: line.erase(at, 1); break;
        case 1: line[at] = alphabet[rng() % alphabet.size()]; break;
        default: line.resize(at); break;
      }
    }
    repair_utf8(line);  // the reader hands out repaired lines only
    expect_same(line, scan);
    // expect_same cannot end this loop by itself. Stopping here keeps the report to the first line
    // that differs, and the fixed seed brings the same line up again on the next run.
    if (HasFailure()) return;
  }
}

TEST(StreamScan, QuickSearchFindsWhatFindFinds) {
  std::mt19937 rng(7);
  // With so few characters, many texts hold a needle's beginning without its end, which a search
  // by first bytes alone would take for a match.
  const std::string alphabet = "\"qox_turn\"ab";
  for (int round = 0; round < 20000; ++round) {
    std::string text(rng() % 70, ' ');
    for (auto& c : text) c = alphabet[rng() % alphabet.size()];
    // Needles are 2 to 10 characters and texts 0 to 69, so some needles are longer than the text
    // and must not be found.
    std::string needle(2 + rng() % 9, ' ');
    for (auto& c : needle) c = alphabet[rng() % alphabet.size()];
    // About one round in four plants the needle, since long ones rarely turn up by chance. The
    // strict size comparison keeps the remainder's divisor above zero, and the replacement leaves
    // the text's length as it was.
    if (rng() % 4 == 0 && text.size() > needle.size()) text.replace(rng() % (text.size() - needle.size()), needle.size(), needle);
    ASSERT_EQ(contains_text(text, needle), text.find(needle) != std::string::npos) << text << " / " << needle;
  }
  EXPECT_TRUE(contains_text(R"({"type":"qox_turn"})", "\"qox_turn\""));
  // A near miss: the line matches up to "qox_tur and then has a quote where the needle has an n.
  EXPECT_FALSE(contains_text(R"({"type":"qox_tur"})", "\"qox_turn\""));
}

TEST(StreamScan, LineFactsAgreeWithSearchesOfTheLine) {
  // Pieces that put the names, line breaks and multi-byte sequences (whole,
  // cut or ill-formed) anywhere, across the pass's sixteen-byte blocks too.
  std::mt19937 rng(5);
  // Neighbouring pieces can join into what neither holds alone: a lone quote followed by qox_
  // makes the searched name, and \xC3 followed by \x80 makes one valid character. The expected
  // facts are therefore computed from the finished line, not from the pieces drawn.
  const std::string pieces[] = {"\"qox_", "\"can_use_tool\"", "\"can_use_tool", "qox_", "\"q", "\"c", "\"",
                                "\n", "\r", "ção", "\xF0\x9F\x98\x80", "\xC3", "\x80", "\xED\xA0\x80", "\xE2\x82",
                                "abcdefgh", "{\"type\":\"assistant\"}"};
  for (int round = 0; round < 20000; ++round) {
    std::string line;
    const int n = static_cast<int>(rng() % 14);
    for (int i = 0; i < n; ++i) line += pieces[rng() % std::size(pieces)];
    // These values are given by position, so reordering the fields of LineFacts would silently
    // change what each one is compared with.
    LineFacts want{valid_utf8(line), line.find('\n') != std::string::npos,
                   line.find("\"qox_") != std::string::npos, line.find("\"can_use_tool\"") != std::string::npos};
    want.raw_return = line.find('\r') != std::string::npos;
    ASSERT_EQ(line_facts(line), want) << line;
  }
}

// Ties the check to the repair: a text is valid exactly when repairing it changes nothing.
// LineFactsAgreeWithSearchesOfTheLine takes valid_utf8 as its own reference, so it leans on this
// test.
TEST(StreamScan, Utf8CheckAgreesWithARepairByteByByte) {
  std::mt19937 rng(11);
  const std::string pieces[] = {"a", "ção", "\xF0\x9F\x98\x80", "\xC3", "\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                                "        ", "\xE2\x82"};
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) text += pieces[rng() % std::size(pieces)];
    std::string repaired = text;
    // The repair works in place, so it gets a copy and the original stays for the comparison.
    repair_utf8(repaired);
    // A valid text is left alone by the repair, an invalid one is not.
    ASSERT_EQ(valid_utf8(text), repaired == text) << text;
  }
}

// Trimming reads a text's two ends only; it cuts what a walk over every
// character cuts, white space of any width included.
TEST(StreamScan, TrimCutsWhatAWalkOverTheWholeTextCuts) {
  // The slow reference: next_code_point moves i past the character it reads, so "at" keeps where
  // that character began. A start equal to the size means nothing but white space so far. For " a
  // b " start becomes 1 and end finishes at 4, giving "a b" with its inner space kept.
  auto walk = [](std::string_view text) {
    std::size_t i = 0, start = text.size(), end = 0;
    while (i < text.size()) {
      const std::size_t at = i;
      if (!is_white_space(next_code_point(text, i))) {
        if (start == text.size()) start = at;
        end = i;
      }
    }
    return start == text.size() ? std::string_view() : text.substr(start, end - start);
  };
  // Each part is a whole character of one to four bytes, so the texts are always valid UTF-8. Some
  // share leading bytes, as \xE2\x80\xA8 and \xE2\x80\x8B do, so a trim going backwards has to
  // read the whole character before judging it.
  const std::vector<std::string> parts = {" ", "\n", "\t", "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\xA8", "a", "é",
                                          "😀", "\xE2\x80\x8B", "\r", "\v"};
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 7);
    for (int k = 0; k < n; ++k) text += parts[rng() % parts.size()];
    ASSERT_EQ(trim_view(text), walk(text)) << round;
  }
}

class ChatLogBatchTest : public test::TempDirTest {
 protected:
  fs::path chats() const { return dir() / "chats"; }
  // The batch is not passed in: a ChatLogBatch alive in the calling thread is what makes these
  // appends gather, and without one the same call is a plain append.
  void add(const std::string& key, const std::string& line) { append_chat_line(chats(), index, key, line); }
  ChatIndex index;
};

TEST_F(ChatLogBatchTest, BatchedLinesKeepTheOrderOfEveryAppendAndEveryRead) {
  const std::string key = chat_key_for(AgentKind::claude, "/p");
  {
    // The inner block sets the batch's lifetime. It must close before the file is read directly
    // below, because the last line is written only at the batch's end.
    ChatLogBatch batch;
    add(key, R"({"n":1})");
    add(key, R"({"n":2})");
    // A read meets every line appended so far.
    EXPECT_EQ(chat_log_lines(chats(), key), (std::vector<std::string>{R"({"n":1})", R"({"n":2})"}));
    add(key, R"({"n":3})");
    // Another thread's append lands after what this one gathered.
    std::thread([&] { add(key, R"({"n":4})"); }).join();
    add(key, R"({"n":5})");
    EXPECT_EQ(chat_log_tail(chats(), key, 2), (std::vector<std::string>{R"({"n":4})", R"({"n":5})"}));
    add(key, R"({"n":6})");
    // A long line (a long answer) is written at once, after what waits.
    add(key, R"({"n":7,"t":")" + std::string(300000, 'x') + R"("})");
    add(key, R"({"n":8})");
  }
  // The batch's end writes the rest.
  std::string text;
  {
    // A plain stream reads what is really in the file, where chat_log_lines would first bring in
    // lines still waiting.
    std::ifstream in(chat_log_path(chats(), key));
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(text, "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n{\"n\":4}\n{\"n\":5}\n{\"n\":6}\n{\"n\":7,\"t\":\"" +
                      std::string(300000, 'x') + "\"}\n{\"n\":8}\n");
}

TEST_F(ChatLogBatchTest, ARemovedLogDropsWhatWasGathered) {
  const std::string key = chat_key_for(AgentKind::codex, "/p");
  {
    ChatLogBatch batch;
    // Still only gathered when the log is removed. Were it kept, it would come back in the new
    // file ahead of the "new" line.
    add(key, R"({"old":1})");
    ASSERT_TRUE(remove_chat_log(chats(), key));
    add(key, R"({"new":1})");
    // Writes in the middle of the batch, so the file exists and nothing of this line is left
    // waiting when the file is unlinked below.
    flush_chat_logs();
    EXPECT_EQ(chat_log_lines(chats(), key), (std::vector<std::string>{R"({"new":1})"}));
    // A log unlinked by someone else is opened again at the next write.
    fs::remove(chat_log_path(chats(), key));
    // On POSIX systems a write to a file that is open but unlinked succeeds and is lost with it.
    // This line is found afterwards only if the log is opened anew by its path.
    add(key, R"({"new":2})");
  }
  // Only the second line is left, since the first went with the unlinked file.
  EXPECT_EQ(chat_log_lines(chats(), key), (std::vector<std::string>{R"({"new":2})"}));
  // Lines with a raw line break or invalid UTF-8 stay one repaired record.
  add(key, "{\"a\":\n1,\"b\":\"\xFF\"}");
  // The raw line break became a space and the byte \xFF became U+FFFD. Had the break been kept,
  // the last record would be only the half that starts at 1.
  EXPECT_EQ(chat_log_lines(chats(), key).back(), "{\"a\": 1,\"b\":\"\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace qox
