/*
 * Drives the agents commands through a Dispatcher, from saving a block to running, answering,
 * noticing and deleting. Each test gets a store in a temporary folder and a FakeAgentsHost with a
 * fixed clock; results are checked as JSON or error text, and some checks look straight into the
 * store. A run goes on after its command has returned, so a test polls the store under its mutex
 * before it answers a gate or looks at the outcome.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "agents/agents_store.h"
#include "agents/definition.h"
#include "agents/runs.h"
#include "app/app_state.h"
#include "app/commands.h"
#include "app/dispatcher.h"
#include "fake_host.h"
#include "support/test_support.h"

namespace qox {
using Json = nlohmann::json;

namespace {

// A gate followed by a notice. With no assistant step a run needs no turn from the host, and it
// stops at its first step until someone answers.
const char* kBlock =
    "```agente\n{\"nome\":\"Resumo\",\"sobre\":\"Diz o que mudou.\",\"passos\":[{\"tipo\":\"aprovacao\",\"nome\":"
    "\"Conferir\",\"tarefa\":\"Posso?\"},{\"tipo\":\"aviso\",\"nome\":\"Avisar\",\"texto\":\"feito\"}]}\n```";

class AgentsCommands : public test::TempDirTest {
 protected:
  // The base class goes first because the paths below are built from dir(). The clock is set
  // before the store is loaded, to 10:00 (minute 600 of the day).
  void SetUp() override {
    TempDirTest::SetUp();
    host = std::make_shared<test::FakeAgentsHost>();
    host->set_now(LocalNow{1'710'496'800, 20240315, 600, 5});
    state = std::make_shared<AppState>();
    state->agents_store = load_agents_runtime(dir() / "agents.json", dir() / "home" / "agentes", host);
    install_agent_runs(*state->agents_store);
    CommandTable table;
    register_agents_commands(table);
    dispatcher = std::make_unique<Dispatcher>(state, std::move(table), 1);
  }
  void TearDown() override {
    // Runs still waiting in a gate end before the store goes.
    for (const auto& a : state->agents_store->agents) stop_agent_run(*state->agents_store, a.id);
    // Waits at most 500 × 10 ms = 5 s. The mutex is released before each sleep so that the ending
    // runs can take it and leave `live`.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(state->agents_store->mutex);
        if (state->agents_store->live.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    dispatcher.reset();
    TempDirTest::TearDown();
  }
  Result<Json> run(const std::string& name, Json args = Json::object()) { return dispatcher->run(name, args); }
  // Polls for up to 20 s and gives back `want` once the run has that state. On a timeout it gives
  // "nunca " plus the state, so the failed comparison in the test names the state that was missed.
  std::string wait_state(const std::string& run_id, const std::string& want) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(state->agents_store->mutex);
        for (const auto& r : state->agents_store->runs)
          if (r.id == run_id && r.state == want) return want;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "nunca " + want;
  }
  std::shared_ptr<test::FakeAgentsHost> host;
  std::shared_ptr<AppState> state;
  std::unique_ptr<Dispatcher> dispatcher;
};

}  // namespace

TEST_F(AgentsCommands, ListGivesTheRuleTheBlocksAndACreatedHome) {
  auto empty = run("agents_list");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ((*empty)["hint"], BUILD_HINT);
  EXPECT_EQ((*empty)["home"], (dir() / "home" / "agentes").string());
  EXPECT_TRUE(std::filesystem::is_directory(dir() / "home" / "agentes"));
  // The view gets arrays for these keys even when there is nothing in them, not null or a missing
  // key.
  for (const char* key : {"agents", "runs", "live", "notices"}) EXPECT_TRUE((*empty)[key].is_array()) << key;

  auto saved = run("agents_save", {{"block", kBlock}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["name"], "Resumo");
  EXPECT_EQ((*saved)["enabled"], true);
  auto list = run("agents_list");
  ASSERT_TRUE(list);
  const std::string hint = (*list)["hint"];
  // With one agent saved, the hint is the fixed rule plus a sentence and that agent's own block,
  // so an assistant that reads it can hand back a changed version.
  EXPECT_EQ(hint, std::string(BUILD_HINT) + " Os agentes que já existem, para o caso de a pessoa querer mudar um:\n" +
                      agent_block(state->agents_store->agents[0]));
  EXPECT_EQ((*list)["agents"].size(), 1u);
}

// The commands' errors are the store's and the runs' own texts.
TEST_F(AgentsCommands, BadInputAnswersTheTexts) {
  struct Case {
    const char* name;
    Json args;
    std::string error;
  } cases[] = {
      {"agents_preview", {{"block", "```agente\n{\"nome\":\"x\",\"disparo\":{\"tipo\":\"sempre\"},\"passos\":[]}\n```"}},
       "não conheço o disparo “sempre”: use manual, horario, whatsapp ou painel"},
      {"agents_set", {{"id", "a0"}, {"enabled", true}}, "esse agente não existe mais"},
      {"agents_run", {{"id", "a0"}}, "esse agente não existe mais"},
      {"agents_answer", {{"run", "r0"}, {"allow", true}}, "essa execução não está mais esperando resposta"},
  };
  // The empty steps of the first case raise no complaint of their own: the unknown trigger is what
  // gets reported.
  for (const auto& c : cases) {
    auto r = run(c.name, c.args);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // Unknown ids are no error for a stop or a delete.
  EXPECT_TRUE(run("agents_stop", {{"id", "a0"}}));
  EXPECT_TRUE(run("agents_delete", {{"id", "a0"}}));
}

// Run, a second "Rodar" refused, two answers to one asking: only the first
// counts; the notice step reaches the notices, and "agents_noticed" clears them.
TEST_F(AgentsCommands, RunAnswerAndNoticed) {
  auto saved = run("agents_save", {{"block", kBlock}});
  ASSERT_TRUE(saved);
  const std::string id = (*saved)["id"];
  auto started = run("agents_run", {{"id", id}});
  ASSERT_TRUE(started) << started.error();
  const std::string run_id = *started;
  EXPECT_EQ(run_id.front(), 'r');
  // The first run is still live, either on its way to the gate or waiting in it, so a start by the
  // person is refused instead of queued.
  auto again = run("agents_run", {{"id", id}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "o agente “Resumo” já está rodando");
  // The run id comes back before the gate is reached. An answer sent earlier could find a run that
  // is not asking yet.
  ASSERT_EQ(wait_state(run_id, "asking"), "asking");
  EXPECT_TRUE(run("agents_answer", {{"run", run_id}, {"allow", true}}));
  ASSERT_EQ(wait_state(run_id, "done"), "done");
  auto late = run("agents_answer", {{"run", run_id}, {"allow", false}});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "essa execução não está mais esperando resposta");

  auto list = run("agents_list");
  ASSERT_TRUE(list);
  ASSERT_EQ((*list)["notices"].size(), 1u);
  EXPECT_EQ((*list)["notices"][0]["agent"], "Resumo");
  EXPECT_EQ((*list)["notices"][0]["text"], "feito");
  // Empties the record, so that calls made by the save and the run do not count in the comparison
  // further down.
  host->take_calls();
  EXPECT_TRUE(run("agents_noticed"));
  EXPECT_TRUE((*run("agents_list"))["notices"].empty());
  // An empty list still tells the view.
  host->take_calls();
  EXPECT_TRUE(run("agents_noticed"));
  EXPECT_EQ(host->take_calls(), std::vector<std::string>{"emit_agents"});

  // Both switches go in one command, each to the opposite of what saving gave them.
  EXPECT_TRUE(run("agents_set", {{"id", id}, {"enabled", false}, {"trusted", true}}));
  EXPECT_FALSE(state->agents_store->agents[0].enabled);
  EXPECT_TRUE(state->agents_store->agents[0].trusted);
  // Deleting the agent takes its finished run out of the list too.
  EXPECT_TRUE(run("agents_delete", {{"id", id}}));
  EXPECT_TRUE((*run("agents_list"))["agents"].empty());
  EXPECT_TRUE((*run("agents_list"))["runs"].empty());
}

}  // namespace qox
