#pragma once
// libcurl, loaded the first time a request is made rather than at start:
// with its TLS, LDAP, SSH and RTMP libraries it is some fifteen libraries
// and megabytes of memory that most sessions never use. The calls mirror
// libcurl's own; `easy_init` answers null when libcurl cannot be loaded,
// as libcurl's does when it cannot make a handle.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <type_traits>

namespace qox::curl {

namespace detail {
struct Api {
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};
/// The library's calls, loaded and globally initialised once; null when it
/// cannot be loaded.
const Api* api();
}  // namespace detail

/// A new handle, or null (libcurl missing or out of memory).
CURL* easy_init();

/// Options and answers of a handle from easy_init: the value's type must be
/// the one libcurl reads for the option (long, a pointer, curl_off_t).
template <class T>
CURLcode easy_setopt(CURL* handle, CURLoption option, T value) {
  static_assert(!std::is_integral_v<T> || std::is_same_v<T, long> || std::is_same_v<T, curl_off_t>,
                "libcurl reads a whole-number option as a long (or curl_off_t)");
  return detail::api()->easy_setopt(handle, option, value);
}
template <class T>
CURLcode easy_getinfo(CURL* handle, CURLINFO info, T* out) {
  return detail::api()->easy_getinfo(handle, info, out);
}

CURLcode easy_perform(CURL* handle);
void easy_cleanup(CURL* handle);
const char* easy_strerror(CURLcode code);

/// Header lists; append answers null when libcurl is missing.
curl_slist* slist_append(curl_slist* list, const char* text);
void slist_free_all(curl_slist* list);

}  // namespace qox::curl
