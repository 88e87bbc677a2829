#pragma once
// Device session keys: a paired device's "hello" becomes a DeviceSession
// and the "welcome" reply. The keys come from two P-256 Diffie-Hellman
// secrets (the static keys exchanged at pairing, and fresh ephemeral keys),
// both nonces and both identities, through HKDF-SHA256.
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "crypto/bytes.h"
#include "crypto/p256.h"
#include "remote/frames.h"
#include "remote/remote_access.h"

namespace qox {

/// Plain P-256 ECDH with a SEC1 public key: the 32-byte x-coordinate, or
/// nothing when the bytes are not a valid point other than the identity.
std::optional<std::array<std::uint8_t, 32>> ecdh_shared(const crypto::P256PrivateKey& key,
                                                        crypto::ByteView public_key);

struct SessionKeys {
  std::array<std::uint8_t, 32> d2h{};
  std::array<std::uint8_t, 32> h2d{};
};

/// HKDF-SHA256 with salt = device nonce ‖ PC nonce, input = static secret ‖
/// ephemeral secret, info = "qox-session-v1", 0x00, host id, 0x00, device
/// id, 0x00, device ephemeral key (as sent), PC ephemeral key (65 bytes); 64
/// bytes: the first 32 for "d2h", the rest for "h2d".
SessionKeys derive_session_keys(crypto::ByteView static_secret, crypto::ByteView ephemeral_secret,
                                crypto::ByteView device_nonce, crypto::ByteView pc_nonce, std::string_view host_id,
                                std::string_view device_id, crypto::ByteView device_ephemeral,
                                crypto::ByteView pc_ephemeral);

/// The session and the "welcome" value for a "hello", or nothing (no reason
/// is given to the device).
std::optional<std::pair<DeviceSession, nlohmann::json>> open_device_session(RemoteAccess& access,
                                                                            const nlohmann::json& hello);

}  // namespace qox
