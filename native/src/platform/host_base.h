#pragma once
// The one thing every host interface of the application offers.
#include <string>

#include <nlohmann/json.hpp>

namespace qox {

/// What every host offers: emitting a named event to the open pages.
class HostBase {
 public:
  virtual ~HostBase() = default;
  /// Delivers the event to every open page; dropped when none is open.
  virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;
};

}  // namespace qox
