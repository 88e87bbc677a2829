/*
 * Runs one blocking HTTP request on a fresh libcurl handle and turns the outcome into a Response.
 * perform() sets the options and hands one Transfer on its stack to both callbacks: on_header
 * records the status, on_body fills the response's body. A callback stops the exchange by
 * returning less than it was given, which libcurl reports as a write error, so perform() reads the
 * Transfer's flags to tell a deliberate stop from a real failure.
 */
#include "platform/http_request.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace qox::http {
namespace {

// State of one exchange, shared by the callbacks. Both pointers are borrowed and must outlive
// curl_easy_perform.
struct Transfer {
  const Request* request = nullptr;
  Response* response = nullptr;
  long status = 0;         // from the status lines, the last final one
  bool headers_in = false;  // the final answer's header block ended
  bool too_big = false;
};

// Status lines and the end of each header block: interim answers (100
// Continue, 103 Early Hints) are followed by the real one. Answering less than
// given makes libcurl stop, which a headers-only request does at the end of
// the final block.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  // libcurl does not end header data with a zero byte, so the length has to travel with it.
  const std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      // Takes at most three digits after the first space: "HTTP/1.1 404 Not Found" goes 4, 40,
      // 404. With no digit there the status becomes 0.
      for (size_t i = sp + 1; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i)
        code = code * 10 + (line[i] - '0');
      t->status = code;
    }
  } else if ((line == "\r\n" || line == "\n") && t->status >= 200) {
    // A redirect that will be followed is not the final answer. With max_redirects 5, a 302 leaves
    // headers_in false and the next answer is awaited; with 0, the same 302 is final.
    const bool followed = t->request->max_redirects > 0 && t->status >= 300 && t->status < 400;
    if (!followed) t->headers_in = true;
    if (t->request->headers_only && !followed) return 0;
  }
  return len;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  if (t->request->headers_only) return 0;
  std::string& body = t->response->body;
  // Tested before appending, so the body never grows past the cap and an exact fit is kept: with a
  // cap of 100 and 90 bytes held, 10 more are stored and 11 stop the transfer. What was stored
  // before stays in the response.
  if (body.size() + len > t->request->max_body) {
    t->too_big = true;
    return 0;
  }
  body.append(data, len);
  return len;
}

// A write error falls under `other` here, so the caller has to deal with its own deliberate stops
// first.
Failure failure_of(CURLcode rc) {
  switch (rc) {
    case CURLE_OK:
      return Failure::none;
    case CURLE_OPERATION_TIMEDOUT:
      return Failure::timed_out;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return Failure::unreachable;
    default:
      return Failure::other;
  }
}

}  // namespace

Response perform(const Request& request) {
  // libcurl's global setup belongs to the whole process; call_once makes simultaneous first
  // requests wait until it is finished.
  static std::once_flag global_once;
  std::call_once(global_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  Response response;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  curl_slist* headers = nullptr;
  for (const std::string& h : request.headers) {
    curl_slist* more = curl_slist_append(headers, h.c_str());
    if (!more) {
      curl_slist_free_all(headers);
      handle.reset();
      break;
    }
    headers = more;
  }
  // A POST body goes at once; libcurl would otherwise wait for a 100 Continue.
  if (handle && request.method == Method::post) {
    // The result goes to a separate pointer because a failed append answers null and leaves the
    // earlier list still to be freed.
    curl_slist* more = curl_slist_append(headers, "Expect:");
    if (more) headers = more;
    else handle.reset();
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, curl_slist_free_all);
  if (!handle) {
    response.failure = Failure::other;
    response.error = "não consegui iniciar o cliente HTTP";
    return response;
  }

  Transfer transfer{&request, &response};
  // Starts empty so that, if libcurl writes no detail, the error text falls back to
  // curl_easy_strerror.
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = handle.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  if (request.method == Method::post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying the bytes. The size is given explicitly because a
    // string_view need not end in a zero byte and may contain some.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.connect_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  // Without this libcurl may use signals for name lookup timeouts, which is unsafe in a program
  // with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A proxy's "200 Connection established" is not the site's answer.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = curl_easy_perform(c);
  long info_status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &info_status);
  // libcurl's own code is used only when on_header recorded no status.
  response.status = transfer.status ? transfer.status : info_status;
  // A headers-only stop comes back as CURLE_WRITE_ERROR and counts as success only once the final
  // header block has ended.
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && request.headers_only && transfer.headers_in)) return response;
  // The flag outranks the code, since a stop at the cap is also a CURLE_WRITE_ERROR.
  response.failure = transfer.too_big ? Failure::too_big : failure_of(rc);
  if (transfer.too_big)
    response.error = "a resposta passou de " + std::to_string(request.max_body) + " bytes";
  else
    response.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  return response;
}

}  // namespace qox::http
