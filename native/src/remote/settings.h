#pragma once
// Remote access settings and status: remote.json, the relay address rule,
// the status snapshot, "remote_set" and "remote_forget", and the restart of
// the relay link.
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "records/results.h"
#include "remote/remote_access.h"

namespace qox {

/// True when the address may be used as relay address: "ws://" only to the
/// local machine (localhost, 127.0.0.1, [::1], optionally with ":port"),
/// otherwise "wss://" and a host; at most 200 bytes, no trailing "/", no
/// control or white-space character, none of '"', '#', '<', '>', '?'.
bool relay_address_ok(std::string_view address);

/// The text of every refused relay address.
inline constexpr const char* kRelayAddressError = "o endereço do servidor deve começar com wss://";

/// The settings hold a usable identity: the key decodes as a P-256 secret
/// and the secret as the 32 bytes it is made as.
bool remote_identity_ok(const RemoteSettings& settings);

/// The status for the page: enabled, relay, online and the devices without
/// their keys, each marked connected while it has a live session.
RemoteStatus remote_status_snapshot(RemoteAccess& access);

/// Writes remote.json; the caller holds settings_mutex. A failure is logged
/// and given as "não consegui salvar: <reason>"; the settings in memory stay.
Status write_remote_settings(RemoteAccess& access);
/// The same write for a change someone is answered about: when remote.json
/// refuses it, the settings go back to `before` (what the file holds).
Status write_remote_settings_or_restore(RemoteAccess& access, RemoteSettings before);

/// "remote_set": stores the switch and the trimmed relay address (refused
/// with kRelayAddressError), makes a new identity when switching on without
/// a usable one, clears the pairing code and restarts the relay link. When
/// remote.json refuses the change, nothing changes and the save's error is
/// the answer.
Result<RemoteStatus> remote_set(const std::shared_ptr<RemoteAccess>& access, bool enabled, std::string relay);

/// "remote_forget": removes the device, asks the relay link to drop its
/// connections and emits "remote". When remote.json refuses the change the
/// device stays paired and the save's error is the answer.
Result<RemoteStatus> remote_forget(RemoteAccess& access, const std::string& id);

/// Whether a device of this id is paired now. Device requests ask it when
/// they run, not only when their session opened: a device removed meanwhile
/// can do nothing more.
bool device_paired(RemoteAccess& access, const std::string& id);

/// Stops the running relay thread, if any, resets the link's state (online,
/// live sessions, connected devices) and starts a new one through
/// `relay_starter` when remote access is on with a valid address and
/// identity.
void restart_relay(const std::shared_ptr<RemoteAccess>& access);
/// Stops the relay thread and waits until it, and every one stopped before,
/// has ended (their requests still running included): nothing of them
/// outlives this call. Not on a relay thread.
void stop_relay(const std::shared_ptr<RemoteAccess>& access);

/// Posts a message to the running relay link; dropped when none runs.
void send_to_relay(RemoteAccess& access, RelayMessage message);

/// Emits "remote" through the host, when there is one.
void emit_remote(RemoteAccess& access);

}  // namespace qox
