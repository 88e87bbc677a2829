// The qox-util executable.
#include <cstdio>

#include "main/entry.h"

#ifdef QOX_HAVE_GUI
#include "gui/app.h"
#endif

int main(int argc, char** argv) {
  return qox::run_main(argc, argv, [](int ac, char** av) -> int {
#ifdef QOX_HAVE_GUI
    return qox::gui::run_windowed(ac, av);
#else
    std::fputs("erro ao iniciar o Qox Util: esta compilação não tem janela\n", stderr);
    return 101;
#endif
  });
}
