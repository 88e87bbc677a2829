#pragma once
// QR codes at error-correction level M, drawn as SVG (libqrencode).
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace qox {

/// The modules of one symbol: `width` × `width`, row by row, true = dark.
struct QrSymbol {
  int version = 0;
  int width = 0;
  std::vector<bool> dark;
};

/// Encodes the text's bytes in byte mode at level M in the smallest version
/// that holds them (the level is never raised). The error is the encoder's
/// reason, in Portuguese.
Result<QrSymbol> encode_qr(std::string_view text);

/// The symbol as an SVG document: 8 × 8 units per module, a quiet zone of 4
/// modules, dark modules "#000" on "#fff", at least 240 × 240 in size.
std::string qr_symbol_svg(const QrSymbol& symbol);

/// `encode_qr` then `qr_symbol_svg`.
Result<std::string> qr_svg(std::string_view text);

}  // namespace qox
