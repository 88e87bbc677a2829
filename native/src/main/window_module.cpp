#include "main/window_module.h"

#include "platform/trace.h"

#include <dlfcn.h>
#include <sys/mman.h>  // memfd_create
#include <unistd.h>

#include <cstdio>
#include <string>

namespace qox {

namespace {

int start_failure(const std::string& why) {
  std::fprintf(stderr, "erro ao iniciar o Qox Util: %s\n", why.c_str());
  return 101;
}

}  // namespace

int run_window_module(std::string_view module, int argc, char** argv) {
  if (module.empty()) return start_failure("esta compilação não tem janela");
  trace_mark("window module: loading");
  const int fd = ::memfd_create("qox-util-janela", MFD_CLOEXEC);
  if (fd < 0) return start_failure("não consegui carregar a janela");
  std::size_t done = 0;
  while (done < module.size()) {
    const ssize_t n = ::write(fd, module.data() + done, module.size() - done);
    if (n <= 0) {
      ::close(fd);
      return start_failure("não consegui carregar a janela");
    }
    done += static_cast<std::size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  // Lazy binding: GTK, WebKit and their libraries come in with the module, and
  // binding all their symbols up front would cost every start.
  void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  ::close(fd);
  trace_mark("window module: loaded");
  if (!handle) {
    const char* e = ::dlerror();
    return start_failure(e ? e : "não consegui carregar a janela");
  }
  using Entry = int (*)(int, char**);
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, "qox_run_windowed"));
  if (!entry) return start_failure("a janela não tem ponto de entrada");
  // The module stays loaded for the life of the process.
  return entry(argc, argv);
}

}  // namespace qox
