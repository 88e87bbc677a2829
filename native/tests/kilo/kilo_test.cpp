// Kilo: the event translation table, the final line, the standard-error
// rules, model-list fixtures with variants and order, finding kilo in
// extension folders of a temporary HOME.
#include <gtest/gtest.h>

#include <filesystem>

#include "antigravity/translate.h"
#include "kilo/kilo.h"
#include "kilo/translate.h"
#include "text/text.h"
#include "launch/test_side.h"
#include "support/test_support.h"

namespace qox {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct RunCase {
  const char* name;
  std::vector<std::string> events;
  std::vector<std::string> lines;
};

const std::string kLong(10000, 'x');

const std::vector<RunCase> kRuns = {
    {"the first event with a session id starts the conversation, once",
     {R"({"type":"text","sessionID":"ses_1","part":{"text":"Oi"}})", R"({"type":"text","sessionID":"ses_2","part":{"text":" "}})"},
     {R"({"session_id":"ses_1","subtype":"init","type":"system"})",
      R"({"message":{"content":[{"text":"Oi","type":"text"}]},"type":"assistant"})"}},
    {"an empty session id still starts it; other event types give nothing else",
     {R"({"type":"step_start","sessionID":""})", R"({"type":"step_finish","sessionID":"x"})", R"([1])", R"({})"},
     {R"({"session_id":"","subtype":"init","type":"system"})"}},
    {"read, then a failed read",
     {R"({"type":"tool_use","part":{"callID":"c1","tool":"read","state":{"status":"completed","input":{"filePath":"/a"},"output":"conteúdo"}}})",
      R"({"type":"tool_use","part":{"id":"p2","tool":"read","state":{"status":"error","input":{"filePath":7},"error":"sem acesso","output":"x"}}})"},
     {R"({"message":{"content":[{"id":"c1","input":{"file_path":"/a"},"name":"Read","type":"tool_use"}]},"type":"assistant"})",
      R"({"message":{"content":[{"content":"conteúdo","is_error":false,"tool_use_id":"c1","type":"tool_result"}]},"type":"user"})",
      R"({"message":{"content":[{"id":"p2","input":{"file_path":""},"name":"Read","type":"tool_use"}]},"type":"assistant"})",
      R"({"message":{"content":[{"content":"sem acesso","is_error":true,"tool_use_id":"p2","type":"tool_result"}]},"type":"user"})"}},
    {"the tool table",
     {R"({"type":"tool_use","part":{"callID":"e","tool":"edit","state":{"input":{"filePath":"/f","oldString":"a","newString":"b"}}}})",
      R"({"type":"tool_use","part":{"callID":"w","tool":"write","state":{"input":{"filePath":"/f","content":"c"}}}})",
      R"({"type":"tool_use","part":{"callID":"s","tool":"shell","state":{"input":{"command":"ls"}}}})",
      R"({"type":"tool_use","part":{"callID":"g","tool":"glob","state":{"input":{"pattern":"*.c"}}}})",
      R"({"type":"tool_use","part":{"callID":"r","tool":"grep","state":{"input":{"pattern":"x","path":"/p"}}}})",
      R"({"type":"tool_use","part":{"callID":"t","tool":"task","state":{"input":{"description":"d","prompt":"p"}}}})",
      R"({"type":"tool_use","part":{"callID":"f","tool":"webfetch","state":{"input":{"url":"u"}}}})",
      R"({"type":"tool_use","part":{"callID":"q","tool":"websearch","state":{"input":{"query":"q"}}}})",
      R"({"type":"tool_use","part":{"callID":"d","tool":"todowrite","state":{"input":{"todos":[1]}}}})",
      R"({"type":"tool_use","part":{"callID":"m","tool":"qox_memoria","state":{"input":{"k":1}}}})",
      R"({"type":"tool_use","part":{"callID":"z","tool":"qox-whatsapp_enviar","state":{"input":{"t":"oi"}}}})",
      R"({"type":"tool_use","part":{"callID":"n","tool":"qoxmemoria","state":{}}})",
      R"({"type":"tool_use","part":{"tool":"background_process","state":{"input":{"command":"npm run dev"}}}})"},
     {R"({"message":{"content":[{"id":"e","input":{"file_path":"/f","new_string":"b","old_string":"a"},"name":"Edit","type":"tool_use"}]},"type":"assistant"})",
      R"({"message":{"content":[{"content":"","is_error":false,"tool_use_id":"e","type":"tool_result"}]},"type":"user"})",
      R"({"message":{"content":[{"id":"w","input":{"content":"c","file_path":"/f"},"name":"Write","type":"tool_use"}]},"type":"assistant"})",
      R"({"message":{"content":[{"content":"","is_error":false,"tool_use_id":"w","type":"tool_result"}]},"type":"user"})",
      R"({"message":{"content":[{"id":"s","input":{"command":"ls"},"name":"Bash","type":"tool_use"}]},"type":"assistant"})",
      R"({"message":{"content":[{"content":"","is_error":false,"tool_use_id":"s","type":"tool_result"}]},"type":"user"})",
      R"({"message":{"content":[{"id":"g","input":{"path":"","pattern":"*.c"},"name":"Glob","type":"tool_use"}]},"type":"assistant"})",
      R"({"message":{"content":[{"content":"","is_error":false,"tool_use_id":"g","type":"tool_result"}]},"type":"user"})",
      R"({"message":{"content":[{"id":"r","input":{"path":"/p","pattern":"x"},"name":"Grep","type":"tool_use"}]},"type":"assistant"})",
      R"({"message":{"content":[{"content":"","is_error":false,"tool_use_id":"r","type":"tool_result"}]},"type":"user"})",
      R"({"message":{"content":[{"id":"t","input":{"description":"d","prompt":"p"},"name":"Task","type":"tool_use"}]},"type":"assistant"})",
      R"({"message":{"content":[{"content":"","is_error":false,"tool_use_id":"t","type":"tool_result"}]},"type":"user"})",
      R"({"message":{"content":[{"id":"f","input":{"url":"u"},"name":"WebFetch","type":"tool_use"}]},"type":"assistant"})",
      R"({"message":{"content":[{"content":"","is_error":false,"tool_use_id":"f","type":"tool_result"}]},"type":"user"})",
      R"({"message":{"content":[{"id":"q","input":{"query":"q"},"name":"WebSearch","type":"tool_use"}]},"type":"assistant"})",
      R"({"message":{"content":[{"content":"","is_error":false,"tool_use_id":"q","type":"tool_result"}]},"type":"user"})",
      R"({"message":{"content":[{"id":"d","input":{"todos":[1]},"name":"TodoWrite","type":"tool_use"}]},"type":"assistant"})",
      R"({"message":{"content":[{"content":"","is_error":false,"tool_use_id":"d","type":"tool_result"}]},"type":"user"})",
      R"({"message":{"content":[{"id":"m","input":{"k":1},"name":"qox.memoria","type":"tool_use"}]},"type":"assistant"})",
      R"({"message":{"content":[{"content":"","is_error":false,"tool_use_id":"m","type":"tool_result"}]},"type":"user"})",
      R"({"message":{"content":[{"id":"z","input":{"t":"oi"},"name":"qox-whatsapp.enviar","type":"tool_use"}]},"type":"assistant"})",
      R"({"message":{"content":[{"content":"","is_error":false,"tool_use_id":"z","type":"tool_result"}]},"type":"user"})",
      R"({"message":{"content":[{"id":"n","input":null,"name":"qoxmemoria","type":"tool_use"}]},"type":"assistant"})",
      R"({"message":{"content":[{"content":"","is_error":false,"tool_use_id":"n","type":"tool_result"}]},"type":"user"})",
      R"({"message":{"content":[{"id":"","input":{"command":"npm run dev"},"name":"Bash","type":"tool_use"}]},"type":"assistant"})",
      R"({"message":{"content":[{"content":"","is_error":false,"tool_use_id":"","type":"tool_result"}]},"type":"user"})"}},
    {"a long output is cut to 8000 characters",
     {R"({"type":"tool_use","part":{"callID":"l","tool":"x","state":{"output":")" + kLong + R"("}}})"},
     {R"({"message":{"content":[{"id":"l","input":null,"name":"x","type":"tool_use"}]},"type":"assistant"})",
      R"({"message":{"content":[{"content":")" + std::string(8000, 'x') + R"(","is_error":false,"tool_use_id":"l","type":"tool_result"}]},"type":"user"})"}},
    {"errors write nothing", {R"({"type":"error","error":"x"})"}, {}},
    {"a tool the mode took away is said in our words, as refused or as Kilo's invalid call",
     {R"({"type":"tool_use","part":{"callID":"b","tool":"bash","state":{"status":"error","input":{"command":"ls"},"error":"Model tried to call unavailable tool 'bash'. Available tools: read, glob."}}})",
      R"({"type":"tool_use","part":{"callID":"i","tool":"invalid","state":{"status":"completed","input":{"tool":"bash","error":"Model tried to call unavailable tool 'bash'. No tools are available."},"output":"The arguments provided to the tool are invalid: Model tried to call unavailable tool 'bash'. No tools are available."}}})"},
     {R"({"message":{"content":[{"id":"b","input":{"command":"ls"},"name":"Bash","type":"tool_use"}]},"type":"assistant"})",
      R"({"message":{"content":[{"content":"O Kilo tentou usar “bash”, que não está disponível para ele neste modo.","is_error":true,"tool_use_id":"b","type":"tool_result"}]},"type":"user"})",
      R"({"message":{"content":[{"id":"i","input":{"command":""},"name":"Bash","type":"tool_use"}]},"type":"assistant"})",
      R"({"message":{"content":[{"content":"O Kilo tentou usar “bash”, que não está disponível para ele neste modo.","is_error":true,"tool_use_id":"i","type":"tool_result"}]},"type":"user"})"}},
    {"a call Kilo's own rules refused is marked with the rule; one they allowed is not",
     {R"({"type":"tool_use","part":{"callID":"d","tool":"write","state":{"status":"error","input":{"content":"x","filePath":"/p/bin/tool"},"error":"The user has specified a rule which prevents you from using this specific tool call.","metadata":{"approval":{"source":"project","rule":{"permission":"edit","pattern":"bin/*","action":"deny"}}}}}})",
      R"({"type":"tool_use","part":{"callID":"a","tool":"write","state":{"status":"completed","input":{"content":"x","filePath":"/p/ok"},"output":"Wrote file successfully.","metadata":{"approval":{"source":"project","rule":{"permission":"edit","pattern":"*","action":"allow"}}}}}})"},
     {R"({"message":{"content":[{"id":"d","input":{"content":"x","file_path":"/p/bin/tool"},"name":"Write","type":"tool_use"}]},"type":"assistant"})",
      R"({"message":{"content":[{"content":"The user has specified a rule which prevents you from using this specific tool call.","is_error":true,"tool_use_id":"d","type":"tool_result"}]},"qox_rule":{"input":{"content":"x","file_path":"/p/bin/tool"},"pattern":"bin/*","permission":"edit","tool_name":"Write"},"type":"user"})",
      R"({"message":{"content":[{"id":"a","input":{"content":"x","file_path":"/p/ok"},"name":"Write","type":"tool_use"}]},"type":"assistant"})",
      R"({"message":{"content":[{"content":"Wrote file successfully.","is_error":false,"tool_use_id":"a","type":"tool_result"}]},"type":"user"})"}},
};

TEST(KiloTranslate, Runs) {
  for (const auto& c : kRuns) {
    SCOPED_TRACE(c.name);
    KiloTranslation state;
    std::vector<std::string> got;
    for (const auto& e : c.events)
      for (const auto& l : translate_kilo_event(state, Json::parse(e))) got.push_back(compact_line(l));
    EXPECT_EQ(got, c.lines);
  }
}

TEST(KiloTranslate, FinalLine) {
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::string permission;
    std::optional<std::string> line;
  };
  const std::string rejected =
      "O Kilo parou no meio: ele quis fazer algo que precisaria da sua aprovação{}, e neste modo não há quem aprove. "
      "O que ele fez até ali está feito. Em \xE2\x80\x9C" "Acesso total\xE2\x80\x9D ele seguiria sem perguntar.";
  auto with = [&](const std::string& what) {
    std::string r = rejected;
    r.replace(r.find("{}"), 2, what);
    return Json{{"type", "result"}, {"is_error", true}, {"result", r}}.dump();
  };
  const Case cases[] = {
      {"nothing at all", {R"({"type":"step_start"})"}, "", std::nullopt},
      {"blank text only", {R"({"type":"text","part":{"text":"  \n"}})"}, "", std::nullopt},
      {"answered", {R"({"type":"text","part":{"text":"a"}})"}, "", R"({"duration_ms":1234,"is_error":false,"type":"result"})"},
      {"a tool call counts as an answer", {R"({"type":"tool_use","part":{}})"}, "", R"({"duration_ms":1234,"is_error":false,"type":"result"})"},
      {"error text", {R"({"type":"text","part":{"text":"a"}})", R"({"type":"error","error":"quebrou"})"}, "",
       R"({"is_error":true,"result":"quebrou","type":"result"})"},
      {"the last error wins", {R"({"type":"error","error":"um"})", R"({"type":"error","error":{"message":"dois"}})"}, "",
       R"({"is_error":true,"result":"dois","type":"result"})"},
      {"an empty error clears it", {R"({"type":"error","error":"um"})", R"({"type":"error","error":""})"}, "", std::nullopt},
      {"data.message first", {R"({"type":"error","error":{"data":{"message":"m1"},"message":"m2","name":"n"}})"}, "",
       R"({"is_error":true,"result":"m1","type":"result"})"},
      {"name last", {R"({"type":"error","error":{"data":{"message":5},"name":"APIError"}})"}, "",
       R"({"is_error":true,"result":"APIError","type":"result"})"},
      {"an object without them is written whole", {R"({"type":"error","error":{"code":7}})"}, "",
       R"({"is_error":true,"result":"{\"code\":7}","type":"result"})"},
      {"a missing error is null", {R"({"type":"error"})"}, "", R"({"is_error":true,"result":"null","type":"result"})"},
      {"no output from the model", {R"({"type":"error","error":"AI_Error: the model returned no output, sorry"})"}, "",
       R"({"is_error":true,"result":"O modelo não devolveu nenhuma resposta. Tente de novo, ou escolha outro modelo no menu.","type":"result"})"},
      {"auto-rejected with the request", {R"({"type":"error","error":"x auto-rejected permission y"})"}, "edit file X",
       with(" (edit file X)")},
      {"auto-rejected without one", {R"({"type":"error","error":"auto-rejected permission"})"}, "", with("")},
      {"a refused key carries its status",
       {R"({"type":"error","error":{"name":"APIError","data":{"message":"invalid x-api-key","statusCode":401}}})"}, "",
       R"({"api_error_status":401,"is_error":true,"result":"invalid x-api-key","type":"result"})"},
      {"a refused account too",
       {R"({"type":"error","error":{"name":"APIError","data":{"message":"forbidden","statusCode":403}}})"}, "",
       R"({"api_error_status":403,"is_error":true,"result":"forbidden","type":"result"})"},
      {"other statuses are errors only",
       {R"({"type":"error","error":{"name":"APIError","data":{"message":"overloaded","statusCode":529}}})"}, "",
       R"({"is_error":true,"result":"overloaded","type":"result"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KiloTranslation state;
    for (const auto& e : c.events) (void)translate_kilo_event(state, Json::parse(e));
    const auto line = kilo_final_line(state, c.permission, 1234);
    if (!c.line) {
      EXPECT_FALSE(line.has_value());
      continue;
    }
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(compact_line(*line), *c.line);
  }
}

TEST(KiloStderr, EscapesAndPermissionRequests) {
  EXPECT_EQ(strip_terminal_escapes("\x1b[31mvermelho\x1b[0m fim"), "vermelho fim");
  EXPECT_EQ(strip_terminal_escapes("a\x1b[3"), "a");
  EXPECT_EQ(strip_terminal_escapes("\x1b"), "");
  struct Case {
    const char* line;
    std::optional<std::string> want;
  };
  const std::string long_request(300, 'r');
  const Case cases[] = {
      {"\x1b[33m! permission requested:\x1b[0m edit file X; auto-rejecting", "edit file X"},
      {"permission requested:   bash ls   ", "bash ls"},
      {"permission requested: ; depois", std::nullopt},
      {"permission requested:", std::nullopt},
      {"permission\x1b[1m requested: visível", "visível"},
      {"permission re\x1b[2mquested: junto", "junto"},
      {"nada aqui", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(permission_request_in(c.line), c.want) << c.line;
  EXPECT_EQ(permission_request_in("permission requested: " + long_request)->size(), 200u);
  EXPECT_EQ(first_chars("ãéí", 2), "ãé");
}

// ---- Models ----

EffortOption eff(const char* id, const char* label) { return EffortOption{id, label, "", ""}; }

std::string block(const std::string& header, const std::string& json) { return header + "\n" + json + "\n"; }

TEST(KiloModels, ListFixture) {
  const std::string output =
      "Modelos disponíveis:\n" +
      block("kilo/kilo-auto/free", "{\n  \"name\": \"Kilo Auto\",\n  \"isFree\": true\n}") +
      block("openrouter/anthropic/claude-sonnet",
            "{\n  \"name\": \"Anthropic: Claude Sonnet\",\n  \"variants\": {\"high\": {}, \"low\": {}, \"thinking\": {}, "
            "\"Medium\": {}},\n  \"mayTrainOnYourPrompts\": false\n}") +
      block("  x/free-a  ", "{\n  \"name\": \"Anthropic: Zed\",\n  \"isFree\": true,\n  \"mayTrainOnYourPrompts\": true\n}") +
      block("x/free-b", "{\n  \"name\": \"alpha\",\n  \"isFree\": true\n}") +
      block("x/~kilo-auto", "{\n  \"name\": \"Auto pago\",\n  \"variants\": {\"low\": {}, \"medium\": {}, \"high\": {}, \"instant\": {}}\n}") +
      block("x/dep", "{\n\"name\": \"Velho\", \"status\": \"deprecated\"\n}") +
      block("x/notools", "{\n\"name\": \"Sem ferramentas\", \"capabilities\": {\"toolcall\": false}\n}") +
      block("x/tools-unknown", "{\n\"name\": \"Anthropic: Beta\", \"capabilities\": {\"toolcall\": \"sim\"}\n}") +
      block("x/noname", "{\n\"isFree\": true\n}") +
      block("x/oneline", "{\"name\": \"Uma linha\"}") +
      block("x/garbage", "{\n not json\n}") +
      "no-slash\n{\n\"name\": \"x\"\n}\n" +
      "-bad/x\n{\n\"name\": \"x\"\n}\n" +
      "x/indented\n  {\n\"name\": \"x\"\n}\n" +
      "x/last\n{\n\"name\": \"Sem fim\", \"isFree\": false";
  const auto got = parse_kilo_models(output);
  const std::vector<ModelOption> want = {
      {"kilo/kilo-auto/free", "Kilo Auto", "Gratuito, sem conta.", "Gratuitos", {}, ""},
      {"x/free-b", "alpha", "Gratuito, sem conta.", "Gratuitos", {}, ""},
      {"x/free-a", "Anthropic: Zed",
       "Gratuito, sem conta. O que você escreve pode ser usado para treinar o modelo.", "Gratuitos", {}, ""},
      {"x/tools-unknown", "Beta", "Pago: gasta os créditos da conta conectada no Kilo.", "Anthropic", {}, ""},
      {"openrouter/anthropic/claude-sonnet", "Claude Sonnet", "Pago: gasta os créditos da conta conectada no Kilo.",
       "Anthropic", {eff("low", "Baixa"), eff("high", "Alta"), eff("thinking", "Com raciocínio")}, "thinking"},
      {"x/~kilo-auto", "Auto pago", "Pago: gasta os créditos da conta conectada no Kilo.", "Kilo Auto",
       {eff("low", "Baixa"), eff("medium", "Média"), eff("high", "Alta"), eff("instant", "Rápida")}, "medium"},
  };
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(got[i].id);
    EXPECT_EQ(got[i].id, want[i].id);
    EXPECT_EQ(got[i].label, want[i].label);
    EXPECT_EQ(got[i].hint, want[i].hint);
    EXPECT_EQ(got[i].group, want[i].group);
    EXPECT_EQ(got[i].effort, want[i].effort);
    ASSERT_EQ(got[i].efforts.size(), want[i].efforts.size());
    for (size_t k = 0; k < got[i].efforts.size(); ++k) {
      EXPECT_EQ(got[i].efforts[k].id, want[i].efforts[k].id);
      EXPECT_EQ(got[i].efforts[k].label, want[i].efforts[k].label);
      EXPECT_EQ(got[i].efforts[k].model, "");
    }
  }
  EXPECT_TRUE(parse_kilo_models("").empty());
  EXPECT_TRUE(parse_kilo_models("garbage\n{\n}\n").empty());
}

// Kilo names some vendors two ways ("OpenAI: …" in a name, "openai" in an
// id): one heading each, in the spelling the vendor's names use.
TEST(KiloModels, OneHeadingPerVendor) {
  const std::string output = block("openrouter/openai/gpt-5", "{\n\"name\": \"GPT-5\"\n}") +
                             block("openrouter/nvidia/llama", "{\n\"name\": \"Llama\"\n}") +
                             block("x/openai-4o", "{\n\"name\": \"OpenAI: GPT-4o\"\n}") +
                             block("x/nemotron", "{\n\"name\": \"NVIDIA: Nemotron\"\n}") +
                             block("openrouter/openai/o3", "{\n\"name\": \"o3\"\n}") +
                             block("openrouter/qwen/qwen3", "{\n\"name\": \"Qwen3\"\n}") +
                             block("x/free", "{\n\"name\": \"OPENAI: livre\", \"isFree\": true\n}");
  std::vector<std::string> headings;
  std::vector<std::string> order;
  for (const auto& m : parse_kilo_models(output)) {
    if (headings.empty() || headings.back() != m.group) headings.push_back(m.group);
    order.push_back(m.label);
  }
  EXPECT_EQ(headings, (std::vector<std::string>{"Gratuitos", "NVIDIA", "OpenAI", "Qwen"}));
  EXPECT_EQ(order, (std::vector<std::string>{"OPENAI: livre", "Llama", "Nemotron", "GPT-4o", "GPT-5", "o3", "Qwen3"}));
}

TEST(KiloModels, OrderAndVariants) {
  auto entry = [](const char* id, const char* label, const char* group, bool free) {
    KiloModelEntry e;
    e.option.id = id;
    e.option.label = label;
    e.option.group = group;
    e.free = free;
    return e;
  };
  const auto autofree = entry("kilo/kilo-auto/free", "Zzz", "Gratuitos", true);
  const auto free_a = entry("a/a", "abc", "Gratuitos", true);
  const auto paid_a = entry("p/a", "Beta", "anthropic", false);
  const auto paid_b = entry("p/b", "alpha", "Anthropic", false);
  const auto paid_c = entry("p/c", "a", "OpenAI", false);
  EXPECT_TRUE(model_order(autofree, free_a));
  EXPECT_FALSE(model_order(free_a, autofree));
  EXPECT_TRUE(model_order(free_a, paid_c));
  EXPECT_TRUE(model_order(paid_b, paid_a));  // same group key, by label
  EXPECT_TRUE(model_order(paid_a, paid_c));
  EXPECT_FALSE(model_order(paid_a, paid_a));

  const auto v = kilo_variant_options(Json::parse(R"({"b":1,"a":2,"A":3,"toolongtoolongtool":4,"x-y":5,"":6})"));
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].id, "a");
  EXPECT_EQ(v[1].id, "b");
  EXPECT_TRUE(kilo_variant_options(Json::array({"low"})).empty());
}

TEST(KiloModels, ExtensionVersions) {
  EXPECT_EQ(kilo_extension_version("kilocode.kilo-code-4.120.1-linux-x64"), (std::vector<std::uint32_t>{4, 120, 1}));
  EXPECT_EQ(kilo_extension_version("KiloCode.Kilo-Code-5.0.0"), (std::vector<std::uint32_t>{5, 0, 0}));
  EXPECT_EQ(kilo_extension_version("kilocode.kilo-code-4.x.9"), (std::vector<std::uint32_t>{4, 9}));
  EXPECT_EQ(kilo_extension_version("kilocode.kilo-code-99999999999.1"), (std::vector<std::uint32_t>{1}));
  EXPECT_TRUE(kilo_extension_version("other.ext-1.0").empty());
}

// ---- Finding kilo ----

class KiloFind : public test::TempDirTest {
 protected:
  void put(const std::string& editor, const std::string& folder, bool program = true) {
    const fs::path d = dir() / "home" / editor / "extensions" / folder / "bin";
    fs::create_directories(d);
    if (program) test::write_text(d / "kilo", "#!/bin/sh\n", true);
  }
  KiloSearch where() { return KiloSearch{(dir() / "bin").string(), dir() / "home"}; }
  fs::path found(const std::string& editor, const std::string& folder) {
    return dir() / "home" / editor / "extensions" / folder / "bin" / "kilo";
  }
};

TEST_F(KiloFind, PathThenNewestExtension) {
  EXPECT_FALSE(find_kilo(where()));
  put(".vscode", "kilocode.kilo-code-4.9.0");
  put(".cursor", "kilocode.kilo-code-4.10.0-linux-x64");
  put(".windsurf", "kilocode.kilo-code-9.0.0", false);  // no program: not a candidate
  put(".vscode", "other.kilo-code-99.0.0");
  EXPECT_EQ(find_kilo(where()), found(".cursor", "kilocode.kilo-code-4.10.0-linux-x64"));

  put(".vscode-oss", "KiloCode.Kilo-Code-4.10.0");  // same version, found later: wins
  EXPECT_EQ(find_kilo(where()), found(".vscode-oss", "KiloCode.Kilo-Code-4.10.0"));

  test::write_text(dir() / "bin" / "kilo", "#!/bin/sh\n", true);
  EXPECT_EQ(find_kilo(where()), dir() / "bin" / "kilo");
  EXPECT_FALSE(find_kilo(KiloSearch{"", std::nullopt}));
}

TEST(KiloCommandsHelpers, StatusFollowsPath) {
  test::ScopedEnv home("HOME", "/nonexistent-home");
  test::ScopedEnv path("PATH", "/nonexistent-bin");
  const auto st = kilo_status();
  EXPECT_FALSE(st.found);
  EXPECT_FALSE(st.logged_in);
  EXPECT_EQ(st.path, "");
  EXPECT_TRUE(kilo_model_list().empty());
}

}  // namespace
}  // namespace qox
