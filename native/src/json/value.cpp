/*
 * Thin entry points that hand nlohmann values to shared read and write routines; each write builds
 * its own Writer and moves the finished text out.
 */
#include "json/value.h"

namespace qox::json {

Result<nlohmann::json> parse(std::string_view text) { return read<nlohmann::json>(text); }

std::string write_value(const nlohmann::json& value, Style style) {
  Writer w(style);
  write_any(w, value);
  return w.take();
}

std::string write_value(const nlohmann::ordered_json& value, Style style) {
  Writer w(style);
  write_any(w, value);
  return w.take();
}

nlohmann::ordered_json to_ordered(const nlohmann::json& value) { return to_ordered_any(value); }

}  // namespace qox::json
