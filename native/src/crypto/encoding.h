#pragma once
// base64url (RFC 4648 section 5, never padded on output) and hexadecimal.
#include <optional>
#include <string>
#include <string_view>

#include "crypto/bytes.h"

namespace qox::crypto {

/// base64url without padding.
std::string b64url_encode(ByteView bytes);

/// Strict base64url: only the URL-safe alphabet, no "=", no length that
/// leaves a lone character, and the unused low bits of the last character
/// zero. So every byte string has exactly one accepted text.
std::optional<Bytes> b64url_decode(std::string_view text);

/// As `b64url_decode`, with trailing "=" tolerated (and dropped) first: what
/// browsers hand over as subscription keys may be padded.
std::optional<Bytes> b64url_decode_lenient(std::string_view text);

/// Lower-case hexadecimal, two digits per byte.
std::string hex_encode(ByteView bytes);

/// Pairs of hexadecimal digits of either case; nothing for an odd length or
/// any other character.
std::optional<Bytes> hex_decode(std::string_view text);

}  // namespace qox::crypto
