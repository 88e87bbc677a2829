// QR codes: level M in the smallest version, drawn as SVG, read back by
// Debian's zbar (zbarimg) after rsvg-convert turned the SVG into a picture.
#include <gtest/gtest.h>

#include <regex>

#include "qr/qr_svg.h"
#include "support/test_support.h"

namespace qox {
namespace {

// The modules of a drawing, rebuilt from the SVG's rectangles.
struct Drawn {
  int view = 0;
  int size = 0;
  int width = 0;  // modules per side
  std::vector<bool> dark;
  bool at(int col, int row) const { return dark[static_cast<std::size_t>(row) * width + col]; }
};

Drawn read_drawing(const std::string& svg) {
  Drawn d;
  std::smatch m;
  EXPECT_TRUE(std::regex_search(svg, m, std::regex("width=\"(\\d+)\" height=\"(\\d+)\" viewBox=\"0 0 (\\d+) (\\d+)\"")));
  if (m.empty()) return d;
  EXPECT_EQ(m[1], m[2]);
  EXPECT_EQ(m[3], m[4]);
  d.size = std::stoi(m[1]);
  d.view = std::stoi(m[3]);
  EXPECT_EQ(d.view % 8, 0);
  d.width = d.view / 8 - 8;  // 4 quiet modules each side
  d.dark.assign(static_cast<std::size_t>(d.width) * d.width, false);
  const std::regex rect("M(\\d+) (\\d+)h(\\d+)v8h-(\\d+)z");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), rect); it != std::sregex_iterator(); ++it) {
    const int x = std::stoi((*it)[1]) / 8 - 4, y = std::stoi((*it)[2]) / 8 - 4, n = std::stoi((*it)[3]) / 8;
    for (int k = 0; k < n; ++k) d.dark[static_cast<std::size_t>(y) * d.width + x + k] = true;
  }
  return d;
}

// The error-correction level written in the symbol's format information
// (0 = M, 1 = L, 2 = H, 3 = Q), after checking its BCH code; -1 when broken.
int drawn_level(const Drawn& d) {
  int bits = 0;
  for (int i = 0; i <= 5; ++i) bits |= d.at(8, i) << i;
  bits |= d.at(8, 7) << 6;
  bits |= d.at(8, 8) << 7;
  bits |= d.at(7, 8) << 8;
  for (int i = 9; i < 15; ++i) bits |= d.at(14 - i, 8) << i;
  const int data = (bits ^ 0x5412) >> 10;
  int rem = data;
  for (int i = 0; i < 10; ++i) rem = (rem << 1) ^ ((rem >> 9) * 0x537);
  if ((((data << 10) | (rem & 0x3ff)) ^ 0x5412) != bits) return -1;
  return data >> 3;
}

TEST(Qr, SmallestVersionAtLevelM) {
  // Byte-mode capacities at level M: 14 bytes in version 1, 26 in 2,
  // 152 in 8, 2331 in 40.
  const std::pair<std::size_t, int> cases[] = {{1, 1},   {14, 1},  {15, 2},   {26, 2},
                                               {27, 3},  {152, 8}, {153, 9},  {2331, 40}};
  for (auto [len, version] : cases) {
    auto s = encode_qr(std::string(len, 'a'));
    ASSERT_TRUE(s) << len;
    EXPECT_EQ(s->version, version) << len;
    EXPECT_EQ(s->width, 17 + 4 * version);
  }
  auto too_long = encode_qr(std::string(2332, 'a'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "o texto é grande demais para um código QR");
}

TEST(Qr, DrawingFollowsTheModules) {
  auto s = encode_qr("https://relay.exemplo.com.br/#qox1.abc");
  ASSERT_TRUE(s);
  const std::string svg = qr_symbol_svg(*s);
  const Drawn d = read_drawing(svg);
  EXPECT_EQ(d.width, s->width);
  EXPECT_EQ(d.view, (s->width + 8) * 8);
  EXPECT_EQ(d.size, std::max(240, d.view));
  EXPECT_EQ(d.dark, s->dark);
  EXPECT_NE(svg.find("fill=\"#fff\""), std::string::npos);
  EXPECT_NE(svg.find("fill=\"#000\""), std::string::npos);
  EXPECT_EQ(drawn_level(d), 0);

  // Version 1 (29 modules with the quiet zone, 232 units) is enlarged to 240.
  const Drawn small = read_drawing(*qr_svg("qox"));
  EXPECT_EQ(small.view, 232);
  EXPECT_EQ(small.size, 240);
}

TEST(Qr, DecodesBackWithZbar) {
  const auto dir = test::make_temp_dir("qox-qr-");
  const std::string texts[] = {
      "qox",
      "https://relay.exemplo.com.br/#qox1.eyJoIjoiQUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcSIsInIiOiJ3"
      "c3M6Ly9yZWxheS5leGVtcGxvLmNvbS5iciIsInMiOiJBQUFBQUFBQUFBQUFBQUFBQUFBQUFBIn0",
      "http://localhost:8787/#qox1." + std::string(300, 'x'),
  };
  int n = 0;
  for (const auto& text : texts) {
    auto symbol = encode_qr(text);
    ASSERT_TRUE(symbol);
    const std::string svg = qr_symbol_svg(*symbol);
    EXPECT_EQ(drawn_level(read_drawing(svg)), 0) << text;
    const auto svg_path = dir / ("qr" + std::to_string(n) + ".svg");
    const auto png_path = dir / ("qr" + std::to_string(n) + ".png");
    ++n;
    test::write_text(svg_path, svg);
    auto conv = test::run_process({"rsvg-convert", "-o", png_path.string(), svg_path.string()});
    ASSERT_EQ(conv.status, 0) << conv.err;
    auto read = test::run_process({"zbarimg", "--quiet", "--raw", "-Sdisable", "-Sqrcode.enable", png_path.string()});
    ASSERT_EQ(read.status, 0) << read.err;
    std::string out = read.out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    EXPECT_EQ(out, text) << "version " << symbol->version;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qox
