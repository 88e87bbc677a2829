/*
 * Sends requests through http::perform and checks the failure kind, status, body and error text
 * that come back. The answer function plays the far side, picking a reply by path, while
 * RefusingPort supplies an address where nobody listens. The test first fills a table of requests
 * with their expected results, then runs them one after another in a single loop. The server and
 * the refusing port come before the table because their ports go into its URLs, and both must
 * outlive the loop.
 */
#include "platform/http_request.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/http_server.h"

namespace qox {
namespace {

using namespace std::chrono_literals;
using test::HttpReply;
using test::HttpRequest;
using test::HttpServer;

// The paths of the stand-in server, each one kind of answer.
HttpReply answer(const HttpRequest& r) {
  if (r.target == "/echo") {
    std::string seen = r.method + " " + r.body + "|";
    // Headers are looked up by lower-case name and listed in this fixed order, whatever order the
    // request gave them, so a case can compare the whole reply. A header that did not arrive adds
    // nothing.
    for (const char* h : {"authorization", "user-agent", "expect", "accept"})
      if (r.headers.count(h)) seen += std::string(h) + "=" + r.headers.at(h) + ";";
    return {200, seen, {}};
  }
  if (r.target == "/moved") return {302, "", {{"Location", "/echo"}}};
  if (r.target == "/big") return {200, std::string(100000, 'b'), {}};
  if (r.target == "/gone") return {410, "gone", {}};
  if (r.target == "/slow") {
    // Longer than the 300 ms limit of the timeout case, so no answer can arrive before that limit.
    std::this_thread::sleep_for(1500ms);
    return {200, "late", {}};
  }
  if (r.target == "/drop") return {-1, "", {}};
  return {404, "", {}};
}

// A 127.0.0.1 port bound but not listening: connecting is refused.
struct RefusingPort {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  unsigned short port = 0;
  RefusingPort() {
    // The zeroed address leaves sin_port at 0, which makes bind pick a free port; getsockname then
    // reads back which one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  // The descriptor stays open until here, since closing it earlier would free the port for another
  // program to listen on.
  ~RefusingPort() { ::close(fd); }
};

struct Case {
  const char* name;
  http::Request request;
  http::Failure failure;
  long status;
  std::string body;  // exact, or empty for any
};

TEST(HttpRequest, EachKindOfAnswer) {
  HttpServer server(answer);
  RefusingPort refusing;
  const std::string closed = "http://127.0.0.1:" + std::to_string(refusing.port) + "/";

  auto req = [&](std::string path) {
    http::Request r;
    r.url = path.starts_with("http") ? path : server.url(path);
    r.timeout = 10s;
    return r;
  };
  const std::string post_body = "corpo";
  std::vector<Case> cases;
  {
    auto r = req("/echo");
    r.headers = {"Authorization: Bearer t0k", "Accept: application/json"};
    cases.push_back({"GET with its headers and the default user agent", r, http::Failure::none, 200,
                     "GET |authorization=Bearer t0k;user-agent=qox-util;accept=application/json;"});
  }
  {
    auto r = req("/echo");
    r.method = http::Method::post;
    r.body = post_body;
    r.user_agent = "qox-util (vigia)";
    // With no Expect header sent, the echo goes straight from user-agent to accept.
    cases.push_back({"POST sends its body at once, with no Expect", r, http::Failure::none, 200,
                     "POST corpo|user-agent=qox-util (vigia);accept=*/*;"});
  }
  cases.push_back({"a redirect not followed is the answer", req("/moved"), http::Failure::none, 302, ""});
  {
    auto r = req("/moved");
    r.max_redirects = 3;
    cases.push_back({"a redirect followed", r, http::Failure::none, 200, "GET |user-agent=qox-util;accept=*/*;"});
  }
  cases.push_back({"an error status is an answer", req("/gone"), http::Failure::none, 410, "gone"});
  {
    auto r = req("/big");
    // The reply has 100000 bytes, so the cap of 1000 is passed, yet the status that came before
    // the body is still reported.
    r.max_body = 1000;
    cases.push_back({"a body past the cap stops the transfer", r, http::Failure::too_big, 200, ""});
  }
  {
    auto r = req("/big");
    r.headers_only = true;
    cases.push_back({"headers only: the status, never the body", r, http::Failure::none, 200, ""});
  }
  {
    auto r = req("/slow");
    r.timeout = 300ms;
    cases.push_back({"the time limit", r, http::Failure::timed_out, 0, ""});
  }
  cases.push_back({"a refused connection", req(closed), http::Failure::unreachable, 0, ""});
  cases.push_back({"a link dropped with no answer", req("/drop"), http::Failure::other, 0, ""});
  cases.push_back({"a scheme other than http and https", req("file:///etc/passwd"), http::Failure::other, 0, ""});

  for (const Case& c : cases) {
    const http::Response got = http::perform(c.request);
    EXPECT_EQ(got.failure, c.failure) << c.name << ": " << got.error;
    EXPECT_EQ(got.status, c.status) << c.name;
    // The error text must be empty exactly when the request succeeded.
    EXPECT_EQ(got.ok(), got.error.empty()) << c.name << ": " << got.error;
    if (!c.body.empty()) {
      EXPECT_EQ(got.body, c.body) << c.name;
    }
    if (c.failure == http::Failure::too_big) {
      EXPECT_LE(got.body.size(), c.request.max_body) << c.name;
    }
    if (c.request.headers_only) {
      EXPECT_TRUE(got.body.empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace qox
