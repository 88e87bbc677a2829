#pragma once
// The symmetric primitives, on OpenSSL: secure random bytes, SHA-256,
// HMAC-SHA256, HKDF-SHA256 and AES-GCM with 96-bit nonces.
#include <array>
#include <cstdint>
#include <optional>

#include "crypto/bytes.h"

namespace qox::crypto {

using Digest = std::array<std::uint8_t, 32>;

/// `n` bytes from the system's secure random source. Throws
/// std::runtime_error when the source fails (nothing can be made safely).
Bytes random_bytes(std::size_t n);

Digest sha256(ByteView data);

Digest hmac_sha256(ByteView key, ByteView data);

/// HKDF-SHA256 (RFC 5869), extract and expand: `length` bytes, at most 8160.
Bytes hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length);

/// Equality of two byte strings in time that depends only on their lengths.
bool equal_ct(ByteView a, ByteView b);

/// AES-GCM (NIST SP 800-38D) with a 16- or 32-byte key (AES-128 or AES-256)
/// and a 12-byte nonce: the ciphertext followed by the 16-byte tag. Nothing
/// for another key or nonce size, or a plaintext beyond GCM's length limit.
std::optional<Bytes> aes_gcm_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);

/// Opens what `aes_gcm_seal` made: nothing when the input is shorter than
/// the tag, or the tag (compared in constant time) does not match.
std::optional<Bytes> aes_gcm_open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed);

/// Overwrites the bytes with zeros in a way the compiler keeps.
void wipe(Bytes& bytes);

}  // namespace qox::crypto
