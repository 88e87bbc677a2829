// The agent event stream: the program's own lines (golden texts), line
// types, and the line reader on real pipes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "session/stream.h"
#include "support/test_support.h"

namespace qox {
namespace {

TEST(Stream, ProgramLinesAreGolden) {
  struct Case {
    std::string got, want;
  };
  const nlohmann::json input = {{"command", "ls"}, {"a", {{"z", 1}, {"b", 2}}}};
  const Case cases[] = {
      {qox_user_line(17, std::vector<std::string>{"/a.txt"}, false, "oi"),
       R"({"at":17,"files":["/a.txt"],"text":"oi","type":"qox_user"})"},
      {qox_user_line(17, std::vector<std::string>{}, true, "x"),
       R"({"at":17,"files":[],"queued":true,"text":"x","type":"qox_user"})"},
      {qox_user_line(17, std::vector<std::string>{}, true, "x", false, {}, true),
       R"({"at":17,"files":[],"leaving":true,"queued":true,"text":"x","type":"qox_user"})"},
      {qox_user_line(17, std::nullopt, false, "x", true, {}, true), R"({"at":17,"text":"x","type":"qox_user"})"},
      {qox_user_line(0, std::nullopt, false, "sem arquivos"), R"({"at":0,"text":"sem arquivos","type":"qox_user"})"},
      {qox_turn_line(std::nullopt, false, false), R"({"error":null,"signed_out":false,"stopped":false,"type":"qox_turn"})"},
      {qox_turn_line(std::string("O Kilo não conseguiu responder."), true, false),
       R"({"error":"O Kilo não conseguiu responder.","signed_out":true,"stopped":false,"type":"qox_turn"})"},
      {qox_perm_line(true, "rule", input, "r1", "Bash", nullptr),
       R"({"allow":true,"by":"rule","input":{"a":{"b":2,"z":1},"command":"ls"},"request_id":"r1","tool_name":"Bash","tool_use_id":null,"type":"qox_perm"})"},
      {qox_queue_line(0, false, {"a", "b\nc"}), R"({"dropped":0,"sending":false,"texts":["a","b\nc"],"type":"qox_queue"})"},
      {qox_queue_line(3, false, {}), R"({"dropped":3,"sending":false,"texts":[],"type":"qox_queue"})"},
      {qox_dropped_note_line(1), R"({"dropped":1,"text":"A mensagem que esperava foi cancelada.","type":"qox_note"})"},
      {qox_dropped_note_line(3), R"({"dropped":3,"text":"As mensagens que esperavam foram canceladas.","type":"qox_note"})"},
      {qox_note_line("Não deu para retomar a conversa anterior, então comecei uma nova."),
       R"({"text":"Não deu para retomar a conversa anterior, então comecei uma nova.","type":"qox_note"})"},
      {qox_memory_line(2, AgentKind::antigravity, "bloco"),
       R"({"news":2,"provider":"antigravity","text":"bloco","type":"qox_memory"})"},
      {write_sorted(interrupt_request(1700000000123)),
       R"({"request":{"subtype":"interrupt"},"request_id":"qox-1700000000123","type":"control_request"})"},
      // Invalid UTF-8 in a text the program writes becomes U+FFFD.
      {qox_note_line("a\xff" "b"), "{\"text\":\"a\xEF\xBF\xBD" "b\",\"type\":\"qox_note\"}"},
      {qox_user_line(1, std::nullopt, false, "aspas \" e \\ e \t"),
       R"({"at":1,"text":"aspas \" e \\ e \t","type":"qox_user"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Stream, LineTypes) {
  struct Case {
    const char* line;
    bool parses;
    const char* type;
  };
  const Case cases[] = {
      {R"({"type":"assistant","message":{}})", true, "assistant"},
      {R"({})", true, ""},
      {R"({"type":5})", true, ""},
      {R"({"type":null})", true, ""},
      {R"([1,2])", true, ""},
      {R"("qox_turn")", true, ""},
      {"texto solto", false, ""},
      {R"({"type":"result")", false, ""},
      {R"({"type":"a"} x)", false, ""},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_stream_line(c.line);
    EXPECT_EQ(parsed.has_value(), c.parses) << c.line;
    if (parsed) {
      EXPECT_EQ(stream_line_type(*parsed), c.type) << c.line;
    }
  }
}

// The lines of `bytes` written to a pipe, through next() or, with `batches`,
// through next_batch (whose facts must be those of the line handed out).
std::vector<std::string> read_all(const std::string& bytes, std::size_t max_line = LineReader::kDefaultMaxLine,
                                  bool batches = false) {
  auto pipe = test::fed_pipe(bytes);
  LineReader reader(pipe.fd, max_line);
  std::vector<std::string> lines;
  if (batches) {
    LineBatch batch;
    while (reader.next_batch(batch)) {
      EXPECT_FALSE(batch.lines.empty());
      for (const auto& l : batch.lines) {
        EXPECT_EQ(l.facts, line_facts(l.text));
        lines.emplace_back(l.text);
      }
    }
  } else {
    while (auto line = reader.next()) lines.push_back(std::move(*line));
  }
  pipe.writer.join();
  ::close(pipe.fd);
  return lines;
}

TEST(Stream, ReaderFramesLines) {
  using V = std::vector<std::string>;
  EXPECT_EQ(read_all("a\nb\r\n\nc"), (V{"a", "b", "", "c"}));
  EXPECT_EQ(read_all("a\r\r\n"), (V{"a\r"}));
  EXPECT_EQ(read_all(""), V{});
  EXPECT_EQ(read_all("\n"), V{""});
  // Invalid UTF-8 becomes U+FFFD and the lines after it still arrive; a
  // sequence cut by the end of the stream too.
  EXPECT_EQ(read_all("x\xC3(\nok\n\xE2\x82"), (V{"x\xEF\xBF\xBD(", "ok", "\xEF\xBF\xBD"}));
}

TEST(Stream, BatchesGiveTheLinesOneByOneGives) {
  // Fixed cases, then streams long enough that reads end inside lines: a
  // "\r" before the "\n", a multi-byte or ill-formed sequence, a line past
  // the bound may each be cut by a read.
  const std::string fixed[] = {"a\nb\r\n\nc", "a\r\r\n", "", "\n", "\r", "x\xC3(\nok\n\xE2\x82"};
  for (const auto& bytes : fixed) EXPECT_EQ(read_all(bytes, LineReader::kDefaultMaxLine, true), read_all(bytes)) << bytes;
  std::mt19937 rng(3);
  const std::string pieces[] = {"\n", "\r\n", "\r", "ção", "\xC3", "\xE2\x82", "\"qox_turn\"", std::string(5000, 'x'),
                                std::string(70000, 'y'), "{\"type\":\"assistant\"}\n"};
  for (int round = 0; round < 6; ++round) {
    std::string bytes;
    while (bytes.size() < 400000) bytes += pieces[rng() % std::size(pieces)];
    for (const std::size_t max_line : {LineReader::kDefaultMaxLine, std::size_t{100}}) {
      const auto one_by_one = read_all(bytes, max_line);
      ASSERT_EQ(read_all(bytes, max_line, true), one_by_one) << round << " " << max_line;
    }
  }
}

TEST(Stream, BatchesOfLinesOfMegabytesGiveTheLinesOneByOneGives) {
  // Lines past a megabyte are read straight into a buffer of their own:
  // ends of such lines inside a read, a "\r" or a multi-byte sequence cut
  // by a read, a bound that falls inside one, one left open at the end.
  std::mt19937 rng(5);
  const std::string pieces[] = {"\n", "\r\n", "ção\n", "\xC3", std::string(300000, 'a'),
                                std::string(1100000, 'b'), std::string(2500000, 'c') + "\r", "fim\n"};
  for (int round = 0; round < 4; ++round) {
    std::string bytes;
    while (bytes.size() < 9000000) bytes += pieces[rng() % std::size(pieces)];
    if (round == 3) bytes += std::string(3000000, 'd');  // no end
    for (const std::size_t max_line : {LineReader::kDefaultMaxLine, std::size_t{1500000}, std::size_t{100}}) {
      const auto one_by_one = read_all(bytes, max_line);
      ASSERT_EQ(read_all(bytes, max_line, true), one_by_one) << round << " " << max_line;
    }
  }
}

TEST(Stream, ReaderKeepsHugeLinesAndBoundsLongerOnes) {
  const std::string big(10u << 20, 'x');
  for (const bool batches : {false, true}) {
    auto lines = read_all(big + "\nfim\n", LineReader::kDefaultMaxLine, batches);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], big);
    EXPECT_EQ(lines[1], "fim");
  }
  // Past the bound, the line keeps its head and the pipe is drained to the
  // next line.
  for (const std::size_t bound : {std::size_t{1000}, std::size_t{3u << 20}}) {
    for (const bool batches : {false, true}) {
      const auto lines = read_all(big + "\nfim", bound, batches);
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[0], std::string(bound, 'x'));
      EXPECT_EQ(lines[1], "fim");
    }
  }
}

}  // namespace
}  // namespace qox
