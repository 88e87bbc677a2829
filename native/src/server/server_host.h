#pragma once
// What the server panel needs of the running application.
#include <string>

#include "platform/host_base.h"

namespace qox {

/// The server panel reaching the application (held by ServerPanel).
class ServerHost : public HostBase {
 public:
  /// One output line of the running deploy ("server-line", a JSON string).
  virtual void emit_server_line(const std::string& line) { emit("server-line", line); }
  /// The deploy started or ended ("server", null): the page asks again.
  virtual void emit_server() { emit("server", nullptr); }
};

}  // namespace qox
