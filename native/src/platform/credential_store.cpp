#include "platform/credential_store.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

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

// One keyring conversation with a bound: every call of it runs on a main
// context of its own, iterated here, whose timer cancels the calls once
// `within` has passed. The timer is a source of that context, not a thread,
// so it fires whatever the machine is short of. A call that a cancel does not
// end is left behind a moment later: its late answer lands on a context
// nobody iterates again, kept for the rest of the run.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds within)
      : context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
    timer_ = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(within.count(), 1)));
    g_source_set_callback(
        timer_,
        [](gpointer data) -> gboolean {
          g_cancellable_cancel(static_cast<GCancellable*>(data));
          return G_SOURCE_REMOVE;
        },
        g_object_ref(cancellable_), g_object_unref);
    g_source_attach(timer_, context_);
  }
  ~Deadline() {
    g_source_destroy(timer_);
    g_source_unref(timer_);
    g_object_unref(cancellable_);
    if (abandoned_) {
      // Still referenced by a call that never ended; kept reachable.
      static std::mutex kept_mutex;
      static std::vector<GMainContext*> kept;
      std::lock_guard lock(kept_mutex);
      kept.push_back(context_);
    } else {
      // Sources of answers no call waits for any more.
      while (g_main_context_iteration(context_, FALSE)) {
      }
      g_main_context_unref(context_);
    }
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* get() const { return cancellable_; }
  bool passed() const { return g_cancellable_is_cancelled(cancellable_); }

  // Starts one asynchronous call and waits for its result: the result (to be
  // unreferenced by the caller), or nullptr when the call was left behind.
  template <typename Start>
  GAsyncResult* run(Start&& start) {
    if (abandoned_) return nullptr;
    struct Pending {
      GAsyncResult* result = nullptr;
    };
    auto* pending = new Pending;
    g_main_context_push_thread_default(context_);
    start(cancellable_,
          [](GObject*, GAsyncResult* result, gpointer data) {
            static_cast<Pending*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
          },
          pending);
    GSource* grace = nullptr;
    bool given_up = false;
    while (!pending->result && !given_up) {
      g_main_context_iteration(context_, TRUE);
      if (!pending->result && passed() && !grace) {
        // Cancelled: the call has a moment to end, then it is left.
        grace = g_timeout_source_new(kGraceMs);
        g_source_set_callback(
            grace,
            [](gpointer data) -> gboolean {
              *static_cast<bool*>(data) = true;
              return G_SOURCE_REMOVE;
            },
            &given_up, nullptr);
        g_source_attach(grace, context_);
      }
    }
    if (grace) {
      g_source_destroy(grace);
      g_source_unref(grace);
    }
    g_main_context_pop_thread_default(context_);
    if (!pending->result) {
      abandoned_ = true;  // `pending` stays with the call that never ended
      return nullptr;
    }
    GAsyncResult* result = pending->result;
    delete pending;
    return result;
  }

 private:
  static constexpr guint kGraceMs = 1000;
  GMainContext* context_;
  GCancellable* cancellable_;
  GSource* timer_;
  bool abandoned_ = false;
};

// A finished call's result, released when done with.
struct CallResult {
  GAsyncResult* result;
  explicit CallResult(GAsyncResult* r) : result(r) {}
  ~CallResult() {
    if (result) g_object_unref(result);
  }
  CallResult(const CallResult&) = delete;
  CallResult& operator=(const CallResult&) = delete;
  explicit operator bool() const { return result != nullptr; }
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
  Deadline deadline(answer_within_);
  const CallResult done(deadline.run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
    secret_password_store_binary(token_schema(), SECRET_COLLECTION_DEFAULT, target.c_str(), value, c, cb, data,
                                 "target", target.c_str(), "user", user.c_str(), nullptr);
  }));
  const gboolean ok = done && secret_password_store_finish(done.result, &err);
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
  Deadline deadline(answer_within_);
  // What a failed call says: a daemon that did not answer in time, or one
  // that answered with an error.
  const auto failed = [&] { return TokenLookup{deadline.passed() ? TokenState::silent : TokenState::unreachable, std::nullopt}; };
  GError* err = nullptr;
  SecretService* service = nullptr;
  {
    const CallResult got(deadline.run([](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
      secret_service_get(SECRET_SERVICE_NONE, c, cb, data);
    }));
    if (got) service = secret_service_get_finish(got.result, &err);
  }
  drop(err);
  err = nullptr;
  if (!service) return failed();
  // Locked items are found too, never unlocked here: a prompt from a
  // background look would come out of nowhere.
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("target"), const_cast<char*>(target.c_str()));
  GList* items = nullptr;
  bool searched = false;
  {
    const CallResult got(deadline.run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
      secret_service_search(service, token_schema(), attrs, SECRET_SEARCH_ALL, c, cb, data);
    }));
    if (got) {
      items = secret_service_search_finish(service, got.result, &err);
      searched = err == nullptr;
    }
  }
  g_hash_table_unref(attrs);
  if (!searched) {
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
    const CallResult got(deadline.run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
      secret_item_load_secret(item, c, cb, data);
    }));
    if (!got || !secret_item_load_secret_finish(item, got.result, &load_err)) {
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
    const CallResult got(deadline.run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
      secret_service_load_collections(service, c, cb, data);
    }));
    if (!got || !secret_service_load_collections_finish(service, got.result, &load_err)) {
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
  Deadline deadline(answer_within_);
  const CallResult done(deadline.run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
    secret_password_clear(token_schema(), c, cb, data, "target", target.c_str(), nullptr);
  }));
  if (done) (void)secret_password_clear_finish(done.result, &err);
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
