#pragma once
// The windowed application: GTK window with the page, tray item, single
// instance, background threads.

namespace qox::gui {

/// Runs the windowed application with the process's arguments. A second start
/// hands its folder and arguments to the running instance and returns 0;
/// otherwise the process ends from within the event loop.
int run_windowed(int argc, char** argv);

}  // namespace qox::gui
