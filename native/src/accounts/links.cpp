/*
 * Works out which connected projects a folder belongs to and turns that into the text and
 * environment variables of an agent's turn. project_links reads the folder's files first, then
 * takes the state's mutex to match ids or names against the accounts. accounts_context starts from
 * those links, locks the mutex a second time to copy the accounts it wants, and asks the
 * credential store for tokens only once the lock is gone. The account list may change between the
 * two locks, so later steps work on the copied accounts and links, not on the state.
 * accounts_for_json turns the same links into JSON.
 */
#include "accounts/links.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>

#include "accounts/accounts.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/threads.h"
#include "text/text.h"

namespace qox::accounts {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Caps how many projects of one account are spelled out in the context; with 43 projects, 40 are
// listed and the text ends in "e mais 3".
constexpr std::size_t kListedProjects = 40;
constexpr std::string_view kSupabaseSuffix = ".supabase.co";

const char* const kHeader =
    "Contas que a pessoa conectou no Qox Util (use-as quando o pedido envolver banco de dados ou publicação):";
const char* const kClosing =
    "Quando a pessoa citar um projeto pelo nome, ache-o na lista acima e use o token da conta dele: as linhas de "
    "comando `supabase` (com --project-ref e SUPABASE_ACCESS_TOKEN) e `vercel` (com --token), ou as APIs dos dois. "
    "Se o mesmo nome existir em mais de uma conta, pergunte qual. Nunca mostre um token nem o grave em arquivo.";

// How long a turn's start waits for the keyring in all: the person's
// message waits for it, and a keyring that stopped answering is told as
// such (in the agent's context) rather than holding the message for the
// store's own, longer, time.
constexpr std::chrono::milliseconds kTurnKeyringWait{1500};

// The accounts' tokens, looked up on a thread of their own; those the
// keyring has not answered within kTurnKeyringWait are silent.
std::vector<TokenLookup> lookup_tokens(const std::shared_ptr<CredentialStore>& store,
                                       const std::vector<Account>& accounts) {
  // The thread gets its own copy of the ids, because it may still be running after this function
  // has returned and the caller's accounts are gone.
  std::vector<std::string> ids;
  for (const auto& a : accounts) ids.push_back(a.id);
  // Without a store the answer still has one default entry per account, since the caller pairs
  // tokens and accounts by index.
  if (!store) return std::vector<TokenLookup>(ids.size());
  // Shared by the caller and the thread through a shared_ptr, so a lookup that ends after the
  // deadline still has a valid place to store its answer.
  struct Looked {
    std::mutex mutex;
    std::condition_variable answered;
    std::vector<std::optional<TokenLookup>> got;
  };
  auto looked = std::make_shared<Looked>();
  looked->got.resize(ids.size());
  const bool started = spawn_thread(
      [store, ids, looked] {
        for (std::size_t i = 0; i < ids.size(); ++i) {
          // The lookup runs before the mutex is taken. Holding it during a slow lookup would keep
          // the caller from waking at its deadline, because wait_for must retake the mutex to
          // return.
          TokenLookup one = store->lookup_token(ids[i]);
          std::lock_guard lock(looked->mutex);
          looked->got[i] = std::move(one);
          looked->answered.notify_all();
        }
      },
      "chaveiro de senhas");
  std::vector<TokenLookup> out(ids.size());
  if (!started) {
    // With no thread to be had, the lookups run right here, and kTurnKeyringWait does not bound
    // them.
    for (std::size_t i = 0; i < ids.size(); ++i) out[i] = store->lookup_token(ids[i]);
    return out;
  }
  std::unique_lock lock(looked->mutex);
  // Slots are filled in index order, so a value in the last one means all have been answered. The
  // empty test comes first because back() on an empty vector is undefined.
  looked->answered.wait_for(lock, kTurnKeyringWait, [&] { return looked->got.empty() || looked->got.back().has_value(); });
  // Unfilled slots become silent, including accounts not yet asked: if the second of three lookups
  // hangs, the first keeps its answer and the other two are silent. The lock is still held, so the
  // thread cannot write a slot while it is moved out.
  for (std::size_t i = 0; i < ids.size(); ++i)
    out[i] = looked->got[i] ? std::move(*looked->got[i]) : TokenLookup{TokenState::silent, std::nullopt};
  return out;
}

// Characters a project reference may hold; an upper-case letter, a dot or a dash ends the run that
// supabase_ref_in measures backwards.
bool ref_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

// The error_code overload makes a missing or unreachable path count as absent instead of throwing,
// and a folder that happens to be called ".env" is passed over.
std::optional<std::string> read_text(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return read_file(path);
}

// The project-ref file wins over the env files, which are tried in the listed order until one
// holds a reference; a file without one does not end the search. The project-ref text is only
// trimmed, not checked for length, as it is later compared with known project ids anyway.
std::optional<std::string> supabase_ref_of(const fs::path& folder) {
  if (auto t = read_text(folder / "supabase" / ".temp" / "project-ref")) {
    std::string ref = trim_text(*t);
    if (!ref.empty()) return ref;
  }
  for (const char* name : {".env.local", ".env", ".env.development.local", ".env.development",
                           ".env.production.local", ".env.production"}) {
    const auto t = read_text(folder / name);
    if (!t) continue;
    if (auto ref = supabase_ref_in(*t)) return ref;
  }
  return std::nullopt;
}

// Parsing runs with exceptions off: broken JSON gives a discarded value, which is not an object,
// so it ends as absent just like a missing key or a value that is not a string.
std::optional<std::string> json_text_field(const fs::path& path, const char* key) {
  const auto t = read_text(path);
  if (!t) return std::nullopt;
  const Json j = Json::parse(valid_text(*t), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Folds only A to Z, so "Loja" equals "loja" but "É" and "é" stay different.
bool same_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view standard_variable(Provider kind) {
  return kind == Provider::vercel ? "VERCEL_TOKEN" : "SUPABASE_ACCESS_TOKEN";
}

std::string kind_upper(Provider kind) { return kind == Provider::vercel ? "VERCEL" : "SUPABASE"; }

// Each entry reads "name [id]" or "name [id, em team]", so that projects of the same name can
// still be told apart by the agent.
std::string project_list(const std::vector<Project>& projects) {
  if (projects.empty()) return "nenhum projeto";
  std::string out;
  for (std::size_t i = 0; i < projects.size() && i < kListedProjects; ++i) {
    const auto& p = projects[i];
    if (i) out += ", ";
    out += p.name + " [" + p.id + (p.team_name.empty() ? "" : ", em " + p.team_name) + "]";
  }
  if (projects.size() > kListedProjects) out += ", e mais " + std::to_string(projects.size() - kListedProjects);
  return out;
}

}  // namespace

// Counts back from each suffix over ref_char characters and wants a run of exactly 20. In
// "db.supabase.co" the run is 2 long, so the search moves on to the next suffix; a run of 21 is
// refused too, not cut down to its last 20.
std::optional<std::string> supabase_ref_in(std::string_view text) {
  for (std::size_t at = text.find(kSupabaseSuffix); at != std::string_view::npos;
       at = text.find(kSupabaseSuffix, at + 1)) {
    std::size_t start = at;
    while (start > 0 && ref_char(text[start - 1])) --start;
    if (at - start == 20) return std::string(text.substr(start, 20));
  }
  return std::nullopt;
}

// Tries the id from the folder's files first and falls back to names for each provider on its own,
// so a folder may have a certain Supabase link beside a guessed Vercel one.
std::vector<ProjectLink> project_links(AccountsState& state, const std::string& folder) {
  std::vector<ProjectLink> links;
  if (folder.empty()) return links;
  const fs::path dir(normalize_path(folder));
  // All file reading happens before the mutex is taken, so a slow disk does not hold up other
  // users of the account list.
  const auto supabase_ref = supabase_ref_of(dir);
  const auto vercel_id = json_text_field(dir / ".vercel" / "project.json", "projectId");
  std::vector<std::string> names;
  // The last path component can be empty, as for a root folder, and would then be no use as a
  // name.
  const std::string last = valid_text(dir.filename().string());
  if (!last.empty()) names.push_back(last);
  if (auto n = json_text_field(dir / "package.json", "name")) names.push_back(*n);

  std::lock_guard lock(state.mutex);
  for (const Provider kind : {Provider::supabase, Provider::vercel}) {
    const auto& wanted = kind == Provider::supabase ? supabase_ref : vercel_id;
    bool found = false;
    if (wanted) {
      // The first account in list order that has the id wins, so a project reachable through two
      // accounts still gives one link.
      for (const auto& a : state.accounts) {
        if (a.kind != kind) continue;
        for (const auto& p : a.projects) {
          if (p.id == *wanted) {
            links.push_back({a.label, p, a.id, kind, true});
            found = true;
            break;
          }
        }
        if (found) break;
      }
    }
    if (found) continue;
    // Also reached when the files name an id that no connected account has. Matches are counted
    // over all accounts of the kind, and two projects of the same name give no link rather than a
    // wrong guess. A project that equals both the folder's name and package.json's counts once.
    std::optional<ProjectLink> only;
    int matches = 0;
    for (const auto& a : state.accounts) {
      if (a.kind != kind) continue;
      for (const auto& p : a.projects) {
        bool named = false;
        for (const auto& n : names) named = named || same_ascii_nocase(p.name, n);
        if (!named) continue;
        ++matches;
        only = ProjectLink{a.label, p, a.id, kind, false};
      }
    }
    if (matches == 1) links.push_back(*only);
  }
  return links;
}

// The array is created explicitly so that no links gives [] and not null; ordered_json keeps the
// keys in the order they are set here.
nlohmann::ordered_json accounts_for_json(const std::vector<ProjectLink>& links) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& l : links) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["kind"] = std::string(provider_name(l.kind));
    item["account"] = l.account;
    nlohmann::ordered_json p = nlohmann::ordered_json::object();
    p["name"] = l.project.name;
    p["id"] = l.project.id;
    p["team"] = l.project.team;
    p["team_name"] = l.project.team_name;
    item["project"] = std::move(p);
    item["linked"] = l.linked;
    out.push_back(std::move(item));
  }
  return out;
}

AccountsContext accounts_context(const std::shared_ptr<AccountsState>& state, const std::string& folder,
                                 bool with_tokens) {
  AccountsContext ctx;
  if (!state) return ctx;
  // The context is built from the list as it is now; the refresh of stale
  // accounts starts only afterwards (and the lock below is released first).
  struct RefreshAfter {
    // The destructor runs on every return below, including the early ones without tokens or wanted
    // accounts, so those turns start the refresh too.
    const std::shared_ptr<AccountsState>& state;
    ~RefreshAfter() { refresh_stale_accounts(state); }
  } refresh_after{state};
  const auto links = project_links(*state, folder);
  if (!with_tokens) return ctx;

  // The accounts this folder's work calls for, taken under the lock; their
  // tokens are looked up after it is released: a keyring that stops
  // answering holds only this turn, never the accounts view or other chats.
  std::vector<Account> wanted;
  {
    std::lock_guard lock(state->mutex);
    for (const auto& a : state->accounts) {
      bool has_link = false, kind_linked = false;
      for (const auto& l : links) {
        has_link = has_link || l.account_id == a.id;
        kind_linked = kind_linked || l.kind == a.kind;
      }
      // With one Supabase account and two Vercel ones, in a folder linked to the first Vercel
      // account, that account and the lone Supabase one are taken. The second Vercel account is
      // not, because its kind has a link elsewhere. A link by name counts here like one by id.
      int of_kind = 0;
      for (const auto& b : state->accounts) of_kind += b.kind == a.kind;
      // Only the tokens this folder's work calls for reach the agent.
      if (!has_link && !(of_kind == 1 && !kind_linked)) continue;
      wanted.push_back(a);
    }
  }
  if (wanted.empty()) return ctx;
  std::vector<std::string> lines{kHeader};
  std::set<std::string> names;
  std::set<std::string> given;
  std::vector<std::string> held;
  const std::vector<TokenLookup> tokens = lookup_tokens(state->credentials, wanted);
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    const Account& a = wanted[i];
    const TokenLookup& looked = tokens[i];
    const auto& token = looked.secret;
    if (!token) {
      // A token the keyring holds but would not give now: the agent learns
      // why the account is missing, and tells the person.
      if (looked.state != TokenState::missing && looked.state != TokenState::found)
        held.push_back("- " + std::string(provider_display(a.kind)) + " “" + a.label +
                       "”: sem token agora (" + token_state_text(looked.state) +
                       "); se o pedido precisar desta conta, diga isso à pessoa.");
      continue;
    }
    const std::string variable = "QOX_" + kind_upper(a.kind) + "_TOKEN_" + env_name_part(a.label);
    if (!names.insert(variable).second) continue;
    given.insert(a.id);
    lines.push_back("- " + std::string(provider_display(a.kind)) + " “" + a.label + "” (token na variável " +
                    variable + "): " + project_list(a.projects) + ".");
    // Selection leaves at most one account per kind as long as account ids are unique, so the
    // standard variable is not set twice with different tokens.
    ctx.env.emplace_back(std::string(standard_variable(a.kind)), *token);
    ctx.env.emplace_back(variable, *token);
  }
  // With no token to give, the text is either empty or the header plus the reasons; the closing
  // advice about using tokens is left out.
  if (given.empty()) {
    ctx.env.clear();
    if (held.empty()) return ctx;
    lines.insert(lines.end(), held.begin(), held.end());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) ctx.text += '\n';
      ctx.text += lines[i];
    }
    return ctx;
  }
  lines.insert(lines.end(), held.begin(), held.end());
  for (const auto& l : links) {
    // A link whose account gave no token would name a variable the agent
    // does not have.
    if (!given.count(l.account_id)) continue;
    lines.push_back("Esta pasta " + std::string(l.linked ? "é" : "parece ser (pelo nome)") + " o projeto “" +
                    l.project.name + "” [" + l.project.id + "] do " + std::string(provider_display(l.kind)) + " “" +
                    l.account + "”: " + std::string(standard_variable(l.kind)) + " já é o token dessa conta.");
    // Only a link from the folder's own files sets these, so a guess by name does not point the
    // Vercel command line at a project. Both are set together or not at all, as that tool expects
    // them as a pair.
    if (l.kind == Provider::vercel && l.linked && !l.project.team.empty()) {
      ctx.env.emplace_back("VERCEL_ORG_ID", l.project.team);
      ctx.env.emplace_back("VERCEL_PROJECT_ID", l.project.id);
    }
  }
  lines.push_back(kClosing);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) ctx.text += '\n';
    ctx.text += lines[i];
  }
  return ctx;
}

}  // namespace qox::accounts
