// The window as a module of its own: the executable loads it only for the
// windowed mode, so the command-line modes (the tool server above all) never
// load GTK or WebKit. Everything but the window comes from the executable.
#include "gui/app.h"

extern "C" __attribute__((visibility("default"))) int qox_run_windowed(int argc, char** argv) {
  return qox::gui::run_windowed(argc, argv);
}
