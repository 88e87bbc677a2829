/*
 * Turns plaintext into encrypted frames for a device and back, and wraps them in the JSON the
 * relay routes by connection. Outgoing text goes through the session's h2d cipher, incoming frames
 * through d2h, and each cipher builds its nonce from its own counter. Frames must therefore be
 * sent in the order they were sealed: one sealed but dropped leaves the receiver a count behind.
 */
#include "remote/frames.h"

#include <time.h>

#include <limits>

#include "crypto/encoding.h"
#include "crypto/primitives.h"

namespace qox {

device_clock::time_point device_clock::now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

std::array<std::uint8_t, 12> frame_nonce(std::uint64_t counter) {
  std::array<std::uint8_t, 12> n{};
  // The lowest byte goes last: counter 258 (0x0102) gives n[10] = 1 and n[11] = 2.
  for (int i = 0; i < 8; ++i) n[11 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return n;
}

std::optional<crypto::Bytes> FrameCipher::seal(crypto::ByteView plaintext) {
  // The last counter value is never used: the next one would repeat nonce 0.
  if (counter == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  auto sealed = crypto::aes_gcm_seal(key, frame_nonce(counter), crypto::view_of(aad), plaintext);
  if (sealed) ++counter;
  return sealed;
}

std::optional<crypto::Bytes> FrameCipher::open(crypto::ByteView sealed) {
  if (counter == std::numeric_limits<std::uint64_t>::max() || sealed.size() < 16) return std::nullopt;
  auto plain = crypto::aes_gcm_open(key, frame_nonce(counter), crypto::view_of(aad), sealed);
  if (plain) ++counter;
  return plain;
}

std::string wrap_for_relay(std::uint64_t connection, const nlohmann::json& inner) {
  // The inner value is dumped twice, so its quotes arrive escaped inside "d"; dump throws if a
  // string is not valid UTF-8.
  return nlohmann::json{{"d", inner.dump()}, {"to", connection}}.dump();
}

std::optional<std::string> seal_for_device(std::uint64_t connection, DeviceSession& session,
                                           std::string_view plaintext) {
  auto sealed = session.h2d.seal(crypto::view_of(plaintext));
  if (!sealed) return std::nullopt;
  // Written directly: base64url needs no escaping, and every chat line to
  // every watching device passes here.
  const std::string c = crypto::b64url_encode(*sealed);
  std::string frame;
  // The fixed text takes 38 bytes, leaving 10 for the connection's digits; a longer number only
  // costs a reallocation.
  frame.reserve(c.size() + 48);
  frame += R"({"d":"{\"c\":\")";
  frame += c;
  frame += R"(\",\"t\":\"m\"}","to":)";
  frame += std::to_string(connection);
  frame += '}';
  return frame;
}

std::optional<std::string> open_device_frame(DeviceSession* session, const nlohmann::json& inner) {
  if (!session || !inner.is_object()) return std::nullopt;
  auto c = inner.find("c");
  if (c == inner.end() || !c->is_string()) return std::nullopt;
  auto sealed = crypto::b64url_decode(c->get_ref<const std::string&>());
  // Exactly 16 bytes is a tag alone, an empty plaintext.
  if (!sealed || sealed->size() < 16) return std::nullopt;
  auto plain = session->d2h.open(*sealed);
  if (!plain) return std::nullopt;
  return crypto::text_of(*plain);
}

}  // namespace qox
