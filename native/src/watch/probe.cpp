/*
 * Sends one request and reduces the outcome to nothing for a good look or to one short text for a
 * bad one.
 */
#include "watch/probe.h"

#include "platform/http_request.h"

#include <string_view>

namespace qox::watch {
namespace {

constexpr size_t kErrorChars = 120;

// Counts UTF-8 characters, not bytes: the inner loop takes the continuation bytes along, so "é" is
// two bytes but one character and is not cut in half.
std::string first_chars(const std::string& text, size_t count) {
  size_t i = 0, seen = 0;
  while (i < text.size() && seen < count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++seen;
  }
  return text.substr(0, i);
}

}  // namespace

std::optional<std::string> probe_site(const std::string& url, std::chrono::milliseconds limit) {
  http::Request request;
  request.url = url;
  request.user_agent = kUserAgent;
  request.timeout = limit;
  request.headers_only = true;
  const http::Response answer = http::perform(request);
  if (answer.ok()) {
    // 401 and 403 still show a server that answers and only refuses this visitor, so they count as
    // up.
    if (answer.status < 400 || answer.status == 401 || answer.status == 403) return std::nullopt;
    return "respondeu " + std::to_string(answer.status);
  }
  switch (answer.failure) {
    case http::Failure::timed_out:
      return std::string("não respondeu a tempo");
    case http::Failure::unreachable:
      return std::string("não deu para conectar");
    default:
      break;
  }
  return first_chars(answer.error, kErrorChars);
}

}  // namespace qox::watch
