#pragma once
#include <string>

#include "crypto/encoding.h"

namespace qox::crypto::test {

/// Bytes from hexadecimal written with optional spaces; empty on a typo.
inline Bytes hex(std::string text) {
  std::string compact;
  for (char c : text) {
    if (c != ' ') compact += c;
  }
  auto b = hex_decode(compact);
  return b ? *b : Bytes{};
}

inline std::string hexs(ByteView b) { return hex_encode(b); }

}  // namespace qox::crypto::test
