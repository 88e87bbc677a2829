#include "accounts/accounts.h"

#include <cstdio>
#include <mutex>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/threads.h"
#include "platform/utf8.h"
#include "store/remote_files.h"
#include "store/stored_file.h"
#include "text/text.h"

namespace qox::accounts {
namespace {

constexpr std::size_t kSampleNames = 4;
constexpr std::size_t kMinTokenBytes = 16;

// Any Unicode white space anywhere; an invalid byte is not white space.
bool has_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    if (s[i] < 0x80) {
      if (is_white_space(s[i])) return true;
      ++i;
      continue;
    }
    std::size_t skip = 0;
    const std::size_t len = utf8_sequence_length(s + i, text.size() - i, skip);
    if (len == 0) {
      i += skip;
      continue;
    }
    char32_t cp = s[i] & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    if (is_white_space(cp)) return true;
    i += len;
  }
  return false;
}

std::string hex(std::uint64_t v, int min_digits) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%0*llx", min_digits, static_cast<unsigned long long>(v));
  return buf;
}

Account* find_account(std::vector<Account>& list, const std::string& id) {
  for (auto& a : list)
    if (a.id == id) return &a;
  return nullptr;
}

std::vector<AccountView> views_of(const std::vector<Account>& list) {
  std::vector<AccountView> out;
  out.reserve(list.size());
  for (const auto& a : list) out.push_back(account_view(a));
  return out;
}

// Writes accounts.json from the list in memory; when the file does not take
// it, the list goes back to `before` (what the file still holds) and the
// failure is logged and answered.
Status save_or_restore(AccountsState& state, std::vector<Account> before) {
  if (auto st = save_accounts(state.path, state.accounts); !st) {
    state.accounts = std::move(before);
    return save_failed(state.path, st.error());
  }
  return {};
}

// The seconds in hex, then the count of accounts in at least two hex digits;
// the count goes up while the id is taken or was removed in this run, so no
// two accounts (nor a removed one whose token is still being deleted) share
// an id.
std::string new_account_id(const AccountsState& state, std::uint64_t now) {
  std::uint64_t n = state.accounts.size();
  for (;; ++n) {
    std::string id = hex(now, 1) + hex(n, 2);
    bool taken = state.removed_ids.count(id) > 0;
    for (const auto& a : state.accounts) taken = taken || a.id == id;
    if (!taken) return id;
  }
}

}  // namespace

std::string_view provider_display(Provider kind) { return kind == Provider::vercel ? "Vercel" : "Supabase"; }

std::string env_name_part(std::string_view label) {
  const std::string trimmed = trim_text(label);
  std::string out;
  const auto* s = reinterpret_cast<const unsigned char*>(trimmed.data());
  std::size_t i = 0;
  while (i < trimmed.size()) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      if (c >= 'a' && c <= 'z') out += static_cast<char>(c - 'a' + 'A');
      else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += static_cast<char>(c);
      else out += '_';
      ++i;
      continue;
    }
    // One "_" per character: a whole UTF-8 sequence (or one bad byte run).
    std::size_t skip = 0;
    const std::size_t len = utf8_sequence_length(s + i, trimmed.size() - i, skip);
    out += '_';
    i += len ? len : skip;
  }
  const auto first = out.find_first_not_of('_');
  if (first == std::string::npos) return "CONTA";
  const auto last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

AccountView account_view(const Account& a) {
  AccountView v;
  v.id = a.id;
  v.kind = a.kind;
  v.label = a.label;
  v.who = a.who;
  v.projects = a.projects.size();
  v.refreshed = a.refreshed;
  for (std::size_t i = 0; i < a.projects.size() && i < kSampleNames; ++i) v.sample.push_back(a.projects[i].name);
  return v;
}

std::vector<AccountView> accounts_snapshot(AccountsState& state) {
  std::lock_guard lock(state.mutex);
  return views_of(state.accounts);
}

Result<std::vector<AccountView>> add_account(AccountsState& state, Provider kind, std::string_view label,
                                             std::string_view token, std::uint64_t now) {
  const std::string secret = trim_text(token);
  if (secret.size() < kMinTokenBytes || has_white_space(secret)) return fail("isso não parece um token de acesso");
  if (!state.fetcher) return fail("não consegui falar com o serviço");

  auto info = state.fetcher->fetch_accounts(kind, secret);
  if (!info) return fail(info.error());

  std::string name = trim_text(label);
  if (name.empty()) name = info->who;
  name = first_chars(name, kMaxLabelChars);
  if (name.empty()) name = std::string(provider_display(kind));

  // The checks, then the token is stored with no lock held (a keyring that
  // stops answering holds only this command), then the checks again: an add
  // of the same name meanwhile wins and this one takes its token back out.
  const std::string part = env_name_part(name);
  auto refused = [&]() -> std::optional<std::string> {
    if (state.accounts.size() >= kMaxAccounts) return "há contas demais conectadas; remova uma antes";
    for (const auto& a : state.accounts) {
      if (a.kind == kind && env_name_part(a.label) == part)
        return "já existe uma conta do " + std::string(provider_display(kind)) + " chamada “" + name +
               "”; dê outro nome a esta";
    }
    return std::nullopt;
  };
  std::string id;
  {
    std::lock_guard lock(state.mutex);
    if (auto why = refused()) return fail(*why);
    id = new_account_id(state, now);
    // Never given again while its token is being stored, whatever happens
    // to this add.
    state.removed_ids.insert(id);
  }
  if (!state.credentials) return fail("o sistema não deixou guardar o token");
  if (auto st = state.credentials->write_token(id, secret); !st) {
    // A keyring that gave up late may still store it: nothing may point at it.
    state.credentials->delete_token(id);
    return fail(st.error());
  }
  Status saved;
  std::vector<AccountView> views;
  {
    std::lock_guard lock(state.mutex);
    if (auto why = refused()) {
      saved = fail(*why);
    } else {
      state.accounts.push_back(Account{id, kind, name, info->who, now, now, std::move(info->projects)});
      if (auto st = save_accounts(state.path, state.accounts); !st) {
        // An account the file does not hold would be gone at the next start,
        // leaving its token in the keyring with nothing pointing at it.
        state.accounts.pop_back();
        saved = save_failed(state.path, st.error());
      } else {
        views = views_of(state.accounts);
      }
    }
  }
  if (!saved) {
    state.credentials->delete_token(id);
    return fail(saved.error());
  }
  return views;
}

Result<std::vector<AccountView>> add_account(AccountsState& state, Provider kind, std::string_view label,
                                             std::string_view token) {
  return add_account(state, kind, label, token, now_secs());
}

Result<std::vector<AccountView>> remove_account(AccountsState& state, const std::string& id) {
  std::vector<AccountView> out;
  {
    std::lock_guard lock(state.mutex);
    auto before = state.accounts;
    std::erase_if(state.accounts, [&](const Account& a) { return a.id == id; });
    // The token goes only once the file no longer names the account: an
    // account that comes back at the next start still has its token.
    if (auto st = save_or_restore(state, std::move(before)); !st) return fail(st.error());
    state.removed_ids.insert(id);
    out = views_of(state.accounts);
  }
  if (state.credentials) state.credentials->delete_token(id);
  return out;
}

Result<std::vector<AccountView>> refresh_account(AccountsState& state, const std::string& id, std::uint64_t now) {
  Provider kind;
  {
    std::lock_guard lock(state.mutex);
    const Account* a = find_account(state.accounts, id);
    if (!a) return fail("essa conta não está mais conectada");
    kind = a->kind;
  }
  // A locked or unreachable keyring still holds the token: only a token
  // found missing asks for the account to be connected again.
  const TokenLookup looked = state.credentials ? state.credentials->lookup_token(id) : TokenLookup{};
  if (!looked.secret) return fail(token_state_text(looked.state == TokenState::found ? TokenState::missing : looked.state));
  const auto& token = looked.secret;
  if (!state.fetcher) return fail("não consegui falar com o serviço");
  auto info = state.fetcher->fetch_accounts(kind, *token);
  if (!info) return fail(info.error());

  std::lock_guard lock(state.mutex);
  Account* a = find_account(state.accounts, id);
  if (!a) return views_of(state.accounts);
  auto before = state.accounts;
  a->who = std::move(info->who);
  a->projects = std::move(info->projects);
  a->refreshed = now;
  if (auto st = save_or_restore(state, std::move(before)); !st) return fail(st.error());
  return views_of(state.accounts);
}

Result<std::vector<AccountView>> refresh_account(AccountsState& state, const std::string& id) {
  return refresh_account(state, id, now_secs());
}

std::vector<std::string> stale_account_ids(AccountsState& state, std::uint64_t now) {
  std::vector<std::string> ids;
  std::lock_guard lock(state.mutex);
  for (const auto& a : state.accounts) {
    const std::uint64_t age = now > a.refreshed ? now - a.refreshed : 0;
    if (age > kStaleSecs) ids.push_back(a.id);
  }
  return ids;
}

void refresh_accounts_thread(std::shared_ptr<AccountsState> state, std::vector<std::string> ids) {
  struct Clear {
    AccountsState& s;
    ~Clear() { s.refreshing.store(false); }
  } clear{*state};
  for (const auto& id : ids) {
    if (refresh_account(*state, id)) continue;
    const std::uint64_t now = now_secs();
    std::lock_guard lock(state->mutex);
    if (Account* a = find_account(state->accounts, id)) a->refreshed = now > kRetryMarkSecs ? now - kRetryMarkSecs : 0;
  }
}

bool refresh_stale_accounts(const std::shared_ptr<AccountsState>& state) {
  if (!state) return false;
  auto ids = stale_account_ids(*state, now_secs());
  if (ids.empty()) return false;
  if (state->refreshing.exchange(true)) return false;
  const bool started = spawn_thread([state, ids = std::move(ids)]() mutable {
    refresh_accounts_thread(state, std::move(ids));
  }, "contas");
  if (!started) state->refreshing.store(false);
  return started;
}

}  // namespace qox::accounts
