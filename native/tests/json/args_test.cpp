// The argument records (Message, Request, Policy, Pref, ChatNote) and the
// two enums, read from parsed arguments and from text.
#include <gtest/gtest.h>

#include "json/record.h"
#include "json/value.h"
#include "records/args.h"
#include "records/enums.h"

namespace {

using nlohmann::json;
using qox::AgentKind;

// Checks how argument records and enums are read, by from_value from a parsed value and by read
// from text, and how write puts them out again. Both readers give either the record or an error
// message, and the messages are compared word for word; those from text also end with a line and
// column. Records may come as objects, matched by key, or as arrays, matched by field order.
// error_of turns a result into one string, "ok" on success, so that one table can hold both
// accepted and refused input.
template <class T>
std::string error_of(const std::string& text) {
  auto r = qox::json::from_value<T>(json::parse(text));
  return r ? "ok" : r.error();
}

// Shared end of the unknown variant messages. The order of the names is part of the compared text,
// so a new or moved kind changes it.
const char* const kKinds = "expected one of `claude`, `codex`, `antigravity`, `kilo`";

TEST(ArgRecords, MessageWithOnlyRequiredKeys) {
  auto m = qox::json::from_value<qox::Message>(
      json::parse(R"({"provider":"codex","cwd":"/p","mode":"write","text":"oi"})"));
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->provider, AgentKind::codex);
  EXPECT_EQ(m->cwd, "/p");
  EXPECT_EQ(m->mode, "write");
  EXPECT_EQ(m->text, "oi");
  EXPECT_TRUE(m->add_dirs.empty() && m->files.empty() && m->team.empty());
  EXPECT_TRUE(m->context.empty() && m->model.empty() && m->effort.empty());
  EXPECT_FALSE(m->policy.allow_all || m->policy.allow_edits || m->policy.deny_all || m->policy.hold);
  // from_queue is not among the 11 fields that an array can carry or that write puts out, so it
  // keeps its default here. The same holds for the policy's allowed_tools and edit_folders, which
  // are outside its four written flags.
  EXPECT_FALSE(m->from_queue);
  EXPECT_TRUE(m->policy.allowed_tools.empty() && m->policy.edit_folders.empty());
}

// Mixes the accepted forms: the provider as a map with one null entry, one team member as an
// object and the other as an array of mode and model, and an unknown key, which is skipped.
TEST(ArgRecords, MessageInFull) {
  auto m = qox::json::from_value<qox::Message>(json::parse(R"({
    "provider":{"kilo":null},"cwd":"/p","addDirs":["/a"],"context":"c","mode":"acceptEdits",
    "model":"m","effort":"high","policy":{"allowAll":true,"hold":false},"text":"t","files":["/f"],
    "team":{"codex":{"mode":"read"},"claude":["plan","opus"]},"extra":1})"));
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->provider, AgentKind::kilo);
  EXPECT_EQ(m->add_dirs, std::vector<std::string>{"/a"});
  EXPECT_TRUE(m->policy.allow_all);
  ASSERT_EQ(m->team.size(), 2u);
  EXPECT_EQ(m->team[AgentKind::codex].mode, "read");
  EXPECT_EQ(m->team[AgentKind::claude].model, "opus");
  // Writing gives one fixed form whatever the input looked like: the provider becomes a plain
  // string, the team array an object, left-out values appear as defaults and the unknown key is
  // gone. Claude comes before codex although the input had them the other way round.
  EXPECT_EQ(qox::json::write(*m),
            R"({"provider":"kilo","cwd":"/p","addDirs":["/a"],"context":"c","mode":"acceptEdits","model":"m",)"
            R"("effort":"high","policy":{"allowAll":true,"allowEdits":false,"denyAll":false,"hold":false},"text":"t",)"
            R"("files":["/f"],"team":{"claude":{"mode":"plan","model":"opus","effort":""},)"
            R"("codex":{"mode":"read","model":"","effort":""}}})");
}

TEST(ArgRecords, Errors) {
  // Arrays fail at the first required field they do not reach. Of the 11 fields mode is the fifth
  // and text the ninth, so 4 and 8 elements fail, 9 pass with files and team left at their
  // defaults, and 12 are one too many. Objects name the first missing field in the same order,
  // hence `provider` for an empty one.
  const std::pair<std::string, std::string> message_cases[] = {
      {R"({"provider":"claude","cwd":"/p","mode":"m"})", "missing field `text`"},
      {R"({"provider":"claude","cwd":"/p"})", "missing field `mode`"},
      {R"({})", "missing field `provider`"},
      {R"(["claude","/p",[],""])", "invalid length 4, expected struct Message with 11 elements"},
      {R"(["claude","/p",[],"","m","","",{}])", "invalid length 8, expected struct Message with 11 elements"},
      {R"(["claude","/p",[],"","m","","",{},"t",[],{},1])", "invalid length 12, expected fewer elements in array"},
      {R"(["claude","/p",[],"","m","","",{},"t"])", "ok"},
      {R"({"provider":"Claude","cwd":"","mode":"","text":""})", std::string("unknown variant `Claude`, ") + kKinds},
      {R"({"provider":"gpt","cwd":"","mode":"","text":""})", std::string("unknown variant `gpt`, ") + kKinds},
      {R"({"provider":{"codex":true},"cwd":"","mode":"","text":""})", "invalid type: boolean `true`, expected unit"},
      {R"({"provider":{"codex":null,"kilo":null},"cwd":"","mode":"","text":""})",
       "invalid value: map, expected map with a single key"},
      {R"({"provider":{},"cwd":"","mode":"","text":""})", "invalid value: map, expected map with a single key"},
      {R"({"provider":3,"cwd":"","mode":"","text":""})", "invalid type: integer `3`, expected string or map"},
      {R"({"provider":null,"cwd":"","mode":"","text":""})", "invalid type: null, expected string or map"},
      {R"({"provider":"codex","cwd":"","mode":"","text":"","team":{"gpt":{}}})",
       std::string("unknown variant `gpt`, ") + kKinds},
      {R"({"provider":"codex","cwd":"","mode":"","text":"","team":{"codex":{"mode":null}}})",
       "invalid type: null, expected a string"},
      {R"({"provider":"codex","cwd":"","mode":"","text":"","team":[]})", "invalid type: sequence, expected a map"},
      {R"({"provider":"codex","cwd":"","mode":"","text":"","policy":{"allowAll":"true"}})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"provider":"codex","cwd":"","mode":"","text":"","policy":[true,false,false,false,true]})",
       "invalid length 5, expected fewer elements in array"},
      {R"({"provider":"codex","cwd":"","mode":"","text":null})", "invalid type: null, expected a string"},
  };
  for (const auto& [text, expected] : message_cases) EXPECT_EQ(error_of<qox::Message>(text), expected) << text;

  // The time must be a whole number from zero up: 1.5 is refused as the wrong type, -1 as a wrong
  // value of the right type. Just cwd is required, so one element is enough and an empty array is
  // not.
  const std::pair<std::string, std::string> note_cases[] = {
      {R"({"cwd":"/p","at":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"cwd":"/p","at":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"title":"t"})", "missing field `cwd`"},
      {R"([])", "invalid length 0, expected struct ChatNote with 4 elements"},
      {R"(["/p"])", "ok"},
      {R"("x")", "invalid type: string \"x\", expected struct ChatNote"},
  };
  for (const auto& [text, expected] : note_cases) EXPECT_EQ(error_of<qox::ChatNote>(text), expected) << text;

  // An optional key may be left out, but once present it must have its type; null does not count
  // as absent.
  EXPECT_EQ(error_of<qox::Pref>(R"({"mode":null})"), "invalid type: null, expected a string");
  EXPECT_EQ(error_of<qox::Pref>(R"(["a","b","c","d"])"), "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(error_of<qox::Request>(R"({"noAsk":1})"), "invalid type: integer `1`, expected a boolean");
}

TEST(ArgRecords, EmptyRequest) {
  auto r = qox::json::from_value<qox::Request>(json::object());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(qox::json::write(*r),
            R"({"provider":"claude","cwd":"","addDirs":[],"folder":"","context":"","turnHint":"","noAskHint":"",)"
            R"("text":"","files":[],"choice":"","noAsk":false,"prefs":{}})");
  // No field of a Request is required, so an empty array is accepted too, unlike for ChatNote, and
  // gives the same defaults as an empty object.
  auto a = qox::json::from_value<qox::Request>(json::array());
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(qox::json::write(*a), qox::json::write(*r));
}

TEST(ArgRecords, ChatNotes) {
  auto notes = qox::json::from_value<std::vector<qox::ChatNote>>(
      json::parse(R"([{"cwd":"/a"},{"cwd":"/b","title":"B","context":"c","at":17}])"));
  ASSERT_TRUE(notes.ok());
  ASSERT_EQ(notes->size(), 2u);
  EXPECT_EQ((*notes)[0].title, "");
  EXPECT_EQ((*notes)[0].at, 0u);
  EXPECT_EQ((*notes)[1].at, 17u);
  EXPECT_EQ(qox::json::from_value<std::vector<qox::ChatNote>>(json::object()).error(),
            "invalid type: map, expected a sequence");
}

TEST(ArgRecords, FromTextKeepsRulesAndPositions) {
  // Repeated keys are seen only in text: duplicate fields fail, map keys keep
  // the later value.
  EXPECT_EQ(qox::json::read<qox::Policy>(R"({"allowAll":true,"allowAll":true})").error(),
            "duplicate field `allowAll` at line 1 column 27");
  auto r = qox::json::read<qox::Request>(R"({"prefs":{"codex":{"mode":"a"},"codex":{"mode":"b"}}})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->prefs.at(AgentKind::codex).mode, "b");
  EXPECT_EQ(qox::json::read<qox::Request>(R"({"prefs":{"gemini":{}}})").error(),
            std::string("unknown variant `gemini`, ") + kKinds + " at line 1 column 18");
  // Column 45 is the twelfth element itself. The text reader stops once the 11 fields are filled
  // and does not know the full length, so the message differs from the "invalid length 12" of a
  // parsed value.
  EXPECT_EQ(qox::json::read<qox::Message>(R"(["claude","/p",[],"","m","","",{},"t",[],{},1])").error(),
            "trailing characters at line 1 column 45");
}

TEST(Enums, NamesAndForms) {
  using qox::json::read;
  EXPECT_EQ(*read<AgentKind>(R"("antigravity")"), AgentKind::antigravity);
  EXPECT_EQ(*read<AgentKind>(R"( { "kilo" : null } )"), AgentKind::kilo);
  EXPECT_EQ(read<AgentKind>(R"("Claude")").error(), std::string("unknown variant `Claude`, ") + kKinds + " at line 1 column 8");
  EXPECT_EQ(read<AgentKind>(R"({"codex":true})").error(), "invalid type: boolean `true`, expected unit at line 1 column 13");
  // The map form must close right after its first value. The first null ends at column 13, and the
  // comma found instead of a brace is reported there, with another message than for a parsed
  // value.
  EXPECT_EQ(read<AgentKind>(R"({"codex":null,"kilo":null})").error(), "expected value at line 1 column 13");
  EXPECT_EQ(read<AgentKind>(R"({})").error(), "expected value at line 1 column 2");
  // Another kind of value is the wrong type, as from a parsed value.
  EXPECT_EQ(read<AgentKind>("null").error(), "invalid type: null, expected string or map at line 1 column 4");
  // Column 0 means that nothing had been consumed when the type was refused. The next case is no
  // JSON value at all, so it is a syntax error and not a wrong type.
  EXPECT_EQ(read<AgentKind>("[1]").error(), "invalid type: sequence, expected string or map at line 1 column 0");
  EXPECT_EQ(read<AgentKind>("@").error(), "expected value at line 1 column 1");
  EXPECT_EQ(read<qox::Provider>(R"("github")").error(),
            "unknown variant `github`, expected `supabase` or `vercel` at line 1 column 8");
  EXPECT_EQ(qox::json::from_value<qox::Provider>(json("github")).error(),
            "unknown variant `github`, expected `supabase` or `vercel`");
  EXPECT_EQ(qox::json::write(qox::Provider::vercel), R"("vercel")");
  EXPECT_EQ(qox::json::write(AgentKind::codex), R"("codex")");

  EXPECT_EQ(qox::agent_kind_name(AgentKind::kilo), "kilo");
  EXPECT_EQ(qox::agent_kind_from_name("codex"), AgentKind::codex);
  // Names match only the exact written forms, while agent_kind_from_word also takes other words
  // for the same kinds: "gpt" is unknown here but gives codex below. Neither "Claude" as a word
  // nor as a variant is accepted, so case matters in both places.
  EXPECT_EQ(qox::agent_kind_from_name("gpt"), std::nullopt);
  EXPECT_EQ(qox::agent_kind_from_word("gpt"), AgentKind::codex);
  EXPECT_EQ(qox::agent_kind_from_word("chatgpt"), AgentKind::codex);
  EXPECT_EQ(qox::agent_kind_from_word("gemini"), AgentKind::antigravity);
  EXPECT_EQ(qox::agent_kind_from_word("kilocode"), AgentKind::kilo);
  EXPECT_EQ(qox::agent_kind_from_word("claude"), AgentKind::claude);
  EXPECT_EQ(qox::agent_kind_from_word("Claude"), std::nullopt);
  EXPECT_EQ(qox::provider_from_name("supabase"), qox::Provider::supabase);
}

}  // namespace
