// Build-time generator of the page file table compiled into qox-util.
//
//   qox_embed_page PAGE_DIR OUT.cpp [FILE...]
//       Every file under PAGE_DIR (hidden names skipped), brotli-compressed,
//       with its MIME type, plus the SHA-256 CSP sources of every script file
//       and of each HTML file's inline <script> elements. Each FILE, a file
//       that two pages share, is added at the top of the page under its own
//       name; a name the page already has is an error.
//   qox_embed_page --blob SYMBOL FILE OUT.cpp
//       One file's bytes as `extern const std::string_view SYMBOL` (icons).
//
// The output is written only when it changed, so a rebuild of the page does
// not relink what did not change.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string brotli(const std::string& data, bool text) {
  size_t cap = BrotliEncoderMaxCompressedSize(data.size());
  if (cap == 0) cap = data.size() + 1024;
  std::string out(cap, '\0');
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW,
                             text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

// "'sha256-<base64>'" as written in a CSP source list.
std::string csp_hash(const std::string& text) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
  unsigned char b64[64] = {};
  int n = EVP_EncodeBlock(b64, md, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string mime_for(const fs::path& p) {
  static const std::vector<std::pair<std::string, std::string>> types = {
      {".html", "text/html"},       {".htm", "text/html"},        {".css", "text/css"},
      {".js", "text/javascript"},   {".mjs", "text/javascript"},  {".json", "application/json"},
      {".svg", "image/svg+xml"},    {".png", "image/png"},        {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},      {".gif", "image/gif"},        {".webp", "image/webp"},
      {".ico", "image/x-icon"},     {".woff2", "font/woff2"},     {".woff", "font/woff"},
      {".txt", "text/plain"},       {".webmanifest", "application/manifest+json"},
  };
  std::string ext = lower(p.extension().string());
  for (const auto& [e, t] : types)
    if (e == ext) return t;
  return "application/octet-stream";
}

bool is_text(const std::string& mime) {
  return mime.rfind("text/", 0) == 0 || mime == "application/json" || mime == "image/svg+xml" ||
         mime == "application/manifest+json";
}

// Hashes of the inline <script> elements of an HTML text (those without a src
// attribute). Scripts with a src are covered by the global list.
std::vector<std::string> inline_script_hashes(const std::string& html) {
  std::vector<std::string> out;
  std::string low = lower(html);
  size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    size_t after = pos + 7;
    if (after < low.size() && !std::isspace(static_cast<unsigned char>(low[after])) &&
        low[after] != '>') {
      pos = after;
      continue;
    }
    size_t tag_end = low.find('>', after);
    if (tag_end == std::string::npos) break;
    std::string attrs = low.substr(after, tag_end - after);
    size_t close = low.find("</script", tag_end + 1);
    if (close == std::string::npos) break;
    static const std::regex src_attr(R"((^|\s)src(\s*=|\s|/|$))");
    bool has_src = std::regex_search(attrs, src_attr);
    if (!has_src) out.push_back(csp_hash(html.substr(tag_end + 1, close - tag_end - 1)));
    pos = close + 8;
  }
  return out;
}

void put_bytes(std::ostream& o, const std::string& bytes) {
  static const char* hex = "0123456789abcdef";
  o << "\"";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i && i % 32 == 0) o << "\"\n    \"";
    auto b = static_cast<unsigned char>(bytes[i]);
    o << "\\x" << hex[b >> 4] << hex[b & 15];
  }
  o << "\"";
}

std::string c_string(const std::string& s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') o += '\\';
    o += c;
  }
  return o + "\"";
}

void write_if_changed(const fs::path& out, const std::string& text) {
  std::error_code ec;
  if (fs::exists(out, ec)) {
    try {
      if (read_all(out) == text) return;
    } catch (...) {
    }
  }
  fs::create_directories(out.parent_path().empty() ? fs::path(".") : out.parent_path());
  fs::path tmp = out;
  tmp += ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, out);
}

int embed_page(const fs::path& dir, const fs::path& out_path, const std::vector<fs::path>& extra) {
  // Each file with the path it is served at.
  std::vector<std::pair<std::string, fs::path>> files;
  if (fs::is_directory(dir)) {
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
         ++it) {
      const auto name = it->path().filename().string();
      if (!name.empty() && name[0] == '.') {
        if (it->is_directory()) it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file())
        files.emplace_back("/" + fs::relative(it->path(), dir).generic_string(), it->path());
    }
  }
  for (const auto& f : extra) {
    if (!fs::is_regular_file(f)) throw std::runtime_error("not a file: " + f.string());
    const std::string rel = "/" + f.filename().string();
    for (const auto& [path, from] : files)
      if (path == rel) throw std::runtime_error(rel + " is both " + from.string() + " and " + f.string());
    files.emplace_back(rel, f);
  }
  std::sort(files.begin(), files.end());

  std::ostringstream o;
  o << "// Generated by tools/embed_page.cpp from the page folder. Do not edit.\n"
       "#include \"pagefiles/pagefiles.h\"\n\n"
       "namespace qox::pagefiles::detail {\n\n"
       "using namespace std::string_view_literals;\n\n";
  std::vector<std::string> script_hashes;
  struct Row {
    std::string path, mime;
    size_t size;
    std::vector<std::string> inline_hashes;
  };
  std::vector<Row> rows;
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& [rel, f] = files[i];
    std::string data = read_all(f);
    std::string mime = mime_for(f);
    Row row{rel, mime, data.size(), {}};
    if (mime == "text/javascript") script_hashes.push_back(csp_hash(data));
    if (mime == "text/html") row.inline_hashes = inline_script_hashes(data);
    std::string packed = brotli(data, is_text(mime));
    o << "static constexpr std::string_view kData" << i << " = ";
    put_bytes(o, packed);
    o << "sv;\n";
    if (!row.inline_hashes.empty()) {
      o << "static const char* const kInline" << i << "[] = {";
      for (const auto& h : row.inline_hashes) o << c_string(h) << ", ";
      o << "};\n";
    }
    rows.push_back(std::move(row));
  }
  o << "\nextern const PageFile kFiles[] = {\n";
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    o << "    {" << c_string(r.path) << ", " << c_string(r.mime) << ", kData" << i << ", " << r.size
      << "u, ";
    if (r.inline_hashes.empty())
      o << "nullptr, 0";
    else
      o << "kInline" << i << ", " << r.inline_hashes.size();
    o << "},\n";
  }
  if (rows.empty()) o << "    {\"\", \"\", {}, 0, nullptr, 0},\n";
  o << "};\nextern const size_t kFileCount = " << rows.size() << ";\n\n";
  o << "extern const char* const kScriptHashes[] = {";
  for (const auto& h : script_hashes) o << c_string(h) << ", ";
  if (script_hashes.empty()) o << "nullptr";
  o << "};\nextern const size_t kScriptHashCount = " << script_hashes.size() << ";\n\n";
  o << "}  // namespace qox::pagefiles::detail\n";
  write_if_changed(out_path, o.str());
  return 0;
}

int embed_blob(const std::string& symbol, const fs::path& file, const fs::path& out_path) {
  std::string data = read_all(file);
  std::ostringstream o;
  o << "// Generated by tools/embed_page.cpp from " << file.filename().string()
    << ". Do not edit.\n#include <string_view>\n\nusing namespace std::string_view_literals;\n"
    << "extern const std::string_view " << symbol << ";\nconst std::string_view " << symbol
    << " = ";
  put_bytes(o, data);
  o << "sv;\n";
  write_if_changed(out_path, o.str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 5 && std::string(argv[1]) == "--blob") return embed_blob(argv[2], argv[3], argv[4]);
    if (argc >= 3 && std::string(argv[1]) != "--blob")
      return embed_page(argv[1], argv[2], std::vector<fs::path>(argv + 3, argv + argc));
    std::cerr << "usage: qox_embed_page PAGE_DIR OUT.cpp [FILE...] | --blob SYMBOL FILE OUT.cpp\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "qox_embed_page: " << e.what() << "\n";
    return 1;
  }
}
