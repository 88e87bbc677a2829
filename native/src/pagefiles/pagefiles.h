#pragma once
// The page's files (src/), compiled into the program brotli-compressed by
// tools/embed_page.cpp at build time, and the Content-Security-Policy they are
// served with.
//
// Link target: qox_pagefiles (no GTK; the desktop window and the test program
// qox-page-bridge both serve from it). Typical use by a server:
//
//   auto r = qox::pagefiles::serve(request_path);   // "/", "/main.js?x", …
//   status r.status (200 or 404), Content-Type r.mime, body r.body, and when
//   r.csp is not empty a "Content-Security-Policy: <r.csp>" header (HTML only).
//
// Or lower level: find(path) → the PageFile (compressed bytes, MIME type),
// decompress(file) → its text, csp_header(file) → the policy.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qox::pagefiles {

/// One embedded file.
struct PageFile {
  std::string_view path;     // with a leading "/", e.g. "/index.html"
  std::string_view mime;     // "text/html", "text/css", "text/javascript", …
  std::string_view brotli;   // the compressed bytes
  size_t size;               // the decompressed size
  const char* const* inline_hashes;  // CSP sources of an HTML file's inline scripts
  size_t inline_hash_count;
};

/// The base policy, 93 characters; csp_header() adds the script hashes.
inline constexpr std::string_view kBaseCsp =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; img-src 'self' data:";

/// Every embedded file, sorted by path.
std::span<const PageFile> all();

/// The file for a request path: the query and fragment are ignored, "" and "/"
/// mean "/index.html". Nothing for a path not in the table.
const PageFile* find(std::string_view request_path);

/// The file's original bytes; nothing only when the stored data is damaged.
std::optional<std::string> decompress(const PageFile& file);

/// "'sha256-…'" of every script file, in path order (taken at build time).
std::vector<std::string> script_hashes();

/// The policy for an HTML file: the base policy with the global script hashes
/// and the file's own inline hashes added to script-src. Empty for other types.
std::string csp_header(const PageFile& file);

/// A whole answer to a page request.
struct Response {
  int status = 404;           // 200 or 404
  std::string mime;           // "text/plain; charset=utf-8" for 404
  std::string body;
  std::string csp;            // set for HTML answers only
};
Response serve(std::string_view request_path);

}  // namespace qox::pagefiles
