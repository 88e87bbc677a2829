#pragma once
// What the relay link does with each thing it serves: a frame from the relay
// (device connections coming and going, pairing, session opening, encrypted
// requests), a request's reply, a forgotten device and a chat line. All of
// it runs on the relay thread, which alone owns the device sessions; each
// handler returns the frames to send, in order.
#include <chrono>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "remote/frames.h"
#include "remote/rate.h"
#include "remote/remote_access.h"

namespace qox {

/// Relay connection number → the device session opened on it.
using DeviceSessions = std::map<std::uint64_t, DeviceSession>;

/// At most this many live device sessions on one relay link. Sessions not
/// yet touched never count: anyone who knows the host and device ids can
/// say "hello", only the device can make its first frame open.
inline constexpr std::size_t kMaxDeviceSessions = 16;
/// At most this many sessions waiting for their first frame; a new one
/// pushes the oldest out.
inline constexpr std::size_t kMaxPendingSessions = 16;
/// A session whose first frame has not opened by then is dropped.
inline constexpr std::chrono::milliseconds kPendingSessionLimit{10000};
/// At most this many chats watched by one device session.
inline constexpr std::size_t kMaxWatchedChats = 32;
/// Replies and chat lines above this many bytes of JSON text never go out.
inline constexpr std::size_t kMaxRelayPlaintext = 700000;

inline constexpr const char* kNotPairedText = "este aparelho não está pareado com este PC";
inline constexpr const char* kSessionEndedText = "sessão encerrada; conecte de novo";
inline constexpr const char* kBusyText = "este PC está com aparelhos demais conectados; tente de novo daqui a pouco";
inline constexpr const char* kReplyTooLargeText = "a resposta ficou grande demais para o acesso remoto";
inline constexpr const char* kLateText = "o pedido chegou ao PC depois do prazo e não foi feito; tente de novo";
/// The answer to a request whose id already came in this session: it is
/// not run again.
inline constexpr const char* kAlreadyDoneText = "já feito";

/// "hello" and "pair" cost key agreement: at most this many are taken per
/// second on one relay link (and this many at once); the others get no
/// answer at all.
inline constexpr double kOpenRate = 20;
inline constexpr double kOpenBurst = 40;
/// Refusals sent per second on one relay link (and at once); beyond them a
/// refused frame gets no answer.
inline constexpr double kRefusalRate = 20;
inline constexpr double kRefusalBurst = 40;
/// A request's "at" and "wait" above this are not a deadline.
inline constexpr std::uint64_t kLongestWaitMs = 7ull * 24 * 3600 * 1000;

/// What one relay session keeps so that a flood of openings or forged frames
/// costs little: the openings and refusals it still takes, and one log line
/// per kind of refused or forged frame at most every 10 seconds.
struct RelayGuard {
  TokenBucket opens{kOpenRate, kOpenBurst};
  TokenBucket refusals{kRefusalRate, kRefusalBurst};
  /// Connections whose hello named a removed device and was refused outside
  /// the allowance: once per connection, so a flood of them is held by it.
  std::set<std::uint64_t> told_removed;
  RateLog log;
  /// Where the lines go; write_log when empty.
  std::function<void(const std::string&)> write;
};

/// One request of a device, to run off the relay thread.
struct DeviceRequest {
  std::string cmd;
  nlohmann::json args;  ///< null when absent
  nlohmann::json id;    ///< null when absent
  std::uint64_t connection = 0;
  std::string device;  ///< the paired device's id
  /// Past this the device has given up on the request: it is not run.
  std::optional<device_clock::time_point> deadline;
};

/// What serving one thing produced.
struct RelayOutcome {
  std::vector<std::string> frames;       ///< to send, in order
  std::optional<DeviceRequest> request;  ///< to start before the frames go out
  /// Chats that no live session watches any more: "chat_leave" is run for
  /// each, off the relay thread.
  std::vector<std::string> chats_to_leave;
};

/// JSON text that never throws: invalid UTF-8 becomes U+FFFD.
std::string relay_json_text(const nlohmann::json& value);

/// wrap_for_relay of {"t": "no", "why": text}.
std::string refuse_device(std::uint64_t connection, std::string_view why);
/// The value wrapped for the device, or the refusal with the error text.
std::string reply_or_refuse(std::uint64_t connection, const Result<nlohmann::json>& value);
/// The opened session when fewer than kMaxDeviceSessions live ones are held.
std::optional<DeviceSession> take_device_session(DeviceSession opened, std::size_t held);

/// The plaintext of a reply: {"id","ok":true,"result"} or {"error","id","ok":false},
/// replaced by the too-large error above kMaxRelayPlaintext bytes.
std::string reply_plaintext(const nlohmann::json& id, const Result<nlohmann::json>& result);

/// {"ev":"chat","key":K,"line":L} with the line inserted as it stands.
std::string chat_event_text(std::string_view key, std::string_view line);

/// The first good frame of a device session: one more live session of the
/// device, last_seen set and remote.json written, "remote" emitted.
void touch_device(RemoteAccess& access, const std::string& device_id);

/// Ends the session on `connection`, if any. A live one is uncounted,
/// "remote" is emitted and the chats that no other live session watches are
/// added to `chats_to_leave` (the caller runs "chat_leave" for them off the
/// relay thread).
void device_gone(RemoteAccess& access, DeviceSessions& sessions, std::uint64_t connection,
                 std::vector<std::string>& chats_to_leave);

/// One text from the relay other than {"relay":"ready"}. With a guard,
/// openings and refusals are rate-limited and refused or forged frames
/// logged. A request carries "at" (milliseconds since the device's session
/// began, by the device's clock) and "wait" (how much longer it waits for
/// the answer): one past that is answered with kLateText and not run, and
/// one whose id already came in the session runs nothing and is answered
/// with kAlreadyDoneText.
RelayOutcome handle_relay_frame(RemoteAccess& access, DeviceSessions& sessions, std::string_view text,
                                RelayGuard* guard = nullptr);

/// A reply taken from the relay queue: the sealed frame for its live
/// session, or nothing.
std::optional<std::string> handle_reply(DeviceSessions& sessions, const RelayReply& reply);

/// A forgotten device: every session of it ended, then a "drop" for each
/// of its connections.
RelayOutcome handle_forget(RemoteAccess& access, DeviceSessions& sessions, const RelayForget& forget);

/// Drops the sessions opened at least `limit` before `now` whose first frame
/// never came, with a "drop" for each connection.
RelayOutcome expire_pending_sessions(RemoteAccess& access, DeviceSessions& sessions,
                                     std::chrono::steady_clock::time_point now,
                                     std::chrono::steady_clock::duration limit = kPendingSessionLimit);
/// When the oldest session still waiting for its first frame expires.
std::optional<std::chrono::steady_clock::time_point> next_pending_expiry(
    const DeviceSessions& sessions, std::chrono::steady_clock::duration limit = kPendingSessionLimit);

/// A chat line: one sealed frame per live session watching the chat.
std::vector<std::string> send_chat_event_to_devices(DeviceSessions& sessions, const RelayChatEvent& event);

/// {"ev":"chat","key":K,"lines":[L1,L2,…]} with the lines inserted as they
/// stand: the lines that waited for a device that fell behind, in one frame.
std::string chat_lines_event_text(std::string_view key, const std::vector<std::string>& lines);
/// Several lines of one chat (their JSON texts, together within
/// kMaxRelayPlaintext): one sealed frame per live session watching it.
std::vector<std::string> send_chat_lines_to_devices(DeviceSessions& sessions, const std::string& key,
                                                    const std::vector<std::string>& lines);
/// {"ev":"reload","key":K} to every live session watching the chat: lines of
/// it were dropped, the device loads it again.
std::vector<std::string> send_chat_reload_to_devices(DeviceSessions& sessions, const RelayChatReload& reload);

/// The frame that tells the relay a device opened its session.
std::string accept_frame(std::uint64_t connection);

}  // namespace qox
