// Reading records from JSON text and from parsed values: the forms, the
// defaults and every error text with its position.
#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"

namespace {

using fx::outcome;
using fx::outcome_value;

// One row of a table-driven test. Success and failure share a single expected string because the
// outcome helpers return either the rewritten record or the message, so a row checks the verdict
// and the exact wording at once.
struct Case {
  const char* what;
  std::string text;
  std::string expected;  // the record written back compact, or the error text
};

// What a Sample holding only the name x is written as. Defaulted fields appear with their defaults
// and cwd as null; group alone is missing, because it is empty and its descriptor has
// omit_if_empty. A new field in Sample changes this text and the rows that spell out the whole
// record.
const char* const kEmptySample = R"({"name":"x","port":0,"used":0.0,"cwd":null,"items":[],"counts":{}})";

// Columns count bytes from 1. A scalar of the wrong type is consumed before it is refused, so the
// error carries its last byte: in {"port":-1} the value fills bytes 9 and 10, and column 10 is
// expected. A list or map is refused before it is entered: {"name":[1]} gives column 8, the colon
// in front of the bracket. A byte that cannot start a value is reported at its own column, as the
// x at 9 in {"name":x}.
TEST(JsonRead, SampleFromText) {
  // A repeated key is reported after the whitespace that follows it: the second "port" ends at
  // byte 17, but column 18 is expected. A missing field is certain only at the closing brace, so
  // {} gives column 2. The array form matches elements to fields by position and may end early
  // only where the remaining fields have defaults: ["x",1,2] stops at cwd, index 3, and fails with
  // length 3, while ["x",1,2,null] is complete.
  const Case cases[] = {
      {"only the required key", R"({"name":"x"})", kEmptySample},
      {"whitespace everywhere", " \t\r\n{ \"name\" :\n\"x\" } \n", kEmptySample},
      {"unknown key skipped with its whole value", R"({"x":[1,{"y":2}],"name":"x","z":{"a":[[]]}})", kEmptySample},
      {"duplicate field even with equal values", R"({"name":"x","name":"x"})",
       "duplicate field `name` at line 1 column 18"},
      {"duplicate field after whitespace", R"({"port":1, "port" : 2,"name":"x"})",
       "duplicate field `port` at line 1 column 18"},
      {"missing required field", "{}", "missing field `name` at line 1 column 2"},
      {"missing field on a later line", "{\n  \"port\": 1\n}", "missing field `name` at line 3 column 1"},
      {"repeated map key keeps the later value", R"({"name":"x","counts":{"a":1,"a":2}})",
       R"({"name":"x","port":0,"used":0.0,"cwd":null,"items":[],"counts":{"a":2}})"},
      {"u16 at its top", R"({"name":"x","port":65535})",
       R"({"name":"x","port":65535,"used":0.0,"cwd":null,"items":[],"counts":{}})"},
      {"u16 one past its top", R"({"port":65536,"name":"x"})",
       "invalid value: integer `65536`, expected u16 at line 1 column 13"},
      {"negative for unsigned", R"({"port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 10"},
      {"fraction for an integer", R"({"name":"x","port":3.0})",
       "invalid type: floating point `3.0`, expected u16 at line 1 column 22"},
      {"exponent for an integer", R"({"port":1e2})",
       "invalid type: floating point `100.0`, expected u16 at line 1 column 11"},
      {"float read from an integer", R"({"name":"x","used":50})",
       R"({"name":"x","port":0,"used":50.0,"cwd":null,"items":[],"counts":{}})"},
      {"null for a defaulted text", R"({"name":"x","group":null})",
       "invalid type: null, expected a string at line 1 column 24"},
      {"null for a required text", R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
      {"null for an optional text", R"({"name":"x","cwd":null})", kEmptySample},
      {"text for a list", R"({"name":"x","items":"a"})",
       "invalid type: string \"a\", expected a sequence at line 1 column 23"},
      {"list for a text", R"({"name":[1]})", "invalid type: sequence, expected a string at line 1 column 8"},
      {"map for a list", R"({"name":"x","items":{}})", "invalid type: map, expected a sequence at line 1 column 20"},
      {"escaped text reported as text", R"({"name":"x","items":"a\"b\nç"})",
       "invalid type: string \"a\\\"b\\nç\", expected a sequence at line 1 column 30"},
      {"nested record error", R"({"name":"x","items":[{"a":"1"},{"b":2}]})",
       "missing field `a` at line 1 column 38"},
      {"nested record error inside a map value", R"({"name":"x","counts":{"a":true}})",
       "invalid type: boolean `true`, expected u64 at line 1 column 30"},
      {"not a record", R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {"null is not a record", "null", "invalid type: null, expected struct Sample at line 1 column 4"},
      {"number is not a record", " 12", "invalid type: integer `12`, expected struct Sample at line 1 column 3"},
      // Array form.
      {"array form with all values", R"(["x",8080,0.5,"/tmp",[["a",1]],{"k":3},"g"])",
       R"({"name":"x","port":8080,"used":0.5,"cwd":"/tmp","items":[{"a":"a","b":1}],"counts":{"k":3},"group":"g"})"},
      {"array form up to the optional field", R"(["x",1,2,null])",
       R"({"name":"x","port":1,"used":2.0,"cwd":null,"items":[],"counts":{}})"},
      {"array form ending before the optional field", R"(["x",1,2])",
       "invalid length 3, expected struct Sample with 7 elements at line 1 column 9"},
      {"array form ending before the required field", "[]",
       "invalid length 0, expected struct Sample with 7 elements at line 1 column 2"},
      {"array form one value too many", R"(["x",1,2,null,[],{},"g",0])", "trailing characters at line 1 column 25"},
      {"array form with a trailing comma", R"(["x",1,2,null,])", "trailing comma at line 1 column 15"},
      {"nested array form too short", R"({"name":"x","items":[[]]})",
       "invalid length 0, expected struct Inner with 2 elements at line 1 column 23"},
      // Syntax.
      {"stray character after the root", R"({"name":"x"} x)", "trailing characters at line 1 column 14"},
      {"second value after the root", R"({"name":"x"}{})", "trailing characters at line 1 column 13"},
      {"byte-order mark", "\xEF\xBB\xBF{\"name\":\"x\"}", "expected value at line 1 column 1"},
      {"empty document", "", "EOF while parsing a value at line 1 column 0"},
      {"only whitespace", " \n ", "EOF while parsing a value at line 2 column 1"},
      {"unclosed object", R"({"name":"x")", "EOF while parsing an object at line 1 column 11"},
      {"unclosed list", R"({"name":"x","items":[)", "EOF while parsing a list at line 1 column 21"},
      {"unclosed text", R"({"name":"x)", "EOF while parsing a string at line 1 column 10"},
      {"missing colon", R"({"name" "x"})", "expected `:` at line 1 column 9"},
      {"missing comma in object", R"({"name":"x" "port":1})", "expected `,` or `}` at line 1 column 13"},
      {"missing comma in list", R"({"name":"x","items":[["a"] ["b"]]})", "expected `,` or `]` at line 1 column 28"},
      {"trailing comma in object", R"({"name":"x",})", "trailing comma at line 1 column 13"},
      {"key not a string", R"({name:"x"})", "key must be a string at line 1 column 2"},
      {"bad literal", R"({"name":"x","cwd":nul})", "expected ident at line 1 column 22"},
      {"bad literal in a skipped value", R"({"z":tru,"name":"x"})", "expected ident at line 1 column 9"},
      {"bare word", R"({"name":x})", "expected value at line 1 column 9"},
      {"invalid escape", R"({"name":"\q"})", "invalid escape at line 1 column 11"},
      {"invalid number", R"({"name":"x","port":01})", "invalid number at line 1 column 21"},
      {"number without digits after the point", R"({"name":"x","used":1.})",
       "invalid number at line 1 column 22"},
      {"number out of range", R"({"name":"x","used":1e400})", "number out of range at line 1 column 24"},
      {"tiny number is zero", R"({"name":"x","used":1e-400})", kEmptySample},
      {"control character in text", "{\"name\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"lone trailing surrogate", R"({"name":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 15"},
      {"leading surrogate without its pair", R"({"name":"\ud800x"})",
       "unexpected end of hex escape at line 1 column 16"},
      {"short hex escape", R"({"name":"\u12)", "EOF while parsing a string at line 1 column 13"},
      {"invalid UTF-8 in text", "{\"name\":\"a\xFF\"}", "invalid unicode code point at line 1 column 12"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run lists all the failing rows by name.
  for (const Case& c : cases) EXPECT_EQ(outcome<fx::Sample>(c.text), c.expected) << c.what;
}

// The same record read from an already parsed value. No source text is left at this stage, so the
// messages carry no line or column. Duplicate keys cannot be tested here either, since the parsed
// object holds one entry per key.
TEST(JsonRead, SampleFromValue) {
  // The length in a short array's message is the index of the field that stopped the read, not the
  // number of elements given. ["x",1] has two elements; used, at index 2, falls back to its
  // default, and cwd at index 3 cannot, which gives length 3. A long array is reported by its full
  // count, 8 here, where the text reader stops at the extra element and calls it trailing
  // characters.
  const Case cases[] = {
      {"object form", R"({"name":"x","zz":[1,2]})", kEmptySample},
      {"array form with all values", R"(["x",1,2,null,[],{},"g"])",
       R"({"name":"x","port":1,"used":2.0,"cwd":null,"items":[],"counts":{},"group":"g"})"},
      {"array form too short", R"(["x",1])", "invalid length 3, expected struct Sample with 7 elements"},
      {"array form too long", R"(["x",1,2,null,[],{},"g",0])", "invalid length 8, expected fewer elements in array"},
      {"missing field", R"({"port":2})", "missing field `name`"},
      {"u16 past its top", R"({"name":"x","port":65536})", "invalid value: integer `65536`, expected u16"},
      {"fraction for an integer", R"({"name":"x","port":3.0})", "invalid type: floating point `3.0`, expected u16"},
      {"null for a defaulted text", R"({"name":"x","group":null})", "invalid type: null, expected a string"},
      {"float read from an integer", R"({"name":"x","used":50})",
       R"({"name":"x","port":0,"used":50.0,"cwd":null,"items":[],"counts":{}})"},
      {"not a record", "true", "invalid type: boolean `true`, expected struct Sample"},
  };
  // The parse throws on malformed text, so the text of each row has to be valid JSON.
  for (const Case& c : cases)
    EXPECT_EQ(outcome_value<fx::Sample>(nlohmann::json::parse(c.text)), c.expected) << c.what;
}

// Job requires name and steps, and both are absent. The error names the one declared first in the
// descriptor; trigger is defaulted and would not be reported.
TEST(JsonRead, TwoRequiredKeysAbsentNameTheFirst) {
  // Column 29 is the record's own closing brace; the one at 28 closes trigger.
  EXPECT_EQ(outcome<fx::Job>(R"({"trigger":{"kind":"manual"}})"), "missing field `name` at line 1 column 29");
  EXPECT_EQ(outcome_value<fx::Job>(nlohmann::json::object()), "missing field `name`");
}

// Takes each integer width to its limit and just past it. The member any is a plain
// nlohmann::json, whose objects sort their keys, so a value given with b before a comes back with
// a first, while the record's own fields keep descriptor order.
TEST(JsonRead, Numbers) {
  // The kind of error depends on what the number becomes before the field sees it.
  // 9223372036854775808 is 2^63, which fits an unsigned 64-bit integer, so i64 reports an integer
  // out of range. 18446744073709551616 is 2^64, which fits no 64-bit integer and turns into a
  // float, so u64 reports a wrong type. -0 also becomes a float, as an integer cannot hold the
  // sign; f64 therefore keeps it and writes -0.0.
  const Case cases[] = {
      {"limits", R"({"u8":255,"u32":4294967295,"u64":18446744073709551615,"i64":-9223372036854775808})",
       R"({"u8":255,"u32":4294967295,"u64":18446744073709551615,"i64":-9223372036854775808,"f64":0.0,"any":null})"},
      {"u8 past its top", R"({"u8":256})", "invalid value: integer `256`, expected u8 at line 1 column 9"},
      {"u32 past its top", R"({"u32":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {"past 64 bits is a float", R"({"u64":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 27"},
      {"i64 past its top", R"({"i64":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
      {"-0 for an integer", R"({"u64":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 9"},
      {"-0 for a float", R"({"f64":-0})", R"({"u8":0,"u32":0,"u64":0,"i64":0,"f64":-0.0,"any":null})"},
      {"text for a number", R"({"f64":"1"})", "invalid type: string \"1\", expected f64 at line 1 column 10"},
      {"free-form value kept", R"({"any":{"b":[1,-2,2.5,"x",null,true],"a":{}}})",
       R"({"u8":0,"u32":0,"u64":0,"i64":0,"f64":0.0,"any":{"a":{},"b":[1,-2,2.5,"x",null,true]}})"},
      {"free-form value with a repeated key", R"({"any":{"a":1,"a":2}})",
       R"({"u8":0,"u32":0,"u64":0,"i64":0,"f64":0.0,"any":{"a":2}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome<fx::Numbers>(c.text), c.expected) << c.what;
}

TEST(JsonRead, NestingDepth) {
  // Balanced empty lists: nested(3) is [[[]]].
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // 127 levels are the deepest accepted. The opening bracket of level 128 is refused where it
  // stands, so its column equals its level.
  EXPECT_TRUE(qox::json::parse(nested(127)).ok());
  EXPECT_EQ(qox::json::parse(nested(128)).error(), "recursion limit exceeded at line 1 column 128");
  // The root record is the first level.
  EXPECT_TRUE(qox::json::read<fx::Numbers>(R"({"any":)" + nested(126) + "}").ok());
  // With the record taking one level, 126 lists still fit and the 127th is level 128. The prefix
  // {"any": is 7 bytes long, which puts that bracket at column 7 + 127 = 134.
  EXPECT_EQ(qox::json::read<fx::Numbers>(R"({"any":)" + nested(127) + "}").error(),
            "recursion limit exceeded at line 1 column 134");
  // A skipped value is not limited and costs no stack.
  EXPECT_TRUE(qox::json::read<fx::Sample>(R"({"name":"x","deep":)" + nested(100000) + "}").ok());
}

TEST(JsonRead, Strings) {
  // Takes a complete JSON string, quotes included, and reads it as the name of a Sample. A failed
  // read returns its message instead, so a mismatch shows the reason.
  auto name_of = [](const std::string& text) {
    auto r = qox::json::read<fx::Sample>(R"({"name":)" + text + "}");
    return r ? r->name : r.error();
  };
  // Hex digits count the same in either case, and an escaped slash decodes to a plain one.
  EXPECT_EQ(name_of(R"("a\u00e7\u00E7\/\b\f\n\r\t")"), "aç\u00e7/\b\f\n\r\t");
  // The two halves combine into one code point: 0x3D from d83d shifted left by 10 bits, plus 0x200
  // from de00, plus 0x10000 gives U+1F600, which takes four bytes in UTF-8.
  EXPECT_EQ(name_of(R"("\ud83d\ude00 ok")"), "\xF0\x9F\x98\x80 ok");
  EXPECT_EQ(name_of("\"ação\""), "ação");
  // The expected string is built from a count because the literal "\0" would convert to an empty
  // string.
  EXPECT_EQ(name_of(R"("\u0000")"), std::string(1, '\0'));
}

// The kind member selects the alternative and may stand anywhere in the object, so members met
// before it have to be kept until it is known. In the array form kind is the first element and the
// body's fields follow in declared order. Names must match in case too: Schedule is an unknown
// variant where schedule is a known one.
TEST(JsonRead, TaggedVariant) {
  // Where a body error is placed depends on what follows trigger. With a comma after it, the
  // position is trigger's last byte: the missing what gives column 38, the brace that closes
  // trigger. When trigger is the last member, the brace of the Job has been passed as well: the
  // repeated at gives column 71, although trigger ends at 70. Length errors count the body's
  // elements without the kind, so ["panel"] has length 0 of 2.
  const Case cases[] = {
      {"kind first", R"({"name":"j","trigger":{"kind":"panel","what":"site_up"},"steps":[]})",
       R"({"name":"j","trigger":{"kind":"panel","what":"site_up","target":""},"steps":[]})"},
      {"kind last", R"({"name":"j","trigger":{"at":"08:00","kind":"schedule"},"steps":[]})",
       R"({"name":"j","trigger":{"kind":"schedule","at":"08:00","days":[],"every":0},"steps":[]})"},
      {"absent: the default variant", R"({"name":"j","steps":[]})",
       R"({"name":"j","trigger":{"kind":"manual"},"steps":[]})"},
      {"unit variant ignores its members", R"({"name":"j","trigger":{"kind":"manual","at":"08:00","x":[1]},"steps":[]})",
       R"({"name":"j","trigger":{"kind":"manual"},"steps":[]})"},
      {"array form", R"({"name":"j","trigger":["panel","site_down","x"],"steps":[]})",
       R"({"name":"j","trigger":{"kind":"panel","what":"site_down","target":"x"},"steps":[]})"},
      {"null", R"({"name":"j","trigger":null,"steps":[]})",
       "invalid type: null, expected internally tagged enum Trigger at line 1 column 26"},
      {"a bare name", R"({"name":"j","trigger":"manual"})",
       "invalid type: string \"manual\", expected internally tagged enum Trigger at line 1 column 30"},
      {"missing kind", R"({"name":"j","trigger":{"at":"08:00"},"steps":[]})",
       "missing field `kind` at line 1 column 36"},
      {"empty array", R"({"name":"j","trigger":[],"steps":[]})", "missing field `kind` at line 1 column 24"},
      {"kind twice", R"({"name":"j","trigger":{"kind":"manual","kind":"manual"}})",
       "duplicate field `kind` at line 1 column 45"},
      {"unknown variant", R"({"name":"j","trigger":{"kind":"Schedule"}})",
       "unknown variant `Schedule`, expected one of `manual`, `schedule`, `panel` at line 1 column 40"},
      {"kind not a text", R"({"name":"j","trigger":{"kind":1}})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 31"},
      // Errors of the variant's body are placed after the record around it.
      {"missing body field", R"({"name":"j","trigger":{"kind":"panel"},"steps":[]})",
       "missing field `what` at line 1 column 38"},
      {"body field twice", R"({"name":"j","steps":[],"trigger":{"kind":"schedule","at":"1","at":"2"}})",
       "duplicate field `at` at line 1 column 71"},
      {"u8 range in the body", R"({"name":"j","steps":[],"trigger":{"kind":"schedule","days":[256]}})",
       "invalid value: integer `256`, expected u8 at line 1 column 66"},
      {"u32 range in the body", R"({"name":"j","steps":[],"trigger":{"kind":"schedule","every":4294967296}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 72"},
      // A value beyond the variant's fields trails, as in a record's array form.
      {"unit variant takes no further element", R"({"name":"j","steps":[],"trigger":["manual",1]})",
       "trailing characters at line 1 column 44"},
      {"struct variant array too long", R"({"name":"j","steps":[],"trigger":["panel","a","b","c"]})",
       "trailing characters at line 1 column 51"},
      {"struct variant array too short", R"({"name":"j","steps":[],"trigger":["panel"]})",
       "invalid length 0, expected struct variant Trigger::Panel with 2 elements at line 1 column 43"},
  };
  // Some failing rows also leave out the required steps. The trigger error is met first, so they
  // expect no message about steps.
  for (const Case& c : cases) EXPECT_EQ(outcome<fx::Job>(c.text), c.expected) << c.what;

  // Here the order of the keys in the text has no effect: the parsed object is sorted, so kind
  // comes before what however they were written.
  EXPECT_EQ(outcome_value<fx::Job>(nlohmann::json::parse(R"({"name":"j","trigger":{"what":"x","kind":"panel"},"steps":[]})")),
            R"({"name":"j","trigger":{"kind":"panel","what":"x","target":""},"steps":[]})");
  // The same document gives column 38 when read as text; from a value only the wording remains.
  EXPECT_EQ(outcome_value<fx::Job>(nlohmann::json::parse(R"({"name":"j","trigger":{"kind":"panel"},"steps":[]})")),
            "missing field `what`");
  // A number has no place for a kind, so the message names the whole enum and not one of its
  // variants.
  EXPECT_EQ(outcome_value<fx::Job>(nlohmann::json::parse(R"({"name":"j","trigger":5,"steps":[]})")),
            "invalid type: integer `5`, expected internally tagged enum Trigger");
}

}  // namespace
