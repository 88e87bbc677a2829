#pragma once
// The records of remote.json (remote access and paired devices), push.json
// (web push key and subscriptions) and accounts.json (deploy accounts).
// remote.json and push.json hold keys: they are written with mode 0600.
#include <cstdint>
#include <string>
#include <vector>

#include "json/record.h"
#include "records/enums.h"

namespace qox {

/// A paired device.
struct Device {
  std::string id;          ///< 16 lower-case hex digits
  std::string name;
  std::string public_key;  ///< JSON key "public": SEC1 bytes, base64url
  std::uint64_t paired_at = 0;
  std::uint64_t last_seen = 0;  ///< 0 while never seen since pairing

  bool operator==(const Device&) const = default;
};
const json::RecordDesc<Device>& json_record(json::Tag<Device>);

/// The root of remote.json.
struct RemoteSettings {
  bool enabled = false;
  std::string relay;
  std::string secret;  ///< the PC's secret at the relay
  std::string key;     ///< the PC's long-term P-256 private key
  std::vector<Device> devices;

  bool operator==(const RemoteSettings&) const = default;
};
const json::RecordDesc<RemoteSettings>& json_record(json::Tag<RemoteSettings>);

/// One web-push subscription.
struct Sub {
  std::string endpoint;
  std::string p256dh;
  std::string auth;
  std::string name;
  /// The paired device that subscribed (its id); removing the device
  /// removes its subscriptions. Empty for subscriptions kept from before.
  std::string device;

  bool operator==(const Sub&) const = default;
};
const json::RecordDesc<Sub>& json_record(json::Tag<Sub>);

/// The root of push.json.
struct PushFile {
  std::string key;  ///< VAPID private key, 64 lower-case hex digits; empty while none
  std::vector<Sub> devices;

  bool operator==(const PushFile&) const = default;
};
const json::RecordDesc<PushFile>& json_record(json::Tag<PushFile>);

/// A project of a deploy account.
struct Project {
  std::string name;
  std::string id;
  std::string team;
  std::string team_name;

  bool operator==(const Project&) const = default;
};
const json::RecordDesc<Project>& json_record(json::Tag<Project>);

/// A connected Vercel or Supabase account. Its token is not here.
struct Account {
  std::string id;
  Provider kind = Provider::supabase;
  std::string label;
  std::string who;
  std::uint64_t added = 0;
  std::uint64_t refreshed = 0;
  std::vector<Project> projects;

  bool operator==(const Account&) const = default;
};
const json::RecordDesc<Account>& json_record(json::Tag<Account>);

/// The root of accounts.json.
struct AccountsFile {
  std::vector<Account> accounts;

  bool operator==(const AccountsFile&) const = default;
};
const json::RecordDesc<AccountsFile>& json_record(json::Tag<AccountsFile>);

}  // namespace qox
