/*
 * Turns the JSON block an assistant writes into a checked Agent, stores it, and writes a stored
 * agent back as the same kind of block. Text goes from parse_agent_block through
 * parse_agent_definition, which only reads, to validate_agent, which trims, fills defaults and
 * refuses. A day written in words travels beside the agent as a DaySpec until validation resolves
 * it against the current date. save_agent_block does all of that before it takes the store's
 * mutex, then replaces or adds the agent and writes the file under that one lock. Errors are
 * Portuguese sentences made to be shown to the person.
 */
#include "agents/definition.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>

#include "agents/agents_store.h"
#include "agents/schedule.h"
#include "json/value.h"
#include "text/text.h"

namespace qox {
namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// The first of the keys whose value has the wanted type.
const Json* first_of(const Json& object, std::initializer_list<const char*> keys, bool (Json::*is)() const) {
  if (!object.is_object()) return nullptr;
  for (const char* key : keys) {
    auto it = object.find(key);
    // A key whose value has the wrong type is passed over: {"dias":"seg","days":[1]} gives the
    // "days" array. The pointer leads into `object`, so it is good only as long as that lives.
    if (it != object.end() && ((*it).*is)()) return &*it;
  }
  return nullptr;
}

// A whole, non-negative JSON number that fits `max`.
std::optional<std::uint64_t> whole_number(const Json& v, std::uint64_t max) {
  // The JSON parser stores 5 as unsigned and -5 as signed, so both types are looked at; 5.0 and
  // "5" are neither and give nothing.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= max) return n;
  } else if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    // The sign is tested before the cast, which would turn -1 into the largest 64-bit number.
    if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

bool is_leap(std::uint32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::uint32_t month_length(std::uint32_t y, std::uint32_t m) {
  static const std::uint32_t days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Month 0 or 13 has no days; the test also keeps m - 1 inside the table.
  if (m < 1 || m > 12) return 0;
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// Dates are packed as the decimal number YYYYMMDD, so comparing two numbers compares the dates.
// 20241231 becomes day 32, then month 13, and comes out as 20250101.
std::uint32_t next_day(std::uint32_t ymd) {
  std::uint32_t y = ymd / 10000, m = ymd / 100 % 100, d = ymd % 100;
  // The leap rule comes in through month_length: 20240228 is followed by 20240229, but 20230228 by
  // 20230301.
  if (++d > month_length(y, m)) {
    d = 1;
    if (++m > 12) m = 1, ++y;
  }
  return y * 10000 + m * 100 + d;
}

std::string two_digits(std::uint32_t v) { return (v < 10 ? "0" : "") + std::to_string(v); }

std::string day_not_understood(const std::string& text) {
  return "não entendi o dia “" + text + "”: use hoje, amanha ou AAAA-MM-DD";
}
std::string day_missing(const std::string& text) { return "o dia “" + text + "” não existe"; }

// Three outcomes: an error, a success without a day, or a DaySpec. Nothing is compared with today
// here, since the current date is known only to validate_agent.
Result<std::optional<DaySpec>> parse_day(const std::string& raw) {
  DaySpec spec;
  spec.text = fold_text(raw);
  if (spec.text.empty()) return std::optional<DaySpec>{};
  if (spec.text == "hoje") return std::optional<DaySpec>{DaySpec{DaySpec::today, 0, 0, 0, spec.text}};
  if (spec.text == "amanha") return std::optional<DaySpec>{DaySpec{DaySpec::tomorrow, 0, 0, 0, spec.text}};
  // Collects the runs of digits, whatever stands between them: "2025-03-09" gives 2025, 3, 9. The
  // separators only decide below how the numbers are read.
  std::vector<std::uint32_t> nums;
  bool in_run = false;
  for (char c : spec.text) {
    if (c >= '0' && c <= '9') {
      if (!in_run) nums.push_back(0);
      in_run = true;
      // Saturates far above any valid field: a huge run is refused below.
      nums.back() = std::min<std::uint32_t>(nums.back() * 10 + static_cast<std::uint32_t>(c - '0'), 1000000);
    } else {
      in_run = false;
    }
  }
  const bool slash = spec.text.find('/') != std::string::npos;
  const bool dash = spec.text.find('-') != std::string::npos;
  // "25/12" names no year; validate_agent picks this year or the next.
  if (slash && nums.size() == 2) {
    spec.kind = DaySpec::day_month;
    spec.day = nums[0], spec.month = nums[1];
  } else if (dash && nums.size() == 3 && nums[0] > 31) {
    // A first number above 31 can only be a year, so "2025-12-25" is read here, while "25-12-2025"
    // fits no branch and is refused.
    spec.kind = DaySpec::full;
    spec.year = nums[0], spec.month = nums[1], spec.day = nums[2];
  } else if (slash && nums.size() == 3) {
    spec.kind = DaySpec::full;
    // With slashes the day comes first, and a year of up to two digits counts from 2000:
    // "25/12/30" is 25 December 2030.
    spec.day = nums[0], spec.month = nums[1], spec.year = nums[2] <= 99 ? nums[2] + 2000 : nums[2];
  } else {
    return fail(day_not_understood(spec.text));
  }
  // Also catches the saturated 1000000. A year of 10000 or more would break the eight-digit
  // packing.
  if (spec.day < 1 || spec.day > 31 || spec.month < 1 || spec.month > 12 || spec.year >= 10000)
    return fail(day_missing(spec.text));
  // Only a full date can be checked against its month here; "29/2" has to wait until its year is
  // known.
  if (spec.kind == DaySpec::full && spec.day > month_length(spec.year, spec.month)) return fail(day_missing(spec.text));
  return std::optional<DaySpec>{spec};
}

// Takes a number from 0, Sunday, to 6, or a word that begins with a Portuguese prefix, so
// "segunda-feira" gives 1.
std::optional<std::uint8_t> weekday_of(const Json& v) {
  if (auto n = whole_number(v, 6)) return static_cast<std::uint8_t>(*n);
  if (!v.is_string()) return std::nullopt;
  // The position in this table is the answer. It follows the numbering of tm_wday, which
  // local_now_at puts into LocalNow::weekday, so Sunday must stay first.
  static const char* prefixes[] = {"dom", "seg", "ter", "qua", "qui", "sex", "sab"};
  const std::string folded = fold_text(v.get_ref<const std::string&>());
  for (std::uint8_t d = 0; d < 7; ++d)
    if (folded.rfind(prefixes[d], 0) == 0) return d;
  return std::nullopt;
}

// The day leaves through the parameter because the schedule itself holds only a resolved date.
// Missing or contradictory fields are let through here and refused in validate_agent.
Result<Trigger> parse_trigger(const Json& t, std::optional<DaySpec>& day) {
  const std::string kind = fold_text(first_text_field(t, {"tipo", "kind"}));
  if (kind.empty() || kind == "manual") return Trigger{trigger::Manual{}};
  if (kind == "horario" || kind == "schedule") {
    trigger::Schedule s;
    // Entries weekday_of does not understand are left out: ["seg","xyz",3] gives 1 and 3.
    if (const Json* days = first_of(t, {"dias", "days"}, &Json::is_array))
      for (const auto& el : *days)
        if (auto d = weekday_of(el)) s.days.push_back(*d);
    for (const char* key : {"a_cada_min", "every"}) {
      auto it = t.find(key);
      if (it == t.end()) continue;
      // A value that is not a whole number lets the next key try: "a_cada_min":"60" with
      // "every":30 gives 30.
      if (auto n = whole_number(*it, std::numeric_limits<std::uint32_t>::max())) {
        s.every = static_cast<std::uint32_t>(*n);
        break;
      }
    }
    s.at = first_text_field(t, {"as", "às", "at"});
    auto parsed = parse_day(first_text_field(t, {"dia", "data", "on"}));
    if (!parsed) return fail(parsed.error());
    day = *parsed;
    return Trigger{std::move(s)};
  }
  if (kind == "whatsapp")
    return Trigger{trigger::Whatsapp{read_word_list(t, "conversas", "chats"), read_word_list(t, "palavras", "words")}};
  if (kind == "painel" || kind == "panel") {
    trigger::Panel p;
    p.what = fold_text(first_text_field(t, {"evento", "what"}));
    // The store keeps the English names, and trigger_object turns them back. An unknown event
    // stays as written, so that validate_agent can refuse it.
    if (p.what == "site_caiu") p.what = "site_down";
    if (p.what == "site_voltou") p.what = "site_up";
    p.target = first_text_field(t, {"alvo", "target"});
    return Trigger{std::move(p)};
  }
  return fail("não conheço o disparo “" + kind + "”: use manual, horario, whatsapp ou painel");
}

// Whatever is neither write nor full is written as the least access, in line with validate_agent,
// which falls back to read.
std::string access_word(const std::string& mode) {
  if (mode == "write") return "editar";
  if (mode == "full") return "total";
  return "ler";
}

// The inverse of parse_trigger: what it writes must stay readable there. The ordered JSON type
// keeps the keys in the order they are set.
Ordered trigger_object(const Trigger& trigger) {
  Ordered o = Ordered::object();
  std::visit(
      [&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, trigger::Manual>) {
          o["tipo"] = "manual";
        } else if constexpr (std::is_same_v<T, trigger::Schedule>) {
          o["tipo"] = "horario";
          if (t.every > 0) {
            o["a_cada_min"] = t.every;
            // Leaves only the visitor; the object is still returned below. An interval has no
            // hour, weekdays or date to write.
            return;
          }
          o["as"] = t.at;
          if (t.on > 0) {
            // 20250309 becomes "2025-03-09", the form parse_day reads as a full date. Once that
            // moment is past, validate_agent refuses the block if it is saved again.
            o["dia"] = std::to_string(t.on / 10000) + "-" + two_digits(t.on / 100 % 100) + "-" + two_digits(t.on % 100);
          } else if (!t.days.empty()) {
            // Same order as the prefixes in weekday_of; change both together.
            static const char* names[] = {"dom", "seg", "ter", "qua", "qui", "sex", "sab"};
            Ordered days = Ordered::array();
            for (auto d : t.days)
              if (d <= 6) days.push_back(names[d]);
            o["dias"] = std::move(days);
          }
        } else if constexpr (std::is_same_v<T, trigger::Whatsapp>) {
          o["tipo"] = "whatsapp";
          o["conversas"] = t.chats;
          o["palavras"] = t.words;
        } else {
          o["tipo"] = "painel";
          o["evento"] = t.what == "site_up" ? "site_voltou" : "site_caiu";
          o["alvo"] = t.target;
        }
      },
      trigger);
  return o;
}

}  // namespace

// Gates and notices return early, as they have neither an assistant nor an access mode. Any other
// kind, also a missing one, is read as an assistant step.
Result<Step> parse_agent_step(const Json& object) {
  const std::string kind = fold_text(first_text_field(object, {"tipo", "kind"}));
  Step step;
  step.name = first_text_field(object, {"nome", "name"});
  if (kind == "gate" || kind == "aprovacao") {
    step.kind = "gate";
    step.task = first_text_field(object, {"tarefa", "task"});
    return step;
  }
  if (kind == "aviso" || kind == "notice" || kind == "lembrete") {
    step.kind = "notice";
    // All three kinds keep their text in `task`; for a notice that is the message itself.
    step.task = first_text_field(object, {"texto", "mensagem", "tarefa", "task"});
    return step;
  }
  step.kind = "assistant";
  step.task = first_text_field(object, {"tarefa", "task"});
  const std::string who = fold_text(first_text_field(object, {"quem", "who"}));
  if (who == "claude") {
    step.who = AgentKind::claude;
  } else if (who == "codex") {
    step.who = AgentKind::codex;
  } else if (who == "antigravity" || who == "agy" || who == "gemini") {
    step.who = AgentKind::antigravity;
  } else if (who == "kilo" || who == "kilocode" || who == "kilo code") {
    step.who = AgentKind::kilo;
  } else {
    // There is no default assistant: a missing or unknown name refuses the step.
    return fail("o passo “" + step.name + "” não diz quem o faz (claude, codex, antigravity ou kilo): “" + who + "”");
  }
  const std::string mode = fold_text(first_text_field(object, {"acesso", "mode"}));
  // Silence means the least access. A word that is not known is refused further down instead of
  // being lowered to read.
  if (mode.empty() || mode == "ler" || mode == "read") {
    step.mode = "read";
  } else if (mode == "editar" || mode == "write") {
    step.mode = "write";
  } else if (mode == "total" || mode == "full") {
    step.mode = "full";
  } else {
    return fail("o passo “" + step.name + "” pede um acesso que não existe: “" + mode + "” (use ler, editar ou total)");
  }
  step.model = first_text_field(object, {"modelo", "model"});
  step.effort = first_text_field(object, {"forca", "força", "effort"});
  return step;
}

// Reads without judging: an empty name or an empty step list passes. It fails only on an unknown
// trigger, a day that cannot be read or a step that parse_agent_step refuses.
Result<AgentDefinition> parse_agent_definition(const Json& object) {
  AgentDefinition def;
  Agent& a = def.agent;
  a.id = first_text_field(object, {"id"});
  a.name = first_text_field(object, {"nome", "name"});
  a.about = first_text_field(object, {"sobre", "about"});
  a.cwd = first_text_field(object, {"pasta", "cwd"});
  if (object.is_object())
    for (const char* key : {"apagar_depois", "ephemeral"}) {
      auto it = object.find(key);
      // Either key is enough, and a false in the other does not undo it.
      if (it != object.end() && it->is_boolean() && it->get<bool>()) a.ephemeral = true;
    }
  // Without a trigger object the agent keeps the trigger it was constructed with.
  if (const Json* t = first_of(object, {"disparo", "trigger"}, &Json::is_object)) {
    auto trig = parse_trigger(*t, def.day);
    if (!trig) return fail(trig.error());
    a.trigger = std::move(*trig);
  }
  if (const Json* steps = first_of(object, {"passos", "steps"}, &Json::is_array))
    for (const auto& el : *steps) {
      auto step = parse_agent_step(el);
      if (!step) return fail(step.error());
      a.steps.push_back(std::move(*step));
    }
  return def;
}

// Works on its own copy and stops at the first problem, so the person hears of one at a time. The
// date comes last because it needs the minute worked out in the trigger part.
Result<Agent> validate_agent(AgentDefinition definition, const LocalNow& now) {
  Agent a = std::move(definition.agent);
  // Trimmed before it is cut, so leading spaces do not use up the 60 characters and a name of
  // spaces alone counts as missing.
  a.name = first_chars(trim_text(a.name), 60);
  if (a.name.empty()) return fail("falta o nome do agente");
  a.about = first_chars(trim_text(a.about), 240);

  // Gates alone would do no work. An empty list is refused here too, since none_of is true for it.
  if (std::none_of(a.steps.begin(), a.steps.end(),
                   [](const Step& s) { return s.kind == "assistant" || s.kind == "notice"; }))
    return fail("o agente precisa de pelo menos um passo feito por um assistente, ou de um aviso");
  if (a.steps.size() > kStepsMax)
    return fail("o agente tem " + std::to_string(a.steps.size()) + " passos; o máximo são 8");

  for (std::size_t i = 0; i < a.steps.size(); ++i) {
    Step& s = a.steps[i];
    // An unnamed assistant step is called by its place among all the steps: the third one becomes
    // "Passo 3", even after a gate and a notice.
    s.name = first_chars(trim_text(s.name), 40);
    if (s.name.empty())
      s.name = s.kind == "notice" ? "Aviso" : s.kind == "gate" ? "Aprovação" : "Passo " + std::to_string(i + 1);
    if (s.kind == "notice" && trim_text(s.task).empty()) return fail("o aviso “" + s.name + "” não diz o que avisar");
    if (s.kind == "assistant") {
      if (trim_text(s.task).empty()) return fail("o passo “" + s.name + "” não diz o que é para fazer");
      if (s.mode != "read" && s.mode != "write" && s.mode != "full") s.mode = "read";
    }
  }

  // Minutes since midnight, as in LocalNow::minute; stays empty for an interval.
  std::optional<std::uint32_t> at_minute;
  if (auto* w = std::get_if<trigger::Whatsapp>(&a.trigger)) {
    // Blank entries go first, or a list holding only " " would pass the test for empty lists
    // below.
    std::erase_if(w->chats, [](const std::string& c) { return trim_text(c).empty(); });
    std::erase_if(w->words, [](const std::string& c) { return trim_text(c).empty(); });
    if (w->chats.empty() && w->words.empty())
      return fail(
          "um agente disparado pelo WhatsApp precisa dizer de quais conversas, ou com quais palavras: sem isso ele "
          "rodaria a cada mensagem que você recebe");
  } else if (auto* p = std::get_if<trigger::Panel>(&a.trigger)) {
    if (p->what != "site_down" && p->what != "site_up") return fail("o painel dispara em site_caiu ou site_voltou");
  } else if (auto* s = std::get_if<trigger::Schedule>(&a.trigger)) {
    if (s->every > 0 && definition.day)
      return fail("um horário é de um dia só (dia) ou de tempos em tempos (a_cada_min), não os dois");
    // A single date outranks weekdays written beside it.
    if (definition.day) s->days.clear();
    // Zero means no interval and leads to the clock time below; 1 to 4 are refused.
    if (s->every > 0 && s->every < 5) return fail("o intervalo mínimo é de 5 minutos");
    if (s->every > 0) {
      s->at.clear();
      s->days.clear();
    } else {
      at_minute = parse_hhmm(s->at);
      if (!at_minute) return fail("não entendi o horário “" + s->at + "”: use HH:MM, como 08:00");
    }
    std::erase_if(s->days, [](std::uint8_t d) { return d > 6; });
    // unique only drops equal neighbours, hence the sort: 3, 1, 3 becomes 1, 3.
    std::sort(s->days.begin(), s->days.end());
    s->days.erase(std::unique(s->days.begin(), s->days.end()), s->days.end());
  }

  // An empty folder is allowed; the run then makes one of its own. With the error code,
  // is_directory answers false instead of throwing when the path cannot be examined.
  if (!a.cwd.empty()) {
    std::error_code ec;
    const std::filesystem::path folder(a.cwd);
    if (!folder.is_absolute() || !std::filesystem::is_directory(folder, ec))
      return fail("a pasta do agente não existe: " + a.cwd);
  }

  if (definition.day) {
    // The get cannot fail for a parsed definition: parse_trigger sets a day only together with a
    // schedule. An interval with a day was refused above, so at_minute is set here.
    auto& s = std::get<trigger::Schedule>(a.trigger);
    const DaySpec& d = *definition.day;
    std::uint32_t date = 0;
    switch (d.kind) {
      case DaySpec::today: date = now.day; break;
      case DaySpec::tomorrow: date = next_day(now.day); break;
      case DaySpec::day_month: {
        std::uint32_t year = now.day / 10000;
        // On 20251220, "5/1" gives 20250105, which is past, so the year becomes 2026. Today's own
        // date is not smaller and stays in this year.
        if (year * 10000 + d.month * 100 + d.day < now.day) ++year;
        // Checked once the year is settled: "29/2" holds only if that year is a leap year.
        if (d.day > month_length(year, d.month)) return fail(day_missing(d.text));
        date = year * 10000 + d.month * 100 + d.day;
        break;
      }
      case DaySpec::full: date = d.year * 10000 + d.month * 100 + d.day; break;
    }
    // The current minute still passes: at 08:30, minute 510, a time of 08:30 is accepted and 08:29
    // refused.
    if (date < now.day || (date == now.day && at_minute && *at_minute < now.minute))
      return fail("esse horário já passou: " + format_day(date) + " às " + s.at + " (agora são " +
                  two_digits(now.minute / 60) + ":" + two_digits(now.minute % 60) + " de " + format_day(now.day) + ")");
    s.on = date;
  }

  // A block cannot bring its own history, trust or switched-on state; save_agent_block sets these.
  a.created = a.updated = a.fired = 0;
  a.fired_day = 0;
  a.enabled = a.trusted = a.pending = false;
  return a;
}

Result<Agent> parse_agent_block(const std::string& text, const LocalNow& now) {
  static const std::string fence = "```agente";
  const auto open = text.find(fence);
  if (open == std::string::npos) return fail("não achei o bloco do agente");
  const auto body_start = open + fence.size();
  // Without a closing fence the body runs to the end of the text. The first three backticks end
  // it, even inside a JSON string.
  const auto close = text.find("```", body_start);
  const std::string body =
      trim_text(std::string_view(text).substr(body_start, close == std::string::npos ? std::string::npos : close - body_start));
  auto value = json::parse(body);
  if (!value) return fail("o bloco do agente não é um JSON válido (" + value.error() + ")");
  auto def = parse_agent_definition(*value);
  if (!def) return fail(def.error());
  return validate_agent(std::move(*def), now);
}

Result<Agent> save_agent_block(AgentsStore& store, const std::string& block) {
  // The clock, the parsing and the look at the disk all happen before the lock is taken.
  const LocalNow now = store.host ? store.host->local_now() : local_now();
  auto parsed = parse_agent_block(block, now);
  if (!parsed) return parsed;
  Agent def = std::move(*parsed);
  Agent saved;
  Status written;
  {
    std::lock_guard lock(store.mutex);
    auto before = agents_snapshot(store);
    auto it = store.agents.end();
    if (!def.id.empty())
      it = std::find_if(store.agents.begin(), store.agents.end(), [&](const Agent& a) { return a.id == def.id; });
    // Also reached when the block names an id that is no longer stored. Matching by folded name
    // makes a second save replace the agent instead of doubling it.
    if (it == store.agents.end()) {
      const std::string name = fold_text(def.name);
      it = std::find_if(store.agents.begin(), store.agents.end(),
                        [&](const Agent& a) { return fold_text(a.name) == name; });
    }
    if (it != store.agents.end()) {
      Agent& old = *it;
      // With an unchanged trigger the record of the last firing is kept; a changed one gets a new
      // record from arm_today.
      const bool same = same_trigger(old.trigger, def.trigger);
      if (same) {
        def.fired = old.fired;
        def.fired_day = old.fired_day;
      } else {
        std::tie(def.fired, def.fired_day) = arm_today(def.trigger, now);
      }
      // Trust holds only for the very same work in the very same folder.
      def.trusted = old.trusted && same && old.steps == def.steps && old.cwd == def.cwd;
      // Saving switches on an agent that was pending, but leaves one off that the person had
      // switched off.
      def.enabled = old.enabled || old.pending;
      // The match may have been by name, so the stored id wins over the one in the block.
      def.id = old.id;
      def.created = old.created;
      def.updated = now.secs;
      def.pending = false;
      // Saved again by the person: no longer waiting to be deleted.
      store.delete_when_seen.erase(old.id);
      old = def;
    } else {
      // Only adding is limited; replacing still works with a full list. Nothing has been changed
      // yet, so there is nothing to restore.
      if (store.agents.size() >= kAgentsMax) return fail("já são 40 agentes; apague algum antes de criar outro");
      // An id in the block that matched nothing is not used; a new agent gets a fresh one.
      def.id = next_agent_id(store, "a", now.secs);
      def.created = def.updated = now.secs;
      std::tie(def.fired, def.fired_day) = arm_today(def.trigger, now);
      def.enabled = true;
      def.trusted = false;
      def.pending = false;
      store.agents.push_back(def);
    }
    saved = def;
    // A definition agents.json refused is taken back: saving it again adds
    // it once.
    written = save_agents_or_restore(store, std::move(before));
  }
  // Called after the lock is released, and also when the write was refused.
  if (store.host) store.host->emit_agents();
  if (!written) return fail(written.error());
  return saved;
}

std::string agent_block(const Agent& agent) {
  Ordered o = Ordered::object();
  // With the id in the block, the changed version finds this same agent in save_agent_block, even
  // under a new name.
  o["id"] = agent.id;
  o["nome"] = agent.name;
  o["sobre"] = agent.about;
  o["pasta"] = agent.cwd;
  o["disparo"] = trigger_object(agent.trigger);
  Ordered steps = Ordered::array();
  for (const auto& s : agent.steps) {
    Ordered st = Ordered::object();
    if (s.kind == "gate") {
      st["tipo"] = "aprovacao";
      st["nome"] = s.name;
      st["tarefa"] = s.task;
    } else if (s.kind == "notice") {
      st["tipo"] = "aviso";
      st["nome"] = s.name;
      st["texto"] = s.task;
    } else {
      st["tipo"] = "assistente";
      st["nome"] = s.name;
      st["quem"] = std::string(agent_kind_name(s.who));
      st["acesso"] = access_word(s.mode);
      st["tarefa"] = s.task;
      if (!s.model.empty()) st["modelo"] = s.model;
      if (!s.effort.empty()) st["forca"] = s.effort;
    }
    steps.push_back(std::move(st));
  }
  o["passos"] = std::move(steps);
  if (agent.ephemeral) o["apagar_depois"] = true;
  return "```agente\n" + json::write_value(o) + "\n```";
}

}  // namespace qox
