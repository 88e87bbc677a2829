#include "platform/credential_store.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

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

// A cancellable that cancels itself once `within` has passed, so that every
// call made with it gives up on a daemon that stopped answering.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds within) : cancellable_(g_cancellable_new()) {
    try {
      timer_ = std::thread([this, within] {
        std::unique_lock lock(mutex_);
        if (!ended_.wait_for(lock, within, [&] { return done_; })) g_cancellable_cancel(cancellable_);
      });
    } catch (const std::system_error&) {
      // No thread for the timer: the bus's own limit still holds.
    }
  }
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ended_.notify_all();
    if (timer_.joinable()) timer_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* get() const { return cancellable_; }
  bool passed() const { return g_cancellable_is_cancelled(cancellable_); }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::thread timer_;
};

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
  const Deadline deadline(answer_within_);
  const gboolean ok = secret_password_store_binary_sync(token_schema(), SECRET_COLLECTION_DEFAULT, target.c_str(),
                                                        value, deadline.get(), &err, "target", target.c_str(), "user",
                                                        user.c_str(), nullptr);
  secret_value_unref(value);
  drop(err);
  if (!ok) return fail(deadline.passed() ? kCredentialSilentError : kCredentialWriteError);
  return {};
}

std::optional<std::string> SecretServiceCredentialStore::read_token(const std::string& id) {
  return lookup_token(id).secret;
}

TokenLookup SecretServiceCredentialStore::lookup_token(const std::string& id) {
  const std::string target = credential_target(id);
  const Deadline deadline(answer_within_);
  // What a failed call says: a daemon that did not answer in time, or one
  // that answered with an error.
  const auto failed = [&] { return TokenLookup{deadline.passed() ? TokenState::silent : TokenState::unreachable, std::nullopt}; };
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, deadline.get(), &err);
  drop(err);
  err = nullptr;
  if (!service) return failed();
  // Locked items are found too, never unlocked here: a prompt from a
  // background look would come out of nowhere.
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("target"), const_cast<char*>(target.c_str()));
  GList* items = secret_service_search_sync(service, token_schema(), attrs, SECRET_SEARCH_ALL, deadline.get(), &err);
  g_hash_table_unref(attrs);
  if (err) {
    drop(err);
    g_object_unref(service);
    return failed();
  }
  if (items && before_reading_secrets) before_reading_secrets();
  TokenLookup out;
  bool locked = false;
  // An item that is there but whose secret could not be read is not
  // missing: telling the person to connect the account again would be wrong.
  bool unread = false;
  for (GList* l = items; l && !out.secret; l = l->next) {
    SecretItem* item = SECRET_ITEM(l->data);
    if (secret_item_get_locked(item)) {
      locked = true;
      continue;
    }
    GError* load_err = nullptr;
    if (!secret_item_load_secret_sync(item, deadline.get(), &load_err)) {
      drop(load_err);
      unread = true;
      continue;
    }
    SecretValue* value = secret_item_get_secret(item);
    if (!value) {
      unread = true;
      continue;
    }
    gsize len = 0;
    const gchar* bytes = secret_value_get(value, &len);
    if (bytes) {
      std::string text(bytes, len);
      if (valid_utf8(text)) out = {TokenState::found, std::move(text)};
    }
    secret_value_unref(value);
  }
  const bool none = items == nullptr;
  g_list_free_full(items, g_object_unref);
  if (!out.secret && none) {
    // A locked collection may hide what it holds: nothing found there is
    // not told as missing.
    GError* load_err = nullptr;
    if (!secret_service_load_collections_sync(service, deadline.get(), &load_err)) {
      drop(load_err);
      if (deadline.passed()) unread = true;
      else locked = true;
    } else {
      GList* collections = secret_service_get_collections(service);
      for (GList* l = collections; l; l = l->next)
        if (secret_collection_get_locked(SECRET_COLLECTION(l->data))) locked = true;
      g_list_free_full(collections, g_object_unref);
    }
  }
  g_object_unref(service);
  if (out.secret) return out;
  if (unread) return failed();
  if (locked) out.state = TokenState::locked;
  return out;
}

void SecretServiceCredentialStore::delete_token(const std::string& id) {
  const std::string target = credential_target(id);
  GError* err = nullptr;
  const Deadline deadline(answer_within_);
  (void)secret_password_clear_sync(token_schema(), deadline.get(), &err, "target", target.c_str(), nullptr);
  drop(err);
}

Status MemoryCredentialStore::write_token(const std::string& id, const std::string& secret) {
  std::lock_guard lock(mutex_);
  if (fail_writes_ || !valid_utf8(secret)) return fail(kCredentialWriteError);
  items_[credential_target(id)] = secret;
  return {};
}

TokenLookup MemoryCredentialStore::lookup_token(const std::string& id) {
  {
    std::lock_guard lock(mutex_);
    if (reads_ != TokenState::found) return {reads_, std::nullopt};
  }
  auto secret = read_token(id);
  return secret ? TokenLookup{TokenState::found, std::move(secret)} : TokenLookup{};
}

void MemoryCredentialStore::answer_reads(TokenState state) {
  std::lock_guard lock(mutex_);
  reads_ = state;
}

std::optional<std::string> MemoryCredentialStore::read_token(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (reads_ != TokenState::found) return std::nullopt;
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
