/*
 * Answers page requests from a table of compressed files built into the program. A request path is
 * normalised and looked up by binary search, then the entry is decompressed into a fresh string
 * and, for HTML, paired with a policy that lists the allowed script hashes. The table is constant,
 * so lookups need no lock and the pointers they return stay valid for the whole run.
 */
#include "pagefiles/pagefiles.h"

#include <brotli/decode.h>

#include <algorithm>

namespace qox::pagefiles {
namespace detail {
extern const PageFile kFiles[];
extern const size_t kFileCount;
extern const char* const kScriptHashes[];
extern const size_t kScriptHashCount;
}  // namespace detail

std::span<const PageFile> all() { return {detail::kFiles, detail::kFileCount}; }

const PageFile* find(std::string_view request_path) {
  std::string_view p = request_path;
  // Cut before the index test, so "/?x" becomes "/" and "?x" becomes empty, and both reach
  // "/index.html".
  if (auto cut = p.find_first_of("?#"); cut != std::string_view::npos) p = p.substr(0, cut);
  if (p.empty() || p == "/") p = "/index.html";
  auto files = all();
  // Relies on the table being sorted by path in byte order. The search stops at the first path not
  // below p, which may be a different file, hence the equality test.
  auto it = std::lower_bound(files.begin(), files.end(), p,
                             [](const PageFile& f, std::string_view key) { return f.path < key; });
  if (it == files.end() || it->path != p) return nullptr;
  return &*it;
}

std::optional<std::string> decompress(const PageFile& file) {
  std::string out(file.size, '\0');
  size_t size = out.size();
  auto r = BrotliDecoderDecompress(file.brotli.size(),
                                   reinterpret_cast<const uint8_t*>(file.brotli.data()), &size,
                                   reinterpret_cast<uint8_t*>(out.data()));
  // size went in as the buffer's capacity and came back as the bytes written, so a stream that
  // ends short is refused too.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || size != file.size) return std::nullopt;
  return out;
}

std::vector<std::string> script_hashes() {
  return {detail::kScriptHashes, detail::kScriptHashes + detail::kScriptHashCount};
}

std::string csp_header(const PageFile& file) {
  if (file.mime != "text/html") return {};
  std::string sources;
  for (size_t i = 0; i < detail::kScriptHashCount; ++i) sources += std::string(" ") + detail::kScriptHashes[i];
  for (size_t i = 0; i < file.inline_hash_count; ++i) sources += std::string(" ") + file.inline_hashes[i];
  std::string csp(kBaseCsp);
  static constexpr std::string_view anchor = "script-src 'self'";
  // Each source carries its own leading space, so the list lands inside script-src, before its
  // semicolon. kBaseCsp must keep the anchor text exactly.
  csp.insert(csp.find(anchor) + anchor.size(), sources);
  return csp;
}

Response serve(std::string_view request_path) {
  Response r;
  const PageFile* f = find(request_path);
  // Decompressed for each answer and not kept: the window asks for each file
  // once per page load, and the web process keeps what it loaded.
  auto body = f ? decompress(*f) : std::nullopt;
  // An unknown path and a file that fails to decompress get the same 404.
  if (!body) {
    r.status = 404;
    r.mime = "text/plain; charset=utf-8";
    r.body = "404 Not Found";
    return r;
  }
  r.status = 200;
  r.mime = std::string(f->mime);
  if (r.mime.rfind("text/", 0) == 0) r.mime += "; charset=utf-8";
  r.body = std::move(*body);
  r.csp = csp_header(*f);
  return r;
}

}  // namespace qox::pagefiles
