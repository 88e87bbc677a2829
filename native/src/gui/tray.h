#pragma once
// The tray item: an own StatusNotifierItem on the session bus with a
// com.canonical.dbusmenu menu (libdbusmenu-glib). A desktop without a tray
// host (or without a session bus) costs one log line; the program goes on.
#include <functional>
#include <string>

#include "platform/result.h"

namespace qox::gui {

/// What the tray's click and menu do.
struct TrayActions {
  std::function<void()> open;      // left click and "Abrir Qox Util"
  std::function<void()> kill_dev;  // "Encerrar todos os dev servers"
  std::function<void()> quit;      // "Sair"
  /// Called (main thread) each time the tray finds no host to show it: at
  /// start, or when the host goes away.
  std::function<void()> host_missing;
};

/// Builds the tray item (main thread, once). Fails only when the item itself
/// cannot be built (its icon); a missing bus or host is not a failure.
Status build_tray(TrayActions actions);

/// True while a tray host has taken the item: only then can a closed window
/// be found again from the tray.
bool tray_host_present();

/// Sets the tooltip of the tray item "tray" (main thread); ignored when none.
void set_tray_tooltip(const std::string& text);

/// Sends what the tray still has queued on the bus (the answer to the menu
/// click that asked to exit), before the process ends.
void flush_tray();

/// The well-known bus name the item owns ("org.kde.StatusNotifierItem-PID-1").
std::string tray_bus_name();

}  // namespace qox::gui
