#pragma once
// P-256 keys with SEC1 point encodings, ECDH, and ES256 signatures.
//
// Key handling and ECDH are OpenSSL's. Signing is libgcrypt's ECDSA with
// deterministic nonces (RFC 6979, its "rfc6979" flag): OpenSSL 3.0 only
// signs with random nonces, and a signature must be reproducible for a
// given key and message.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "crypto/bytes.h"

namespace qox::crypto {

/// A valid P-256 public point (never the identity).
class P256PublicKey {
 public:
  /// A SEC1 encoding: 33 bytes compressed (02/03, X) or 65 bytes
  /// uncompressed (04, X, Y) of a point on the curve. Nothing for any other
  /// form, the identity (a single 00 byte) or a point off the curve.
  static std::optional<P256PublicKey> parse(ByteView sec1);

  /// The 65-byte uncompressed form (04, X, Y), whatever form was parsed.
  const Bytes& uncompressed() const { return uncompressed_; }

 private:
  Bytes uncompressed_;
};

/// A P-256 private key: a scalar d with 0 < d < n, and its public point.
class P256PrivateKey {
 public:
  /// From the 32-byte big-endian scalar; nothing when it is zero, not below
  /// the group order, or not 32 bytes.
  static std::optional<P256PrivateKey> from_scalar(ByteView scalar);
  /// A fresh key from the secure random source.
  static P256PrivateKey generate();

  P256PrivateKey(const P256PrivateKey&) = default;
  P256PrivateKey& operator=(const P256PrivateKey&) = default;
  P256PrivateKey(P256PrivateKey&&) = default;
  P256PrivateKey& operator=(P256PrivateKey&&) = default;
  ~P256PrivateKey();

  /// The 32-byte big-endian scalar.
  const Bytes& scalar() const { return scalar_; }
  /// The public point, 65 bytes uncompressed.
  const Bytes& public_uncompressed() const { return public_; }

 private:
  P256PrivateKey() = default;
  Bytes scalar_;
  Bytes public_;
};

/// Plain P-256 ECDH: the big-endian x-coordinate (32 bytes) of d·Q.
std::array<std::uint8_t, 32> ecdh(const P256PrivateKey& key, const P256PublicKey& peer);

/// ES256: ECDSA on P-256 over SHA-256 of `message`, the nonce derived as
/// RFC 6979 says; the signature as 64 bytes, r then s.
Bytes es256_sign(const P256PrivateKey& key, ByteView message);

/// Checks a 64-byte r‖s ES256 signature.
bool es256_verify(const P256PublicKey& key, ByteView message, ByteView signature);

}  // namespace qox::crypto
