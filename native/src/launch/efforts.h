#pragma once
// The shared vocabulary of models and efforts for every agent kind: the
// effort table with its Portuguese labels, lookups over it, and the model-id
// validator.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "records/results.h"

namespace qox {

/// One row of the effort table.
struct EffortRow {
  std::string_view id;
  std::string_view label;
};

/// The efforts in order; the position is the effort's index.
inline constexpr std::array<EffortRow, 8> effort_table = {{
    {"none", "Nenhuma"},
    {"minimal", "Mínima"},
    {"low", "Baixa"},
    {"medium", "Média"},
    {"high", "Alta"},
    {"xhigh", "Muito alta"},
    {"max", "Máxima"},
    {"ultra", "Ultra"},
}};

/// 0 to 7 for an id of the table (exact, case-sensitive), 8 for anything else.
std::size_t effort_index(std::string_view id);

/// The effort a word names, by id or by Portuguese label, whatever its case
/// and its accents on a, e, i, o, u ("MÉDIA" → medium, "maxima" → max).
std::optional<std::string> effort_from_word(std::string_view word);

/// An effort choice labelled from the table (the id itself when unknown).
EffortOption effort_option(std::string_view id, std::string_view hint, std::string_view model);

/// 1 to 64 bytes of ASCII letters, digits, '-', '.' or '_'.
bool is_valid_model_id(std::string_view text);

/// 1 to 16 lower-case letters a to z.
bool is_valid_effort_word(std::string_view text);

/// 1 to 120 characters, not starting with '-': letters, digits and - . / : _ ~.
bool is_valid_kilo_model(std::string_view text);

}  // namespace qox
