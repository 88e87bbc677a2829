/*
 * Encodes a text as a QR symbol and draws it as an SVG string. encode_qr copies the library's
 * modules into a QrSymbol, row by row, and qr_symbol_svg turns that grid into one path; qr_svg
 * joins the two and passes on the encoder's error.
 */
#include "qr/qr_svg.h"

#include <qrencode.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace qox {
namespace {

// Lengths in the drawing: units a module's side takes, modules of white margin on each side, and
// the least width and height of the picture.
constexpr int kUnit = 8;
constexpr int kQuiet = 4;
constexpr int kMinSize = 240;

struct QrFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};

std::string reason_of(int err) {
  switch (err) {
    case ERANGE:
      return "o texto é grande demais para um código QR";
    case ENOMEM:
      return "faltou memória";
    case EINVAL:
    default:
      return "o texto não pode ser codificado";
  }
}

}  // namespace

Result<QrSymbol> encode_qr(std::string_view text) {
  if (text.empty()) return fail(reason_of(EINVAL));
  // Cleared so that a failure is not explained by an error number left from an earlier call.
  errno = 0;
  // Version 0 asks for the smallest version that holds the data; byte mode
  // keeps every byte as it is.
  std::unique_ptr<QRcode, QrFree> code(QRcode_encodeData(static_cast<int>(text.size()),
                                                         reinterpret_cast<const unsigned char*>(text.data()), 0,
                                                         QR_ECLEVEL_M));
  if (!code) return fail(reason_of(errno));
  QrSymbol s;
  s.version = code->version;
  s.width = code->width;
  s.dark.resize(static_cast<std::size_t>(s.width) * s.width);
  // The library gives one byte a module, and only its lowest bit says dark.
  for (std::size_t i = 0; i < s.dark.size(); ++i) s.dark[i] = (code->data[i] & 1) != 0;
  return s;
}

std::string qr_symbol_svg(const QrSymbol& symbol) {
  const int view = (symbol.width + 2 * kQuiet) * kUnit;
  // 21 modules give (21 + 8) * 8 = 232, below 240, so the picture is scaled up while the viewBox
  // stays 232.
  const int size = std::max(view, kMinSize);
  std::string path;
  // One rectangle per horizontal run of dark modules.
  for (int y = 0; y < symbol.width; ++y) {
    int x = 0;
    while (x < symbol.width) {
      if (!symbol.dark[static_cast<std::size_t>(y) * symbol.width + x]) {
        ++x;
        continue;
      }
      int end = x;
      while (end < symbol.width && symbol.dark[static_cast<std::size_t>(y) * symbol.width + end]) ++end;
      const int len = (end - x) * kUnit;
      // Seven dark modules from the top left corner give "M32 32h56v8h-56z".
      path += "M" + std::to_string((x + kQuiet) * kUnit) + " " + std::to_string((y + kQuiet) * kUnit) + "h" +
              std::to_string(len) + "v" + std::to_string(kUnit) + "h-" + std::to_string(len) + "z";
      x = end;
    }
  }
  const std::string v = std::to_string(view);
  const std::string s = std::to_string(size);
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + s + "\" height=\"" + s + "\" viewBox=\"0 0 " + v +
         " " + v + "\" shape-rendering=\"crispEdges\"><rect width=\"" + v + "\" height=\"" + v +
         "\" fill=\"#fff\"/><path fill=\"#000\" d=\"" + path + "\"/></svg>";
}

Result<std::string> qr_svg(std::string_view text) {
  auto symbol = encode_qr(text);
  if (!symbol) return fail(symbol.error());
  return qr_symbol_svg(*symbol);
}

}  // namespace qox
