#pragma once
// The system's secret store as the rest of the program sees it.
#include <optional>
#include <string>

#include "platform/result.h"

namespace qox {

/// What a look for a token found: the token, no token stored under the id,
/// a token the store holds locked (the person's keyring is locked), no store
/// to ask (no Secret Service on the session bus, or it failed), or a store
/// that did not answer within its time.
enum class TokenState { found, missing, locked, unreachable, silent };

struct TokenLookup {
  TokenState state = TokenState::missing;
  std::optional<std::string> secret;  ///< only when found
};

/// What the person is told when a token could not be read, by state
/// (empty for found).
inline const char* token_state_text(TokenState state) {
  switch (state) {
    case TokenState::found:
      return "";
    case TokenState::missing:
      return "o sistema não tem mais o token desta conta; remova-a e conecte de novo";
    case TokenState::locked:
      return "o chaveiro de senhas está trancado; destranque-o e tente de novo";
    case TokenState::unreachable:
      return "não consegui falar com o chaveiro de senhas do sistema; confira se ele está rodando e tente de novo";
    case TokenState::silent:
      return "o chaveiro de senhas do sistema não respondeu a tempo; confira se ele está travado e tente de novo";
  }
  return "";
}

/// Tokens kept by the system's secret store (stateless): deploy account
/// tokens under the account's id, the WhatsApp data key under
/// "whatsapp-chave". Each id lives at the target name `credential_target(id)`
/// (platform/credential_store.h). Secrets never reach the program's own
/// files, the log or an error text. Safe to call from any thread; a call may
/// block on the system's secret service for a bounded time, so no caller
/// holds a lock of its own across one.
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
  /// The same look, saying why there is no token. Never unlocks anything
  /// (no prompt): a locked store answers locked.
  virtual TokenLookup lookup_token(const std::string& id) {
    auto secret = read_token(id);
    return secret ? TokenLookup{TokenState::found, std::move(secret)} : TokenLookup{};
  }
  /// Removes the secret stored under `id`; nothing visible when none is.
  virtual void delete_token(const std::string& id) = 0;
};

}  // namespace qox
