#include "platform/credential_store.h"

#include <libsecret/secret.h>

#include "platform/utf8.h"

namespace qox {
namespace {

const SecretSchema* token_schema() {
  static const SecretSchema schema = {
      kSecretSchemaName,
      SECRET_SCHEMA_NONE,
      {
          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// The error's message may name the item; it is dropped, never logged.
void drop(GError* err) {
  if (err) g_error_free(err);
}

}  // namespace

std::string credential_target(std::string_view id) {
  std::string t = "QoxUtil/conta/";
  t += id;
  return t;
}

Status SecretServiceCredentialStore::write_token(const std::string& id, const std::string& secret) {
  if (!valid_utf8(secret)) return fail(kCredentialWriteError);
  const std::string target = credential_target(id);
  const std::string user = credential_target("qox-util");
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  GError* err = nullptr;
  const gboolean ok = secret_password_store_binary_sync(token_schema(), SECRET_COLLECTION_DEFAULT, target.c_str(),
                                                        value, nullptr, &err, "target", target.c_str(), "user",
                                                        user.c_str(), nullptr);
  secret_value_unref(value);
  drop(err);
  if (!ok) return fail(kCredentialWriteError);
  return {};
}

std::optional<std::string> SecretServiceCredentialStore::read_token(const std::string& id) {
  const std::string target = credential_target(id);
  GError* err = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(token_schema(), nullptr, &err, "target", target.c_str(),
                                                          nullptr);
  drop(err);
  if (!value) return std::nullopt;
  gsize len = 0;
  const gchar* bytes = secret_value_get(value, &len);
  std::optional<std::string> out;
  if (bytes) {
    std::string text(bytes, len);
    if (valid_utf8(text)) out = std::move(text);
  }
  secret_value_unref(value);
  return out;
}

void SecretServiceCredentialStore::delete_token(const std::string& id) {
  const std::string target = credential_target(id);
  GError* err = nullptr;
  (void)secret_password_clear_sync(token_schema(), nullptr, &err, "target", target.c_str(), nullptr);
  drop(err);
}

Status MemoryCredentialStore::write_token(const std::string& id, const std::string& secret) {
  std::lock_guard lock(mutex_);
  if (fail_writes_ || !valid_utf8(secret)) return fail(kCredentialWriteError);
  items_[credential_target(id)] = secret;
  return {};
}

std::optional<std::string> MemoryCredentialStore::read_token(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = items_.find(credential_target(id));
  if (it == items_.end() || !valid_utf8(it->second)) return std::nullopt;
  return it->second;
}

void MemoryCredentialStore::delete_token(const std::string& id) {
  std::lock_guard lock(mutex_);
  items_.erase(credential_target(id));
}

void MemoryCredentialStore::put_raw(const std::string& id, std::string bytes) {
  std::lock_guard lock(mutex_);
  items_[credential_target(id)] = std::move(bytes);
}

std::map<std::string, std::string> MemoryCredentialStore::entries() const {
  std::lock_guard lock(mutex_);
  return items_;
}

void MemoryCredentialStore::fail_writes(bool fail) {
  std::lock_guard lock(mutex_);
  fail_writes_ = fail;
}

std::shared_ptr<CredentialStore> make_system_credential_store() {
  return std::make_shared<SecretServiceCredentialStore>();
}

}  // namespace qox
