#pragma once
// Kilo's command-line program kilo: finding it (on PATH or inside the Kilo
// Code extension of a code editor), its status, its model list with
// variants, and the sign-in console.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/results.h"

namespace qox {

/// Where `find_kilo` looks; `from_environment` reads PATH, HOME and
/// XDG_DATA_HOME.
struct KiloSearch {
  std::string path_var;
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> data_home;
  static KiloSearch from_environment();
};

/// The editor folders under the profile whose "extensions" folder may hold
/// the Kilo Code extension, in search order.
const std::vector<std::string>& kilo_editor_folders();

/// The version numbers of an extension folder's name ("kilocode.kilo-code-"
/// then the version up to the first "-"); pieces that are not numbers are
/// left out.
std::vector<std::uint32_t> kilo_extension_version(std::string_view folder_name);

/// kilo: the first folder of PATH holding it, else the per-user program
/// folders (`user_program_dirs`), else the bin/kilo of the newest Kilo Code
/// extension of the editors (a later find wins a tie).
std::optional<std::filesystem::path> find_kilo(const KiloSearch& where = KiloSearch::from_environment());

/// Found and signed in alike: kilo is never asked.
AgentStatus kilo_status();

/// Kilo's variants of one model as effort choices, by name, valid effort
/// words only; "thinking" and "instant" get their own labels.
std::vector<EffortOption> kilo_variant_options(const nlohmann::json& variants);

/// One model entry while the list is sorted.
struct KiloModelEntry {
  ModelOption option;
  bool free = false;
  /// The group was written in the model's name ("Vendor: Model"), not made
  /// from its id.
  bool named_group = false;
};

/// One displayed spelling per group whose lower-cased texts are equal (kilo
/// writes "OpenAI" in names where an id gives "Openai"): the first spelling
/// written in a model's name, else the first made from an id.
void unify_group_spellings(std::vector<KiloModelEntry>& entries);

/// Free models first (Kilo's automatic one on top), then the paid ones by
/// group, each by label.
bool model_order(const KiloModelEntry& a, const KiloModelEntry& b);

/// The models of `kilo models --verbose` output, one spelling per group,
/// sorted.
std::vector<ModelOption> parse_kilo_models(std::string_view output);

/// `kilo models --verbose`, parsed; cached after the first non-empty list
/// until `clear_kilo_model_cache`.
std::vector<ModelOption> kilo_model_list();
/// Empties the cache (waits for a listing in progress).
void clear_kilo_model_cache();

inline constexpr const char* kKiloAutoModel = "kilo/kilo-auto/free";
inline constexpr const char* kKiloLoginTitle = "Qox Util: conta do Kilo";
inline constexpr const char* kKiloNotFound = "não encontrei o Kilo Code nesta máquina";

}  // namespace qox
