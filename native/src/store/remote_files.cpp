/*
 * Loads and saves three separate files through the shared stored-file helpers. Remote settings and
 * accounts are written indented with the `json_tmp` temporary name, the push store compact with
 * the default one.
 */
#include "store/remote_files.h"

#include "store/stored_file.h"

namespace qox {

RemoteSettings load_remote_settings(const std::filesystem::path& path) {
  return load_stored<RemoteSettings>(path);
}

Status save_remote_settings(const std::filesystem::path& path, const RemoteSettings& settings) {
  return write_stored(path, json::write(settings, json::Style::pretty), TmpName::json_tmp);
}

PushFile load_push_store(const std::filesystem::path& path) { return load_stored<PushFile>(path); }

std::string serialize_push_store(const PushFile& file) { return json::write(file); }

Status save_push_store(const std::filesystem::path& path, const PushFile& file) {
  return write_stored(path, serialize_push_store(file));
}

std::vector<Account> load_accounts(const std::filesystem::path& path) {
  // On disk the list sits inside an `AccountsFile` record; callers see just the vector, and
  // `save_accounts` wraps it again.
  return load_stored<AccountsFile>(path).accounts;
}

Status save_accounts(const std::filesystem::path& path, const std::vector<Account>& accounts) {
  return write_stored(path, json::write(AccountsFile{accounts}, json::Style::pretty), TmpName::json_tmp);
}

}  // namespace qox
