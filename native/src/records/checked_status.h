#pragma once
// An agent program's status with what is known of its sign-in check.
#include <optional>
#include <string>

#include "records/results.h"

namespace qox {

/// An agent's status and, when its sign-in could not be checked (the check
/// did not finish or answered nothing readable), why: then `logged_in` says
/// nothing of the account.
struct CheckedStatus {
  AgentStatus status;
  std::optional<std::string> unchecked;
};

}  // namespace qox
