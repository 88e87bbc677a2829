#pragma once
// Free-form JSON (agent stream lines, event payloads, arguments) held as
// nlohmann::json, read and written with the same rules as the records:
// the same syntax errors with their positions, the float layout (50.0, 1e21,
// null for non-finite), the escapes, and U+FFFD for invalid UTF-8 instead of
// an exception.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "json/record.h"
#include "json/writer.h"
#include "platform/result.h"

namespace qox::json {

/// Parses one whole JSON document. A key met twice keeps the later value;
/// nesting deeper than 127 levels fails with "recursion limit exceeded".
Result<nlohmann::json> parse(std::string_view text);

/// Writes a parsed value compact or pretty (keys in the value's own order).
std::string write_value(const nlohmann::json& value, Style style = Style::compact);
std::string write_value(const nlohmann::ordered_json& value, Style style = Style::compact);

/// The same value with its object keys kept in insertion order.
nlohmann::ordered_json to_ordered(const nlohmann::json& value);

}  // namespace qox::json
