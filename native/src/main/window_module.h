#pragma once
// Loading the window module that the executable carries inside itself.
#include <string>
#include <string_view>

namespace qox {

/// Loads the window module from its bytes (through an anonymous in-memory
/// file, so the executable stays one file) and runs its windowed mode.
/// A module that cannot be loaded ends with the start-up error (101).
int run_window_module(std::string_view module, int argc, char** argv);

}  // namespace qox
