/*
 * Changes to remote access go through memory, then remote.json, then the relay link. remote_set
 * and remote_forget copy the settings, edit them under settings_mutex and write them, with the
 * copy put back if the write fails. They turn to the relay once that lock is released, since
 * restart_relay takes settings_mutex while holding relay_mutex and the opposite order could
 * deadlock. Replaced relay threads are kept in stopped_relays until a later restart or stop_relay
 * joins them.
 */
#include "remote/settings.h"

#include "crypto/encoding.h"
#include "crypto/primitives.h"
#include "platform/utf8.h"
#include "remote/pairing.h"
#include "remote/text.h"
#include "store/remote_files.h"
#include "store/stored_file.h"

namespace qox {

bool relay_address_ok(std::string_view a) {
  bool local = false;
  for (std::string_view base : {"ws://localhost", "ws://127.0.0.1", "ws://[::1]"}) {
    if (a == base || (a.size() > base.size() && a.substr(0, base.size()) == base && a[base.size()] == ':')) {
      local = true;
    }
  }
  // These checks come before the local result is used, so local addresses must pass them too.
  if (a.size() > 200 || (!a.empty() && a.back() == '/')) return false;
  if (!valid_utf8(a)) return false;
  for (char32_t cp : code_points(a)) {
    if (is_control(cp) || is_white_space(cp)) return false;
    if (cp == '"' || cp == '#' || cp == '<' || cp == '>' || cp == '?') return false;
  }
  if (local) return true;
  return a.size() > 6 && a.substr(0, 6) == "wss://";
}

bool remote_identity_ok(const RemoteSettings& s) {
  if (!decode_p256_secret(s.key)) return false;
  auto secret = crypto::b64url_decode(s.secret);
  return secret && secret->size() == 32;
}

RemoteStatus remote_status_snapshot(RemoteAccess& access) {
  RemoteStatus st;
  // Both locks are held together so that the device list and the connected marks belong to the
  // same moment. The mutexes are not recursive: a caller already holding either one must not call
  // this.
  std::lock_guard settings_lock(access.settings_mutex);
  std::lock_guard devices_lock(access.devices_mutex);
  st.enabled = access.settings.enabled;
  st.relay = access.settings.relay;
  st.online = access.online.load();
  for (const auto& d : access.settings.devices) {
    DeviceView v;
    v.id = d.id;
    v.name = d.name;
    v.paired_at = d.paired_at;
    v.last_seen = d.last_seen;
    v.connected = access.connected_devices.count(d.id) > 0;
    st.devices.push_back(std::move(v));
  }
  return st;
}

Status write_remote_settings(RemoteAccess& access) {
  if (auto st = save_remote_settings(access.settings_path, access.settings); !st)
    return save_failed(access.settings_path, st.error());
  return {};
}

// The caller holds settings_mutex from before it made the copy until this returns; otherwise
// restoring the copy could undo another thread's change.
Status write_remote_settings_or_restore(RemoteAccess& access, RemoteSettings before) {
  auto st = write_remote_settings(access);
  if (!st) access.settings = std::move(before);
  return st;
}

Result<RemoteStatus> remote_set(const std::shared_ptr<RemoteAccess>& access, bool enabled, std::string relay) {
  relay = trim_white_space(relay);
  while (!relay.empty() && relay.back() == '/') relay.pop_back();
  // An empty address passes just when switching off; switching on needs a valid one.
  if ((enabled || !relay.empty()) && !relay_address_ok(relay)) return fail(kRelayAddressError);
  {
    std::lock_guard lock(access->settings_mutex);
    auto before = access->settings;
    auto& s = access->settings;
    s.enabled = enabled;
    s.relay = relay;
    // A key that does not decode, or a secret that does not (every such
    // secret would give the same host id), gets a new identity, both parts
    // together; a usable one is kept across switching off and on.
    if (enabled && !remote_identity_ok(s)) {
      auto secret = crypto::random_bytes(32);
      s.secret = crypto::b64url_encode(secret);
      crypto::wipe(secret);
      s.key = crypto::b64url_encode(crypto::P256PrivateKey::generate().scalar());
    }
    // A choice remote.json refuses changes nothing: the link keeps running
    // as the file says it should.
    if (auto st = write_remote_settings_or_restore(*access, std::move(before)); !st) return fail(st.error());
  }
  {
    // settings_mutex is already released here, as the lock order puts pairing_mutex before it.
    std::lock_guard lock(access->pairing_mutex);
    access->pending_pairing.reset();
  }
  restart_relay(access);
  return remote_status_snapshot(*access);
}

Result<RemoteStatus> remote_forget(RemoteAccess& access, const std::string& id) {
  {
    std::lock_guard lock(access.settings_mutex);
    auto before = access.settings;
    auto& devices = access.settings.devices;
    // The count tells whether the id was known. An unknown id is not added to removed_devices,
    // though the write, the post and the event still follow.
    const bool removed = std::erase_if(devices, [&](const Device& d) { return d.id == id; }) > 0;
    if (auto st = write_remote_settings_or_restore(access, std::move(before)); !st) return fail(st.error());
    if (removed) access.removed_devices.insert(id);
  }
  // By now the device is gone from the settings, so a new hello from it finds no match while the
  // link drops its old connections.
  send_to_relay(access, RelayForget{id});
  emit_remote(access);
  return remote_status_snapshot(access);
}

bool device_paired(RemoteAccess& access, const std::string& id) {
  std::lock_guard lock(access.settings_mutex);
  for (const auto& d : access.settings.devices) {
    if (d.id == id) return true;
  }
  return false;
}

void restart_relay(const std::shared_ptr<RemoteAccess>& access) {
  std::lock_guard relay_lock(access->relay_mutex);
  // An old thread is not waited for here: it sees its stop at its next
  // wake-up and is joined by a later restart or by stop_relay.
  std::erase_if(access->stopped_relays, [](const RelayControl& c) {
    // A control that cannot tell whether its thread has ended stays in the list for stop_relay.
    // Joining just the ended ones keeps this call from waiting with relay_mutex held.
    if (!c.ended || !c.ended()) return false;
    if (c.join) c.join();
    return true;
  });
  if (access->relay_control) {
    if (access->relay_control.stop) access->relay_control.stop();
    access->stopped_relays.push_back(std::move(access->relay_control));
    // A moved-from std::function may still test as set, so the control is emptied explicitly. If
    // no new thread is started below, send_to_relay then drops its messages.
    access->relay_control = RelayControl{};
  }
  access->online = false;
  access->live_sessions = 0;
  {
    std::lock_guard lock(access->devices_mutex);
    access->connected_devices.clear();
  }
  {
    std::lock_guard lock(access->settings_mutex);
    const auto& s = access->settings;
    if (!s.enabled || !relay_address_ok(s.relay) || !remote_identity_ok(s)) return;
  }
  // The starter runs with relay_mutex held and must not call send_to_relay or restart_relay on
  // this thread.
  if (access->relay_starter) access->relay_control = access->relay_starter(access);
}

void stop_relay(const std::shared_ptr<RemoteAccess>& access) {
  std::vector<RelayControl> ending;
  {
    std::lock_guard relay_lock(access->relay_mutex);
    if (access->relay_control.stop) access->relay_control.stop();
    if (access->relay_control) ending.push_back(std::move(access->relay_control));
    access->relay_control = RelayControl{};
    // These were told to stop when restart_relay replaced them and now need only the join.
    for (auto& c : access->stopped_relays) ending.push_back(std::move(c));
    access->stopped_relays.clear();
    access->online = false;
  }
  // The joins come after relay_mutex is released: a thread that needs it to finish, for example in
  // send_to_relay, could otherwise never end.
  for (auto& c : ending) {
    if (c.join) c.join();
  }
}

void send_to_relay(RemoteAccess& access, RelayMessage message) {
  // Holding the mutex during the post keeps a restart from replacing the control in the middle of
  // the call.
  std::lock_guard lock(access.relay_mutex);
  if (access.relay_control.post) access.relay_control.post(std::move(message));
}

void emit_remote(RemoteAccess& access) {
  if (access.host) access.host->emit_remote();
}

}  // namespace qox
