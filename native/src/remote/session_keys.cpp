/*
 * A device's hello is checked field by field, matched to a paired device, and answered with a
 * session and the values the device needs to derive the same keys. open_device_session runs
 * ecdh_shared twice, once with the stored keys and once with the ephemeral ones, and passes both
 * secrets to derive_session_keys. Failed checks along the way give the same empty result, and
 * nothing in the shared settings is changed.
 */
#include "remote/session_keys.h"

#include "crypto/encoding.h"
#include "crypto/primitives.h"
#include "remote/pairing.h"
#include "remote/settings.h"

namespace qox {

using crypto::Bytes;
using crypto::ByteView;

std::optional<std::array<std::uint8_t, 32>> ecdh_shared(const crypto::P256PrivateKey& key, ByteView public_key) {
  auto peer = crypto::P256PublicKey::parse(public_key);
  if (!peer) return std::nullopt;
  return crypto::ecdh(key, *peer);
}

SessionKeys derive_session_keys(ByteView static_secret, ByteView ephemeral_secret, ByteView device_nonce,
                                ByteView pc_nonce, std::string_view host_id, std::string_view device_id,
                                ByteView device_ephemeral, ByteView pc_ephemeral) {
  static const std::uint8_t zero = 0;
  const ByteView sep(&zero, 1);
  const Bytes salt = crypto::concat({device_nonce, pc_nonce});
  Bytes ikm = crypto::concat({static_secret, ephemeral_secret});
  // The device must join the same bytes in the same order or its keys will differ. The zero bytes
  // mark where the ids end: without them, host "ab" with device "c" would give the same text as
  // "a" with "bc".
  const Bytes info = crypto::concat({crypto::view_of("qox-session-v1"), sep, crypto::view_of(host_id), sep,
                                     crypto::view_of(device_id), sep, device_ephemeral, pc_ephemeral});
  Bytes okm = crypto::hkdf_sha256(salt, ikm, info, 64);
  SessionKeys k;
  std::copy(okm.begin(), okm.begin() + 32, k.d2h.begin());
  std::copy(okm.begin() + 32, okm.end(), k.h2d.begin());
  // Both buffers hold secret material, so they are wiped once the two keys have been copied out.
  crypto::wipe(ikm);
  crypto::wipe(okm);
  return k;
}

std::optional<std::pair<DeviceSession, nlohmann::json>> open_device_session(RemoteAccess& access,
                                                                            const nlohmann::json& hello) {
  if (!hello.is_object()) return std::nullopt;
  auto eph_it = hello.find("eph");
  auto n_it = hello.find("n");
  auto dev_it = hello.find("dev");
  // The types are tested before get_ref, which throws when the value is not a string.
  if (eph_it == hello.end() || !eph_it->is_string() || n_it == hello.end() || !n_it->is_string()) {
    return std::nullopt;
  }
  auto device_eph = crypto::b64url_decode(eph_it->get_ref<const std::string&>());
  auto device_nonce = crypto::b64url_decode(n_it->get_ref<const std::string&>());
  // The nonce must decode to exactly 16 bytes. The ephemeral key's form is not tested here;
  // ecdh_shared refuses it later if it does not parse as a point.
  if (!device_eph || !device_nonce || device_nonce->size() != 16) return std::nullopt;
  if (dev_it == hello.end() || !dev_it->is_string()) return std::nullopt;
  const std::string& dev = dev_it->get_ref<const std::string&>();

  // Held until the return, because s and device point into the shared settings: a device erased by
  // another thread meanwhile would leave device dangling.
  std::lock_guard lock(access.settings_mutex);
  const auto& s = access.settings;
  const Device* device = nullptr;
  // The loop does not stop at a match, so if two entries had the same id the later one would be
  // used.
  for (const auto& d : s.devices) {
    if (d.id == dev) device = &d;
  }
  if (!device) return std::nullopt;
  if (!remote_identity_ok(s)) return std::nullopt;
  auto host_key = decode_p256_secret(s.key);
  auto device_pub = crypto::b64url_decode(device->public_key);
  if (!host_key || !device_pub) return std::nullopt;
  auto static_secret = ecdh_shared(*host_key, *device_pub);
  if (!static_secret) return std::nullopt;

  // A fresh key pair for each call makes the session keys differ even between the same device and
  // host, whose static secret stays the same.
  const auto eph = crypto::P256PrivateKey::generate();
  auto eph_secret = ecdh_shared(eph, *device_eph);
  if (!eph_secret) return std::nullopt;
  const Bytes pc_nonce = crypto::random_bytes(16);
  const std::string host = host_id_of(s.secret);

  const SessionKeys keys = derive_session_keys(*static_secret, *eph_secret, *device_nonce, pc_nonce, host,
                                               device->id, *device_eph, eph.public_uncompressed());
  DeviceSession session;
  session.device_id = device->id;
  session.d2h.key = keys.d2h;
  session.d2h.aad = "d2h";
  session.h2d.key = keys.h2d;
  session.h2d.aad = "h2d";
  nlohmann::json welcome = {{"t", "welcome"},
                            {"eph", crypto::b64url_encode(eph.public_uncompressed())},
                            {"n", crypto::b64url_encode(pc_nonce)}};
  static_secret->fill(0);
  eph_secret->fill(0);
  return std::make_pair(std::move(session), std::move(welcome));
}

}  // namespace qox
