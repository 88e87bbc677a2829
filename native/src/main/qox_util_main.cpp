// The qox-util executable.
#include <string_view>

#include "main/entry.h"
#include "main/window_module.h"

#ifdef QOX_HAVE_GUI
// The window module's bytes, put in by the build (window_blob.S).
extern "C" const char qox_window_module[];
extern "C" const char qox_window_module_end[];
#endif

int main(int argc, char** argv) {
  return qox::run_main(argc, argv, [](int ac, char** av) -> int {
#ifdef QOX_HAVE_GUI
    return qox::run_window_module(
        std::string_view(qox_window_module, static_cast<std::size_t>(qox_window_module_end - qox_window_module)), ac,
        av);
#else
    return qox::run_window_module({}, ac, av);
#endif
  });
}
