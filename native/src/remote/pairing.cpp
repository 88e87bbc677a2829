/*
 * Pairs a device with this PC through a short-lived random code carried in a QR link. remote_pair
 * puts the code in the link and keeps a copy in access.pending_pairing; pair_device later checks
 * the device's MAC against that copy, stores the device in the settings and answers with a MAC
 * made from the same code. There is one pending code at a time, guarded by pairing_mutex, while
 * the settings have settings_mutex. Where both are needed, pairing_mutex is taken first, and a new
 * path must keep that order or risk a deadlock.
 */
#include "remote/pairing.h"

#include <unistd.h>

#include "crypto/encoding.h"
#include "platform/clock.h"
#include "qr/qr_svg.h"
#include "remote/settings.h"
#include "remote/text.h"

namespace qox {

using crypto::Bytes;
using crypto::ByteView;

namespace {

// Seconds, added to now_secs(). A code made at 1000 expires at 1300, and since the check is `now
// >= expires`, second 1299 is the last that works.
constexpr std::uint64_t kCodeLifetime = 300;
constexpr std::size_t kMaxDevices = 12;
constexpr std::size_t kNameChars = 60;

// "wss://…" → "https://…", "ws://…" → "http://…", else empty.
std::string web_address(const std::string& relay) {
  if (relay.rfind("wss://", 0) == 0) return "https://" + relay.substr(6);
  if (relay.rfind("ws://", 0) == 0) return "http://" + relay.substr(5);
  return {};
}

}  // namespace

std::string this_pc_name() {
  char name[256] = {};
  // One byte less than the buffer is offered, so even a name cut at 255 bytes still ends in a
  // zero.
  if (::gethostname(name, sizeof name - 1) != 0) name[0] = 0;
  std::string clean = clean_device_name(name);
  // "Aparelho" is the fallback of clean_device_name, so a PC really named that also becomes "PC".
  return clean == "Aparelho" ? std::string("PC") : clean;
}

std::string host_id(ByteView secret) {
  const auto d = crypto::sha256(secret);
  return crypto::b64url_encode(d);
}

std::string host_id_of(std::string_view secret_text) { return host_id(decode_b64url(secret_text)); }

// A failed decode and an empty text look the same to the caller, so callers that need content
// check the size or parse the result.
Bytes decode_b64url(std::string_view text) {
  auto b = crypto::b64url_decode(text);
  return b ? std::move(*b) : Bytes{};
}

std::optional<crypto::P256PrivateKey> decode_p256_secret(std::string_view key_text) {
  Bytes raw = decode_b64url(key_text);
  if (raw.size() < 24 || raw.size() > 32) {
    crypto::wipe(raw);
    return std::nullopt;
  }
  // Puts back leading zeros, which do not change a big-endian number: 30 decoded bytes get two
  // zeros in front to make the 32 that from_scalar is given.
  Bytes scalar(32 - raw.size(), 0);
  scalar.insert(scalar.end(), raw.begin(), raw.end());
  auto key = crypto::P256PrivateKey::from_scalar(scalar);
  crypto::wipe(raw);
  crypto::wipe(scalar);
  return key;
}

Bytes public_key_bytes(const crypto::P256PrivateKey& key) { return key.public_uncompressed(); }

// The zero bytes keep label and host from running into each other. The order of a and b matters:
// the device's proof uses its key and then its name, the PC's reply uses the PC's key and then the
// device's. The differing labels keep one proof from passing as the other.
crypto::Digest pairing_mac(ByteView code, std::string_view label, std::string_view host, ByteView a, ByteView b) {
  static const std::uint8_t zero = 0;
  const ByteView sep(&zero, 1);
  return crypto::hmac_sha256(code, crypto::concat({crypto::view_of(label), sep, crypto::view_of(host), sep, a, b}));
}

std::string device_id_of(const crypto::P256PublicKey& key) {
  const auto d = crypto::sha256(key.uncompressed());
  return crypto::hex_encode(ByteView(d).first(8));
}

std::string clean_device_name(std::string_view name) {
  std::vector<char32_t> kept;
  for (char32_t cp : code_points(name)) {
    // Bidirectional controls would make the name read as something else.
    if (is_control(cp) || is_bidi_control(cp)) continue;
    kept.push_back(cp);
  }
  // Trimming comes after the cut because the cut can expose a blank: 59 letters, a space and more
  // text are cut to 60 characters, then trimmed to 59.
  std::string clean = trim_white_space(first_graphemes(utf8_of(kept), kNameChars));
  return clean.empty() ? "Aparelho" : clean;
}

// Replaces any earlier offer, but only at the end: a refusal or a failed QR drawing returns before
// pending_pairing is touched, so a code already on display keeps working. The settings lock is
// released before the drawing.
Result<PairingOffer> remote_pair(RemoteAccess& access, std::uint64_t now) {
  Bytes code = crypto::random_bytes(16);
  nlohmann::ordered_json payload;
  {
    std::lock_guard lock(access.settings_mutex);
    const auto& s = access.settings;
    if (!s.enabled || !remote_identity_ok(s)) return fail("ligue o acesso remoto antes de parear um aparelho");
    if (s.devices.size() >= kMaxDevices) return fail("há aparelhos pareados demais; remova um antes");
    payload["h"] = host_id_of(s.secret);
    // The phone names the PC with it, and asks before it trades one PC for
    // another.
    payload["n"] = this_pc_name();
    payload["r"] = s.relay;
    payload["s"] = crypto::b64url_encode(code);
  }
  PairingOffer offer;
  offer.code = "qox1." + crypto::b64url_encode(crypto::view_of(payload.dump()));
  // Read from the payload's own copy, because the settings lock is no longer held here.
  const std::string web = web_address(payload["r"].get<std::string>());
  // Browsers do not send what follows "#" to the server, so opening the link does not hand the
  // code over with the page request.
  offer.link = web + "/#" + offer.code;
  auto svg = qr_svg(offer.link);
  if (!svg) return fail("não consegui desenhar o QR: " + svg.error());
  offer.qr = std::move(*svg);
  offer.expires = now + kCodeLifetime;
  {
    std::lock_guard lock(access.pairing_mutex);
    PairingCode pc;
    std::copy(code.begin(), code.end(), pc.code.begin());
    pc.expires = offer.expires;
    access.pending_pairing = pc;
  }
  crypto::wipe(code);
  return offer;
}

Result<PairingOffer> remote_pair(RemoteAccess& access) { return remote_pair(access, now_secs()); }

void remote_pair_cancel(RemoteAccess& access) {
  std::lock_guard lock(access.pairing_mutex);
  access.pending_pairing.reset();
}

// The public key is checked before the pending code is looked at, so a malformed key does not use
// up an attempt. A missing or wrong-sized MAC does, because it leaves `candidate` empty and counts
// as a wrong proof.
Result<nlohmann::json> pair_device(RemoteAccess& access, const nlohmann::json& message, std::uint64_t now) {
  const nlohmann::json* pub_text = message.is_object() && message.contains("pub") ? &message["pub"] : nullptr;
  if (!pub_text || !pub_text->is_string()) return fail("chave inválida");
  const Bytes pub_bytes = decode_b64url(pub_text->get_ref<const std::string&>());
  auto pub = crypto::P256PublicKey::parse(pub_bytes);
  if (!pub) return fail("chave inválida");

  std::string name;
  if (auto it = message.find("name"); it != message.end() && it->is_string()) name = it->get<std::string>();
  std::optional<Bytes> candidate;
  if (auto it = message.find("mac"); it != message.end() && it->is_string()) {
    Bytes mac = decode_b64url(it->get_ref<const std::string&>());
    if (mac.size() == 32) candidate = std::move(mac);
  }

  Result<nlohmann::json> outcome = nlohmann::json();
  {
    std::lock_guard pairing_lock(access.pairing_mutex);
    auto& pending = access.pending_pairing;
    if (!pending || now >= pending->expires) {
      pending.reset();
      return fail("o código de pareamento não vale mais; gere outro no PC");
    }
    std::lock_guard settings_lock(access.settings_mutex);
    auto& s = access.settings;
    const std::string host = host_id_of(s.secret);
    // The MAC covers the key bytes and the name exactly as the device sent them; the name is
    // cleaned only for storage. Using the cleaned name here would refuse devices whose name needed
    // cleaning.
    const auto expected = pairing_mac(pending->code, "qox-pair-v1", host, pub_bytes, crypto::view_of(name));
    if (!candidate || !crypto::equal_ct(expected, *candidate)) {
      // The fifth wrong proof uses the code up.
      if (++pending->failures > 4) pending.reset();
      return fail("o código de pareamento não confere");
    }
    // A matching proof spends the code, whatever follows.
    const auto code = pending->code;
    pending.reset();
    auto host_key = decode_p256_secret(s.key);
    if (!host_key || !remote_identity_ok(s)) return fail("o acesso remoto está desligado");

    const std::string id = device_id_of(*pub);
    auto before = s;
    // A device pairing again replaces its own entry, so with 12 stored it leaves 11 and passes the
    // limit below.
    std::erase_if(s.devices, [&](const Device& d) { return d.id == id; });
    if (s.devices.size() >= kMaxDevices) return fail("há aparelhos pareados demais; remova um no PC");
    Device d;
    d.id = id;
    d.name = clean_device_name(name);
    d.public_key = crypto::b64url_encode(pub_bytes);
    d.paired_at = now;
    d.last_seen = 0;
    s.devices.push_back(std::move(d));
    // A pairing remote.json does not hold would be gone at the next start:
    // the phone is told it failed instead of "paired".
    if (auto st = write_remote_settings_or_restore(access, std::move(before)); !st) return fail(st.error());
    const Bytes host_pub = public_key_bytes(*host_key);
    const auto proof = pairing_mac(code, "qox-paired-v1", host, host_pub, pub_bytes);
    outcome = nlohmann::json{{"t", "paired"},
                             {"pub", crypto::b64url_encode(host_pub)},
                             {"dev", id},
                             {"mac", crypto::b64url_encode(proof)}};
  }
  // Reached only after a saved pairing, with both locks already released.
  emit_remote(access);
  return outcome;
}

Result<nlohmann::json> pair_device(RemoteAccess& access, const nlohmann::json& message) {
  return pair_device(access, message, now_secs());
}

}  // namespace qox
