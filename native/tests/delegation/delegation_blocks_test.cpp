// Reading the "delegar" block of an answer into tasks.
#include <gtest/gtest.h>

#include "orchestra/delegation_blocks.h"

namespace qox {
namespace {

using K = AgentKind;

// Puts a body in a fence marked "delegar" with a sentence before it, so every row built this way
// also checks that the block is found after ordinary prose.
std::string block(const std::string& body) { return "Vou dividir o trabalho.\n\n```delegar\n" + body + "\n```\n"; }

TEST(DelegationBlocks, Table) {
  // The fields are the task, the model, the effort and the assistant, in that order. A model or
  // effort that was not given stays an empty text.
  const std::vector<DelegatedTask> two = {{"rode os testes", "", "", K::codex},
                                          {"revise o README", "gemini 3 pro", "high", K::antigravity}};
  // The same two tasks as JSON, shared by the rows that differ only in what is wrapped around the
  // list.
  const std::string two_items =
      R"([{"para":"codex","tarefa":"rode os testes"},)"
      R"({"para":"antigravity","tarefa":"revise o README","modelo":"gemini 3 pro","forca":"high"}])";
  // The sender is the assistant whose answer is being read. It matters because a task addressed to
  // the sender itself is dropped.
  struct Row {
    std::string name;
    std::string answer;
    K sender;
    std::vector<DelegatedTask> want;
  };
  // Names match in any case and with spaces around them, as " Codex " and "CLAUDE" show. The limit
  // of four counts only the tasks that are kept: in the row with eleven items six are dropped,
  // five remain, and the first four of those are returned. A key whose value is not a text is
  // passed over, so {"para":7,"to":"codex"} goes to Codex.
  const std::vector<Row> rows = {
      {"bare array", block(two_items), K::claude, two},
      {"object with tarefas", block(R"({"tarefas":)" + two_items + "}"), K::claude, two},
      {"object with tasks", block(R"({"tasks":)" + two_items + "}"), K::claude, two},
      {"tarefas wins over tasks",
       block(R"({"tasks":[{"to":"kilo","task":"x"}],"tarefas":)" + two_items + "}"), K::claude, two},
      {"tarefas not a list: tasks is used",
       block(R"({"tarefas":"nada","tasks":[{"to":"kilo","task":"x"}]})"), K::claude, {{"x", "", "", K::kilo}}},
      {"single object", block(R"({"para":" Codex ","tarefa":"  ache o bug  "})"), K::claude,
       {{"ache o bug", "", "", K::codex}}},
      {"english keys", block(R"({"to":"CLAUDE","task":"t","model":"opus","effort":"max"})"), K::kilo,
       {{"t", "opus", "max", K::claude}}},
      {"accented força", block(R"({"para":"kilo","tarefa":"t","força":" low "})"), K::claude,
       {{"t", "", "low", K::kilo}}},
      {"first key with a text value wins", block(R"({"para":7,"to":"codex","tarefa":"t","forca":1,"effort":"low"})"),
       K::claude, {{"t", "", "low", K::codex}}},
      {"sender, empty task, unknown assistant and non-objects dropped, not counted",
       block(R"([{"para":"claude","tarefa":"a mim"},{"para":"codex","tarefa":"   "},{"para":"gpt","tarefa":"x"},)"
             R"(3,"texto",{"para":"codex"},{"para":"kilo","tarefa":"1"},{"para":"kilo","tarefa":"2"},)"
             R"({"para":"codex","tarefa":"3"},{"para":"antigravity","tarefa":"4"},{"para":"kilo","tarefa":"5"}])"),
       K::claude,
       {{"1", "", "", K::kilo}, {"2", "", "", K::kilo}, {"3", "", "", K::codex}, {"4", "", "", K::antigravity}}},
      {"six valid tasks yield four",
       block(R"([{"para":"codex","tarefa":"1"},{"para":"codex","tarefa":"2"},{"para":"codex","tarefa":"3"},)"
             R"({"para":"codex","tarefa":"4"},{"para":"codex","tarefa":"5"},{"para":"codex","tarefa":"6"}])"),
       K::claude,
       {{"1", "", "", K::codex}, {"2", "", "", K::codex}, {"3", "", "", K::codex}, {"4", "", "", K::codex}}},
      {"no closing fence: read to the end", "Feito.\n```delegar\n[{\"para\":\"codex\",\"tarefa\":\"t\"}]\n", K::claude,
       {{"t", "", "", K::codex}}},
      {"only the first block is read",
       block(R"({"para":"codex","tarefa":"primeira"})") + block(R"({"para":"kilo","tarefa":"segunda"})"), K::claude,
       {{"primeira", "", "", K::codex}}},
      {"body not JSON", block("para: codex, tarefa: x"), K::claude, {}},
      {"body a text", block(R"("rode os testes")"), K::claude, {}},
      {"empty body", "```delegar\n```", K::claude, {}},
      {"no block", "```json\n[{\"para\":\"codex\",\"tarefa\":\"t\"}]\n```", K::claude, {}},
      {"object with empty tarefas", block(R"({"tarefas":[]})"), K::claude, {}},
      {"every task to the sender", block(R"([{"para":"codex","tarefa":"t"}])"), K::codex, {}},
  };
  // The whole list is compared, so order and empty fields count too. EXPECT lets the remaining
  // rows run after a failure, and the row's name says which one it was.
  for (const auto& r : rows) EXPECT_EQ(parse_delegation_blocks(r.answer, r.sender), r.want) << r.name;
}

}  // namespace
}  // namespace qox
