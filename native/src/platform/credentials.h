#pragma once
// The system's secret store as the rest of the program sees it.
#include <optional>
#include <string>

#include "platform/result.h"

namespace qox {

/// Tokens kept by the system's secret store (stateless): deploy account
/// tokens under the account's id, the WhatsApp data key under
/// "whatsapp-chave". Each id lives at the target name `credential_target(id)`
/// (platform/credential_store.h). Secrets never reach the program's own
/// files, the log or an error text. Safe to call from any thread; a call may
/// block on the system's secret service.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  /// Stores `secret` under `id`, replacing what was there. The error is
  /// "o sistema não deixou guardar o token" (also for a secret that is not
  /// UTF-8); callers pass it on unchanged.
  virtual Status write_token(const std::string& id, const std::string& secret) = 0;
  /// The secret stored under `id`; nothing when there is none, the store
  /// cannot be reached, or the stored bytes are not UTF-8. Never fails.
  virtual std::optional<std::string> read_token(const std::string& id) = 0;
  /// Removes the secret stored under `id`; nothing visible when none is.
  virtual void delete_token(const std::string& id) = 0;
};

}  // namespace qox
