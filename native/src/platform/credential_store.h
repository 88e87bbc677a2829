#pragma once
// The system's secret store behind `CredentialStore`: the freedesktop.org
// Secret Service through libsecret on the desktop, and an in-memory store for
// unit tests.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/credentials.h"
#include "platform/result.h"

namespace qox {

/// The target name of an id: "QoxUtil/conta/" followed by the id.
std::string credential_target(std::string_view id);

/// The text of every failed write.
inline constexpr const char* kCredentialWriteError = "o sistema não deixou guardar o token";

/// Secret Service item attributes: "target" (the target name, by which items
/// are found) and "user" (`credential_target("qox-util")`), under the schema
/// "zud.iruvoro.rozazov.Token"; the item's label is the target name and it
/// lives in the default collection, so it persists across sessions.
inline constexpr const char* kSecretSchemaName = "zud.iruvoro.rozazov.Token";

/// How long a call waits for the Secret Service before it gives up.
inline constexpr std::chrono::milliseconds kKeyringAnswerWithin{10000};

/// The text of a write the Secret Service did not answer in time.
inline constexpr const char* kCredentialSilentError =
    "o chaveiro de senhas do sistema não respondeu a tempo; confira se ele está travado e tente de novo";

/// The Secret Service store (libsecret's synchronous calls; each call reaches
/// the session bus on its own, so it works from any thread). An unreachable
/// service makes writes fail and reads give nothing; one that does not answer
/// within `answer_within` (a stopped daemon) is given up on: reads answer
/// silent, writes fail with kCredentialSilentError.
class SecretServiceCredentialStore : public CredentialStore {
 public:
  explicit SecretServiceCredentialStore(std::chrono::milliseconds answer_within = kKeyringAnswerWithin)
      : answer_within_(answer_within) {}
  /// For tests: runs when a look found items, before their secrets are read.
  std::function<void()> before_reading_secrets;
  Status write_token(const std::string& id, const std::string& secret) override;
  std::optional<std::string> read_token(const std::string& id) override;
  TokenLookup lookup_token(const std::string& id) override;
  void delete_token(const std::string& id) override;

 private:
  std::chrono::milliseconds answer_within_;
};

/// A store in memory with the same rules, for tests of its callers. Entries
/// are raw bytes, so a test can put a secret that is not UTF-8.
class MemoryCredentialStore : public CredentialStore {
 public:
  Status write_token(const std::string& id, const std::string& secret) override;
  std::optional<std::string> read_token(const std::string& id) override;
  TokenLookup lookup_token(const std::string& id) override;
  void delete_token(const std::string& id) override;

  /// Makes every following read answer `state` (locked, unreachable) while
  /// the entries stay; found goes back to the entries.
  void answer_reads(TokenState state);
  /// Puts `bytes` at the id's target as they are (no UTF-8 check).
  void put_raw(const std::string& id, std::string bytes);
  /// A copy of every entry, by target name.
  std::map<std::string, std::string> entries() const;
  /// Makes every following write fail (a locked or missing service).
  void fail_writes(bool fail);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> items_;
  bool fail_writes_ = false;
  TokenState reads_ = TokenState::found;
};

/// The store of the running program: the Secret Service.
std::shared_ptr<CredentialStore> make_system_credential_store();

}  // namespace qox
