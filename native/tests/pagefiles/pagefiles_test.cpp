// The embedded page table against the page folder it was built from, and the
// generator on a small fixture.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "pagefiles/pagefiles.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace qox;

namespace {

// Binary mode keeps each byte as it is on disk, which the hashes and body comparisons need. A file
// that cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Builds a script's hash as a Content-Security-Policy writes it. The 32 bytes of SHA-256 become 44
// base64 characters, and the zero that `EVP_EncodeBlock` adds still fits in the buffer; its result
// `n` does not count that zero.
std::string hash_source(const std::string& text) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
  unsigned char b64[64] = {};
  int n = EVP_EncodeBlock(b64, md, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

const fs::path kPageDir = fs::path(QOX_SOURCE_DIR) / "src";

// Sorted because a directory iterator promises no order, while the script hashes are compared in
// order. Files whose name begins with a dot are left out, as the generator leaves them out.
std::vector<fs::path> page_files() {
  std::vector<fs::path> out;
  for (auto& e : fs::recursive_directory_iterator(kPageDir))
    if (e.is_regular_file() && e.path().filename().string()[0] != '.') out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(PageFiles, EveryFileOfThePageIsServedAsWrittenWithItsType) {
  auto files = page_files();
  ASSERT_FALSE(files.empty());
  // The loop below finds files missing from the table; the equal counts rule out extra entries.
  EXPECT_EQ(pagefiles::all().size(), files.size());
  for (const auto& f : files) {
    const std::string path = "/" + fs::relative(f, kPageDir).generic_string();
    SCOPED_TRACE(path);
    const auto* entry = pagefiles::find(path);
    ASSERT_NE(entry, nullptr);
    // Compression may make a very small file slightly larger, so a few bytes over the plain size
    // are allowed.
    EXPECT_LT(entry->brotli.size(), entry->size + 16);
    auto r = pagefiles::serve(path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, slurp(f));
    const auto ext = f.extension().string();
    // Other extensions leave this empty, and their type is not checked.
    const std::string want = ext == ".html" ? "text/html" : ext == ".css" ? "text/css" : ext == ".js" ? "text/javascript" : "";
    if (!want.empty()) EXPECT_EQ(r.mime, want + "; charset=utf-8");
    // Only HTML answers carry a policy.
    EXPECT_EQ(r.csp.empty(), ext != ".html");
  }
}

TEST(PageFiles, ThreadsServeTheSameFilesAtOnce) {
  // The window's requests and the bridge's connections may ask together;
  // every answer is the file's whole text.
  auto files = pagefiles::all();
  // All places exist before the threads start and each thread writes only to its own row, so no
  // lock is needed.
  std::vector<std::vector<std::string>> seen(4, std::vector<std::string>(files.size()));
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < files.size(); ++i) seen[t][i] = pagefiles::serve(files[i].path).body;
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(std::string(files[i].path));
    // Unpacked once more after the threads are done, as the reference for all four copies.
    const auto text = pagefiles::decompress(files[i]);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->size(), files[i].size);
    for (const auto& s : seen) EXPECT_EQ(s[i], *text);
  }
}

TEST(PageFiles, ScriptHashesAreTheScriptsOfThePage) {
  std::vector<std::string> want;
  for (const auto& f : page_files())
    if (f.extension() == ".js") want.push_back(hash_source(slurp(f)));
  // Equal as whole lists, so the order counts as well, and a hash that belongs to no script file
  // would fail here.
  EXPECT_EQ(pagefiles::script_hashes(), want);
  // 8 characters for `'sha256-`, 44 of base64 and the closing quote make 53.
  for (const auto& h : want) EXPECT_EQ(h.size(), 53u);
}

TEST(PageFiles, HtmlCarriesThePolicyWithTheScriptHashes) {
  // The length of the policy without hashes: 20 for `default-src`, 34 for `style-src`, 19 for
  // `script-src` and 20 for `img-src`, separators included.
  EXPECT_EQ(pagefiles::kBaseCsp.size(), 93u);
  auto r = pagefiles::serve("/index.html");
  ASSERT_EQ(r.status, 200);
  std::string hashes;
  // Each hash brings its own leading space, so the list fits directly behind `script-src 'self'`,
  // and without scripts the policy stays well formed.
  for (const auto& h : pagefiles::script_hashes()) hashes += " " + h;
  EXPECT_EQ(r.csp, "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'" + hashes +
                       "; img-src 'self' data:");
}

TEST(PageFiles, RequestPaths) {
  struct Case {
    const char* path;
    int status;
    const char* served;
  };
  // The query and the fragment are cut off, and an empty path means the start page. Otherwise a
  // path must match a table entry exactly, letter case and leading slash included, so ".." leads
  // nowhere.
  const Case cases[] = {
      {"/", 200, "/index.html"},
      {"", 200, "/index.html"},
      {"/index.html?x=1#top", 200, "/index.html"},
      {"/main.js", 200, "/main.js"},
      {"/nada.js", 404, nullptr},
      {"/../CMakeLists.txt", 404, nullptr},
      {"main.js", 404, nullptr},
      {"/MAIN.JS", 404, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = pagefiles::serve(c.path);
    EXPECT_EQ(r.status, c.status);
    if (c.served) {
      EXPECT_EQ(r.body, pagefiles::serve(c.served).body);
    } else {
      EXPECT_EQ(r.mime, "text/plain; charset=utf-8");
      EXPECT_TRUE(r.csp.empty());
    }
  }
}

class EmbedTool : public test::TempDirTest {};

TEST_F(EmbedTool, HashesInlineScriptsOfHtmlButNotExternalOnes) {
  const std::string inline_code = "\n  console.log('oi');\n";
  // Three forms at once: a script with `src`, whose tag gets no inline hash; tags in capitals,
  // which still count; and `data-src`, which is not `src`, so its content "1" is inline code.
  test::write_text(dir() / "page" / "index.html",
                   "<html><head><script src=\"a.js\"></script><SCRIPT type=\"module\">" + inline_code +
                       "</SCRIPT><script data-src='x'>1</script></head></html>");
  test::write_text(dir() / "page" / "a.js", "var a = 1;\n");
  test::write_text(dir() / "page" / ".hidden.js", "no");
  auto r = test::run_process({QOX_EMBED_PAGE, (dir() / "page").string(), (dir() / "out.cpp").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string out = slurp(dir() / "out.cpp");
  // The hash covers everything between the tags, line breaks included, because a browser hashes
  // exactly that text.
  EXPECT_NE(out.find(hash_source(inline_code)), std::string::npos);
  EXPECT_NE(out.find(hash_source("1")), std::string::npos);
  EXPECT_NE(out.find(hash_source("var a = 1;\n")), std::string::npos);
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_NE(out.find("{\"/a.js\", \"text/javascript\""), std::string::npos);
  EXPECT_NE(out.find("{\"/index.html\", \"text/html\""), std::string::npos);
}

TEST_F(EmbedTool, AddsSharedFilesUnderTheirOwnNameAndRefusesOneThePageHas) {
  test::write_text(dir() / "page" / "index.html", "<html></html>");
  test::write_text(dir() / "page" / "app.js", "var app = 1;\n");
  test::write_text(dir() / "shared" / "tools.js", "var tools = 1;\n");
  // Paths after the output file are the shared files to add.
  auto r = test::run_process({QOX_EMBED_PAGE, (dir() / "page").string(), (dir() / "out.cpp").string(),
                              (dir() / "shared" / "tools.js").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string out = slurp(dir() / "out.cpp");
  // Served at the page's top, in path order, and allowed by the policy.
  const auto app = out.find("{\"/app.js\", \"text/javascript\"");
  const auto tools = out.find("{\"/tools.js\", \"text/javascript\"");
  ASSERT_NE(app, std::string::npos);
  ASSERT_NE(tools, std::string::npos);
  // The shared file takes its place in path order, after the page's own index.
  EXPECT_LT(out.find("{\"/index.html\", \"text/html\""), tools);
  EXPECT_NE(out.find(hash_source("var tools = 1;\n")), std::string::npos);
  // Two files of the page and one shared.
  EXPECT_NE(out.find("kFileCount = 3;"), std::string::npos);

  // A shared file may not hide one of the page's own, nor be missing.
  test::write_text(dir() / "shared" / "app.js", "var other = 1;\n");
  // The first has the name of a file in the page folder, the second was not written. Both must
  // fail without leaving an output file, which a build could otherwise take for a good one.
  for (const auto& extra : {dir() / "shared" / "app.js", dir() / "shared" / "missing.js"}) {
    SCOPED_TRACE(extra.string());
    auto bad = test::run_process({QOX_EMBED_PAGE, (dir() / "page").string(), (dir() / "bad.cpp").string(), extra.string()});
    EXPECT_NE(bad.status, 0);
    EXPECT_FALSE(fs::exists(dir() / "bad.cpp"));
  }
}
