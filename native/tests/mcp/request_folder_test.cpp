/*
 * Tests the hand-off of agent requests through a folder of files, between a tool server that asks
 * and the program that answers. A request is written as .pedido.json, renamed to .servindo when
 * taken and answered in .resposta.json. Some tests run both sides at once, with the program's loop
 * on its own thread; others play one side by hand, with file locks, renames and backdated files,
 * and call serve_request_folder for a single pass. The listing, creating and deleting tests skip
 * the files and put JSON straight to the store. The fixture's store and its fake host are shared
 * by both routes, so the request thread must be stopped before teardown.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <thread>

#include "../agents/fake_host.h"
#include "agents/agents_store.h"
#include "mcp/request_folder.h"
#include "platform/files.h"
#include "platform/log.h"
#include "proc/started.h"
#include "support/test_support.h"

namespace qox {
using Json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// For tests where the first wait is meant to run out: 400 ms for someone to take the request, and
// up to 3000 ms for the answer once it is taken.
const mcp::HandOffTiming kShort{std::chrono::milliseconds(400), std::chrono::milliseconds(10),
                                std::chrono::milliseconds(3000)};
// Where someone does take the request: time enough for a busy machine.
const mcp::HandOffTiming kServed{std::chrono::milliseconds(30000), std::chrono::milliseconds(10),
                                 std::chrono::milliseconds(30000)};

// A clock whose reading takes a while: the program is slow to act on a
// request it already took.
class SlowHost : public test::FakeAgentsHost {
 public:
  LocalNow local_now() override {
    std::this_thread::sleep_for(delay);
    return test::FakeAgentsHost::local_now();
  }
  // The request thread reads this without a lock, so set it before start_program().
  std::chrono::milliseconds delay{0};
};

// Gives each test a store with a fake clock and, on demand, the thread that serves the request
// folder. Tests that never call start_program() have nobody on the program's side unless they
// serve the folder themselves.
class RequestFolderTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    test::TempDirTest::SetUp();
    host = std::make_shared<SlowHost>();
    // The fixed date 20240315 is what turns "hoje" in a definition into 15/03/2024 in the expected
    // texts.
    host->set_now(LocalNow{1710500000, 20240315, 600, 5});
    store = load_agents_runtime(dir() / "agents.json", dir() / "agentes", host);
  }
  void TearDown() override {
    // The thread works in the temporary folder and on the store, so it is joined before the base
    // class tears down.
    stop_program();
    test::TempDirTest::TearDown();
  }

  // The program's request thread, with a short period.
  void start_program() {
    // The jthread hands its own stop token to the loop, which is how request_stop() reaches it.
    program = std::jthread([this](std::stop_token st) { mcp::request_folder_loop(dir(), store, 10ms, st); });
  }
  void stop_program() {
    // A thread that was never started, or was already joined, is not joinable, so this can be
    // called in either state.
    if (program.joinable()) {
      program.request_stop();
      program.join();
    }
  }

  // Goes straight to the store, with no files, locks or waiting in between.
  Json ask(const Json& request) { return mcp::answer_agents_request(*store, request); }

  std::vector<std::string> files() {
    std::vector<std::string> names;
    // With the error code, a folder that does not exist yet gives an empty list instead of an
    // exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(mcp::request_folder(dir()), ec))
      names.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting lets tests compare the whole list.
    std::sort(names.begin(), names.end());
    return names;
  }

  Agent agent(const std::string& name, bool enabled, bool pending, std::vector<Step> steps) {
    Agent a;
    // Ids run a1, a2 and so on within one test, so agents built here never share a key in the
    // store's live map.
    a.id = "a" + std::to_string(++made);
    a.name = name;
    a.enabled = enabled;
    a.pending = pending;
    a.trigger = trigger::Schedule{"08:00", {}, 0, 0};
    a.steps = std::move(steps);
    return a;
  }

  std::shared_ptr<SlowHost> host;
  std::shared_ptr<AgentsStore> store;
  std::jthread program;
  int made = 0;
};

Step notice(const std::string& text) {
  Step s;
  s.kind = "notice";
  s.name = "Aviso";
  s.task = text;
  return s;
}

Step gate(const std::string& name) {
  Step s;
  s.kind = "gate";
  s.name = name;
  return s;
}

// An assistant step with read access. Having one makes an agent the person's to switch on, unlike
// an agent made of notices alone.
Step helper(const std::string& name, AgentKind who) {
  Step s;
  s.kind = "assistant";
  s.name = name;
  s.who = who;
  s.mode = "read";
  s.task = "fazer";
  return s;
}

// Makes a file look `seconds` old by setting both its access and its modification time.
// AT_SYMLINK_NOFOLLOW dates a link itself and leaves its target alone. Call it after the file is
// written, since writing renews the time.
void backdate(const fs::path& file, int seconds) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A reminder with nothing but a notice: it is valid at once, without the person's consent, and
// "apagar_depois" makes it ephemeral.
const Json kNoticeDef = Json::parse(
    R"({"nome":"Água","sobre":"beber","disparo":{"tipo":"horario","as":"19:30","dia":"hoje"},"apagar_depois":true,
        "passos":[{"tipo":"aviso","nome":"Lembrete","texto":"beba água"}]})");
// An agent with an assistant step: creating it leaves it switched off and pending until the person
// agrees.
const Json kHelperDef = Json::parse(
    R"({"nome":"Resumo","disparo":{"tipo":"manual"},
        "passos":[{"tipo":"assistente","nome":"Ler","quem":"codex","acesso":"ler","tarefa":"resuma"}]})");

}  // namespace

TEST_F(RequestFolderTest, BothSidesInOneProcess) {
  start_program();
  auto out = mcp::forward_to_app(dir(), Json{{"op", "listar"}}, kServed);
  EXPECT_EQ(out.text, "Nenhum agente nem lembrete no Qox Util.");
  EXPECT_FALSE(out.is_error);

  out = mcp::forward_to_app(dir(), Json{{"op", "criar"}, {"agente", kNoticeDef}}, kServed);
  EXPECT_FALSE(out.is_error) << out.text;
  EXPECT_EQ(out.text,
            "Pronto, “Água” está valendo: uma vez só, em 15/03/2024 às 19:30. Quando disparar, a pessoa recebe o aviso no WhatsApp "
            "dela (na conversa com ela mesma, se o WhatsApp estiver conectado ao Qox Util) e como notificação do Qox "
            "Util no PC e no celular; depois ele se apaga sozinho. Só dispara com o Qox Util aberto neste PC.");

  // Names are matched without case or accents, so "agua" finds "Água". The second deletion shows
  // that the first one really removed it.
  out = mcp::forward_to_app(dir(), Json{{"op", "apagar"}, {"nome", "agua"}}, kServed);
  EXPECT_EQ(out.text, "“Água” foi apagado.");
  out = mcp::forward_to_app(dir(), Json{{"op", "apagar"}, {"nome", "agua"}}, kServed);
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.text, "não achei “agua”: veja os nomes com a ferramenta agentes");
  EXPECT_TRUE(files().empty()) << "every file of a served request is gone";

  struct stat st {};
  ASSERT_EQ(::stat(mcp::request_folder(dir()).c_str(), &st), 0);
  // The mask keeps the permission and special bits and drops the file type: only the owner may
  // enter the folder.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(RequestFolderTest, NobodyTakesTheRequest) {
  // No request thread is running, so the first wait of 400 ms runs out. The request file has to go
  // with it, or a program started later would find an order that was already reported as
  // unanswered.
  auto out = mcp::forward_to_app(dir(), Json{{"op", "listar"}}, kShort);
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.text, mcp::kNotAnswered);
  EXPECT_TRUE(files().empty()) << "the request was withdrawn";
}

// A request the program took before the tool's wait ran out is answered,
// never reported as unanswered.
TEST_F(RequestFolderTest, ATakenRequestIsWaitedFor) {
  host->delay = 900ms;  // longer than the tool's 400 ms wait
  start_program();
  // The request is taken within the first 400 ms, then the clock holds the work up for 900 ms.
  // That is past the first wait but within the 3000 ms allowed after taking, so the real answer
  // still arrives.
  auto out = mcp::forward_to_app(dir(), Json{{"op", "criar"}, {"agente", kHelperDef}}, kShort);
  EXPECT_FALSE(out.is_error) << out.text;
  EXPECT_TRUE(out.text.starts_with("“Resumo” foi montado (quando a pessoa manda rodar), mas está desligado")) << out.text;
  ASSERT_EQ(store->agents.size(), 1u);
  EXPECT_TRUE(store->agents[0].pending);
  EXPECT_FALSE(store->agents[0].enabled);
  // One agent and one notification show that the request was carried out once, in spite of the
  // long wait.
  EXPECT_EQ(host->take_calls(), (std::vector<std::string>{"emit_agents", "notify_pending_agent " + store->agents[0].id}));
  EXPECT_TRUE(files().empty());
}

// The program took the request and never answered (it ended meanwhile).
TEST_F(RequestFolderTest, ATakenRequestWithoutAnswerEnds) {
  mcp::HandOffTiming t = kServed;
  // Just the wait after taking is shortened. The first wait stays at 30 s, so a busy machine has
  // time to make the rename below.
  t.taken_wait = 300ms;
  // The call blocks until it has an answer or gives up, so it runs on another thread while this
  // one plays the program.
  auto result = std::async(std::launch::async, [&] { return mcp::forward_to_app(dir(), Json{{"op", "listar"}}, t); });
  const fs::path folder = mcp::request_folder(dir());
  std::string taken;
  // At most 6000 rounds of 5 ms, about 30 s, the same as the first wait.
  for (int i = 0; i < 6000 && taken.empty(); ++i) {
    std::this_thread::sleep_for(5ms);
    for (const auto& name : files()) {
      if (name.ends_with(".pedido.json")) {
        // ".pedido.json" has 12 characters, so "12-34.pedido.json" becomes "12-34.servindo". That
        // rename is how the waiting side learns that its request was taken; no answer ever follows
        // it here.
        taken = name.substr(0, name.size() - 12) + ".servindo";
        fs::rename(folder / name, folder / taken);
      }
    }
  }
  ASSERT_FALSE(taken.empty());
  const auto out = result.get();
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.text, mcp::kAnswerLost);
}

TEST_F(RequestFolderTest, SweepRemovesOldFilesWithOurNamesOnly) {
  const fs::path folder = mcp::request_folder(dir());
  fs::create_directories(folder);
  // Starts wider than allowed, so the check at the end proves that serving tightens an existing
  // folder to 0700.
  fs::permissions(folder, fs::perms(0755));
  const fs::path outside = dir() / "fora.txt";
  test::write_text(outside, "não mexer");
  // The first four have names of the hand-off's own form, two numbers and a known ending.
  // "notas.txt" and "x-1" do not and must survive at whatever age; "2-1" has the right form but
  // will be too young.
  for (const char* name : {"1-1.resposta.json", "1-2.tmp", "1-3.resposta.tmp", "1-4.servindo", "notas.txt",
                           "x-1.resposta.json", "2-1.resposta.json"}) {
    test::write_text(folder / name, "{}");
  }
  fs::create_symlink(outside, folder / "3-1.resposta.json");
  // A link and a directory with request names: neither may be taken as a request, and both must
  // still be there afterwards.
  fs::create_symlink(outside, folder / "3-2.pedido.json");
  fs::create_directory(folder / "4-1.pedido.json");
  // At 126 s these are past the age at which files are swept, while the 60 s given to "2-1" is
  // not.
  for (const char* name : {"1-1.resposta.json", "1-2.tmp", "1-3.resposta.tmp", "1-4.servindo", "notas.txt",
                           "x-1.resposta.json", "3-1.resposta.json"})
    backdate(folder / name, 121 + 5);
  backdate(folder / "2-1.resposta.json", 60);

  mcp::serve_request_folder(dir(), *store);
  // Four files are gone, 1-1 to 1-4. The old link 3-1 stays although its name and age both fit.
  EXPECT_EQ(files(), (std::vector<std::string>{"2-1.resposta.json", "3-1.resposta.json", "3-2.pedido.json",
                                                "4-1.pedido.json", "notas.txt", "x-1.resposta.json"}));
  EXPECT_EQ(*read_file(outside), "não mexer") << "a link is neither followed nor answered through";
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms(0700));
}

// A request folder that is a symbolic link is never used, by either side.
TEST_F(RequestFolderTest, AFolderThatIsALinkIsRefused) {
  const fs::path elsewhere = dir() / "elsewhere";
  fs::create_directories(elsewhere);
  // The link leads to a real, usable folder, so the refusal comes from its being a link and not
  // from a failed open.
  fs::create_symlink(elsewhere, mcp::request_folder(dir()));
  auto out = mcp::forward_to_app(dir(), Json{{"op", "listar"}}, kShort);
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.text, "não consegui falar com o Qox Util: a pasta de pedidos é um link simbólico");
  // Placed in the link's target: if the serving side followed the link, this request would be
  // taken and answered.
  test::write_text(elsewhere / "9-9.pedido.json", R"({"op":"listar"})");
  mcp::serve_request_folder(dir(), *store);
  EXPECT_TRUE(fs::exists(elsewhere / "9-9.pedido.json"));
  EXPECT_FALSE(fs::exists(elsewhere / "9-9.resposta.json"));
}

// A request file as a tool server that waits for its answer leaves it:
// written whole and held under its lock until this goes.
class HeldRequest {
 public:
  // An flock lock belongs to the open file, not to the process. A second open of the same file in
  // this process therefore meets the lock too, which lets one process play both the waiting writer
  // and the program.
  HeldRequest(const fs::path& file, const std::string& text) {
    fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
    EXPECT_EQ(::write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  ~HeldRequest() {
    // Closing the sole descriptor releases the lock, which is how a writer that has gone is told
    // from one that still waits.
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice and let the lock go while the other object still
  // counts on it.
  HeldRequest(const HeldRequest&) = delete;
  HeldRequest& operator=(const HeldRequest&) = delete;

 private:
  int fd_ = -1;
};

// The id a writer of this process gives a request made `ago` before now.
std::string request_id(pid_t pid, std::chrono::nanoseconds ago, int n = 0) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch() - ago)
                         .count();
  return std::to_string(pid) + "-" + std::to_string(nanos + n);
}

// A request that cannot be understood is still answered, so its writer need not wait in vain.
// Operation names are case-sensitive, hence "Listar" is unknown, and one that is not a text is
// quoted back as empty.
TEST_F(RequestFolderTest, UnreadableAndUnknownRequests) {
  const fs::path folder = mcp::request_folder(dir());
  fs::create_directories(folder);
  const std::string a = request_id(::getpid(), 0ns, 1), b = request_id(::getpid(), 0ns, 2),
                    c = request_id(::getpid(), 0ns, 3);
  HeldRequest ha(folder / (a + ".pedido.json"), "{não é json");
  HeldRequest hb(folder / (b + ".pedido.json"), R"({"op":"Listar"})");
  HeldRequest hc(folder / (c + ".pedido.json"), R"({"op":7})");
  mcp::serve_request_folder(dir(), *store);
  EXPECT_EQ(Json::parse(*read_file(folder / (a + ".resposta.json"))),
            Json::parse(R"({"ok":false,"text":"não entendi o pedido"})"));
  EXPECT_EQ(Json::parse(*read_file(folder / (b + ".resposta.json")))["text"], "não sei fazer “Listar” com os agentes");
  EXPECT_EQ(Json::parse(*read_file(folder / (c + ".resposta.json")))["text"], "não sei fazer “” com os agentes");
  // The requests are gone and just the answers remain, for their writers to collect.
  EXPECT_EQ(files(), (std::vector<std::string>{a + ".resposta.json", b + ".resposta.json", c + ".resposta.json"}));
}

// A request is carried out only while its writer waits for the answer: one
// left by a writer that ended (whatever process has its number now, even
// this one within the same second), older than the wait it names, or from
// a tool server an agent of another run started, is removed and noted in
// the log, and nothing of it happens.
TEST_F(RequestFolderTest, ARequestNobodyWaitsForIsNeverCarriedOut) {
  static const fs::path log_dir = test::make_temp_dir();
  set_log_path(log_dir / "qox-util.log");
  // The child leaves through _exit, which skips the exit handlers and buffers copied from the
  // parent. Waiting for it frees its number, so the id below names a writer that has ended.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);

  const std::string too_late =
      "o pedido chegou ao Qox Util depois do tempo de espera e não foi feito: peça de novo";
  const std::string left_over =
      "o pedido veio de um agente que uma execução anterior do Qox Util deixou rodando e não foi feito";
  // One refused request. An empty `wait_ms` or `run` leaves that key out of the JSON; an empty
  // `told` means no answer may be written, as in the rows where no writer holds the lock.
  struct Row {
    const char* what;
    std::string id;
    std::optional<std::uint64_t> wait_ms;
    bool held;                     ///< its writer holds the request locked
    std::optional<std::string> run;  ///< the run its tool server names
    std::optional<std::string> told;  ///< what a writer that may still look is answered
  };
  const std::vector<Row> rows = {
      {"quem pediu terminou", request_id(ended, 0ns), std::nullopt, false, std::nullopt, std::nullopt},
      // A live process with the writer's number, begun before the request
      // in the same second: the number alone does not make it the writer.
      {"o número de quem pediu foi dado a outro", request_id(::getpid(), 0ns), std::nullopt, false, std::nullopt,
       std::nullopt},
      {"passou da espera", request_id(::getpid(), 2s), 400, true, std::nullopt, too_late},
      {"agente de outra execução", request_id(::getpid(), 0ns, 1), std::nullopt, true, "1-1", left_over},
      {"execução sem nome legível", request_id(::getpid(), 0ns, 2), std::nullopt, true, "", left_over},
  };
  const fs::path folder = mcp::request_folder(dir());
  fs::create_directories(folder);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Json request{{"op", "criar"}, {"agente", kNoticeDef}};
    if (row.wait_ms) request["espera_ms"] = *row.wait_ms;
    if (row.run) request["programa"] = *row.run;
    // Declared outside the branch so that the lock lasts past the serving call, until the row
    // ends.
    std::optional<HeldRequest> held;
    if (row.held) {
      held.emplace(folder / (row.id + ".pedido.json"), request.dump());
    } else {
      test::write_text(folder / (row.id + ".pedido.json"), request.dump());
    }
    mcp::serve_request_folder(dir(), *store);
    EXPECT_TRUE(store->agents.empty());
    // Checks the disk as well as memory: a refused creation must not even save an unchanged store.
    EXPECT_FALSE(fs::exists(dir() / "agents.json"));
    EXPECT_FALSE(fs::exists(folder / (row.id + ".pedido.json")));
    EXPECT_FALSE(fs::exists(folder / (row.id + ".servindo")));
    if (row.told) {
      // A missing answer reads as {} and fails the comparison below, instead of throwing in the
      // parser.
      const auto answer = Json::parse(read_file(folder / (row.id + ".resposta.json")).value_or("{}"));
      EXPECT_EQ(answer, Json({{"ok", false}, {"text", *row.told}}));
      // Collected as the writer would, so the folder is empty for the check below and for the next
      // row.
      fs::remove(folder / (row.id + ".resposta.json"));
    }
    EXPECT_TRUE(files().empty());
    // The log keeps growing over the rows, so the search includes the row's own id.
    EXPECT_NE(read_file(log_dir / "qox-util.log").value_or("").find("pedido das ferramentas " + row.id + " não feito"),
              std::string::npos);
  }
  // The same request from a writer that waits is carried out, also when it
  // names this run.
  {
    HeldRequest held(folder / (request_id(::getpid(), 0ns, 3) + ".pedido.json"),
                     Json{{"op", "criar"}, {"agente", kNoticeDef}}.dump());
    mcp::serve_request_folder(dir(), *store);
  }
  EXPECT_EQ(store->agents.size(), 1u);
  {
    // The deletion names this run through program_identity() and is accepted, so the key
    // "programa" alone is no reason for refusal. It brings the count from one back to zero.
    HeldRequest held(folder / (request_id(::getpid(), 0ns, 4) + ".pedido.json"),
                     Json{{"op", "apagar"}, {"nome", "Água"}, {"programa", proc::program_identity()}}.dump());
    mcp::serve_request_folder(dir(), *store);
  }
  EXPECT_TRUE(store->agents.empty());
}

// Compares the whole listing, which follows the order of the store. Each agent covers one state:
// manual, already fired, waiting for the person, switched off and running.
TEST_F(RequestFolderTest, Listing) {
  Agent manual = agent("Manual", false, false, {helper("Revisar", AgentKind::claude)});
  // A manual agent is listed as "ligado" even though `enabled` is false here.
  manual.trigger = trigger::Manual{};
  Agent once = agent("Uma vez", false, false, {notice("  tomar remédio  ")});
  once.trigger = trigger::Schedule{"07:00", {}, 0, 20240314};
  // The fired day equals the scheduled day, which gives "já disparou" in place of "desligado".
  once.fired_day = 20240314;
  once.ephemeral = true;
  // Pending outweighs enabled: with both set, the agent is listed as off and waiting for the
  // person.
  Agent waiting = agent("Esperando", true, true, {helper("A", AgentKind::kilo), gate("Conferir")});
  // A notice of 130 characters is cut to 120 and gets an ellipsis.
  Agent off = agent("Desligado", false, false, {notice(std::string(130, 'n'))});
  Agent live = agent("Vivo", true, false, {helper("B", AgentKind::antigravity)});
  store->agents = {manual, once, waiting, off, live};
  // A live entry under the agent's id is what makes it "rodando agora".
  store->live[live.id] = LiveRun{};
  EXPECT_EQ(ask(Json{{"op", "listar"}}),
            Json({{"ok", true},
                  {"text",
                   "- Manual: quando a pessoa manda rodar; ligado. Passos: Revisar (Claude)\n"
                   "- Uma vez: uma vez só, em 14/03/2024 às 07:00; já disparou; se apaga depois de disparar. Passos: aviso “tomar "
                   "remédio”\n"
                   "- Esperando: todo dia às 08:00; desligado, esperando a pessoa ligar. Passos: A (Kilo) → Conferir "
                   "(a pessoa confere)\n"
                   "- Desligado: todo dia às 08:00; desligado. Passos: aviso “" +
                       std::string(120, 'n') +
                       "…”\n"
                       "- Vivo: todo dia às 08:00; rodando agora. Passos: B (Antigravity)"}}));
}

TEST_F(RequestFolderTest, CreatingAgents) {
  // An assistant's agent waits for the person; one the person switched on
  // is not replaced; a pending one is, keeping its id and creation time.
  auto r = ask(Json{{"op", "criar"}, {"agente", kHelperDef}});
  ASSERT_TRUE(r["ok"].get<bool>()) << r;
  const std::string id = store->agents.at(0).id;
  // A value that is easy to recognise, so the check after the replacement shows that it was kept
  // and not set anew.
  store->agents[0].created = 5;
  Json changed = kHelperDef;
  // Differs from "Resumo" in case alone, so it counts as the same agent. The replacement takes the
  // new spelling, as the refusal further down shows by quoting “RESUMO”.
  changed["nome"] = "RESUMO";
  changed["sobre"] = "outro";
  r = ask(Json{{"op", "criar"}, {"agente", changed}});
  ASSERT_TRUE(r["ok"].get<bool>()) << r;
  ASSERT_EQ(store->agents.size(), 1u);
  EXPECT_EQ(store->agents[0].id, id);
  EXPECT_EQ(store->agents[0].created, 5u);
  EXPECT_EQ(store->agents[0].about, "outro");

  // Stands in for the person switching the agent on, after which a request may no longer replace
  // it.
  store->agents[0].pending = false;
  store->agents[0].enabled = true;
  r = ask(Json{{"op", "criar"}, {"agente", kHelperDef}});
  EXPECT_EQ(r, Json({{"ok", false},
                     {"text",
                      "já existe um agente chamado “RESUMO”, que a pessoa ligou: escolha outro nome (mudar esse é com "
                      "ela, na aba Agentes do Qox Util)"}}));

  // A reminder with a live run is not replaced while it runs.
  r = ask(Json{{"op", "criar"}, {"agente", kNoticeDef}});
  ASSERT_TRUE(r["ok"].get<bool>());
  const Agent reminder = store->agents.back();
  EXPECT_TRUE(reminder.enabled);
  EXPECT_FALSE(reminder.pending);
  EXPECT_TRUE(reminder.ephemeral);
  store->live[reminder.id] = LiveRun{};
  r = ask(Json{{"op", "criar"}, {"agente", kNoticeDef}});
  EXPECT_EQ(r["text"], "“Água” está rodando agora: tente de novo quando terminar");
  // Without this, the replacement at the end would be refused because the reminder is running.
  store->live.clear();

  Json full = kHelperDef;
  full["nome"] = "Total";
  // Full access is refused outright; leaving the agent pending for the person is not enough.
  full["passos"][0]["acesso"] = "total";
  r = ask(Json{{"op", "criar"}, {"agente", full}});
  EXPECT_FALSE(r["ok"].get<bool>());
  EXPECT_TRUE(r["text"].get<std::string>().starts_with("um agente montado por aqui não pode ter passo com acesso total"))
      << r;

  r = ask(Json{{"op", "criar"}});
  EXPECT_FALSE(r["ok"].get<bool>());

  // Forty agents: a new name is refused, an existing reminder replaced.
  while (store->agents.size() < 40) store->agents.push_back(agent("x" + std::to_string(store->agents.size()), true, false, {notice("n")}));
  Json fresh = kNoticeDef;
  fresh["nome"] = "Novo";
  r = ask(Json{{"op", "criar"}, {"agente", fresh}});
  EXPECT_EQ(r, Json({{"ok", false}, {"text", "já são 40 agentes; apague algum antes de criar outro"}}));
  // Replacing does not raise the count, so the limit of 40 does not apply and the size stays the
  // same.
  r = ask(Json{{"op", "criar"}, {"agente", kNoticeDef}});
  EXPECT_TRUE(r["ok"].get<bool>()) << r;
  EXPECT_EQ(store->agents.size(), 40u);
  // agents.Json holds what was saved.
  EXPECT_NE(read_file(dir() / "agents.json")->find("Água"), std::string::npos);
}

TEST_F(RequestFolderTest, DeletingAgents) {
  store->agents = {agent("Backup diário", true, true, {helper("A", AgentKind::claude)}),
                   agent("Backup semanal", true, false, {helper("B", AgentKind::claude)}),
                   agent("Lembrete remédio", true, false, {notice("tomar")})};
  // Part of a name is enough when it fits one agent. "backup" fits two, so nothing is deleted and
  // both are named.
  EXPECT_EQ(ask(Json{{"op", "apagar"}, {"nome", "backup"}}),
            Json({{"ok", false}, {"text", "mais de um tem “backup” no nome: Backup diário, Backup semanal"}}));
  // A blank name is refused first; taken as part of a name it would fit every agent.
  EXPECT_EQ(ask(Json{{"op", "apagar"}, {"nome", " "}})["text"], "diga o nome do agente ou do lembrete a apagar");
  EXPECT_EQ(ask(Json{{"op", "apagar"}, {"nome", "backup semanal"}}),
            Json({{"ok", false},
                  {"text",
                   "“Backup semanal” é um agente que a pessoa ligou: só ela apaga, na aba Agentes do Qox Util. Diga "
                   "isso a ela."}}));
  // This one is still pending, so it may be deleted although `enabled` is set. The reminder after
  // it is switched on but has just a notice, and may go too.
  EXPECT_EQ(ask(Json{{"op", "apagar"}, {"nome", "BACKUP DIARIO"}})["text"], "“Backup diário” foi apagado.");
  EXPECT_EQ(ask(Json{{"op", "apagar"}, {"nome", "remedio"}})["text"], "“Lembrete remédio” foi apagado.");
  ASSERT_EQ(store->agents.size(), 1u);
  EXPECT_EQ(store->agents[0].name, "Backup semanal");
}

}  // namespace qox
