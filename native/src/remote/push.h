#pragma once
// Web push: push.json (the VAPID key and the subscriptions), the notices sent
// to every subscribed browser or phone (RFC 8030 delivery, RFC 8292 VAPID,
// RFC 8291 "aes128gcm" encryption), and the device operations that fetch
// the key and add or withdraw a subscription.
//
// Locks: `mutex` (the store lock) guards `file` and is never held while
// another lock is taken or a request goes out; `notice_mutex` guards
// `last_notice`.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.h"
#include "crypto/p256.h"
#include "platform/result.h"
#include "records/remote_records.h"

namespace qox {

class RemoteHost;

/// The last notice sent: title, a line feed and the prepared body, and when.
struct LastNotice {
  std::string text;
  std::uint64_t at = 0;
};

/// Web push: push.json's key and subscribed devices.
struct PushState {
  std::filesystem::path path;  ///< push.json
  std::mutex mutex;
  PushFile file;

  std::mutex notice_mutex;
  LastNotice last_notice;

  /// The limit of one whole push request; tests shorten it.
  std::chrono::milliseconds send_limit{20000};
};

inline constexpr std::size_t kPushDeviceLimit = 12;
inline constexpr std::uint64_t kPushRepeatWindow = 45;

/// What `push_to_devices` did.
struct PushOutcome {
  std::uint64_t sent = 0;
  std::vector<std::string> errors;
  /// The same notice went out less than 45 seconds ago: nothing was sent.
  bool held_back = false;
};

/// How one push request ended.
struct PushDelivery {
  enum class Kind { sent, gone, failed } kind = Kind::failed;
  std::string error;  ///< for failed
};

/// The body as it is sent: white-space runs made single blanks, at most 280
/// characters.
std::string prepare_push_body(std::string_view body);
/// The compact JSON text {"body","tag","title"}.
std::string push_payload(const std::string& title, const std::string& body, const std::string& tag);

/// The endpoint cut before its third "/" (scheme, "//" and host).
std::string push_audience(std::string_view endpoint);
/// The VAPID JSON Web Token for an audience, valid 12 hours from `now`.
std::string vapid_token(const crypto::P256PrivateKey& key, const std::string& audience, std::uint64_t now);
/// The "authorization" header value: "vapid t=<token>, k=<public key>".
std::string vapid_authorization(const crypto::P256PrivateKey& key, const std::string& audience, std::uint64_t now);

/// The RFC 8291 message body for the subscription: the 16-byte salt, record
/// size 4096, the 65-byte ephemeral public key, and the payload with its
/// 0x02 delimiter sealed as one AES-128-GCM record.
Result<crypto::Bytes> encrypt_push_payload(const Sub& sub, crypto::ByteView payload, crypto::ByteView salt,
                                           const crypto::P256PrivateKey& ephemeral);

/// One POST to the push service (a fresh libcurl handle, the system's proxy
/// and certificates), limited to `limit` as a whole. 2xx: sent; 404, 410:
/// gone; otherwise the failure's text.
PushDelivery send_web_push(const std::string& endpoint, const std::string& authorization, crypto::ByteView body,
                           std::chrono::milliseconds limit = std::chrono::seconds(20));

/// The VAPID key; a missing or damaged one is replaced by a new key and then
/// every subscription is dropped (they belong to the old key). Never fails.
crypto::P256PrivateKey ensure_push_key(PushState& state);
/// Removes the subscriptions with exactly this endpoint and saves; when
/// push.json refuses the change, nothing is removed and the save's error
/// is the answer.
Status forget_push_device(PushState& state, const std::string& endpoint);
/// Removes the subscriptions the paired device made, or every one when
/// `all` (no paired device is left to be told anything), and saves; a
/// refused save removes nothing and is the answer.
Status forget_device_subscriptions(PushState& state, const std::string& device, bool all);
/// The subscriptions as they are now (a copy).
std::vector<Sub> push_subscriptions(PushState& state);
/// Puts back subscriptions taken out by a change that could not be
/// finished, and saves.
Status restore_push_subscriptions(PushState& state, std::vector<Sub> devices);

/// Sends the notice to every subscription, one after the other; blocks
/// until all are done. A repeat of the last notice within 45 seconds sends
/// nothing.
PushOutcome push_to_devices(PushState& state, const std::string& title, const std::string& body,
                            const std::string& tag, std::uint64_t now);
/// The push thread's body: sends and logs each failure.
void push_thread(PushState& state, const std::string& title, const std::string& body, const std::string& tag);
/// Sends the notice on a thread of its own and returns at once.
void notify_devices(std::shared_ptr<PushState> state, std::string title, std::string body, std::string tag);

/// "push_devices": the names in stored order, "aparelho" for an empty one.
std::vector<std::string> push_device_names(PushState& state);
/// "push_test": the answer text, or the error text.
Result<std::string> push_test(PushState& state, std::uint64_t now);

/// Whether the endpoint is an https address of an accepted push service.
bool push_service_allowed(std::string_view endpoint);
/// Device operation "push_key": {"key": the VAPID public key, base64url}.
nlohmann::json push_key(PushState& state);
/// Device operation "push_subscribe": checks, tries the encryption, keeps
/// the subscription (newest last, at most 12) tied to `device`, the paired
/// device that asked; {"devices": count}. Emits "remote" through the host
/// when it is given. `still_paired`, when given, is asked once the
/// subscription is in: a device removed meanwhile takes it out again (the
/// removal sweeps the device's subscriptions after the device is gone, so
/// one of the two always sees the other). A refused save keeps nothing and
/// is the answer.
Result<nlohmann::json> push_subscribe(PushState& state, RemoteHost* host, const nlohmann::json& args,
                                      const std::string& device = {},
                                      const std::function<bool()>& still_paired = {});
/// Device operation "push_forget": null; emits "remote". A refused save
/// removes nothing and is the answer.
Result<nlohmann::json> push_forget(PushState& state, RemoteHost* host, const nlohmann::json& args);

}  // namespace qox
