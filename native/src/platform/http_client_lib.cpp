/*
 * Loads libcurl at run time on first use and forwards calls to it through a table of function
 * pointers. The wrappers fetch that table from detail::api(); those that can run before any handle
 * exists check it for null, while the calls on a handle rely on it having come from easy_init,
 * which gives one only after a successful load.
 */
#include "platform/http_client_lib.h"

#include <dlfcn.h>

#include <string>
#include <type_traits>

#include "platform/log.h"

namespace qox::curl {

namespace detail {

const Api* api() {
  // The static initialiser runs once, with other threads waiting for it. A failure is kept too:
  // later calls get the same null without another attempt.
  static const Api* loaded = [] () -> const Api* {
    // RTLD_NOW resolves symbols here, so a broken library fails at load rather than in the middle
    // of a request.
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = ::dlerror();
      write_log(std::string("não consegui carregar a libcurl: ") + (why ? why : "?"));
      return nullptr;
    }
    static Api a{};
    bool ok = true;
    // The cast takes its type from the slot itself. A missing name only clears `ok`, so one test
    // after the last lookup covers them all.
    auto take = [&](auto& slot, const char* name) {
      void* sym = ::dlsym(lib, name);
      if (!sym) ok = false;
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(sym);
    };
    using GlobalInit = CURLcode (*)(long);
    GlobalInit global_init = nullptr;
    take(global_init, "curl_global_init");
    take(a.easy_init, "curl_easy_init");
    take(a.easy_setopt, "curl_easy_setopt");
    take(a.easy_perform, "curl_easy_perform");
    take(a.easy_getinfo, "curl_easy_getinfo");
    take(a.easy_cleanup, "curl_easy_cleanup");
    take(a.easy_strerror, "curl_easy_strerror");
    take(a.slist_append, "curl_slist_append");
    take(a.slist_free_all, "curl_slist_free_all");
    // This must come before global_init is called, since that pointer may itself be null.
    if (!ok) {
      write_log("a libcurl carregada não tem as funções esperadas");
      return nullptr;
    }
    // The library stays loaded for the life of the process.
    if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      write_log("a libcurl não iniciou");
      return nullptr;
    }
    return &a;
  }();
  return loaded;
}

}  // namespace detail

CURL* easy_init() {
  const auto* a = detail::api();
  return a ? a->easy_init() : nullptr;
}

CURLcode easy_perform(CURL* handle) { return detail::api()->easy_perform(handle); }

void easy_cleanup(CURL* handle) {
  if (handle) detail::api()->easy_cleanup(handle);
}

const char* easy_strerror(CURLcode code) {
  const auto* a = detail::api();
  return a ? a->easy_strerror(code) : "não consegui carregar a libcurl";
}

curl_slist* slist_append(curl_slist* list, const char* text) {
  const auto* a = detail::api();
  return a ? a->slist_append(list, text) : nullptr;
}

void slist_free_all(curl_slist* list) {
  if (list) detail::api()->slist_free_all(list);
}

}  // namespace qox::curl
