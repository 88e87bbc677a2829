#pragma once
// What remote access needs of the running application.
#include <string>

#include <nlohmann/json.hpp>

#include "platform/host_base.h"
#include "platform/result.h"

namespace qox {

/// Remote access reaching the application (held by RemoteAccess).
class RemoteHost : public HostBase {
 public:
  /// Runs one remote operation for a paired device: its JSON result or its
  /// Portuguese error text. Called on a worker thread of the relay link.
  virtual Result<nlohmann::json> remote_host_call(const std::string& cmd, const nlohmann::json& args) = 0;
  /// As `remote_host_call`, for the paired device of id `device`: what a
  /// device began (an upload) stays its own.
  virtual Result<nlohmann::json> remote_device_call(const std::string& device, const std::string& cmd,
                                                    const nlohmann::json& args) {
    return remote_host_call(cmd, args);
  }
  /// Emits the "remote" event (no payload) so the page reads the status
  /// again; a failed emit is ignored.
  virtual void emit_remote() = 0;
};

}  // namespace qox
