#pragma once
// Device sessions and their encrypted frames: one AES-256-GCM key, label and
// frame counter per direction. The counter is the nonce, so a frame that
// was lost, repeated, reordered or forged fails to open, and so does every
// later one: the device has to open a new session.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>

#include "crypto/bytes.h"

namespace qox {

/// One direction of a device session.
struct FrameCipher {
  std::array<std::uint8_t, 32> key{};
  std::string aad;             ///< "h2d" (host to device) or "d2h" (device to host)
  std::uint64_t counter = 0;   ///< frames sealed or opened so far

  /// Seals the plaintext under nonce 0x00000000‖counter (big-endian) with
  /// the label as additional data: ciphertext‖tag. The counter moves only
  /// on success.
  std::optional<crypto::Bytes> seal(crypto::ByteView plaintext);
  /// Opens a sealed frame with the current counter; the counter moves only
  /// on success.
  std::optional<crypto::Bytes> open(crypto::ByteView sealed);
};

/// The 12-byte nonce of frame `counter`: four zero bytes, then the counter
/// big-endian.
std::array<std::uint8_t, 12> frame_nonce(std::uint64_t counter);

/// Time since boot, sleep included (CLOCK_BOOTTIME): a request's deadline
/// keeps running while the computer sleeps or the program is held.
struct device_clock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<device_clock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

/// One paired device's session on one relay connection.
struct DeviceSession {
  std::string device_id;
  FrameCipher d2h;  ///< frames from the device
  FrameCipher h2d;  ///< frames to the device
  std::set<std::string> watched;  ///< chat keys whose lines this connection receives
  bool touched = false;           ///< the first frame opened
  /// When "hello" opened it: a session that is not touched soon after is
  /// dropped (only the paired device can make the first frame open).
  std::chrono::steady_clock::time_point opened{};
  /// When the welcome went out: the device counts its requests' deadlines
  /// from when the welcome came in, which is later, so a deadline measured
  /// from here never falls after the device's own (the two clocks are never
  /// compared).
  device_clock::time_point welcomed{};
  /// The ids of the requests this session already ran, oldest first (at
  /// most kRememberedIds): a repeated one runs nothing.
  std::deque<std::string> ran_ids;
  std::unordered_set<std::string> ran_id_set;
};

/// Request ids remembered per device session.
inline constexpr std::size_t kRememberedIds = 4096;

/// {"d": the inner value as JSON text, "to": connection}, as JSON text.
std::string wrap_for_relay(std::uint64_t connection, const nlohmann::json& inner);

/// The relay frame carrying `plaintext` sealed for the device:
/// {"d": "{\"c\":…,\"t\":\"m\"}", "to": connection}; nothing when sealing
/// fails (nothing is sent then).
std::optional<std::string> seal_for_device(std::uint64_t connection, DeviceSession& session,
                                           std::string_view plaintext);

/// The plaintext of an inner "m" frame from the device, or nothing: no
/// session, "c" not a string, not strict base64url, shorter than a tag,
/// or a tag that does not match under the expected counter.
std::optional<std::string> open_device_frame(DeviceSession* session, const nlohmann::json& inner);

}  // namespace qox
