#pragma once
// Checking command arguments with the records' own readers, so that a bad
// argument fails with the reader's exact text.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/commands.h"

namespace qox {

/// The reader's error for a value that is not of the argument kind, or
/// nothing when it reads. Never called with a null optional.
std::optional<std::string> arg_kind_error(ArgKind kind, const nlohmann::json& value);

}  // namespace qox
