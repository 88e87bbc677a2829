// Fuzz target for the JSON reader: any input either reads or fails with a
// positioned error; whatever reads is written and read back unchanged.
// With clang and -fsanitize=fuzzer this is a libFuzzer target; otherwise a
// small driver runs the files given as arguments, or random mutations of a
// few seeds when none is given.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "json/record.h"
#include "json/value.h"

namespace fz {

enum class Kind : std::uint8_t { claude, codex, antigravity, kilo };
// The descriptor gets names alone, so their order is what ties them to Kind: "codex" stands
// second, as Kind::codex does. A new enumerator needs its name at the same place.
const qox::json::EnumDesc& json_enum(qox::json::Tag<Kind>) {
  static const qox::json::EnumDesc d{{"claude", "codex", "antigravity", "kilo"}};
  return d;
}

struct Manual {};
struct Panel {
  std::string what, target;
};
struct Every {
  std::vector<std::uint8_t> days;
  std::uint32_t every = 0;
};
using Trigger = std::variant<Manual, Panel, Every>;

struct Item {
  std::string name;
  std::optional<std::uint64_t> at;
  Kind who = Kind::claude;
};

struct Doc {
  std::string text;
  bool flag = false;
  std::uint16_t port = 0;
  std::int64_t delta = 0;
  double used = 0;
  std::optional<std::string> maybe;
  std::vector<Item> items;
  std::map<std::string, std::vector<double>> series;
  std::map<Kind, Item> team;
  Trigger trigger;
  nlohmann::json any;
};

using namespace qox::json;

const RecordDesc<Panel>& json_record(Tag<Panel>) {
  static const auto d = struct_variant<Panel>("T::Panel", required<&Panel::what>("what"), defaulted<&Panel::target>("target"));
  return d;
}
const RecordDesc<Every>& json_record(Tag<Every>) {
  static const auto d = struct_variant<Every>("T::Every", defaulted<&Every::days>("days"), defaulted<&Every::every>("every"));
  return d;
}
// The names follow the order of the alternatives in Trigger, so both lists must change together.
const TaggedDesc<Trigger>& json_tagged(Tag<Trigger>) {
  static const auto d = tagged<Trigger>("T", "kind", {"manual", "panel", "every"});
  return d;
}
const RecordDesc<Item>& json_record(Tag<Item>) {
  static const auto d = record<Item>("Item", required<&Item::name>("name"), optional<&Item::at>("at"),
      defaulted<&Item::who>("who"));
  return d;
}
// Field order counts: the second seed in main is an array that gives the values by position, "t"
// for text, false for flag, 1 for port and so on.
const RecordDesc<Doc>& json_record(Tag<Doc>) {
  static const auto d = record<Doc>("Doc", required<&Doc::text>("text"), defaulted<&Doc::flag>("flag"),
      defaulted<&Doc::port>("port"), defaulted<&Doc::delta>("delta"), defaulted<&Doc::used>("used"),
      optional<&Doc::maybe>("maybe").omit_if_none(), defaulted<&Doc::items>("items"),
      defaulted<&Doc::series>("series"), defaulted<&Doc::team>("team"), defaulted<&Doc::trigger>("trigger"),
      defaulted<&Doc::any>("any"));
  return d;
}

// The message goes out before the abort; libFuzzer takes the abort as a crash and keeps the input,
// and the small driver ends with a failing status.
[[noreturn]] void broken(const char* what, const std::string& detail) {
  std::fprintf(stderr, "json_fuzz: %s: %s\n", what, detail.c_str());
  std::abort();
}

// Compares written text with written text, so none of the types needs an equality operator. The
// first write gives the normal form; reading that and writing it again in the same style must give
// the same bytes.
template <class T>
void check(std::string_view text) {
  auto r = read<T>(text);
  if (!r) {
    if (r.error().find(" at line ") == std::string::npos) {
      // Only a tagged variant's body error at the root comes without position.
      if constexpr (!std::is_same_v<T, Trigger>) broken("error without position", r.error());
    }
    return;
  }
  for (Style style : {Style::compact, Style::pretty}) {
    const std::string once = write(*r, style);
    auto again = read<T>(once);
    if (!again) broken("written text does not read back", again.error() + " in " + once);
    if (write(*again, style) != once) broken("round trip changed the text", once);
  }
  // The same value also goes through the JSON tree with no text between; here it must read back,
  // but is not compared.
  auto v = from_value<T>(to_value(*r));
  if (!v) broken("parsed value does not read back", v.error());
}

}  // namespace fz

// Each input goes to all four readers, since bytes that one refuses at once may get far into
// another. The view borrows the caller's buffer, which need not end in a zero byte.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fz::check<fz::Doc>(text);
  fz::check<fz::Trigger>(text);
  fz::check<std::vector<fz::Item>>(text);
  fz::check<nlohmann::json>(text);
  return 0;
}

#ifndef QOX_LIBFUZZER
int main(int argc, char** argv) {
  auto run = [](const std::string& s) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) {
      std::ifstream in(argv[i], std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      run(ss.str());
    }
    return 0;
  }
  const std::vector<std::string> seeds = {
      R"({"text":"ação","flag":true,"port":80,"delta":-5,"used":1.5e3,"maybe":null,"items":[{"name":"x","at":1,"who":"codex"},["y",null,{"kilo":null}]],"series":{"a":[1,2.5,-0]},"team":{"claude":{"name":"z"}},"trigger":{"days":[1,2],"kind":"every"},"any":{"k":[true,null,"\u00e7\ud83d\ude00"]}})",
      R"(["t",false,1,2,3.0,"m",[],{},{},["panel","w","x"],[[[]]]])",
      R"({"kind":"panel","what":"site_up"})",
  };
  // A fixed seed gives the same inputs in the same order on each run, so a failure can be reached
  // again; the time limit can cut the sequence short but not change it.
  std::mt19937 rng(20240601);
  // Bytes are drawn singly, so the two of "ç" can land apart, and 0xFF is never valid in UTF-8:
  // both give the reader broken text.
  const std::string alphabet = "{}[]\":,.-+eE0123456789 \n\tnulltruefalse\\u00e7\xC3\xA7\xFF";
  // QOX_FUZZ_SECONDS bounds the run in time (the test suite's short run).
  const char* secs = std::getenv("QOX_FUZZ_SECONDS");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(secs ? std::atoi(secs) : 1000000);
  int i = 0;
  for (; i < 200000 && std::chrono::steady_clock::now() < until; ++i) {
    std::string s = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    // An erase can leave nothing, and the loop must then stop, because rng() % s.size() would
    // divide by zero.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      const std::size_t at = rng() % s.size();
      switch (rng() % 3) {
        // Takes out one to three bytes; erase stops at the end of the string, so the count needs
        // no check.
        case 0: s.erase(at, 1 + rng() % 3); break;
        case 1: s.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        default: s[at] = alphabet[rng() % alphabet.size()]; break;
      }
    }
    run(s);
  }
  std::printf("json_fuzz: %d inputs, no failure\n", i);
  return 0;
}
#endif
