/*
 * Keeps a record per project folder and builds from it the text an assistant receives before the
 * person's message. Finished turns append entries, the person sets notes and the sharing switch,
 * and build_project_memory picks what a given assistant has not been told yet, then marks it as
 * told. The records live in the MemoryStore, guarded by its mutex, and are written to disk after
 * changes. Changes asked for by the person are undone when that write fails, while the journal and
 * the told marks stay in memory.
 */
#include "knowledge/project_memory.h"

#include <algorithm>
#include <mutex>

#include "platform/log.h"
#include "platform/paths.h"
#include "store/stored_file.h"
#include "text/text.h"

namespace qox::knowledge {

namespace {

// The callers hold the store's lock. A failed write is logged and leaves the
// map as it is; the next change writes it again.
Status save(const MemoryStore& store) {
  // A store without a path lives in memory only, and saving it counts as success.
  if (store.path.empty()) return {};
  if (auto st = save_project_memory(store.path, store.projects); !st) return save_failed(store.path, st.error());
  return {};
}

std::string file_name_of(const std::string& path) {
  // Accepts both kinds of separator: "src/a.cpp" gives "a.cpp", and a path without one is returned
  // whole.
  const auto cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string journal_line(const Entry& e, std::uint64_t now) {
  std::string files;
  for (const auto& f : e.files) {
    if (!files.empty()) files += ", ";
    files += file_name_of(f);
  }
  if (!e.files.empty()) files = " Arquivos: " + files + ".";
  const std::string did = e.did.empty() ? "(sem resposta em texto)" : e.did;
  return "- " + std::string(agent_short_name(e.who)) + ", " + memory_moment(e.at, now) + ". Pedido: “" + e.asked + "”. Resultado: “" + did +
         "”." + files;
}

}  // namespace

// An empty folder stays an empty key, which callers test to tell that there is no project.
std::string project_key(const std::string& cwd) { return cwd.empty() ? std::string() : normalize_path(cwd); }

bool project_memory_off(const MemoryStore& store, const std::string& key) {
  std::lock_guard lock(store.mutex);
  auto it = store.projects.find(key);
  return it != store.projects.end() && it->second.off;
}

MemoryView project_memory_view(const MemoryStore& store, const std::string& key) {
  // The function takes the lock itself, so callers in this file call it before taking the lock or
  // after letting it go. The view holds copies and can be used without the lock.
  std::lock_guard lock(store.mutex);
  MemoryView view;
  auto it = store.projects.find(key);
  if (it == store.projects.end()) return view;
  view.entries = it->second.entries;
  view.notes = it->second.notes;
  view.off = it->second.off;
  return view;
}

Result<MemoryView> set_project_memory(MemoryStore& store, const std::string& cwd, const std::optional<std::string>& notes,
                                      std::optional<bool> off, std::optional<bool> clear,
                                      const std::function<void(const std::string& key)>& emitted) {
  const std::string key = project_key(cwd);
  if (key.empty()) return fail("falta dizer qual projeto");
  Status saved;
  if (notes || off || clear) {
    std::lock_guard lock(store.mutex);
    // The whole map is copied because the lines below may also create the record; putting the copy
    // back removes that too.
    auto before = store.projects;
    if (notes) store.projects[key].notes = first_chars(trim_text(*notes), kNotesMax);
    if (off) store.projects[key].off = *off;
    // Clearing leaves notes_told alone, so a resumed conversation is not sent the same notes
    // again.
    if (clear && *clear) {
      auto it = store.projects.find(key);
      if (it != store.projects.end()) {
        it->second.entries.clear();
        it->second.told.clear();
      }
    }
    saved = save(store);
    // What memory.json refused is not shown either.
    if (!saved) store.projects = std::move(before);
  }
  // Called after the lock is released, so the callback can read the store, and also when the write
  // failed.
  if (emitted) emitted(key);
  if (!saved) return fail(saved.error());
  return project_memory_view(store, key);
}

bool record_memory_entry(MemoryStore& store, const std::string& cwd, Entry entry) {
  const std::string key = project_key(cwd);
  if (key.empty()) return false;
  std::lock_guard lock(store.mutex);
  auto& record = store.projects[key];
  if (record.off) return false;
  record.entries.push_back(std::move(entry));
  // Drops from the front: with 81 entries the first one goes and the newest 80 stay.
  if (record.entries.size() > kEntriesMax)
    record.entries.erase(record.entries.begin(), record.entries.end() - static_cast<std::ptrdiff_t>(kEntriesMax));
  // A turn's journal entry is answered to nobody: one the file refused stays
  // for the next turns of this run and goes out with the next write.
  (void)save(store);
  return true;
}

Status forget_project_memory(MemoryStore& store, const std::string& cwd) {
  const std::string key = project_key(cwd);
  std::lock_guard lock(store.mutex);
  if (!store.projects.contains(key)) return {};
  auto before = store.projects;
  store.projects.erase(key);
  auto saved = save(store);
  if (!saved) store.projects = std::move(before);
  return saved;
}

void sort_memory_peers(std::vector<MemoryPeer>& peers) {
  // Comparing by name alone leaves peers of one kind equal, and the stable sort keeps those in
  // their given order.
  std::stable_sort(peers.begin(), peers.end(), [](const MemoryPeer& a, const MemoryPeer& b) {
    return agent_kind_name(a.kind) < agent_kind_name(b.kind);
  });
}

std::string memory_moment(std::uint64_t at, std::uint64_t now) {
  // An entry dated after `now` counts as zero seconds old; the unsigned subtraction would
  // otherwise wrap to a huge number.
  const std::uint64_t elapsed = now > at ? now - at : 0;
  if (elapsed < 90) return "agora há pouco";
  // Divisions round down: 90 s gives "há 1 min" and 7200 s "há 2 h". Days start at 172800 s, so
  // the smallest is "há 2 dias" and no singular is needed.
  if (elapsed < 3600) return "há " + std::to_string(elapsed / 60) + " min";
  if (elapsed < 172800) return "há " + std::to_string(elapsed / 3600) + " h";
  return "há " + std::to_string(elapsed / 86400) + " dias";
}

std::optional<MemoryBlock> build_project_memory(MemoryStore& store, const Message& message, bool fresh, bool outside,
                                                const std::vector<MemoryPeer>& peers, std::uint64_t now) {
  const std::string folder = project_key(message.cwd);
  const std::string id(agent_kind_name(message.provider));

  if (outside) {
    if (message.from_queue) {
      // A merged queue sent from outside: what it would have been told now
      // counts as told.
      if (project_memory_view(store, folder).entries.empty()) return std::nullopt;
      // The view above has already released the lock, so it can be taken here. Setting the mark to
      // `now` keeps the entries up to this moment from being told to this assistant in a later
      // resumed turn.
      std::lock_guard lock(store.mutex);
      store.projects[folder].told[id] = now;
      (void)save(store);
      return std::nullopt;
    }
    const MemoryView view = project_memory_view(store, folder);
    const std::string notes = trim_text(view.notes);
    if (notes.empty() || view.off) return std::nullopt;
    // The notes are sent on every such turn: no mark is set, and the news count stays 0.
    return MemoryBlock{"[Qox Util · notas da pessoa para todos os assistentes deste projeto]\n" + notes, 0};
  }

  if (folder.empty() || project_memory_off(store, folder)) return std::nullopt;

  std::lock_guard lock(store.mutex);
  auto found = store.projects.find(folder);
  // Returns before the operator[] below, which would otherwise create an empty record for a folder
  // with nothing to tell.
  if (peers.empty() && found == store.projects.end()) return std::nullopt;
  ProjectMemory& record = store.projects[folder];

  std::vector<const Entry*> told_entries;
  if (fresh) {
    // With 10 entries, from is 4 and entries 4 to 9 are told. A fresh conversation also gets this
    // assistant's own entries, as it remembers none of them.
    const std::size_t from = record.entries.size() > 6 ? record.entries.size() - 6 : 0;
    for (std::size_t i = from; i < record.entries.size(); ++i) told_entries.push_back(&record.entries[i]);
  } else {
    auto t = record.told.find(id);
    // An assistant never told anything here starts from 0, so the others' whole journal qualifies
    // before the cut to 8.
    const std::uint64_t since = t == record.told.end() ? 0 : t->second;
    for (const auto& e : record.entries)
      if (e.who != message.provider && e.at > since) told_entries.push_back(&e);
    // Keeps the newest 8. The older ones are not told in later resumed turns either, since the
    // mark moves to `now` below.
    if (told_entries.size() > 8) told_entries.erase(told_entries.begin(), told_entries.end() - 8);
  }

  const std::string notes = trim_text(record.notes);
  auto nt = record.notes_told.find(id);
  // Compares with the text last told, not a flag, so edited notes are sent again to a resumed
  // conversation.
  const bool with_notes = !notes.empty() && (fresh || nt == record.notes_told.end() || nt->second != notes);

  if (!with_notes && peers.empty() && told_entries.empty()) {
    (void)save(store);
    return std::nullopt;
  }

  std::vector<std::string> parts;
  parts.push_back(
      "[Qox Util · memória do projeto, compartilhada entre os assistentes que trabalham nesta pasta. É contexto para "
      "você: não responda a isto.]");
  if (with_notes) parts.push_back("Notas da pessoa para todos os assistentes deste projeto:\n" + notes);
  if (!told_entries.empty()) {
    std::string journal = fresh ? "As últimas coisas feitas neste projeto:"
                                : "O que os outros assistentes fizeram aqui desde a sua última mensagem:";
    // told_entries points into record.entries, so the lock must stay held and the journal
    // unchanged until this loop is done.
    for (const Entry* e : told_entries) journal += "\n" + journal_line(*e, now);
    parts.push_back(std::move(journal));
  }
  for (const auto& peer : peers)
    parts.push_back("Agora mesmo o " + std::string(agent_short_name(peer.kind)) + " está trabalhando neste projeto. Pedido: “" +
                    cut_chars(collapse_white(peer.request), 220) + "”.");
  parts.push_back("[Fim da memória. A mensagem da pessoa vem a seguir.]");

  MemoryBlock block;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) block.text += "\n\n";
    block.text += parts[i];
  }
  // Three entries, one peer and new notes make 5; the opening and closing lines are not counted.
  block.news = static_cast<std::uint32_t>(told_entries.size() + peers.size() + (with_notes ? 1 : 0));

  record.told[id] = now;
  // Stores the current notes even when they are empty, so notes removed and later put back count
  // as new.
  record.notes_told[id] = notes;
  // What this turn was told is the program's own bookkeeping, answered to
  // nobody (here and above): marks memory.json refused stay for this run.
  (void)save(store);
  return block;
}

}  // namespace qox::knowledge
