/*
 * Checks how the agent store loads, changes, saves and deletes agents, and what stays on disk
 * afterwards. Each test writes or builds agents, calls the store functions, then compares memory
 * with the file read back through load_agents_file. Calling load() again on the same folder plays
 * the part of a restart. The fake host fixes the clock and records calls such as emit_agents, and
 * the tests take the store's mutex when they change its data while a background write may be
 * running.
 */
#include <gtest/gtest.h>

#include <thread>

#include "agents/agents_store.h"
#include "agents/definition.h"
#include "fake_host.h"
#include "platform/files.h"
#include "store/agents_file.h"
#include "support/test_support.h"

namespace qox {
namespace fs = std::filesystem;

namespace {

// Friday 2024-03-15 at minute 600, which is 10:00; a daily 08:00 has therefore passed.
const LocalNow kNow{1'710'496'800, 20240315, 600, 5};

// The step kinds are a parameter because assistant_may_change depends on them.
Agent make_agent(std::string id, std::vector<std::string> step_kinds = {"notice"}) {
  Agent a;
  a.id = std::move(id);
  a.name = "agente " + a.id;
  for (const auto& k : step_kinds) a.steps.push_back(Step{k, "passo", AgentKind::claude, "", "", "", "x"});
  return a;
}

Run make_run(std::string id, std::string agent, std::string state = "done") {
  Run r;
  r.id = std::move(id);
  r.agent = std::move(agent);
  r.state = std::move(state);
  return r;
}

// Keeps the agents file and the agents' folders in separate places under one temporary folder.
class Store : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    host = std::make_shared<test::FakeAgentsHost>();
    host->set_now(kNow);
  }
  // Builds a new store from whatever is on disk, so only what was saved carries over from an
  // earlier one.
  std::shared_ptr<AgentsStore> load() { return load_agents_runtime(path(), dir() / "agentes", host); }
  fs::path path() const { return dir() / "dados" / "agents.json"; }
  // Counts copies set aside by their name prefix. The folder must exist, or the directory iterator
  // throws.
  int kept_files() const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(path().parent_path()))
      if (e.path().filename().string().rfind("agents.json.bad-", 0) == 0) ++n;
    return n;
  }
  std::shared_ptr<test::FakeAgentsHost> host;
};

}  // namespace

// An id also names a folder, so "../fora", "a/b" and an empty id are refused, leaving two of five
// agents.
TEST_F(Store, LoadClosesCutRunsAndRefusesPathIds) {
  AgentsFile file;
  file.agents = {make_agent("a1"), make_agent("../fora"), make_agent("a/b"), make_agent(""), make_agent("ok_2-x")};
  // The qox:: is needed because gtest's own Test class has a member called Run, which hides the
  // type inside a test body.
  qox::Run cut = make_run("r1", "a1", "asking");
  cut.steps = {StepRun{"done", "t", 1, 2}, StepRun{"asking", "", 3, 0}, StepRun{"waiting", "", 0, 0}};
  cut.asking = Ask{1, "pode?"};
  file.runs = {cut, make_run("r2", "apagado")};
  test::write_text(path(), json::write(file));

  auto store = load();
  ASSERT_EQ(store->agents.size(), 2u);
  EXPECT_EQ(store->agents[0].id, "a1");
  EXPECT_EQ(store->agents[1].id, "ok_2-x");
  ASSERT_EQ(store->runs.size(), 2u) << "a run of an agent that is gone is kept";
  EXPECT_EQ(store->runs[0].state, "stopped");
  EXPECT_EQ(store->runs[0].note, "o Qox Util foi fechado no meio desta execução");
  EXPECT_FALSE(store->runs[0].asking);
  // Only the step that was under way changes to skipped; the finished one and the one still
  // waiting need no repair.
  EXPECT_EQ(store->runs[0].steps[1].state, "skipped");
  EXPECT_EQ(store->runs[0].steps[2].state, "waiting");
  EXPECT_EQ(kept_files(), 1) << "the file with the refused agents is copied aside";
  EXPECT_EQ(load_agents_file(path()).agents.size(), 5u) << "nothing is written at load";
  EXPECT_EQ(store->counter, 0u);
}

// Tries a repeated key, a null trigger and cut-off JSON. One bad agent makes the whole file
// unreadable, and the original name must be free afterwards; a file with merely refused ids stays
// in place.
TEST_F(Store, UnreadableFilesAreKeptAside) {
  const char* bad[] = {
      R"({"agents":[{"name":"x","name":"y","steps":[]}],"runs":[]})",
      R"({"agents":[{"name":"x","steps":[],"trigger":null}]})",
      "{",
  };
  for (const char* text : bad) {
    test::write_text(path(), text);
    auto store = load();
    EXPECT_TRUE(store->agents.empty()) << text;
    EXPECT_FALSE(fs::exists(path())) << text;
  }
  EXPECT_GE(kept_files(), 1);
}

// The limit of 40 applies when an agent is made, not when a file is loaded. Cutting the list at
// load would lose the 41st agent at the next save.
TEST_F(Store, FortyOneAgentsAreKeptButNoMoreAreMade) {
  AgentsFile file;
  for (int i = 0; i < 41; ++i) file.agents.push_back(make_agent("a" + std::to_string(i)));
  test::write_text(path(), json::write(file));
  auto store = load();
  EXPECT_EQ(store->agents.size(), 41u);
  auto r = save_agent_block(*store, "```agente\n{\"nome\":\"novo\",\"passos\":[{\"tipo\":\"aviso\",\"texto\":\"oi\"}]}\n```");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "já são 40 agentes; apague algum antes de criar outro");
  EXPECT_EQ(load_agents_file(path()).agents.size(), 41u);
}

// The clock is the same second each time and the counter restarts at 0, so time and counter alone
// would give the same id again. New ids must also avoid those already in the store or on disk.
TEST_F(Store, IdsNeverRepeatAcrossRestarts) {
  std::set<std::string> ids;
  for (int restart = 0; restart < 3; ++restart) {
    auto store = load();
    // Same second after every restart; the counter starts again at 0.
    auto saved = save_agent_block(*store, "```agente\n{\"nome\":\"N" + std::to_string(restart) +
                                              "\",\"passos\":[{\"tipo\":\"aviso\",\"texto\":\"oi\"}]}\n```");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_TRUE(ids.insert(saved->id).second) << saved->id;
    // The lock covers next_agent_id, the change to runs and the save, so no other writer can slip
    // in between choosing an id and storing it.
    std::lock_guard lock(store->mutex);
    const std::string run = next_agent_id(*store, "r", kNow.secs);
    store->runs.push_back(make_run(run, saved->id));
    EXPECT_TRUE(ids.insert(run).second) << run;
    save_agents(*store);
  }
  // A deleted agent whose folder is still there keeps its id to itself.
  auto store = load();
  const std::string first = store->agents[0].id;
  fs::create_directories(dir() / "agentes" / first);
  (void)delete_agent(*store, first);
  auto again = load();
  std::lock_guard lock(again->mutex);
  // Puts the counter back to its start, so that the search begins with the ids most likely to be
  // taken.
  again->counter = 0;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(ids.insert(next_agent_id(*again, "a", kNow.secs)).second);
}

// Each switch is optional, and nullopt leaves it alone. Turning an agent on from off clears
// pending and sets new firing marks.
TEST_F(Store, SwitchesAndAssistantRights) {
  auto store = load();
  Agent a = make_agent("a1", {"assistant"});
  a.trigger = trigger::Schedule{"08:00", {}, 0, 0};
  a.pending = true;
  a.fired = 7;
  store->agents = {a};

  auto gone = update_agent_switches(*store, "nada", true, std::nullopt);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "esse agente não existe mais");

  ASSERT_TRUE(update_agent_switches(*store, "a1", true, std::nullopt));
  EXPECT_TRUE(store->agents[0].enabled);
  EXPECT_FALSE(store->agents[0].pending);
  EXPECT_EQ(store->agents[0].fired, kNow.secs);
  EXPECT_EQ(store->agents[0].fired_day, kNow.day) << "08:00 has passed: armed for tomorrow";
  EXPECT_EQ(host->take_calls(), std::vector<std::string>{"emit_agents"});

  // Switching on an agent already on does not touch its marks.
  host->set_now(LocalNow{kNow.secs + 100, kNow.day + 1, 10, 6});
  // The clock is now a day later, so any new arming would show as a changed stamp; only trusted
  // may change.
  ASSERT_TRUE(update_agent_switches(*store, "a1", true, true));
  EXPECT_EQ(store->agents[0].fired, kNow.secs);
  EXPECT_TRUE(store->agents[0].trusted);
  ASSERT_TRUE(update_agent_switches(*store, "a1", false, false));
  EXPECT_FALSE(store->agents[0].enabled);
  EXPECT_FALSE(store->agents[0].trusted);
  EXPECT_EQ(load_agents_file(path()).agents, store->agents);

  Agent reminder = make_agent("r", {"notice", "notice"});
  reminder.enabled = true;
  // An agent made only of notices may be changed even when it is on. A gate or assistant step
  // takes that right away, unless the agent is still pending.
  EXPECT_TRUE(assistant_may_change(reminder));
  EXPECT_FALSE(assistant_may_change(make_agent("x", {"notice", "gate"})));
  EXPECT_FALSE(assistant_may_change(make_agent("x", {"assistant"})));
  Agent pending = make_agent("p", {"assistant"});
  pending.pending = true;
  EXPECT_TRUE(assistant_may_change(pending));
}

// Deleting a1 must take its two runs and its queue but leave a2 and r2 untouched.
TEST_F(Store, DeleteStopsTheRunAndRemovesEverything) {
  auto store = load();
  store->agents = {make_agent("a1"), make_agent("a2")};
  store->runs = {make_run("r1", "a1"), make_run("r2", "a2"), make_run("r3", "a1")};
  store->queued["a1"] = {QueuedTrigger{"c", "p"}};
  // The first value is the key that interrupt_turn receives, and the second is the stop flag,
  // still false here.
  store->live["a1"] = LiveRun{"agente:a1:dir:/x", false};
  (void)delete_agent(*store, "a1");
  EXPECT_EQ(host->take_calls(), (std::vector<std::string>{"interrupt_turn agente:a1:dir:/x", "emit_agents"}));
  ASSERT_EQ(store->agents.size(), 1u);
  EXPECT_EQ(store->agents[0].id, "a2");
  ASSERT_EQ(store->runs.size(), 1u);
  EXPECT_EQ(store->runs[0].id, "r2");
  EXPECT_FALSE(store->queued.count("a1"));
  EXPECT_TRUE(store->live.at("a1").stop) << "the live run notices the stop at its next check";
  // The view: runs newest first, live ids, notices.
  store->runs.push_back(make_run("r4", "a2"));
  store->notices.push_back(AgentNotice{"agente a2", "oi", 3});
  const auto view = agents_view(*store);
  ASSERT_EQ(view.runs.size(), 2u);
  EXPECT_EQ(view.runs[0].id, "r4");
  // The live entry outlasts the deleted agent, because the run still has to find its stop flag
  // there.
  EXPECT_EQ(view.live, std::vector<std::string>{"a1"});
  EXPECT_EQ(view.notices.size(), 1u);
  (void)delete_agent(*store, "nada");
  EXPECT_EQ(store->agents.size(), 1u);
}

// Writes asked for line by line are coalesced, and none is lost.
TEST_F(Store, CoalescedWritesEndWritten) {
  auto store = load();
  store->agents = {make_agent("a1")};
  for (int i = 0; i < 50; ++i) {
    // The lock is taken anew for each line, which leaves gaps where a background write can run.
    std::lock_guard lock(store->mutex);
    store->agents[0].about = "linha " + std::to_string(i);
    save_agents_soon(*store);
  }
  bool written = false;
  // Polls for up to 400 * 10 ms = 4 seconds. Earlier reads may find no agents or an older line;
  // what counts is that the last one arrives.
  for (int i = 0; i < 400 && !written; ++i) {
    auto file = load_agents_file(path());
    written = !file.agents.empty() && file.agents[0].about == "linha 49";
    if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(written);
  {
    std::lock_guard lock(store->mutex);
    store->agents[0].about = "no fim";
    // Marks the change as unsaved without asking for a write, so flush_agents alone has to bring
    // it to disk.
    store->dirty = true;
  }
  flush_agents(*store);
  EXPECT_EQ(load_agents_file(path()).agents[0].about, "no fim");
  // No temporary file is left beside it.
  int files = 0;
  for (const auto& e : fs::directory_iterator(path().parent_path())) (void)e, ++files;
  // The one file is agents.json itself, which also shows that no copy was set aside while the test
  // read during writes.
  EXPECT_EQ(files, 1);
}

}  // namespace qox
