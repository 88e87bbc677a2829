// Reads a large agents-style document (agents with tagged triggers and
// steps, runs with their step runs, Portuguese text with escapes) into
// records, against simdjson's DOM parse of the same text in the same run
// (nlohmann::json::parse is shown beside it). Last line: "json: ratio=R
// ours=X reference=Y" (milliseconds, best of runs).
#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "json/record.h"
#include "json/value.h"

namespace bench {

// Describes a set of record types to qox::json, fills them with generated data, writes that once
// to text and times three parsers on the same string. Each descriptor function takes a Tag whose
// template argument brings this namespace into argument-dependent lookup, so the functions have to
// stay beside their types. main builds the text first, then runs ours, nlohmann and simdjson in
// turn, with one shared counter that keeps their results in use.
enum class Kind : std::uint8_t { claude, codex, antigravity, kilo };
const qox::json::EnumDesc& json_enum(qox::json::Tag<Kind>) {
  // The names stand in the order of the enumerators, so a value added to Kind needs its name at
  // the same position.
  static const qox::json::EnumDesc d{{"claude", "codex", "antigravity", "kilo"}};
  return d;
}

// Being the first alternative of Trigger, this is what a default-constructed Agent holds until
// another trigger is assigned or read.
struct Manual {};
struct Schedule {
  std::string at;
  std::vector<std::uint8_t> days;
  std::uint32_t every = 0;
  std::uint32_t on = 0;
};
struct Whatsapp {
  std::vector<std::string> chats;
  std::vector<std::string> words;
};
struct Panel {
  std::string what;
  std::string target;
};
using Trigger = std::variant<Manual, Schedule, Whatsapp, Panel>;

// make_document fills this by position, so the order of the fields matters: kind, name, who, mode,
// model, effort, task.
struct Step {
  std::string kind, name;
  Kind who = Kind::claude;
  std::string mode, model, effort, task;
};

struct Agent {
  std::string id, name, about, cwd;
  bool enabled = false, trusted = false;
  Trigger trigger;
  std::vector<Step> steps;
  std::uint64_t created = 0, updated = 0, fired = 0;
  std::uint32_t fired_day = 0;
  bool ephemeral = false, pending = false;
};

struct StepRun {
  std::string state, text;
  std::uint64_t began = 0, ended = 0;
};
struct Ask {
  std::uint64_t step = 0;
  std::string why;
};
struct Run {
  std::string id, agent;
  std::uint64_t began = 0, ended = 0;
  std::string cause, payload, state, note;
  std::vector<StepRun> steps;
  // Holds a value only for runs whose state is "asking"; make_document sets the two under the same
  // condition.
  std::optional<Ask> asking;
  double score = 0;
};
struct Saved {
  std::vector<Agent> agents;
  std::vector<Run> runs;
};

using namespace qox::json;

const RecordDesc<Schedule>& json_record(Tag<Schedule>) {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid and later reads don't pay for building it.
  static const auto d = struct_variant<Schedule>("Trigger::Schedule", defaulted<&Schedule::at>("at"),
      defaulted<&Schedule::days>("days"), defaulted<&Schedule::every>("every"), defaulted<&Schedule::on>("on"));
  return d;
}
const RecordDesc<Whatsapp>& json_record(Tag<Whatsapp>) {
  static const auto d = struct_variant<Whatsapp>("Trigger::Whatsapp", defaulted<&Whatsapp::chats>("chats"),
      defaulted<&Whatsapp::words>("words"));
  return d;
}
const RecordDesc<Panel>& json_record(Tag<Panel>) {
  static const auto d = struct_variant<Panel>("Trigger::Panel", required<&Panel::what>("what"),
      defaulted<&Panel::target>("target"));
  return d;
}
const TaggedDesc<Trigger>& json_tagged(Tag<Trigger>) {
  // The tags follow the order of the variant's alternatives, Manual to Panel. Inserting an
  // alternative in one list and not in the other would pair tags with the wrong types.
  static const auto d = tagged<Trigger>("Trigger", "kind", {"manual", "schedule", "whatsapp", "panel"});
  return d;
}
const RecordDesc<Step>& json_record(Tag<Step>) {
  static const auto d = record<Step>("Step", required<&Step::kind>("kind"), required<&Step::name>("name"),
      defaulted<&Step::who>("who"), defaulted<&Step::mode>("mode"), defaulted<&Step::model>("model"),
      defaulted<&Step::effort>("effort"), defaulted<&Step::task>("task"));
  return d;
}
const RecordDesc<Agent>& json_record(Tag<Agent>) {
  static const auto d = record<Agent>("Agent", defaulted<&Agent::id>("id"), required<&Agent::name>("name"),
      defaulted<&Agent::about>("about"), defaulted<&Agent::cwd>("cwd"), defaulted<&Agent::enabled>("enabled"),
      defaulted<&Agent::trusted>("trusted"), defaulted<&Agent::trigger>("trigger"),
      required<&Agent::steps>("steps"), defaulted<&Agent::created>("created"),
      defaulted<&Agent::updated>("updated"), defaulted<&Agent::fired>("fired"),
      defaulted<&Agent::fired_day>("fired_day"), defaulted<&Agent::ephemeral>("ephemeral"),
      defaulted<&Agent::pending>("pending"));
  return d;
}
const RecordDesc<StepRun>& json_record(Tag<StepRun>) {
  static const auto d = record<StepRun>("StepRun", required<&StepRun::state>("state"),
      defaulted<&StepRun::text>("text"), defaulted<&StepRun::began>("began"), defaulted<&StepRun::ended>("ended"));
  return d;
}
const RecordDesc<Ask>& json_record(Tag<Ask>) {
  static const auto d = record<Ask>("Ask", required<&Ask::step>("step"), required<&Ask::why>("why"));
  return d;
}
const RecordDesc<Run>& json_record(Tag<Run>) {
  static const auto d = record<Run>("Run", required<&Run::id>("id"), required<&Run::agent>("agent"),
      required<&Run::began>("began"), defaulted<&Run::ended>("ended"), required<&Run::cause>("cause"),
      defaulted<&Run::payload>("payload"), required<&Run::state>("state"), defaulted<&Run::note>("note"),
      required<&Run::steps>("steps"), optional<&Run::asking>("asking"), defaulted<&Run::score>("score"));
  return d;
}
const RecordDesc<Saved>& json_record(Tag<Saved>) {
  static const auto d = record<Saved>("Saved", defaulted<&Saved::agents>("agents"), defaulted<&Saved::runs>("runs"));
  return d;
}

// The accented words put multi-byte UTF-8 in the text, and the last few hold quotes, a newline, a
// tab and a backslash, which JSON must escape. The parsers therefore can't just copy every string
// through.
const char* const kWords[] = {
    "ação", "implantação", "serviço", "concluído", "você", "não", "está", "configuração", "relatório",
    "mensagem", "próximo", "horário", "conexão", "atenção", "código", "página", "versão", "análise",
    "o", "a", "de", "para", "com", "em", "que", "uma", "servidor", "banco", "dados", "usuário", "revisão",
    "\"aspas\"", "linha\nnova", "tab\there", "caminho\\pasta", "café", "função", "diretório"};

// Joins random words with spaces until the text has at least the asked size. The size is in bytes,
// not letters, and the last word may overshoot it: asked for 5, a first pick of "ação" already
// gives 6 bytes and ends the loop.
std::string sentence(std::mt19937& rng, std::size_t chars) {
  std::string s;
  // Both bounds are inclusive, hence the minus one.
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  while (s.size() < chars) {
    if (!s.empty()) s += ' ';
    s += kWords[pick(rng)];
  }
  return s;
}

// Builds 40 agents with 6 steps each and 30 runs per agent, so 1,200 runs with 7,200 step runs.
// The run texts alone ask for 1500 + 80 + 6 * 300 = 3,380 bytes per run, about 4 MB in all, which
// makes them the bulk of the document.
Saved make_document() {
  // The fixed seed gives the same document each time the same build runs, so timings from separate
  // runs can be compared.
  std::mt19937 rng(12345);
  Saved saved;
  for (int a = 0; a < 40; ++a) {
    Agent ag;
    ag.id = "a" + std::to_string(1700000000 + a);
    ag.name = "Agente " + std::to_string(a) + " de revisão";
    ag.about = sentence(rng, 120);
    ag.cwd = "/home/pessoa/projetos/serviço-" + std::to_string(a);
    ag.enabled = a % 2 == 0;
    ag.trusted = a % 3 == 0;
    // Each of the four trigger kinds goes to ten agents, so every alternative of the variant gets
    // read.
    switch (a % 4) {
      case 0: ag.trigger = Manual{}; break;
      case 1: ag.trigger = Schedule{"08:30", {1, 2, 3, 4, 5}, 0, 0}; break;
      case 2: ag.trigger = Whatsapp{{"Família", "+5511999990000"}, {"deploy", "relatório"}}; break;
      default: ag.trigger = Panel{"site_down", "https://exemplo.com.br"}; break;
    }
    for (int s = 0; s < 6; ++s)
      ag.steps.push_back({"assistant", "Passo " + std::to_string(s), static_cast<Kind>(s % 4), "write", "",
                          "high", sentence(rng, 400)});
    ag.created = 1700000000 + a;
    ag.updated = ag.created + 100;
    ag.fired = ag.created + 3600;
    ag.fired_day = 20240131;
    saved.agents.push_back(std::move(ag));
    for (int r = 0; r < 30; ++r) {
      Run run;
      // Unique across agents because r stays below 100: agent 2, run 5 gives "r205".
      run.id = "r" + std::to_string(a * 100 + r);
      // ag was moved from above, so its id has to be taken from the stored copy.
      run.agent = saved.agents.back().id;
      run.began = 1700000000 + r * 60;
      run.ended = run.began + 42;
      run.cause = "chegou o horário";
      run.payload = sentence(rng, 1500);
      run.state = r % 5 == 0 ? "asking" : "done";
      run.note = sentence(rng, 80);
      for (int s = 0; s < 6; ++s) run.steps.push_back({"done", sentence(rng, 300), run.began, run.ended});
      // True for r = 0, 5, 10, 15, 20 and 25, so 6 of an agent's 30 runs carry the optional record
      // and the others leave it empty.
      if (r % 5 == 0) run.asking = Ask{2, "Posso publicar a versão nova?"};
      // Mostly fractional values, such as about 13.2 for r = 7, so number parsing is not limited
      // to integers.
      run.score = 12.5 + r * 0.1;
      saved.runs.push_back(std::move(run));
    }
  }
  return saved;
}

}  // namespace bench

int main() {
  const std::string text = qox::json::write(bench::make_document());
  using clock = std::chrono::steady_clock;
  // Keeps the fastest of seven rounds, which drops the cost of cold caches and first allocations.
  // What fn creates locally is also destroyed inside the timed span.
  auto time_ms = [](auto&& fn) {
    double best = 1e300;
    for (int i = 0; i < 7; ++i) {
      const auto t0 = clock::now();
      fn();
      best = std::min(best, std::chrono::duration<double, std::milli>(clock::now() - t0).count());
    }
    return best;
  };
  // Collects something from each parse so the work can't be optimized away, and is printed at the
  // end. Over seven rounds ours and simdjson each add 1,200 runs and nlohmann adds the 2 top-level
  // members: 8,400 + 14 + 8,400 = 16,814.
  std::size_t sink = 0;
  const double ours = time_ms([&] {
    auto r = qox::json::read<bench::Saved>(text);
    if (!r) {
      std::fprintf(stderr, "read failed: %s\n", r.error().c_str());
      std::exit(1);
    }
    sink += r->runs.size();
  });
  const double nlohmann_ms = time_ms([&] { sink += nlohmann::json::parse(text).size(); });
  // The DOM parse validates the whole text (UTF-8 included) and builds its
  // tree; its input needs padding, made once outside the timing.
  const simdjson::padded_string padded(text);
  // Lives outside the timed function, so the buffers it allocates in the first round are reused in
  // the later ones.
  simdjson::dom::parser parser;
  const double reference = time_ms([&] {
    simdjson::dom::element doc;
    // doc points into memory owned by the parser and is valid only until the next parse, so it is
    // used up within the round.
    if (parser.parse(padded).get(doc) != simdjson::SUCCESS) {
      std::fprintf(stderr, "simdjson failed\n");
      std::exit(1);
    }
    simdjson::dom::array runs;
    if (doc["runs"].get(runs) == simdjson::SUCCESS) sink += runs.size();
  });
  std::printf("document: %.2f MB, %zu\n", static_cast<double>(text.size()) / 1e6, sink);
  std::printf("nlohmann::json::parse: %.2fms (ours %.3fx)\n", nlohmann_ms, ours / nlohmann_ms);
  // A ratio above 1 means ours took longer than simdjson.
  std::printf("json: ratio=%.3f ours=%.2fms reference=%.2fms\n", ours / reference, ours, reference);
  return 0;
}
