#pragma once
// Finding, downloading, verifying and installing a newer signed release.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace qox::update {

/// Where releases come from and what they must be signed with.
struct UpdaterConfig {
  std::string manifest_url;  ///< ends in "/updates/latest.json"
  std::string public_key;    ///< minisign public key text (two lines, or the key line)
  std::string current_version;
  std::string platform;      ///< key of this platform in the manifest, e.g. "linux-x86_64"
  long manifest_timeout_secs = 60;
  long download_timeout_secs = 600;
};

/// The compiled-in settings: the build's update address and key, this
/// program's version and platform. Fails with the updater's text when the
/// build carries no valid key.
Result<UpdaterConfig> compiled_config();

/// This machine's platform key in the manifest ("linux-" + machine name).
std::string platform_key();

/// A release the manifest offers for this platform.
struct Release {
  std::string version;
  std::string notes;  ///< trimmed
  std::string url;
  std::string signature;  ///< the .minisig text
};

/// Semantic-version order: -1, 0 or 1; nothing when either is not a version.
std::optional<int> compare_versions(const std::string& a, const std::string& b);

/// Reads a manifest and returns the release it offers for `config.platform`
/// when its version is greater than the running one, else nothing.
Result<std::optional<Release>> read_manifest(const std::string& text, const UpdaterConfig& config);

/// Asks the update server (the manifest) for a newer release.
Result<std::optional<Release>> check(const UpdaterConfig& config);

/// Downloads the release's asset and verifies its signature; the verified
/// bytes, never anything unverified.
Result<std::string> download_and_verify(const UpdaterConfig& config, const Release& release);

/// Replaces `exe` with the verified bytes by a rename in its own folder.
Status replace_executable(const std::filesystem::path& exe, const std::string& bytes);

/// Removes what an update killed while writing left beside `exe`
/// ("<exe>.update-<mark>" of a writer that no longer runs, writer_mark);
/// each is logged.
void sweep_stale_update(const std::filesystem::path& exe);

/// Starts `exe` again in place of this process with `args` (argv[0] included).
/// Returns only when the system refused, with its text.
Error reexec(const std::filesystem::path& exe, const std::vector<std::string>& args);

}  // namespace qox::update
