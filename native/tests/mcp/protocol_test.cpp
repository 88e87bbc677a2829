/*
 * Exercises the JSON-RPC tool server at two levels. McpTest feeds single requests straight to the
 * handler, where no value back means no reply is due, while the pipe tests run the real executable
 * with --mcp on a temporary folder and compare its whole output. Between them they pin which lines
 * get an answer, which are passed over and which end the server. A separate test checks the UTF-8
 * validator with byte sequences at the edges of the encoding.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mcp/protocol.h"
#include "support/test_support.h"

namespace qox {
using Json = nlohmann::json;

class McpTest : public test::TempDirTest {
 protected:
  // An empty result means the request gets no reply. Text that is not JSON throws here, before the
  // handler is reached.
  std::optional<Json> ask(const std::string& text) { return mcp::handle_mcp_request(Json::parse(text), dir()); }
};

TEST_F(McpTest, MethodsAndReplies) {
  // A missing id silences the reply, while an id that is present but null is still answered, with
  // null.
  EXPECT_FALSE(ask(R"({"jsonrpc":"2.0","method":"ping"})"));
  EXPECT_EQ(*ask(R"({"jsonrpc":"2.0","id":7,"method":"ping"})"),
            Json::parse(R"({"jsonrpc":"2.0","id":7,"result":{}})"));
  EXPECT_EQ((*ask(R"({"id":null,"method":"ping"})"))["id"], nullptr);

  // A version that is not a text falls back to 2024-11-05; the text 2025-03-26 comes back
  // unchanged.
  auto init = *ask(R"({"id":1,"method":"initialize","params":{"protocolVersion":3}})");
  EXPECT_EQ(init["result"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ(init["result"]["serverInfo"], Json::parse(R"({"name":"qox-util","version":"0.2.31"})"));
  EXPECT_EQ(init["result"]["capabilities"], Json::parse(R"({"tools":{}})"));
  init = *ask(R"({"id":"a","method":"initialize","params":{"protocolVersion":"2025-03-26"}})");
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-03-26");

  // A tool name that is not a text counts as empty, and the failure travels as a result with
  // isError, not as a JSON-RPC error.
  auto call = *ask(R"({"id":2,"method":"tools/call","params":{"name":5}})");
  EXPECT_EQ(call["result"], Json::parse(R"({"content":[{"type":"text","text":"não existe a ferramenta “”"}],"isError":true})"));

  EXPECT_FALSE(ask(R"({"method":"notifications/initialized"})"));
  // Method names are case-sensitive, so "Ping" is not "ping".
  auto unknown = *ask(R"({"id":3,"method":"Ping"})");
  EXPECT_EQ(unknown["error"], Json::parse(R"({"code":-32601,"message":"método desconhecido: Ping"})"));
  unknown = *ask(R"({"id":4,"method":12})");
  EXPECT_EQ(unknown["error"]["message"], "método desconhecido: ");
  EXPECT_TRUE((*ask(R"({"id":5,"method":"tools/list"})"))["result"]["tools"].is_array());
}

TEST(McpUtf8, Validation) {
  EXPECT_TRUE(mcp::valid_utf8("ação ✓ 😀"));
  EXPECT_FALSE(mcp::valid_utf8("\xC3"));
  EXPECT_FALSE(mcp::valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(mcp::valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(mcp::valid_utf8("\xF4\x90\x80\x80"));  // past U+10FFFF
}

// The real executable over pipes, as an agent program starts it.
TEST_F(McpTest, ServerOverPipes) {
  const std::string input =
      "{\"jsonrpc\":\"2.0\",\"method\":\"ping\"}\n"  // no id: no output
      "\r\n"                                         // blank: skipped
      "not json\n"
      "{\"id\":1,\"method\":\"ping\"}\r\n"
      "{\"id\":2,\"method\":\"ping\"}";  // last line without "\n"
  auto r = test::run_process({test::exe_path(), "--mcp", dir().string()}, input);
  EXPECT_EQ(r.status, 0);
  // Keys come out in alphabetical order because nlohmann::json keeps its objects sorted.
  EXPECT_EQ(r.out,
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n"
            "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n");

  // A line that is not UTF-8 ends the server; nothing after it is answered.
  r = test::run_process({test::exe_path(), "--mcp", dir().string()},
                        "{\"id\":1,\"method\":\"ping\"}\n\xff\xfe\n{\"id\":2,\"method\":\"ping\"}\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

}  // namespace qox

namespace qox {

// Input that once crashed the server: a 75,000-level id, and ids that are
// not texts, numbers or null. The loop answers what it can and goes on.
TEST_F(McpTest, DeepOrOddIdsNeverEndTheServer) {
  std::string deep = "{\"jsonrpc\":\"2.0\",\"method\":\"ping\",\"id\":";
  deep += std::string(75000, '[') + std::string(75000, ']') + "}\n";
  const std::string input = deep +
                            "{\"id\":[1],\"method\":\"ping\"}\n"
                            "{\"id\":{\"a\":1},\"method\":\"tools/list\"}\n"
                            "{\"id\":true,\"method\":\"ping\"}\n"
                            "{\"id\":3,\"method\":\"ping\",\"params\":" +
                            std::string(200, '[') + std::string(200, ']') + "}\n"
                            "{\"id\":\"fim\",\"method\":\"ping\"}\n";
  auto r = test::run_process({test::exe_path(), "--mcp", dir().string()}, input);
  EXPECT_EQ(r.status, 0);
  const std::string invalid =
      "{\"error\":{\"code\":-32600,\"message\":\"pedido inválido: o id deve ser texto, número ou null\"},"
      "\"id\":null,\"jsonrpc\":\"2.0\"}\n";
  // Six lines give four answers: the ids [1], {"a":1} and true each get -32600 with a null id, the
  // two deeply nested lines (75,000 and 200 levels) get nothing, and "fim" shows the loop is still
  // running.
  EXPECT_EQ(r.out, invalid + invalid + invalid + "{\"id\":\"fim\",\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

}  // namespace qox
