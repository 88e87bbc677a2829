#pragma once
// The one way this program makes an HTTP request (libcurl underneath): the
// update check and download, the site watch's probe, the deploy accounts'
// API calls and web push all describe their request here and read the same
// kind of answer. Every request checks the server's certificate and name,
// speaks only http and https (redirects included), never raises signals, and
// stops at its time limit and its size cap.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qox::http {

enum class Method { get, post };

struct Request {
  Method method = Method::get;
  std::string url;
  std::vector<std::string> headers;  ///< whole header lines, "Name: value"
  std::string_view body;             ///< what a POST sends (the caller keeps it alive)
  std::string user_agent = "qox-util";
  /// The whole exchange, from connecting to the last byte.
  std::chrono::milliseconds timeout{20000};
  /// Connecting alone; zero leaves it to the whole exchange's limit.
  std::chrono::milliseconds connect_timeout{0};
  /// Redirects followed; with none, a redirect is itself the answer.
  int max_redirects = 0;
  /// Body bytes kept; a longer body stops the transfer (`Failure::too_big`).
  std::size_t max_body = std::size_t{64} << 20;
  /// Ends the transfer once the final answer's headers are in: the body is
  /// never read (for asking only whether a site answers).
  bool headers_only = false;
};

enum class Failure {
  none,
  timed_out,    ///< the time limit passed
  unreachable,  ///< no name, no connection, or no trusted TLS session
  too_big,      ///< the body passed the size cap
  other,
};

struct Response {
  long status = 0;  ///< the final answer's status; 0 when none arrived
  std::string body;
  Failure failure = Failure::none;
  /// What went wrong in libcurl's words (empty when nothing did).
  std::string error;

  bool ok() const { return failure == Failure::none; }
};

/// Sends `request` and waits for the answer, on the calling thread.
Response perform(const Request& request);

}  // namespace qox::http
