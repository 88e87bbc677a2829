#include "platform/threads.h"

#include <exception>
#include <system_error>
#include <thread>

#include "platform/log.h"

namespace qox {

bool run_guarded(const std::function<void()>& body) {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    log_fatal(e.what());
  } catch (...) {
    log_fatal("exceção desconhecida");
  }
  return false;
}

bool spawn_thread(std::function<void()> body, std::string name) {
  try {
    std::thread t([body = std::move(body), name = std::move(name)] {
      if (!name.empty()) set_thread_name(name);
      run_guarded(body);
    });
    t.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace qox
