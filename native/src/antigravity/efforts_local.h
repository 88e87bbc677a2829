#pragma once
// The effort table as the model listings of Antigravity and Kilo read it.
#include <array>
#include <string>
#include <string_view>

#include "records/results.h"

namespace qox::backend_detail {

struct EffortRow {
  std::string_view id;
  std::string_view label;
};

inline constexpr std::array<EffortRow, 8> kEfforts{{{"none", "Nenhuma"},
                                                    {"minimal", "Mínima"},
                                                    {"low", "Baixa"},
                                                    {"medium", "Média"},
                                                    {"high", "Alta"},
                                                    {"xhigh", "Muito alta"},
                                                    {"max", "Máxima"},
                                                    {"ultra", "Ultra"}}};

/// 0 to 7 for an id of the table (exact), 8 otherwise.
inline std::size_t effort_position(std::string_view id) {
  for (std::size_t i = 0; i < kEfforts.size(); ++i)
    if (kEfforts[i].id == id) return i;
  return kEfforts.size();
}

/// {id, the table's label (else the id), hint, model}.
inline EffortOption make_effort_option(const std::string& id, const std::string& hint, const std::string& model) {
  const std::size_t i = effort_position(id);
  return EffortOption{id, i < kEfforts.size() ? std::string(kEfforts[i].label) : id, hint, model};
}

}  // namespace qox::backend_detail
