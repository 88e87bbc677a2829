#pragma once
// Machine operations over SSH: small POSIX shell scripts sent through the
// OpenSSH client on its standard input, authenticated by the key the person
// already uses in the terminal.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "platform/result.h"
#include "records/settings_records.h"

namespace qox::server {

/// One watched systemd unit as the probe read it.
struct ServiceStatus {
  std::string name;
  bool found = true;
  std::string active;  ///< ActiveState, empty when not reported
  std::string sub;     ///< SubState
  std::optional<uint64_t> mem_bytes;
  std::optional<uint64_t> since;  ///< seconds since it became active

  bool operator==(const ServiceStatus&) const = default;
};
const json::RecordDesc<ServiceStatus>& json_record(json::Tag<ServiceStatus>);

/// The answer of "server_status".
struct MachineStatus {
  std::string host;
  std::string os;
  uint64_t uptime = 0;
  double load = 0;
  uint32_t cpus = 0;
  uint64_t mem_total_kb = 0;
  uint64_t mem_avail_kb = 0;
  uint64_t disk_total_kb = 0;
  uint64_t disk_used_kb = 0;
  bool reboot_required = false;
  std::vector<ServiceStatus> services;
  uint64_t at = 0;

  bool operator==(const MachineStatus&) const = default;
};
const json::RecordDesc<MachineStatus>& json_record(json::Tag<MachineStatus>);

/// How ssh is run: the program (looked up on PATH when it has no "/") and
/// the time after which a call is given up and ssh is killed.
struct SshOptions {
  std::string program = "ssh";
  std::chrono::milliseconds limit = std::chrono::seconds(120);
};

/// Runs `script` on `target` (already checked) with `sh -s`, the script on
/// ssh's standard input; answers its standard output, or the error text
/// taken from its standard error and exit code.
Result<std::string> run_ssh_script(const std::string& target, const std::string& script,
                                   const SshOptions& options = {});

/// The status probe for these (already checked) services.
std::string status_script(const std::vector<std::string>& services);

/// The probe's output read into a MachineStatus dated `now`.
MachineStatus parse_status(const std::string& output, uint64_t now);

/// The four operations, each checking the settings first.
Result<MachineStatus> server_status(const Config& config, const SshOptions& options = {});
Status server_restart(const Config& config, const std::string& service, const SshOptions& options = {});
Result<std::string> server_log(const Config& config, const std::string& service, const SshOptions& options = {});
Status server_reboot(const Config& config, const SshOptions& options = {});

}  // namespace qox::server
