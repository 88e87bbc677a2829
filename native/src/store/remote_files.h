#pragma once
// remote.json (remote access), push.json (web push) and accounts.json
// (deploy accounts). remote.json and push.json keep the PC's keys in their
// own format, so they are written with mode 0600 like every stored file.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/result.h"
#include "records/remote_records.h"

namespace qox {

/// remote.json, or remote access off with nothing stored.
RemoteSettings load_remote_settings(const std::filesystem::path& path);
/// Writes remote.json pretty through remote.json.tmp and a rename; the
/// caller holds the remote-access settings lock.
Status save_remote_settings(const std::filesystem::path& path, const RemoteSettings& settings);

/// push.json, or an empty key and no subscriptions.
PushFile load_push_store(const std::filesystem::path& path);
/// The compact JSON text of push.json.
std::string serialize_push_store(const PushFile& file);
/// Writes push.json compact; the caller holds the push lock.
Status save_push_store(const std::filesystem::path& path, const PushFile& file);

/// The accounts of accounts.json, or none.
std::vector<Account> load_accounts(const std::filesystem::path& path);
/// Writes accounts.json pretty through accounts.json.tmp and a rename; the
/// caller holds the accounts lock.
Status save_accounts(const std::filesystem::path& path, const std::vector<Account>& accounts);

}  // namespace qox
