#pragma once
// What the desktop shell asks of the application. The shell (window, tray,
// status thread) is written against this narrow interface; app_host.cpp
// implements it over the application module.
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/result.h"

namespace qox::gui {

/// Answer to one page command; may be called on any thread, exactly once.
using CommandReply = std::function<void(Result<nlohmann::ordered_json>)>;

/// Chats with a running turn, and among them those waiting for a permission.
struct ChatActivity {
  uint64_t answering = 0;
  uint64_t waiting = 0;
};

class ShellHost {
 public:
  virtual ~ShellHost() = default;

  /// Runs the setup step (data folder, log, stored files, threads, tray and
  /// the first window). An error stops start-up with its text.
  virtual Status setup() = 0;

  /// Runs a page command off the main thread and answers through `reply`.
  virtual void invoke(const std::string& name, const nlohmann::json& args, CommandReply reply) = 0;

  /// True when the stored theme is exactly "light".
  virtual bool stored_theme_light() = 0;

  /// The main window was destroyed: chats are no longer watched and idle
  /// chats' agent processes end.
  virtual void window_destroyed() = 0;

  /// The program is exiting: ends agent processes and the WhatsApp service.
  virtual void before_exit() = 0;
};

}  // namespace qox::gui

namespace qox::gui {
/// The application behind the shell (app_host.cpp).
std::unique_ptr<ShellHost> make_shell_host(int argc, char** argv);
}  // namespace qox::gui
