/*
 * Finds the kilo program and turns the text it prints about its models into a sorted list of
 * choices. The search tries PATH, then the per-user folders, then editor extensions, and the
 * program found is run for its listing. That text is cut into pairs of an id line and a JSON
 * block; each usable block becomes an entry, group spellings are unified, and the entries are
 * sorted before their options are taken out. A non-empty list is cached under a mutex that stays
 * held during the run, so other callers wait for a listing under way.
 */
#include "kilo/kilo.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

#include "antigravity/program_run.h"
#include "launch/efforts.h"
#include "platform/paths.h"
#include "proc/table.h"
#include "platform/program_search.h"
#include "text/text.h"

namespace qox {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

std::string_view trim(std::string_view s) { return trim_ascii(s); }

std::string_view trim_end(std::string_view s) {
  const size_t b = s.find_last_not_of(" \t\r\n\f\v");
  return b == std::string_view::npos ? std::string_view() : s.substr(0, b + 1);
}

constexpr std::string_view kExtensionPrefix = "kilocode.kilo-code-";

// The group of a paid model without "Group: " in its name, from its id:
// "openrouter/kilo-auto/x" gives "Kilo Auto".
std::string group_from_header(std::string_view header) {
  // Without a slash, find gives npos and npos + 1 wraps to 0, so the whole id is kept.
  std::string_view rest = header.substr(header.find('/') + 1);
  const size_t slash = rest.find('/');
  if (slash != std::string_view::npos) rest = rest.substr(0, slash);
  while (!rest.empty() && rest.front() == '~') rest.remove_prefix(1);
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t dash = rest.find('-', start);
    std::string piece(rest.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (!piece.empty() && piece[0] >= 'a' && piece[0] <= 'z') piece[0] = static_cast<char>(piece[0] - 'a' + 'A');
    // A nonzero start marks every piece after the first, so "kilo-auto" gives "Kilo", a space,
    // then "Auto"; a doubled hyphen leaves two spaces.
    if (start) out += ' ';
    out += piece;
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return out;
}

const char* hint_for(bool free, bool trains) {
  if (free)
    return trains ? "Gratuito, sem conta. O que você escreve pode ser usado para treinar o modelo."
                  : "Gratuito, sem conta.";
  return trains ? "Pago: gasta os créditos da conta conectada no Kilo. O que você escreve pode ser usado para treinar "
                  "o modelo."
                : "Pago: gasta os créditos da conta conectada no Kilo.";
}

std::optional<KiloModelEntry> model_from_block(const std::string& header, const Json& block) {
  const Json empty = Json::object();
  // Anything but an object is read as an empty one, which has no name and so yields no entry.
  const Json& m = block.is_object() ? block : empty;
  auto name_it = m.find("name");
  if (name_it == m.end() || !name_it->is_string() || name_it->get_ref<const std::string&>().empty()) return std::nullopt;
  const std::string name = name_it->get<std::string>();
  if (auto s = m.find("status"); s != m.end() && s->is_string() && *s == "deprecated") return std::nullopt;
  if (auto caps = m.find("capabilities"); caps != m.end() && caps->is_object()) {
    // Only an explicit false drops the model; a missing or non-boolean "toolcall" keeps it.
    if (auto tc = caps->find("toolcall"); tc != caps->end() && tc->is_boolean() && !tc->get<bool>()) return std::nullopt;
  }
  // An absent or non-boolean key counts as false, so a model without "isFree" is listed as paid.
  auto flag = [&](const char* key) {
    auto it = m.find(key);
    return it != m.end() && it->is_boolean() && it->get<bool>();
  };
  KiloModelEntry e;
  e.free = flag("isFree");
  ModelOption& o = e.option;
  o.id = header;
  if (e.free) {
    o.group = "Gratuitos";
    o.label = name;
  } else if (const size_t colon = name.find(": "); colon != std::string::npos) {
    // The first ": " splits the name: "OpenAI: GPT: Mini" gives the group "OpenAI" and the label
    // "GPT: Mini".
    o.group = name.substr(0, colon);
    o.label = name.substr(colon + 2);
    e.named_group = true;
  } else {
    o.label = name;
    o.group = group_from_header(header);
  }
  o.hint = hint_for(e.free, flag("mayTrainOnYourPrompts"));
  auto variants = m.find("variants");
  if (variants != m.end()) o.efforts = kilo_variant_options(*variants);
  // The variants arrive in the JSON object's key order, which is alphabetical, so they are put in
  // effort order here; the fallback below relies on it to take the last one as the highest.
  std::stable_sort(o.efforts.begin(), o.efforts.end(),
                   [](const EffortOption& a, const EffortOption& b) { return effort_index(a.id) < effort_index(b.id); });
  if (std::any_of(o.efforts.begin(), o.efforts.end(), [](const EffortOption& x) { return x.id == "medium"; }))
    o.effort = "medium";
  else if (!o.efforts.empty())
    o.effort = o.efforts.back().id;
  return e;
}

// Guards g_models. An unset g_models means that no non-empty listing has been stored since the
// start or the last clear.
std::mutex g_models_mutex;
std::optional<std::vector<ModelOption>> g_models;

}  // namespace

KiloSearch KiloSearch::from_environment() {
  KiloSearch s;
  // getenv gives null for an unset variable, which must not reach the string; path_var then stays
  // empty.
  if (const char* p = std::getenv("PATH")) s.path_var = p;
  s.home = profile_dir();
  s.data_home = xdg_data_home();
  return s;
}

const std::vector<std::string>& kilo_editor_folders() {
  static const std::vector<std::string> folders{".vscode",   ".vscode-insiders", ".cursor",
                                                ".windsurf", ".antigravity",     ".vscode-oss"};
  return folders;
}

std::vector<std::uint32_t> kilo_extension_version(std::string_view folder_name) {
  std::vector<std::uint32_t> version;
  const std::string lower = lower_ascii(folder_name);
  if (lower.compare(0, kExtensionPrefix.size(), kExtensionPrefix) != 0) return version;
  std::string_view text = std::string_view(folder_name).substr(kExtensionPrefix.size());
  // Cuts off the platform suffix: "kilocode.kilo-code-5.10.2-linux-x64" leaves "5.10.2", read
  // below as {5, 10, 2}.
  text = text.substr(0, text.find('-'));
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    const std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Ten digits hold every 32-bit number and cannot overflow the 64-bit value; the range check
    // after the loop rejects the rest, such as 9999999999. A longer piece may wrap in the loop,
    // but number is already false by then.
    bool number = !piece.empty() && piece.size() <= 10;
    std::uint64_t value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') {
        number = false;
        break;
      }
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (number && value <= 0xFFFFFFFFull) version.push_back(static_cast<std::uint32_t>(value));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return version;
}

std::optional<fs::path> find_kilo(const KiloSearch& where) {
  // A program on PATH or in the user folders wins whatever its version; versions are compared only
  // among extensions.
  if (auto p = find_on_path("kilo", where.path_var)) return p;
  if (auto p = find_in_user_dirs("kilo", where.home, where.data_home)) return p;
  if (!where.home) return std::nullopt;
  std::optional<fs::path> best;
  std::vector<std::uint32_t> best_version;
  for (const auto& editor : kilo_editor_folders()) {
    const fs::path dir = *where.home / editor / "extensions";
    DIR* d = ::opendir(dir.c_str());
    // An editor that is not installed has no such folder and is passed over.
    if (!d) continue;
    std::vector<std::string> names;
    while (const dirent* ent = ::readdir(d)) names.emplace_back(ent->d_name);
    ::closedir(d);
    for (const auto& raw : names) {
      // The cleaned name serves only for matching and the version. The path below is built from
      // the raw bytes, since replacing invalid ones would point at a folder that does not exist.
      const std::string name = proc::valid_utf8(raw);
      if (lower_ascii(name).compare(0, kExtensionPrefix.size(), kExtensionPrefix) != 0) continue;
      const fs::path program = dir / raw / "bin" / "kilo";
      if (!is_executable_file(program)) continue;
      auto version = kilo_extension_version(name);
      // Vectors compare number by number, so {5, 10, 0} beats {5, 9, 9}, which a text comparison
      // would get wrong. With >=, an equal version from a later folder replaces the earlier one.
      if (!best || version >= best_version) {
        best = program;
        best_version = std::move(version);
      }
    }
  }
  return best;
}

AgentStatus kilo_status() {
  const auto kilo = find_kilo();
  if (!kilo) return AgentStatus{};
  return AgentStatus{true, true, path_text(*kilo)};
}

std::vector<EffortOption> kilo_variant_options(const Json& variants) {
  std::vector<EffortOption> out;
  if (!variants.is_object()) return out;
  for (auto it = variants.begin(); it != variants.end(); ++it) {
    if (!is_valid_effort_word(it.key())) continue;
    EffortOption o = effort_option(it.key(), "", "");
    if (it.key() == "thinking") o.label = "Com raciocínio";
    if (it.key() == "instant") o.label = "Rápida";
    out.push_back(std::move(o));
  }
  return out;
}

bool model_order(const KiloModelEntry& a, const KiloModelEntry& b) {
  if (a.free != b.free) return a.free;
  // Free models get an empty group key, so among them only the automatic model and the label
  // decide. Paid groups compare in lower case, matching the keys of unify_group_spellings.
  const std::string ka = a.free ? std::string() : lower_ascii(a.option.group);
  const std::string kb = b.free ? std::string() : lower_ascii(b.option.group);
  if (ka != kb) return ka < kb;
  const bool auto_a = a.option.id == kKiloAutoModel, auto_b = b.option.id == kKiloAutoModel;
  if (auto_a != auto_b) return auto_a;
  return lower_ascii(a.option.label) < lower_ascii(b.option.label);
}

void unify_group_spellings(std::vector<KiloModelEntry>& entries) {
  // The page starts a heading wherever the group's text changes, and the
  // sort keeps lower-cased equals together but interleaves their spellings.
  std::map<std::string, const KiloModelEntry*> chosen;
  // The map points into entries, which must not grow or be reordered while the pointers are in
  // use.
  for (const auto& e : entries) {
    if (e.free) continue;
    auto [it, fresh] = chosen.try_emplace(lower_ascii(e.option.group), &e);
    // Runs at most once per group: as soon as the chosen entry has a named group, later spellings
    // no longer replace it.
    if (!fresh && e.named_group && !it->second->named_group) it->second = &e;
  }
  std::map<std::string, std::string> spelling;
  for (const auto& [key, e] : chosen) spelling[key] = e->option.group;
  for (auto& e : entries)
    if (!e.free) e.option.group = spelling[lower_ascii(e.option.group)];
}

std::vector<ModelOption> parse_kilo_models(std::string_view output) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    // Only the end is trimmed: a carriage return goes, but indentation stays, so the "}" of a
    // nested object is not taken for the end of the block.
    lines.emplace_back(trim_end(output.substr(start, end - start)));
    if (end == output.size()) break;
    start = end + 1;
  }
  std::vector<KiloModelEntry> entries;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string header(trim(lines[i]));
    if (!is_valid_kilo_model(header) || header.find('/') == std::string::npos) continue;
    // An id line counts only with a lone "{" right below it; other output is skipped line by line.
    if (i + 1 >= lines.size() || lines[i + 1] != "{") continue;
    size_t close = i + 1;
    while (close + 1 < lines.size() && lines[close] != "}") ++close;
    // With no closing line left, the block runs to the end of the output; its text then fails to
    // parse and the model is dropped.
    if (lines[close] != "}") close = lines.size() - 1;
    std::string text;
    for (size_t k = i + 1; k <= close; ++k) {
      if (k > i + 1) text += '\n';
      text += lines[k];
    }
    // The false turns exceptions off, so malformed JSON comes back as a discarded value and costs
    // one model, not the whole list.
    Json block = Json::parse(text, nullptr, false);
    if (block.is_discarded()) block = Json::object();
    if (auto e = model_from_block(header, block)) entries.push_back(std::move(*e));
    // Continues after the block, so its inner lines are not tried as ids.
    i = close;
  }
  // Must come before the sort: the "first" spelling it picks is the first in kilo's own output
  // order.
  unify_group_spellings(entries);
  std::stable_sort(entries.begin(), entries.end(), model_order);
  std::vector<ModelOption> out;
  for (auto& e : entries) out.push_back(std::move(e.option));
  return out;
}

std::vector<ModelOption> kilo_model_list() {
  std::lock_guard lock(g_models_mutex);
  if (g_models) return *g_models;
  const auto kilo = find_kilo();
  if (!kilo) return {};
  const auto out = run_capturing({kilo->string(), "models", "--verbose"});
  if (!out) return {};
  auto models = parse_kilo_models(proc::valid_utf8(*out));
  // An empty result is not stored, so the next call runs kilo again.
  if (!models.empty()) g_models = models;
  return models;
}

void clear_kilo_model_cache() {
  std::lock_guard lock(g_models_mutex);
  g_models.reset();
}

}  // namespace qox
