/*
 * Keeps the main store in memory and mirrors it to store.json. Loading first copies a former store
 * if needed, then parses the file. Changes go through `save_store`, which updates the revision,
 * save time and `unsaved` flag; `save_store_or_restore` adds a rollback of the data.
 */
#include "store/store.h"

#include <cstdio>

#include "json/record.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "store/stored_file.h"

namespace qox {
namespace fs = std::filesystem;

namespace {

// The first start under the new identifier takes over the former store.
void migrate_former_store(const fs::path& data_dir, const fs::path& file) {
  std::error_code ec;
  // `symlink_status` does not follow links, so even a dangling link at the new path stops the
  // migration.
  if (fs::exists(fs::symlink_status(file, ec))) return;
  if (!data_dir.has_parent_path()) return;
  const fs::path former = data_dir.parent_path() / "dev.malvorin.app" / "store.json";
  if (!fs::is_regular_file(former, ec)) return;
  if (auto text = read_file(former)) (void)write_stored(file, *text, TmpName::json_tmp);
}

bool id_in_use(const Data& data, const std::string& id) {
  for (const auto& f : data.favorites)
    if (f.id == id) return true;
  for (const auto& h : data.history)
    if (h.id == id) return true;
  return false;
}

}  // namespace

Store load_store(const fs::path& data_dir) {
  Store s;
  s.path = data_dir / "store.json";
  migrate_former_store(data_dir, s.path);
  s.data = load_stored<Data>(s.path);
  s.saved_at = now_secs();
  return s;
}

// The revision and save time advance even when the write fails.
Status save_store(Store& store) {
  ++store.rev;
  store.saved_at = now_secs();
  auto st = write_stored(store.path, json::write(store.data, json::Style::pretty), TmpName::json_tmp);
  store.unsaved = !st;
  if (!st) return save_failed(store.path, st.error());
  return {};
}

// `before` must be copied ahead of the change; only `data` is rolled back, not `rev` or
// `saved_at`.
Status save_store_or_restore(Store& store, Data before) {
  auto st = save_store(store);
  if (!st) {
    store.data = std::move(before);
    // What a command changed is undone; an earlier change memory still
    // holds unsaved stays marked by `unsaved`.
  }
  return st;
}

std::string next_id(Store& store) { return next_id(store, now_secs()); }

// The id is `now * 1000 + n` in hex, then `n % 256` as two hex digits: now 1000 and n 1 give
// "f424101". A taken id loops again with the next `n`.
std::string next_id(Store& store, std::uint64_t now) {
  for (;;) {
    const std::uint64_t n = ++store.id_seq;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%llx%02llx", static_cast<unsigned long long>(now * 1000 + n),
                  static_cast<unsigned long long>(n % 256));
    std::string id = buf;
    if (!id_in_use(store.data, id)) return id;
  }
}

Status remove_chat_setting(Store& store, const std::string& chat_key) {
  // An unknown key succeeds without a write or a new revision.
  if (!store.data.chats.contains(chat_key) && !store.data.chat_rules.contains(chat_key)) return {};
  Data before = store.data;
  store.data.chats.erase(chat_key);
  store.data.chat_rules.erase(chat_key);
  return save_store_or_restore(store, std::move(before));
}

std::vector<Favorite> favorites_snapshot(const Store& store) { return store.data.favorites; }

bool refresh_save_due(const Store& store, std::uint64_t now) {
  // A clock set back counts as zero seconds elapsed, avoiding unsigned wraparound.
  const std::uint64_t since = now > store.saved_at ? now - store.saved_at : 0;
  return since >= 60;
}

}  // namespace qox
