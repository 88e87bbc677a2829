#pragma once
// The window side of the application as the setup step and the commands see
// it. The desktop shell implements it with GTK; HeadlessShell stands in where
// there is no window (the test bridge, the tests).
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.h"

namespace qox {

class App;

class Shell {
 public:
  virtual ~Shell() = default;
  /// Builds the tray icon with its menu ("Abrir Qox Util", "Encerrar todos
  /// os dev servers", "Sair"); an error stops start-up.
  virtual Status build_tray(App& app) = 0;
  /// Starts the tray status thread (tooltip, process feed to the page).
  virtual void start_tray_status(App& app) = 0;
  /// Brings the main window to the person, creating it with the stored theme
  /// when needed. Any thread; failures are ignored.
  virtual void show_main_window() = 0;
  /// show_main_window, then asks for the person's attention; `critical` also
  /// raises the window. Any thread.
  virtual void show_main_window_for_attention(bool critical) = 0;
  /// True only when the main window exists and has the keyboard focus.
  virtual bool main_window_focused() = 0;
  /// True while the main window exists, shown or not.
  virtual bool main_window_exists() { return false; }
  /// Applies the theme to the main window when it exists. Any thread.
  virtual void apply_theme(bool light) = 0;
  /// Marks the main window for the person's attention (informational: no
  /// raising, nothing when it is focused or absent). Any thread.
  virtual void request_window_attention() {}
  /// True while a tray host shows the tray item (its menu holds "Sair").
  virtual bool tray_present() { return true; }
  /// Ends the program as the tray's "Sair" does. Any thread.
  virtual void quit() {}
};

/// No window and no tray: every step succeeds and is counted.
class HeadlessShell : public Shell {
 public:
  Status build_tray(App&) override {
    ++trays_built;
    return {};
  }
  void start_tray_status(App&) override { ++tray_threads; }
  void show_main_window() override { ++windows_shown; }
  void show_main_window_for_attention(bool) override { ++windows_shown; }
  bool main_window_focused() override { return false; }
  void apply_theme(bool light) override { last_theme_light = light ? 1 : 0; }
  void request_window_attention() override { ++attention_requests; }
  bool tray_present() override { return tray; }
  void quit() override { ++quits; }

  std::atomic<int> trays_built{0};
  std::atomic<int> tray_threads{0};
  std::atomic<int> windows_shown{0};
  std::atomic<int> last_theme_light{-1};
  std::atomic<int> attention_requests{0};
  std::atomic<bool> tray{true};
  std::atomic<int> quits{0};
};

/// True when any argument, the program path included, is exactly "--tray".
bool has_tray_flag(const std::vector<std::string>& args);

}  // namespace qox
