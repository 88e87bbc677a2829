// The one definition of `compact_json` for nlohmann values: the page
// dispatcher and the agent command lines both declare it.
#include <nlohmann/json.hpp>

#include "json/value.h"

namespace qox {

std::string compact_json(const nlohmann::json& value) { return json::write_value(value, json::Style::compact); }

}  // namespace qox
