// The JSON forms of the stored and result records: field tables, defaults,
// array forms with their lengths, and the texts the errors name.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "records/agents_records.h"
#include "records/chat_index_records.h"
#include "records/limits_records.h"
#include "records/remote_records.h"
#include "records/results.h"
#include "records/settings_records.h"
#include "records/store_records.h"

namespace qox {
namespace {

// The error text without its " at line L column C" position.
std::string message(const std::string& text) {
  const auto at = text.rfind(" at line ");
  // A text without a position comes back whole, so a differently worded error still shows up in
  // full in the comparison.
  return at == std::string::npos ? text : text.substr(0, at);
}

// Each instantiation hides the record type T behind one plain signature, which lets a single table
// hold readers for different records as function pointers. A successful read gives the marker
// "(read)" instead of an error, so a row can also state that a text must be accepted.
template <class T>
std::string read_error(std::string_view text) {
  auto r = json::read<T>(text);
  return r ? std::string("(read)") : message(r.error());
}

// Reads and writes straight back, so the result shows which defaults were filled in, which members
// were dropped and how values are normalised. Unlike read_error it keeps the position in a
// failure, under an "error: " prefix, so a row that unexpectedly fails to read shows where it
// stopped.
template <class T>
std::string rewrite(std::string_view text) {
  auto r = json::read<T>(text);
  return r ? json::write(*r) : "error: " + r.error();
}

// One row of the error table. The text is passed to the reader as it stands, and the expected
// string is either an error without its position or "(read)".
struct ErrorCase {
  // Holds an instantiation such as read_error<Data>; the record type is chosen per row, by this
  // pointer alone.
  std::string (*read)(std::string_view);
  std::string text;
  std::string expected;
};

// The two numbers in a length error differ in meaning. The first is the index of the required
// element that was not found, not always the length of the text: ["id","vercel","label"] for an
// Account gives 4, because the absent `who` at index 3 takes its default and `added` at index 4
// cannot. The second counts all the fields, defaulted ones included, so Favorite says 8 although
// three elements are enough. Adding a field to a record therefore changes these texts.
TEST(RecordForms, ArrayFormsAndExpectedTexts) {
  // The struct name in an error is not always the C++ name: FavoriteStep reports "struct Step",
  // AgentsFile and RemoteSettings report "struct Saved", and ChatIndexFile reports "struct Data".
  // Take the expected text from the record's JSON name when adding rows. Run is written qox::Run
  // because inside a test body the plain name would find the member function of testing::Test.
  const ErrorCase cases[] = {
      {read_error<Data>, "[]", "invalid length 0, expected struct Data with 6 elements"},
      {read_error<Data>, "[[]]", "invalid length 1, expected struct Data with 6 elements"},
      {read_error<Data>, "null", "invalid type: null, expected struct Data"},
      {read_error<Data>, R"({"favorites":[]})", "missing field `history`"},
      {read_error<Data>, R"({})", "missing field `favorites`"},
      {read_error<Data>, R"({"favorites":[],"history":[],"theme":"a","theme":"a"})", "duplicate field `theme`"},
      {read_error<Data>, R"({"favorites":[],"history":[]} x)", "trailing characters"},
      {read_error<Favorite>, R"(["id"])", "invalid length 1, expected struct Favorite with 8 elements"},
      {read_error<Favorite>, R"(["id","n"])", "invalid length 2, expected struct Favorite with 8 elements"},
      // Past `steps` the array form may end: the later fields take their defaults.
      {read_error<Favorite>, R"(["id","n",[]])", "(read)"},
      {read_error<Favorite>, R"(["id","n",[],[80],"u",true,5])", "(read)"},
      {read_error<Favorite>, R"(["id","n",[],[],"",false,0,null,1])", "trailing characters"},
      {read_error<Account>, R"({"id":"a","kind":null,"label":"l","added":1})",
       "invalid type: null, expected string or map"},
      {read_error<FavoriteStep>, R"({"command":"x","y":1})", "missing field `cwd`"},
      {read_error<FavoriteStep>, R"(["a","b","c"])", "trailing characters"},
      {read_error<FavoriteStep>, R"(1)", "invalid type: integer `1`, expected struct Step"},
      {read_error<HistoryItem>, R"(["i","n","dev",[],"c",null,1,2,3,null])",
       "invalid length 10, expected struct HistoryItem with 11 elements"},
      {read_error<HistoryItem>, R"(["i","n","dev",[70000],"c",null,1,2,3,null,null])",
       "invalid value: integer `70000`, expected u16"},
      {read_error<Agent>, R"({"name":"x","steps":[],"trigger":null})",
       "invalid type: null, expected internally tagged enum Trigger"},
      {read_error<Agent>, R"({"steps":[]})", "missing field `name`"},
      {read_error<Agent>, R"(["", "x", "", "", false, false, {"kind":"manual"}])",
       "invalid length 7, expected struct Agent with 14 elements"},
      {read_error<Step>, R"(["assistant"])", "invalid length 1, expected struct Step with 7 elements"},
      {read_error<Step>, R"({"kind":"assistant","name":"a","who":"gemini"})",
       "unknown variant `gemini`, expected one of `claude`, `codex`, `antigravity`, `kilo`"},
      {read_error<qox::Run>, R"(["r","a",1,0,"c","","done","",[]])", "invalid length 9, expected struct Run with 10 elements"},
      {read_error<qox::Run>, R"({"id":"r","agent":"a","began":1,"cause":"c","state":"done","steps":[],"asking":{"step":0}})",
       "missing field `why`"},
      {read_error<StepRun>, R"([])", "invalid length 0, expected struct StepRun with 4 elements"},
      {read_error<Ask>, R"([1])", "invalid length 1, expected struct Ask with 2 elements"},
      {read_error<AgentsFile>, R"(5)", "invalid type: integer `5`, expected struct Saved"},
      {read_error<Config>, R"({"services":"nginx"})", "invalid type: string \"nginx\", expected a sequence"},
      {read_error<Config>, R"(null)", "invalid type: null, expected struct Config"},
      {read_error<WhatsappConfig>, R"([])", "invalid length 0, expected struct Saved with 2 elements"},
      {read_error<WhatsappConfig>, R"({"qox":{}})", "missing field `enabled`"},
      {read_error<WhatsappConfig>, R"({"enabled":true,"qox":1})", "invalid type: integer `1`, expected struct Qox"},
      {read_error<WhatsappConfig>, R"({"enabled":true,"qox":{"who":"gpt"}})",
       "unknown variant `gpt`, expected one of `claude`, `codex`, `antigravity`, `kilo`"},
      {read_error<RemoteSettings>, R"({"relay":"a","relay":"b"})", "duplicate field `relay`"},
      {read_error<RemoteSettings>, R"("x")", "invalid type: string \"x\", expected struct Saved"},
      {read_error<Device>, R"(["a","b","c"])", "invalid length 3, expected struct Device with 5 elements"},
      {read_error<Device>, R"({"id":"a","name":"b","public":"c","paired_at":-1})",
       "invalid value: integer `-1`, expected u64"},
      {read_error<Device>, R"({"id":"a","name":"b","public":"c","paired_at":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {read_error<Sub>, R"(["e","p"])", "invalid length 2, expected struct Sub with 5 elements"},
      {read_error<PushFile>, R"([])", "(read)"},
      {read_error<Account>, R"(["id","vercel","label"])", "invalid length 4, expected struct Account with 7 elements"},
      {read_error<Account>, R"(["id","vercel","label","who",1])", "(read)"},
      {read_error<Account>, R"({"id":"a","kind":"github","label":"l","added":1})",
       "unknown variant `github`, expected `supabase` or `vercel`"},
      {read_error<Account>, R"({"id":"a","kind":"vercel","label":"l"})", "missing field `added`"},
      {read_error<Project>, R"(["n"])", "invalid length 1, expected struct Project with 4 elements"},
      {read_error<Folder>, R"(["c"])", "invalid length 1, expected struct Folder with 4 elements"},
      {read_error<Folder>, R"(["c","t"])", "(read)"},
      {read_error<Stat>, R"([1,"a","b",2])", "invalid length 4, expected struct Stat with 7 elements"},
      {read_error<Stat>, R"([2.5,"a","b",2,3])", "invalid type: floating point `2.5`, expected u64"},
      {read_error<ChatIndexFile>, R"({"folders":{},"folders":{}})", "duplicate field `folders`"},
      {read_error<ChatIndexFile>, R"({"chats":[]})", "invalid type: sequence, expected a map"},
      {read_error<ChatIndexFile>, R"(true)", "invalid type: boolean `true`, expected struct Data"},
      {read_error<Reading>, R"(["claude","",[]])", "invalid length 3, expected struct Reading with 4 elements"},
      {read_error<Window>, R"(["5h",300,1.0])", "invalid length 3, expected struct Window with 5 elements"},
      {read_error<Window>, R"({"id":"5h","minutes":300.0,"used":1,"resets_at":2})",
       "invalid type: floating point `300.0`, expected u64"},
      {read_error<Sample>, R"([1000,42.5])", "invalid length 2, expected struct Sample with 3 elements"},
      {read_error<LimitsFile>, R"({"readings":[]})", "invalid type: sequence, expected a map"},
      {read_error<Entry>, R"([1,"claude","a"])", "invalid length 3, expected struct Entry with 5 elements"},
      {read_error<Entry>, R"({"at":1,"who":"claude","asked":"a"})", "missing field `did`"},
      {read_error<MemoryMap>, R"([])", "invalid type: sequence, expected a map"},
      {read_error<MemoryMap>, R"({"/a":1})", "invalid type: integer `1`, expected struct Project"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed text tells which row
  // failed, since they all share this line.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.text;
}

// A value that is already parsed has no line or column left, so the errors are compared directly,
// without going through message().
TEST(RecordForms, FromParsedValueHasNoPosition) {
  // The same rule as for text holds here: three elements are given, `who` is defaulted, and the
  // missing `added` is reported as length 4.
  auto r = json::from_value<Account>(nlohmann::json::parse(R"(["id","vercel","label"])"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid length 4, expected struct Account with 7 elements");
  // Surplus elements are worded differently from the text form. Sub has 5 fields and 6 elements
  // arrive, so the error gives the real array length, 6, where reading text would stop with
  // "trailing characters".
  auto s = json::from_value<Sub>(nlohmann::json::parse(R"(["e","p","a","n","d","x"])"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "invalid length 6, expected fewer elements in array");
  // The missing `id` must not fail the read, and the steps are given as objects here, the other
  // form beside the arrays used in the tables.
  auto f = json::from_value<Favorite>(nlohmann::json::parse(R"({"name":"n","steps":[{"command":"c","cwd":"/p"}]})"));
  ASSERT_TRUE(f);
  // The extra parentheses are needed: without them the preprocessor would split the macro
  // arguments at the comma inside the braces.
  EXPECT_EQ(f->steps, (std::vector<FavoriteStep>{{"c", "/p"}}));
}

// Absent members come back with their defaults, unknown ones such as "x" or "version" are dropped,
// and keys follow the record's own order, not the input's. Two optional keys are exceptions and
// stay out when absent: `device` of Sub and `group` of Window. A repeated key inside a map such as
// "chats" is no error, unlike a repeated struct field; the last value wins, so "k" ends with 2
// messages.
TEST(RecordForms, DefaultsAreWrittenBackWhole) {
  struct Case {
    std::string (*rewrite)(std::string_view);
    std::string text;
    // Compared character by character, so key order and number form count: a `used` of 50 must be
    // written as 50.0.
    std::string written;
  };
  // Some texts are kept without being checked against a list: a Step of kind "anything" and a Run
  // in state "weird" survive the round trip. An Account's kind is checked, but may also come as
  // {"vercel":null}, and is then written as the plain string.
  const Case cases[] = {
      {rewrite<Data>, R"({"favorites":[],"history":[],"x":[1,{"y":2}]})",
       R"({"favorites":[],"history":[],"chats":{},"theme":"","free_reads":false,"chat_rules":{}})"},
      {rewrite<Favorite>, R"({"name":"n","steps":[["npm run dev","/p"]]})",
       R"({"id":"","name":"n","steps":[{"command":"npm run dev","cwd":"/p"}],"ports":[],"url":"","auto_open":false,"created":0,"last_run":null})"},
      {rewrite<HistoryItem>,
       R"({"id":"i","name":"n","category":"dev","ports":[3000],"command":"c","root":1,"started":2,"last_seen":3})",
       R"({"id":"i","name":"n","category":"dev","ports":[3000],"command":"c","cwd":null,"root":1,"started":2,"last_seen":3,"ended":null,"how":null})"},
      {rewrite<Agent>, R"({"name":"x","steps":[]})",
       R"({"id":"","name":"x","about":"","cwd":"","enabled":false,"trusted":false,"trigger":{"kind":"manual"},"steps":[],"created":0,"updated":0,"fired":0,"fired_day":0,"ephemeral":false,"pending":false})"},
      {rewrite<Step>, R"({"kind":"anything","name":"a","mode":""})",
       R"({"kind":"anything","name":"a","who":"claude","mode":"","model":"","effort":"","task":""})"},
      {rewrite<qox::Run>, R"({"id":"r","agent":"a","began":1,"cause":"c","state":"weird","steps":[{"state":"waiting"}],"asking":null})",
       R"({"id":"r","agent":"a","began":1,"ended":0,"cause":"c","payload":"","state":"weird","note":"","steps":[{"state":"waiting","text":"","began":0,"ended":0}],"asking":null})"},
      {rewrite<AgentsFile>, R"([[{"name":"x","steps":[]}]])",
       R"({"agents":[{"id":"","name":"x","about":"","cwd":"","enabled":false,"trusted":false,"trigger":{"kind":"manual"},"steps":[],"created":0,"updated":0,"fired":0,"fired_day":0,"ephemeral":false,"pending":false}],"runs":[]})"},
      {rewrite<Config>, R"({})", R"({"ssh":"","services":[],"deploy_dir":"","deploy_cmd":"","watch":[]})"},
      {rewrite<RemoteSettings>, R"({"enabled":true,"version":3})",
       R"({"enabled":true,"relay":"","secret":"","key":"","devices":[]})"},
      {rewrite<Device>, R"(["a","b","c",4])", R"({"id":"a","name":"b","public":"c","paired_at":4,"last_seen":0})"},
      {rewrite<Sub>, R"({"endpoint":"e","p256dh":"p","auth":"a"})", R"({"endpoint":"e","p256dh":"p","auth":"a","name":""})"},
      {rewrite<Sub>, R"({"endpoint":"e","p256dh":"p","auth":"a","name":"n","device":"0123456789abcdef"})",
       R"({"endpoint":"e","p256dh":"p","auth":"a","name":"n","device":"0123456789abcdef"})"},
      {rewrite<AccountsFile>, R"({})", R"({"accounts":[]})"},
      {rewrite<Account>, R"({"id":"a","kind":{"vercel":null},"label":"l","added":1})",
       R"({"id":"a","kind":"vercel","label":"l","who":"","added":1,"refreshed":0,"projects":[]})"},
      {rewrite<Project>, R"({"name":"n","id":"i"})", R"({"name":"n","id":"i","team":"","team_name":""})"},
      {rewrite<ChatIndexFile>, R"({})", R"({"folders":{},"chats":{}})"},
      {rewrite<ChatIndexFile>, R"({"chats":{"k":[1,"a","b",2,3],"k":[2,"c","d",4,5]}})",
       R"({"folders":{},"chats":{"k":{"messages":2,"first":"c","last":"d","began":4,"at":5,"answered":0,"seen":0}}})"},
      {rewrite<Folder>, R"({"cwd":"/p","title":"t"})", R"({"cwd":"/p","title":"t","context":"","at":0})"},
      {rewrite<LimitsFile>, R"({})", R"({"readings":{},"samples":{}})"},
      {rewrite<Window>, R"({"id":"5h","minutes":300,"used":50,"resets_at":9})",
       R"({"id":"5h","minutes":300,"used":50.0,"resets_at":9})"},
      {rewrite<Window>, R"(["week",10080,1.5,9,"Gemini"])",
       R"({"id":"week","minutes":10080,"used":1.5,"resets_at":9,"group":"Gemini"})"},
      {rewrite<Sample>, R"([1000,42.5,2000])", R"({"at":1000,"used":42.5,"resets_at":2000})"},
      {rewrite<ProjectMemory>, R"({})", R"({"entries":[],"notes":"","told":{},"notes_told":{},"off":false})"},
      {rewrite<Entry>, R"({"at":1,"who":"kilo","asked":"a","did":"d"})",
       R"({"at":1,"who":"kilo","asked":"a","did":"d","files":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rewrite(c.text), c.written) << c.text;
}

// The `kind` member picks the variant wherever it stands in the object, or as the first element of
// an array. Members that belong to another variant are ignored and lost on writing, as `at` is for
// "manual", while surplus array elements are an error.
TEST(RecordForms, TriggerVariants) {
  struct Case {
    std::string text;
    // Holds the written JSON when the text reads, otherwise the error without its position.
    std::string written_or_error;
  };
  // Numbers are limited by their integer type and not by meaning: day 7 is accepted and 256 is
  // refused because it does not fit a u8. In the same way 4294967296 is one more than the largest
  // u32.
  const Case cases[] = {
      {R"({"at":"08:00","kind":"schedule"})", R"({"kind":"schedule","at":"08:00","days":[],"every":0,"on":0})"},
      {R"({"kind":"schedule"})", R"({"kind":"schedule","at":"","days":[],"every":0,"on":0})"},
      {R"({"kind":"manual","at":"08:00","anything":[1]})", R"({"kind":"manual"})"},
      {R"({"words":["deploy"],"kind":"whatsapp"})", R"({"kind":"whatsapp","chats":[],"words":["deploy"]})"},
      {R"({"kind":"panel","what":"site_up"})", R"({"kind":"panel","what":"site_up","target":""})"},
      {R"(["panel","site_down","loja"])", R"({"kind":"panel","what":"site_down","target":"loja"})"},
      {R"(["manual"])", R"({"kind":"manual"})"},
      {R"(["manual",1])", "trailing characters"},
      {R"(["panel","site_down","loja","x"])", "trailing characters"},
      {R"({"kind":"schedule","days":[7]})", R"({"kind":"schedule","at":"","days":[7],"every":0,"on":0})"},
      {R"({"kind":"panel"})", "missing field `what`"},
      {R"({"at":"08:00"})", "missing field `kind`"},
      {R"([])", "missing field `kind`"},
      {R"({"kind":"Schedule"})", "unknown variant `Schedule`, expected one of `manual`, `schedule`, `whatsapp`, `panel`"},
      {R"({"kind":"manual","kind":"manual"})", "duplicate field `kind`"},
      {R"({"kind":"schedule","at":"1","at":"2"})", "duplicate field `at`"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"(null)", "invalid type: null, expected internally tagged enum Trigger"},
      {R"({"kind":"schedule","days":[256]})", "invalid value: integer `256`, expected u8"},
      {R"({"kind":"schedule","every":4294967296})", "invalid value: integer `4294967296`, expected u32"},
  };
  for (const auto& c : cases) {
    auto r = json::read<Trigger>(c.text);
    // One expression covers both outcomes, so a row expecting an error fails visibly with the
    // written JSON if the text is accepted.
    EXPECT_EQ(r ? json::write(*r) : message(r.error()), c.written_or_error) << c.text;
  }
}

// The default depends on how much is missing. Without `qox` the whole settings object is the
// default one, with mode "write"; with an empty `qox` each field takes its own default, and the
// mode is then "". Merging the two would change what existing files mean.
TEST(RecordForms, AssistantSettingsHasTwoDefaults) {
  // ASSERT comes before the arrow accesses below, because there is no record to look at after a
  // failed read.
  auto only_enabled = json::read<WhatsappConfig>(R"({"enabled":true})");
  ASSERT_TRUE(only_enabled);
  EXPECT_EQ(only_enabled->qox, (AssistantSettings{false, AgentKind::claude, "write"}));
  auto empty_qox = json::read<WhatsappConfig>(R"({"enabled":true,"qox":{}})");
  ASSERT_TRUE(empty_qox);
  EXPECT_EQ(empty_qox->qox, (AssistantSettings{false, AgentKind::claude, ""}));
  // The empty mode is written out, so reading the file again gives "" and not "write".
  EXPECT_EQ(json::write(*empty_qox), R"({"enabled":true,"qox":{"on":false,"who":"claude","mode":""}})");
  // A config built in code must agree with one read from a text that lacks `qox`.
  EXPECT_EQ(WhatsappConfig{}.qox, default_assistant_settings());
  EXPECT_EQ(default_assistant_settings().mode, "write");
}

// An empty optional appears as a null key, so a reader of these results finds the key either way.
// The window's `group` is the exception and is left out when empty.
TEST(RecordForms, ResultRecordsWriteNullsNotLeftOutKeys) {
  // Only some members are set; the others must come out as zeros, empty strings, empty arrays or
  // nulls.
  ProcessEntry e;
  e.root = 7;
  e.pid = 8;
  e.name = "node";
  e.category = "dev";
  e.mem_mb = 1.5;
  // The braces give the entries and `rev`; the two history members are left to their defaults of
  // 0. The initialisers here depend on the order in which the members are declared.
  EXPECT_EQ(json::write(ProcessSnapshot{{e}, 3}),
            R"({"entries":[{"root":7,"pid":8,"name":"node","category":"dev","ports":[],"project":null,"cmd":"","command":"","cwd":null,"started":0,"mem_mb":1.5,"uptime":0,"procs":0,"protected":false,"tag":null,"service":null}],"rev":3,"history_rev":0,"history_count":0})");
  EXPECT_EQ(json::write(UpdateStatus{"0.2.31", std::nullopt, 0, ""}),
            R"({"current":"0.2.31","available":null,"checked_at":0,"error":""})");
  // The same record with an offer present: `available` turns from null into a nested object.
  EXPECT_EQ(json::write(UpdateStatus{"1", UpdateOffer{"2", "n"}, 5, ""}),
            R"({"current":"1","available":{"version":"2","notes":"n"},"checked_at":5,"error":""})");
  // The two windows differ in their last member: the empty group leaves no key, "Gemini" is
  // written.
  LimitsReport report{"claude", "", {{"5h", 300, 42.0, 9, ""}, {"x", 1, 0.5, 2, "Gemini"}}, 10, {}};
  EXPECT_EQ(json::write(report),
            R"({"provider":"claude","plan":"","windows":[{"id":"5h","minutes":300,"used":42.0,"resets_at":9},{"id":"x","minutes":1,"used":0.5,"resets_at":2,"group":"Gemini"}],"seen_at":10,"samples":[]})");
  // Nothing is set, so this pins the whole starting state, including the nested speech and node
  // objects and the assistant mode "write".
  WhatsappState wa;
  EXPECT_EQ(json::write(wa),
            R"({"state":"off","name":"","phone":"","chats":0,"messages":0,"contacts":0,"oldest":0,"newest":0,"progress":null,"error":"","pending":[],"speech":{"ready":false,"preparing":false,"progress":0,"error":"","ffmpeg":false,"bytes":0},"enabled":false,"node":{"found":false,"version":"","ok":false},"qr":"","qox":{"on":false,"who":"claude","mode":"write"}})");
  EXPECT_EQ(json::write(ModelOption{"m", "M", "", "", {}, ""}),
            R"({"id":"m","label":"M","hint":"","group":"","efforts":[],"effort":""})");
  // `projects` is a number given separately from the sample names: 9 projects are reported with 4
  // names.
  EXPECT_EQ(json::write(AccountView{"a", Provider::vercel, "l", "w", 9, 1, {"p1", "p2", "p3", "p4"}}),
            R"({"id":"a","kind":"vercel","label":"l","who":"w","projects":9,"refreshed":1,"sample":["p1","p2","p3","p4"]})");
  EXPECT_EQ(json::write(KillReport{0, {"categoria não permitida: infra"}, {}}),
            R"({"killed":0,"failed":["categoria não permitida: infra"],"ended":[]})");
  EXPECT_EQ(json::write(AgentsView{{}, {}, {}, {}, "/h/agentes", "dica"}),
            R"({"agents":[],"runs":[],"live":[],"notices":[],"home":"/h/agentes","hint":"dica"})");
  // The device here is the view sent as a result: it carries `connected` and no `public`, unlike
  // the stored Device.
  EXPECT_EQ(json::write(RemoteStatus{true, "wss://r", false, {{"0123", "Celular", 1, 0, true}}}),
            R"({"enabled":true,"relay":"wss://r","online":false,"devices":[{"id":"0123","name":"Celular","paired_at":1,"last_seen":0,"connected":true}]})");
}

TEST(RecordForms, TextsAreEscapedAndPrettyLayout) {
  Data d;
  // Mixes characters that must be escaped (newline, tab, quote) with a ç that must pass through
  // unchanged.
  d.theme = "a\n\tç\"";
  // The pretty style indents by two spaces, keeps empty arrays and maps on one line and ends
  // without a newline.
  EXPECT_EQ(json::write(d, json::Style::pretty),
            "{\n  \"favorites\": [],\n  \"history\": [],\n  \"chats\": {},\n  \"theme\": \"a\\n\\tç\\\"\",\n"
            "  \"free_reads\": false,\n  \"chat_rules\": {}\n}");
}

}  // namespace
}  // namespace qox
