/*
 * Checks how an agent's fenced JSON block is read, written back and saved. The first tests pass
 * text and a fixed clock to parse_agent_block and compare the error text or the resulting Agent;
 * the round trip feeds agent_block's output back into the parser. The Saving fixture then goes
 * through save_agent_block with a store on disk, where ids, trust and firing marks come from the
 * clock and from the agent being replaced. Relative days and times already past depend on the
 * clock, so each parse is given its own `now`.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "agents/agents_store.h"
#include "agents/definition.h"
#include "fake_host.h"
#include "store/agents_file.h"
#include "support/test_support.h"

namespace qox {
namespace fs = std::filesystem;

namespace {

// Friday 15 March 2024, 10:00.
const LocalNow kNow{1'710'496'800, 20240315, 600, 5};

// Puts prose before and after the fence, as in an assistant's answer, so the parser has to find
// the block inside a longer text.
std::string block(const std::string& json) { return "Aqui está:\n```agente\n" + json + "\n```\nPronto."; }

const char* kStep = R"({"tipo":"assistente","nome":"Fazer","quem":"claude","tarefa":"faça"})";

// A block that is valid apart from its trigger, so an error can come from nothing else.
std::string with_trigger(const std::string& trigger) {
  return block(R"({"nome":"Teste","disparo":)" + trigger + R"(,"passos":[)" + kStep + "]}");
}

}  // namespace

TEST(AgentBlock, MessagesTable) {
  // Nine valid steps joined by commas, one over the limit of eight. The comma is left out before
  // the first.
  const std::string nine = [] {
    std::string s;
    for (int i = 0; i < 9; ++i) s += std::string(i ? "," : "") + kStep;
    return s;
  }();
  // Each text is wrong in one respect and is paired with the exact sentence the person reads.
  // Values are quoted back trimmed and in lower case (" ChatGPT " gives “chatgpt”), and a step
  // without a name is called by its position. An interval that is text or too large for an integer
  // counts as absent, so the complaint is about the empty time. 29/02 fails here because, after 15
  // March 2024, the next one would fall in 2025.
  const struct {
    std::string text, message;
  } cases[] = {
      {"sem bloco nenhum", "não achei o bloco do agente"},
      {"```agent\n{}\n```", "não achei o bloco do agente"},
      {block(R"({"passos":[)" + std::string(kStep) + "]}"), "falta o nome do agente"},
      {block(R"({"nome":"  ","passos":[)" + std::string(kStep) + "]}"), "falta o nome do agente"},
      {block(R"({"nome":"X","passos":[{"tipo":"aprovacao","tarefa":"ok?"}]})"),
       "o agente precisa de pelo menos um passo feito por um assistente, ou de um aviso"},
      {block(R"({"nome":"X"})"), "o agente precisa de pelo menos um passo feito por um assistente, ou de um aviso"},
      {block(R"({"nome":"X","passos":[)" + nine + "]}"), "o agente tem 9 passos; o máximo são 8"},
      {block(R"({"nome":"X","passos":[{"tipo":"aviso","texto":"  "}]})"), "o aviso “Aviso” não diz o que avisar"},
      {block(R"({"nome":"X","passos":[{"tipo":"aprovacao"},{"quem":"codex"}]})"),
       "o passo “Passo 2” não diz o que é para fazer"},
      {block(R"({"nome":"X","passos":[{"nome":"Ler","tarefa":"x"}]})"),
       "o passo “Ler” não diz quem o faz (claude, codex, antigravity ou kilo): “”"},
      {block(R"({"nome":"X","passos":[{"nome":"Ler","quem":" ChatGPT ","tarefa":"x"}]})"),
       "o passo “Ler” não diz quem o faz (claude, codex, antigravity ou kilo): “chatgpt”"},
      {block(R"({"nome":"X","passos":[{"nome":"Ler","quem":"codex","acesso":"Admin","tarefa":"x"}]})"),
       "o passo “Ler” pede um acesso que não existe: “admin” (use ler, editar ou total)"},
      {with_trigger(R"({"tipo":"Cron"})"), "não conheço o disparo “cron”: use manual, horario, whatsapp ou painel"},
      {with_trigger(R"({"tipo":"whatsapp","conversas":[" "],"palavras":[]})"),
       "um agente disparado pelo WhatsApp precisa dizer de quais conversas, ou com quais palavras: sem isso ele "
       "rodaria a cada mensagem que você recebe"},
      {with_trigger(R"({"tipo":"painel","evento":"caiu"})"), "o painel dispara em site_caiu ou site_voltou"},
      {with_trigger(R"({"tipo":"horario","a_cada_min":60,"dia":"amanha","as":"08:00"})"),
       "um horário é de um dia só (dia) ou de tempos em tempos (a_cada_min), não os dois"},
      {with_trigger(R"({"tipo":"horario","a_cada_min":4})"), "o intervalo mínimo é de 5 minutos"},
      {with_trigger(R"({"tipo":"horario","a_cada_min":"60"})"), "não entendi o horário “”: use HH:MM, como 08:00"},
      {with_trigger(R"({"tipo":"horario","a_cada_min":99999999999999999999})"),
       "não entendi o horário “”: use HH:MM, como 08:00"},
      {with_trigger(R"({"tipo":"horario","as":"8:"})"), "não entendi o horário “8:”: use HH:MM, como 08:00"},
      {with_trigger(R"({"tipo":"horario","as":":30"})"), "não entendi o horário “:30”: use HH:MM, como 08:00"},
      {with_trigger(R"({"tipo":"horario","as":"24:00"})"), "não entendi o horário “24:00”: use HH:MM, como 08:00"},
      {with_trigger(R"({"tipo":"horario","as":"08:00","dia":"29/02/2023"})"), "o dia “29/02/2023” não existe"},
      {with_trigger(R"({"tipo":"horario","as":"08:00","dia":"31/04"})"), "o dia “31/04” não existe"},
      {with_trigger(R"({"tipo":"horario","as":"08:00","dia":"29/02"})"), "o dia “29/02” não existe"},
      {with_trigger(R"({"tipo":"horario","as":"08:00","dia":"2025-02-29"})"), "o dia “2025-02-29” não existe"},
      {with_trigger(R"({"tipo":"horario","as":"08:00","dia":"0/12"})"), "o dia “0/12” não existe"},
      {with_trigger(R"({"tipo":"horario","as":"08:00","dia":"99999999999999999999/12"})"),
       "o dia “99999999999999999999/12” não existe"},
      {with_trigger(R"({"tipo":"horario","as":"08:00","dia":"2024-13-01"})"), "o dia “2024-13-01” não existe"},
      {with_trigger(R"({"tipo":"horario","as":"08:00","dia":"Semana que vem"})"),
       "não entendi o dia “semana que vem”: use hoje, amanha ou AAAA-MM-DD"},
      {with_trigger(R"({"tipo":"horario","as":"08:00","dia":"15-03-2024"})"),
       "não entendi o dia “15-03-2024”: use hoje, amanha ou AAAA-MM-DD"},
      {with_trigger(R"({"tipo":"horario","as":"09:59","dia":"hoje"})"),
       "esse horário já passou: 15/03/2024 às 09:59 (agora são 10:00 de 15/03/2024)"},
      {with_trigger(R"({"tipo":"horario","as":"23:00","dia":"2024-03-14"})"),
       "esse horário já passou: 14/03/2024 às 23:00 (agora são 10:00 de 15/03/2024)"},
      {block(R"({"nome":"X","pasta":"/nao/existe/mesmo","passos":[)" + std::string(kStep) + "]}"),
       "a pasta do agente não existe: /nao/existe/mesmo"},
      {block(R"({"nome":"X","pasta":"relativa","passos":[)" + std::string(kStep) + "]}"),
       "a pasta do agente não existe: relativa"},
  };
  for (const auto& c : cases) {
    auto r = parse_agent_block(c.text, kNow);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
  // The rest of the message comes from the JSON library, so just the fixed beginning is compared:
  // rfind with position 0 matches at the start or not at all.
  auto bad_json = parse_agent_block(block("{nome: 1}"), kNow);
  ASSERT_FALSE(bad_json);
  EXPECT_EQ(bad_json.error().rfind("o bloco do agente não é um JSON válido (", 0), 0u) << bad_json.error();
}

// One block that mixes the tolerated spellings. A key can come in either language, accents and
// case are folded in kinds, days and assistants, unknown keys are passed over, and a block whose
// closing fence is missing is read to the end of the text.
TEST(AgentBlock, ReadsSynonymsAndFoldedValues) {
  // English and Portuguese keys mixed, unknown keys, no closing fence.
  auto a = parse_agent_block(
      "```agente\n"
      R"({"name":"  Relatório diário ","sobre":"Resume o dia.","apagar_depois":false,"ephemeral":true,"cor":"azul",)"
      R"("trigger":{"kind":"Horário","days":["Segunda","quarta-feira","domingo",5,9,"mon",1,-1,2.0],"at":"8:05"},)"
      R"("steps":[{"kind":"Lembrete","name":"Avisar","mensagem":" bom dia "},)"
      R"({"tipo":"Aprovação","tarefa":"pode?"},)"
      R"({"quem":"Kilo Code","acesso":"Editar","tarefa":"faça","modelo":"m1","força":"alta","extra":1},)"
      R"({"who":"GEMINI","mode":"Total","task":"tudo","nome":")" +
          std::string(50, 'n') + R"("}]})",
      kNow);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->name, "Relatório diário");
  EXPECT_EQ(a->about, "Resume o dia.");
  // The block says false under one key and true under its synonym; the true one wins.
  EXPECT_TRUE(a->ephemeral);
  const auto& s = std::get<trigger::Schedule>(a->trigger);
  // Sunday is 0. Names and numbers end in one sorted list without duplicates: "Segunda", "mon" and
  // 1 all become 1, while 9, -1 and the fractional type 2.0 are dropped.
  EXPECT_EQ(s.days, (std::vector<std::uint8_t>{0, 1, 3, 5}));
  // The time is kept as written, without a padded hour.
  EXPECT_EQ(s.at, "8:05");
  EXPECT_EQ(s.every, 0u);
  EXPECT_EQ(s.on, 0u);
  ASSERT_EQ(a->steps.size(), 4u);
  // A notice's message is stored, trimmed, in the same field as an assistant's task. Notices and
  // gates carry an empty mode and the default assistant, so two equal steps compare equal.
  EXPECT_EQ(a->steps[0], (Step{"notice", "Avisar", AgentKind::claude, "", "", "", "bom dia"}));
  EXPECT_EQ(a->steps[1], (Step{"gate", "Aprovação", AgentKind::claude, "", "", "", "pode?"}));
  // Unnamed assistant steps are numbered among all the steps: this one is third, after the notice
  // and the gate.
  EXPECT_EQ(a->steps[2], (Step{"assistant", "Passo 3", AgentKind::kilo, "write", "m1", "alta", "faça"}));
  // A step name of 50 letters is cut to 40.
  EXPECT_EQ(a->steps[3], (Step{"assistant", std::string(40, 'n'), AgentKind::antigravity, "full", "", "", "tudo"}));
  // Reading a block sets no switch and no time mark; those come from saving.
  EXPECT_FALSE(a->enabled || a->trusted || a->pending);
  EXPECT_EQ(a->created + a->updated + a->fired + a->fired_day, 0u);

  // The event is folded and translated to the internal name, and the target loses its outer
  // spaces.
  auto panel = parse_agent_block(with_trigger(R"({"tipo":"Painel","evento":"Site_Voltou","alvo":" loja.com "})"), kNow);
  ASSERT_TRUE(panel) << panel.error();
  EXPECT_EQ(std::get<trigger::Panel>(panel->trigger), (trigger::Panel{"site_up", "loja.com"}));
  // The chat is given under two synonymous keys, once as plain text and once in a list with a
  // blank entry. A single "Grupo" remains.
  auto wa = parse_agent_block(with_trigger(R"({"tipo":"whatsapp","conversas":"Grupo","chats":["Grupo"," "],"words":["pix"]})"), kNow);
  ASSERT_TRUE(wa) << wa.error();
  EXPECT_EQ(std::get<trigger::Whatsapp>(wa->trigger), (trigger::Whatsapp{{"Grupo"}, {"pix"}}));
  auto manual = parse_agent_block(block(R"({"nome":"M","disparo":"horario","passos":[)" + std::string(kStep) + "]}"), kNow);
  ASSERT_TRUE(manual);
  EXPECT_TRUE(std::holds_alternative<trigger::Manual>(manual->trigger)) << "a trigger that is not an object is manual";
  auto name60 = parse_agent_block(block(R"({"nome":")" + std::string(70, 'x') + R"(","passos":[)" + kStep + "]}"), kNow);
  EXPECT_EQ(name60->name, std::string(60, 'x'));
  // An interval takes the place of a fixed time: "as" and "dias" are dropped without an error,
  // whereas an interval together with "dia" is refused in the table above.
  auto every = parse_agent_block(with_trigger(R"({"tipo":"horario","a_cada_min":60,"as":"08:00","dias":[1]})"), kNow);
  ASSERT_TRUE(every) << every.error();
  EXPECT_EQ(std::get<trigger::Schedule>(every->trigger), (trigger::Schedule{"", {}, 60, 0}));
}

// A single day is stored as one number, yyyymmdd, and clears the weekdays given beside it.
// "amanha" crosses month and year ends and knows leap years: after 20240228 comes 20240229, after
// 20230228 comes 20230301. A day and month without a year mean the next such date: on 26/12/2024,
// "25/12" gives 20251225, but on 25/12/2024 at 10:00, with a time of 11:00, it is still that same
// day.
TEST(AgentBlock, SingleDates) {
  const struct {
    LocalNow now;
    const char* day;
    const char* at;
    std::uint32_t on;
  } cases[] = {
      {kNow, "hoje", "10:00", 20240315},
      {kNow, "Amanhã", "07:00", 20240316},
      {LocalNow{0, 20241231, 600, 2}, "amanha", "07:00", 20250101},
      {LocalNow{0, 20240228, 600, 3}, "amanha", "07:00", 20240229},
      {LocalNow{0, 20230228, 600, 2}, "amanha", "07:00", 20230301},
      {LocalNow{0, 20240430, 600, 2}, "amanha", "07:00", 20240501},
      {LocalNow{0, 20241226, 600, 4}, "25/12", "08:00", 20251225},
      {LocalNow{0, 20241225, 600, 3}, "25/12", "11:00", 20241225},
      {kNow, "2024-03-20", "08:00", 20240320},
      {kNow, "20/3/24", "08:00", 20240320},
      {kNow, "dia 1/1/2030", "08:00", 20300101},
      {LocalNow{0, 20231010, 600, 2}, "29/02", "08:00", 20240229},
  };
  for (const auto& c : cases) {
    auto a = parse_agent_block(
        with_trigger(std::string(R"({"tipo":"horario","dias":[1],"dia":")") + c.day + R"(","as":")" + c.at + "\"}"), c.now);
    ASSERT_TRUE(a) << c.day << ": " << a.error();
    const auto& s = std::get<trigger::Schedule>(a->trigger);
    EXPECT_EQ(s.on, c.on) << c.day;
    EXPECT_TRUE(s.days.empty()) << c.day;
  }
}

// What agent_block writes must come back as an equal Agent, for each kind of trigger. This matters
// because the list's hint shows these blocks to an assistant, which returns them with changes.
TEST(AgentBlock, RoundTrip) {
  // The parser refuses a folder that does not exist, so the test names one that does.
  const char* dir = "/tmp";
  Agent a;
  a.id = "a17000000001";
  a.name = "Vigia";
  a.about = "Olha o site.";
  a.cwd = dir;
  a.ephemeral = true;
  // The quotes inside the first task check that the text is escaped for JSON. The steps cover all
  // three kinds, with and without a model and an effort.
  a.steps = {Step{"assistant", "Olhar", AgentKind::codex, "read", "gpt-5", "high", "veja \"isso\""},
             Step{"gate", "Conferir", AgentKind::claude, "", "", "", "pode?"},
             Step{"notice", "Contar", AgentKind::claude, "", "", "", "feito"},
             Step{"assistant", "Fazer", AgentKind::antigravity, "full", "", "", "faça"}};
  // The fields of a schedule are the time, the weekdays, the interval in minutes and the single
  // date. The date lies far after kNow, since a past one would be refused on the way back.
  const Trigger triggers[] = {trigger::Manual{},
                              trigger::Schedule{"", {}, 45, 0},
                              trigger::Schedule{"08:30", {}, 0, 20300102},
                              trigger::Schedule{"08:30", {0, 2, 6}, 0, 0},
                              trigger::Schedule{"23:59", {}, 0, 0},
                              trigger::Whatsapp{{"Grupo", "João"}, {"pix"}},
                              trigger::Panel{"site_up", "loja.com"},
                              trigger::Panel{"site_down", ""}};
  for (const auto& t : triggers) {
    a.trigger = t;
    const std::string text = agent_block(a);
    auto back = parse_agent_block(text, kNow);
    ASSERT_TRUE(back) << text << "\n" << back.error();
    EXPECT_EQ(*back, a) << text;
  }
  // The exact text is pinned once, key order included. Fields at their defaults are left out:
  // there is no key for a false `ephemeral`, nor a model or effort for the last step. Weekday 1 is
  // written as "seg".
  a.trigger = trigger::Schedule{"08:30", {1}, 0, 0};
  a.ephemeral = false;
  EXPECT_EQ(agent_block(a),
            "```agente\n"
            R"({"id":"a17000000001","nome":"Vigia","sobre":"Olha o site.","pasta":"/tmp","disparo":{"tipo":"horario","as":"08:30","dias":["seg"]},)"
            R"("passos":[{"tipo":"assistente","nome":"Olhar","quem":"codex","acesso":"ler","tarefa":"veja \"isso\"","modelo":"gpt-5","forca":"high"},)"
            R"({"tipo":"aprovacao","nome":"Conferir","tarefa":"pode?"},{"tipo":"aviso","nome":"Contar","texto":"feito"},)"
            R"({"tipo":"assistente","nome":"Fazer","quem":"antigravity","acesso":"total","tarefa":"faça"}]})"
            "\n```");
}

TEST(AgentBlock, BuildHintIsTheFiveLines) {
  const std::string hint = BUILD_HINT;
  // The size is in bytes, so an accented letter in UTF-8 counts as two. Any edit to the hint,
  // however small, has to update this number.
  EXPECT_EQ(hint.size(), 2612u);
  EXPECT_EQ(std::count(hint.begin(), hint.end(), '\n'), 4);
  EXPECT_NE(hint.find("\n```agente\n{\"nome\":\"Demandas viram trabalho\""), std::string::npos);
  // The doubled backslashes belong to the hint itself: its example must be valid JSON, where one
  // backslash is written as two.
  EXPECT_NE(hint.find(R"("pasta":"C:\\caminho\\do\\projeto")"), std::string::npos);
  EXPECT_NE(hint.find("}]}\n```\nCampos: "), std::string::npos);
  EXPECT_TRUE(hint.ends_with(" não diga que já está salvo nem que já está rodando.")) << hint;
}

namespace {

// A store in a temporary folder with the clock held at kNow. Tests move the clock by hand and
// change store->agents directly to set up the agent that a save will meet.
class Saving : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    host = std::make_shared<test::FakeAgentsHost>();
    host->set_now(kNow);
    store = load_agents_runtime(dir() / "agents.json", dir() / "agentes", host);
  }
  Result<Agent> save(const std::string& json) { return save_agent_block(*store, block(json)); }
  std::shared_ptr<test::FakeAgentsHost> host;
  std::shared_ptr<AgentsStore> store;
};

const char* kDaily =
    R"({"nome":"Relatório","disparo":{"tipo":"horario","as":"08:00"},"passos":[{"quem":"codex","acesso":"editar","tarefa":"faça"}]})";

}  // namespace

// Follows one agent through successive saves. A block is matched by its id or else by its folded
// name; a match replaces the agent in place, and what it keeps depends on which parts of it
// changed.
TEST_F(Saving, NewByIdByFoldedName) {
  auto first = save(kDaily);
  ASSERT_TRUE(first) << first.error();
  // The id is "a", the clock's seconds (1710496800) and a number, here 1.
  EXPECT_EQ(first->id, "a17104968001");
  EXPECT_TRUE(first->enabled);
  EXPECT_FALSE(first->trusted || first->pending);
  EXPECT_EQ(first->created, kNow.secs);
  // A new agent counts as fired at the moment it is saved, so its schedule starts from now and not
  // from zero.
  EXPECT_EQ(first->fired, kNow.secs);
  EXPECT_EQ(first->fired_day, kNow.day) << "its time had passed: armed for tomorrow";
  EXPECT_EQ(host->take_calls(), std::vector<std::string>{"emit_agents"});
  // The save has already reached the disk: reading the file anew gives the same agent.
  EXPECT_EQ(load_agents_file(store->path).agents, std::vector<Agent>{*first});

  // Written with its namespace because, inside a gtest fixture, plain `Run` would find the member
  // function testing::Test::Run.
  store->runs.push_back(qox::Run{"r1", first->id, 1, 2, "c", "", "done", "", {}, std::nullopt});
  store->agents[0].trusted = true;
  // A value that no save at this clock would produce, so finding 5 later proves the mark was
  // carried over and not set again.
  store->agents[0].fired = 5;

  // The same name without accent and in capitals replaces it, keeps its runs,
  // its id, its firing marks (same trigger) and its trust (same steps, folder).
  host->set_now(LocalNow{kNow.secs + 60, kNow.day, 601, 5});
  auto again = save(R"({"nome":"RELATORIO","sobre":"novo","disparo":{"tipo":"horario","as":"08:00"},"passos":[{"quem":"codex","acesso":"editar","tarefa":"faça"}]})");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(again->name, "RELATORIO");
  EXPECT_EQ(again->about, "novo");
  EXPECT_EQ(again->created, kNow.secs);
  EXPECT_EQ(again->updated, kNow.secs + 60);
  EXPECT_EQ(again->fired, 5u);
  EXPECT_TRUE(again->trusted);
  EXPECT_EQ(store->agents.size(), 1u);
  EXPECT_EQ(store->runs.size(), 1u);

  // Changing one task clears trust; a new trigger re-arms.
  auto changed = save(R"({"id":")" + first->id + R"(","nome":"Outro nome","disparo":{"tipo":"horario","as":"11:00"},"passos":[{"quem":"codex","acesso":"editar","tarefa":"faça mais"}]})");
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(changed->id, first->id);
  EXPECT_FALSE(changed->trusted);
  EXPECT_EQ(changed->fired, kNow.secs + 60);
  // 11:00 is still ahead at 10:01, so the day is left unmarked and the agent can fire today. The
  // 08:00 schedule above was marked as done for the day.
  EXPECT_EQ(changed->fired_day, 0u);

  // Trust does not survive a change of folder alone.
  store->agents[0].trusted = true;
  auto moved = save(R"({"id":")" + first->id + R"(","nome":"Outro nome","pasta":")" + dir().string() +
                    R"(","disparo":{"tipo":"horario","as":"11:00"},"passos":[{"quem":"codex","acesso":"editar","tarefa":"faça mais"}]})");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_FALSE(moved->trusted);

  // A pending agent saved by the person is switched on.
  store->agents[0].enabled = false;
  store->agents[0].pending = true;
  // No id is given: the folded name alone finds "Outro nome".
  auto on = save(R"({"nome":"outro nome","passos":[{"quem":"codex","tarefa":"x"}]})");
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->enabled);
  EXPECT_FALSE(on->pending);
  // An unknown id with a new name makes a new agent with an id of its own.
  auto fresh = save(R"({"id":"../../etc","nome":"Novo","passos":[{"quem":"codex","tarefa":"x"}]})");
  ASSERT_TRUE(fresh);
  // The id in the block served just for the lookup. The new one is built from the clock, now
  // 1710496860, followed by 2.
  EXPECT_EQ(fresh->id, "a17104968602");
}

// The limit of 40 applies to new agents, not to replacements. The clock stands still during the
// loop, so all the ids share the same seconds and must differ in what follows them.
TEST_F(Saving, AtMostFortyAgents) {
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(save(R"({"nome":"agente )" + std::to_string(i) + R"(","passos":[{"quem":"codex","tarefa":"x"}]})"));
  auto r = save(R"({"nome":"mais um","passos":[{"quem":"codex","tarefa":"x"}]})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "já são 40 agentes; apague algum antes de criar outro");
  // "Agente 7" folds to the name of an existing agent, so the count stays at 40.
  EXPECT_TRUE(save(R"({"nome":"Agente 7","passos":[{"quem":"kilo","tarefa":"y"}]})")) << "replacing still works";
  std::set<std::string> ids;
  for (const auto& a : store->agents) ids.insert(a.id);
  EXPECT_EQ(ids.size(), 40u) << "every id distinct within one second";
}

}  // namespace qox
