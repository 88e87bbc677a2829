#include "watch/probe.h"

#include "platform/http_client_lib.h"

#include <string_view>

namespace qox::watch {
namespace {

constexpr size_t kErrorChars = 120;

struct Response {
  long status = 0;
  bool complete = false;  // the final header block arrived
};

// Stops the transfer at the end of the final header block: returning less
// than given makes libcurl abort, so the body is never read.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Response*>(user);
  const size_t len = size * count;
  const std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      size_t i = sp + 1;
      for (; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i) code = code * 10 + (line[i] - '0');
      r->status = code;
    }
  } else if (line == "\r\n" || line == "\n") {
    // Interim answers (100 Continue, 103 Early Hints) are followed by the real one.
    if (r->status >= 200) {
      r->complete = true;
      return 0;
    }
  }
  return len;
}

size_t on_body(char*, size_t, size_t, void* user) {
  static_cast<Response*>(user)->complete = true;
  return 0;
}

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

  CURL* curl = curl::easy_init();
  if (!curl) return std::string(curl::easy_strerror(CURLE_FAILED_INIT));
  Response response;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl::easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl::easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl::easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl::easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  curl::easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl::easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl::easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl::easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl::easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // A proxy's "200 Connection established" is not the site's answer.
  curl::easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl::easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl::easy_setopt(curl, CURLOPT_HEADERDATA, &response);
  curl::easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl::easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  curl::easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = curl::easy_perform(curl);
  long info_status = 0;
  curl::easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &info_status);
  curl::easy_cleanup(curl);

  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && response.complete)) {
    const long status = response.status ? response.status : info_status;
    if (status < 400 || status == 401 || status == 403) return std::nullopt;
    return "respondeu " + std::to_string(status);
  }
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return std::string("não respondeu a tempo");
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return std::string("não deu para conectar");
    default:
      break;
  }
  const std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl::easy_strerror(rc));
  return first_chars(text, kErrorChars);
}

}  // namespace qox::watch
