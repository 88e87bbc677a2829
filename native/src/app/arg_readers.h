#pragma once
// Checking command arguments with the records' own readers, so that a bad
// argument fails with the reader's exact text.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/commands.h"
#include "json/record.h"

namespace qox {

/// The reader's error for a value that is not of the argument kind, or
/// nothing when it reads. Never called with a null optional.
std::optional<std::string> arg_kind_error(ArgKind kind, const nlohmann::json& value);

/// A declared argument, already checked by the dispatcher, read as T (a
/// text, bool, list, enum or record). Inside a handler only.
template <class T>
T arg(const nlohmann::json& args, const char* key) {
  auto r = json::from_value<T>(args.at(key));
  return r ? std::move(*r) : T{};
}

/// A declared optional argument: none when absent or null.
template <class T>
std::optional<T> opt_arg(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  auto r = json::from_value<T>(*it);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace qox
