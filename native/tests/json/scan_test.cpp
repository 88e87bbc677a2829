// The reader's block-at-a-time scans give the byte-at-a-time answers: the
// same UTF-8 verdict, the same first special byte, and through the reader
// the same values and error positions wherever a string falls across the
// 16- and 64-byte blocks.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "fixtures.h"
#include "json/text_scan.h"
#include "platform/utf8.h"

namespace {

// A short byte string and the verdict that both UTF-8 checks must reach on it.
struct Seq {
  std::string bytes;
  bool valid;
};

// The nine valid sequences must stay in front, because the random texts below pick a valid one by
// taking an index modulo 9. They sit at the edges of the permitted ranges. Among the rest are
// overlong forms (C0 80, E0 9F BF), surrogates (ED A0 80), values above U+10FFFF (F4 90 80 80),
// stray continuation bytes and sequences cut short.
const Seq kSequences[] = {
    {"\xC2\x80", true},         {"\xDF\xBF", true},          {"\xE0\xA0\x80", true},
    {"\xED\x9F\xBF", true},     {"\xEE\x80\x80", true},      {"\xEF\xBF\xBF", true},
    {"\xF0\x90\x80\x80", true}, {"\xF3\xBF\xBF\xBF", true},  {"\xF4\x8F\xBF\xBF", true},
    {"\x80", false},            {"\xBF", false},             {"\xC0\x80", false},
    {"\xC1\xBF", false},        {"\xC2", false},             {"\xC2\x41", false},
    {"\xC2\x80\x80", false},    {"\xE0\x80\x80", false},     {"\xE0\x9F\xBF", false},
    {"\xED\xA0\x80", false},    {"\xED\xBF\xBF", false},     {"\xE1\x80", false},
    {"\xE1\x80\xC2\x80", false}, {"\xF0\x80\x80\x80", false}, {"\xF0\x8F\xBF\xBF", false},
    {"\xF4\x90\x80\x80", false}, {"\xF5\x80\x80\x80", false}, {"\xF1\x80\x80", false},
    {"\xFF", false},            {"\xFE\x80", false},
};

TEST(JsonScan, Utf8BlocksAgreeWithTheExactCheck) {
  const std::string filler(200, 'a');
  for (const Seq& s : kSequences) {
    // Offsets up to 140 carry a sequence of at most four bytes across the block edges at 16, 64
    // and 128, with at least 60 filler bytes behind it in the uncut text.
    for (std::size_t at = 0; at <= 140; ++at) {
      // Inside ASCII text, and cut right after the sequence.
      for (const std::string& text : {filler.substr(0, at) + s.bytes + filler.substr(at),
                                     filler.substr(0, at) + s.bytes}) {
        EXPECT_EQ(qox::json::utf8_valid_blocks(text), s.valid) << "at " << at << " of " << text.size();
        EXPECT_EQ(qox::valid_utf8(text), s.valid) << "at " << at << " of " << text.size();
      }
    }
  }
  EXPECT_TRUE(qox::json::utf8_valid_blocks(""));
  // Texts made of sequence pieces, whole or cut, against the exact check.
  std::mt19937 rng(7);
  // Bytes on either side of the limits UTF-8 sets for lead and continuation bytes, where a range
  // check that is off by one would show.
  const unsigned char bytes[] = {'a', ' ', 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xC3,
                                 0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF3, 0xF4, 0xF5, 0xFF};
  // Both ends of the distribution are inclusive, hence the - 1.
  std::uniform_int_distribution<std::size_t> pick_seq(0, std::size(kSequences) - 1);
  std::uniform_int_distribution<std::size_t> pick_byte(0, std::size(bytes) - 1);
  std::uniform_int_distribution<int> what(0, 9);
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    // Lengths run from 0 to 299 and start over; the last piece may overshoot by up to three bytes.
    const std::size_t size = n % 300;
    while (text.size() < size) {
      // Of ten draws, four add an ASCII letter, four a valid sequence and two a single raw byte,
      // so valid and broken texts both occur.
      const int w = what(rng);
      if (w < 4)
        text += 'x';
      else if (w < 8)
        text += kSequences[pick_seq(rng) % 9].bytes;  // a valid one
      else
        text += static_cast<char>(bytes[pick_byte(rng)]);
    }
    ASSERT_EQ(qox::json::utf8_valid_blocks(text), qox::valid_utf8(text)) << testing::PrintToString(text);
  }
}

TEST(JsonScan, FirstSpecialByteAtEveryPosition) {
  // Near misses next to each special byte, and bytes above 0x7F.
  const char filler[] = {'a', ' ', '!', '#', '[', ']', '\x7F', '\x80', '\xFF', '\x20'};
  for (const char special : {'"', '\\', '\0', '\x1F', '\n'}) {
    for (std::size_t size = 0; size <= 40; ++size) {
      // When at equals size no special byte is planted, and the scan has to return the end of the
      // range.
      for (std::size_t at = 0; at <= size; ++at) {
        std::string text;
        // Shifting by size puts a different filler byte at each position as the length changes.
        // The bytes 0x80 and 0xFF would pass for control characters in a signed comparison.
        for (std::size_t i = 0; i < size; ++i) text += filler[(i + size) % std::size(filler)];
        if (at < size) text[at] = special;
        const char* begin = text.data();
        EXPECT_EQ(qox::json::find_string_special(begin, begin + size) - begin, static_cast<std::ptrdiff_t>(at))
            << "size " << size << " at " << at;
      }
    }
  }
}

// What reading {"name": <text>} gives: the name, or the error.
std::string name_of(const std::string& doc) {
  auto r = qox::json::read<fx::Sample>(doc);
  return r ? r->name : r.error();
}

// Fits only documents without a line break, since the line is fixed at 1.
std::string at_column(const char* message, std::size_t column) {
  return std::string(message) + " at line 1 column " + std::to_string(column);
}

TEST(JsonScan, StringsAcrossBlocksReadAsByteByByte) {
  const char* const control = "control character (\\u0000-\\u001F) found while parsing a string";
  const char* const unicode = "invalid unicode code point";
  // Seventeen shifts move the string through every alignment to a 16-byte block and back to the
  // first.
  for (std::size_t shift = 0; shift < 17; ++shift) {
    const std::string lead(shift, ' ');
    const std::size_t open = shift + 9;  // the name's first byte: after {"name":"
    for (std::size_t at = 0; at < 70; ++at) {
      const std::string a(at, 'a');
      // Keeps a and b at 69 bytes together, so the special part moves while the text around it
      // keeps its length.
      const std::string b(69 - at, 'b');
      SCOPED_TRACE("shift " + std::to_string(shift) + " at " + std::to_string(at));
      // Escapes anywhere, decoded in place.
      EXPECT_EQ(name_of(lead + R"({"name":")" + a + R"(\n)" + b + "\"}"), a + "\n" + b);
      EXPECT_EQ(name_of(lead + R"({"name":")" + a + R"(\"\\)" + b + "\"}"), a + "\"\\" + b);
      EXPECT_EQ(name_of(lead + R"({"name":")" + a + R"(\u00e7\ud83d\ude00)" + b + "\"}"),
                a + "ç\xF0\x9F\x98\x80" + b);
      EXPECT_EQ(name_of(lead + R"({"name":"ç)" + a + R"(\t)" + "\"}"), "ç" + a + "\t");
      // A control byte fails where it stands, with or without an escape before it.
      EXPECT_EQ(name_of(lead + R"({"name":")" + a + "\x01" + b + "\"}"), at_column(control, open + at + 1));
      // The escape in front takes two bytes in the source though it decodes to one, hence the 2;
      // columns follow the source bytes.
      EXPECT_EQ(name_of(lead + R"({"name":"\n)" + a + "\x1F" + b + "\"}"), at_column(control, open + 2 + at + 1));
      // Invalid UTF-8 fails at the closing quote of its string, read or skipped,
      // with valid text around it.
      const std::string bad = "ção" + a + "\xFF" + b;
      // A byte offset, so its column is one more. The text is 75 bytes for each value of at: five
      // for "ção", one bad byte and 69 letters. With shift 0 the quote is at offset 9 + 75 = 84,
      // column 85.
      const std::size_t close = open + bad.size();
      EXPECT_EQ(name_of(lead + R"({"name":")" + bad + "\"}"), at_column(unicode, close + 1));
      EXPECT_EQ(name_of(lead + R"({"name":")" + bad + R"(\n")" + "}"), at_column(unicode, close + 2 + 1));
      EXPECT_EQ(name_of(lead + R"({"zz":")" + bad + R"(","name":"x"})"), at_column(unicode, close - 2));
      // The lead byte C3 is left without its continuation by the escape that follows. The error
      // still waits for the closing quote: past the lead byte, the two bytes of the escape and b.
      EXPECT_EQ(name_of(lead + R"({"name":")" + a + "\xC3" + R"(\n)" + b + "\"}"),
                at_column(unicode, open + at + 1 + 2 + b.size() + 1));
    }
  }
}

// A check over the whole text could notice a bad byte before the reader gets to it, yet the error
// reported must be the first in reading order. In the third row the missing comma at column 18
// wins over the 0xFF inside the string that starts there.
TEST(JsonScan, WholeTextCheckKeepsTheFirstErrorFirst) {
  const struct {
    const char* what;
    std::string doc;
    std::string expected;
  } cases[] = {
      {"valid text in every string", "{\"name\":\"ação\",\"zz\":[\"é\",{\"ü\":\"\\u00e7\"}]}", "ação"},
      {"the faulty string is named, not the first with non-ASCII",
       "{\"zz\":\"ação\",\"name\":\"é\",\"group\":\"x\xE9y\"}", "invalid unicode code point at line 1 column 40"},
      {"a syntax error before the faulty string fails first", "{\"name\":\"ação\" \"zz\":\"\xFF\"}",
       "expected `,` or `}` at line 1 column 18"},
      {"invalid UTF-8 outside any string", "{\"name\":\"ação\"} \xC3", "trailing characters at line 1 column 19"},
      {"invalid UTF-8 where a value is due", "{\"name\":\xC3\xA7}", "expected value at line 1 column 9"},
      {"an escape cut by the end", "{\"name\":\"a\\", "EOF while parsing a string at line 1 column 11"},
      {"an escape at the end", "{\"name\":\"a\\n", "EOF while parsing a string at line 1 column 12"},
      {"a hex escape cut by the end", "{\"name\":\"a\\u00", "EOF while parsing a string at line 1 column 14"},
  };
  for (const auto& c : cases) EXPECT_EQ(name_of(c.doc), c.expected) << c.what;
}

}  // namespace
