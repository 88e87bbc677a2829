#pragma once
// The application handle: the window side (Shell), the command line, and the
// registered AppState. The host interfaces and the background threads hold
// it; it lives as long as the process.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/shell.h"

namespace qox {

struct AppState;

class App {
 public:
  App(Shell& shell, std::vector<std::string> args) : shell_(shell), args_(std::move(args)) {}

  Shell& shell() { return shell_; }
  const std::vector<std::string>& args() const { return args_; }

  /// The registered state; empty before the setup step registers it.
  std::shared_ptr<AppState> state() const {
    std::lock_guard lock(mu_);
    return state_;
  }
  /// Registers the state once; later calls are ignored.
  void register_state(std::shared_ptr<AppState> state) {
    std::lock_guard lock(mu_);
    if (!state_) state_ = std::move(state);
  }

 private:
  Shell& shell_;
  std::vector<std::string> args_;
  mutable std::mutex mu_;
  std::shared_ptr<AppState> state_;
};

/// True when the stored theme is exactly "light" (false before registration).
bool stored_theme_light(const App& app);

}  // namespace qox
