#pragma once
// Pairing by QR code: the offer ("remote_pair"), its cancel, the "pair"
// handler, and the encodings and proofs that remote access shares.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/bytes.h"
#include "crypto/p256.h"
#include "crypto/primitives.h"
#include "platform/result.h"
#include "remote/remote_access.h"

namespace qox {

/// What "remote_pair" answers.
struct PairingOffer {
  std::string code;  ///< the pairing payload "qox1.…"
  std::string link;  ///< the relay's web address, "/#" and the payload
  std::string qr;    ///< the link as a QR code, SVG
  std::uint64_t expires = 0;
};

/// The PC's id at the relay: base64url of SHA-256 over the secret's bytes.
std::string host_id(crypto::ByteView secret);
/// The host id of the stored secret text (one that does not decode counts
/// as no bytes).
std::string host_id_of(std::string_view secret_text);

/// Strict base64url; empty when the text does not decode.
crypto::Bytes decode_b64url(std::string_view text);

/// The stored key text as a P-256 private key: base64url of a valid scalar,
/// 32 bytes, or 24 to 31 bytes taken as left-padded with zeros.
std::optional<crypto::P256PrivateKey> decode_p256_secret(std::string_view key_text);

/// The 65-byte uncompressed public key of a private key.
crypto::Bytes public_key_bytes(const crypto::P256PrivateKey& key);

/// HMAC-SHA256 keyed with the code over label, 0x00, host id, 0x00, a, b.
crypto::Digest pairing_mac(crypto::ByteView code, std::string_view label, std::string_view host_id,
                           crypto::ByteView a, crypto::ByteView b);

/// A device's id: the first 8 bytes of SHA-256 over its public key in the
/// uncompressed form, as 16 lower-case hex digits; the same key sent
/// compressed or uncompressed is one device.
std::string device_id_of(const crypto::P256PublicKey& key);

/// The device's name as stored: control characters dropped, the first 60
/// characters kept, trimmed, "Aparelho" when nothing is left.
std::string clean_device_name(std::string_view name);

/// The name this PC gives in pairing links: its host name, cleaned like a
/// device's name; "PC" when it has none.
std::string this_pc_name();

/// "remote_pair" at `now`: a new pairing code, its payload, link and QR.
Result<PairingOffer> remote_pair(RemoteAccess& access, std::uint64_t now);
/// "remote_pair" at the current time.
Result<PairingOffer> remote_pair(RemoteAccess& access);

/// "remote_pair_cancel": the code on offer stops working.
void remote_pair_cancel(RemoteAccess& access);

/// The "pair" message of a device at `now`: the "paired" reply, or the
/// refusal text for the device.
Result<nlohmann::json> pair_device(RemoteAccess& access, const nlohmann::json& message, std::uint64_t now);
Result<nlohmann::json> pair_device(RemoteAccess& access, const nlohmann::json& message);

}  // namespace qox
