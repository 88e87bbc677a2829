// The chat list's commands: "chats_list", "chats_note", "chats_rename",
// "chats_delete", "chats_seen"; and the folders and files of the chat view:
// "new_free_chat", "projects_dir", "new_project", "paste_image", "file_info".
#include <map>
#include <mutex>
#include <optional>
#include <type_traits>

#include "app/app_state.h"
#include "app/arg_readers.h"
#include "app/commands.h"
#include "app/setup.h"
#include "knowledge/project_memory.h"
#include "platform/clock.h"
#include "platform/staged_writes.h"
#include "platform/paths.h"
#include "session/chat_commands.h"
#include "session/chat_key.h"
#include "session/chat_list.h"
#include "session/chat_log.h"
#include "session/free_chats.h"
#include "store/store.h"
#include "store/stored_file.h"

namespace qox {
namespace fs = std::filesystem;

namespace {
using Json = nlohmann::json;

// Only works out the path and creates nothing. Without a home folder the nullopt goes on to
// save_pasted_image, whose result becomes the answer.
std::optional<fs::path> pasted_images_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "colados";
}

// The folders a sweep looks at: every favourite step's, then every history
// item's, copied under the store lock.
ChatSweep sweep_of(AppState& s) {
  ChatSweep sweep;
  {
    std::lock_guard lock(s.store.mutex);
    // Folders are added as they come: repeated ones stay repeated, and only history items without
    // a cwd are left out.
    for (const auto& fav : s.store.value.data.favorites)
      for (const auto& step : fav.steps) sweep.folders.push_back(step.cwd);
    for (const auto& item : s.store.value.data.history)
      if (item.cwd) sweep.folders.push_back(*item.cwd);
  }
  sweep.free_chats_dir = free_chats_dir();
  return sweep;
}

// Joins the row copied from the index with what is true right now: the chat's activity, its log's
// size and whether its folder exists. Each row therefore costs file system lookups, made with
// error codes so that one missing file does not throw and lose the whole list.
Answer summary_of(AppState& s, const ChatListRow& row, const std::optional<fs::path>& free_dir) {
  const ChatActivityFlags act = s.sessions ? chat_activity_of(*s.sessions, row.key) : ChatActivityFlags{};
  std::error_code ec;
  const auto bytes = fs::file_size(chat_log_path(s.chats_dir, row.key), ec);
  std::error_code dir_ec;
  // An empty cwd counts as not existing, so such a row is shown as missing without asking the file
  // system.
  const bool exists = !row.cwd.empty() && fs::is_directory(row.cwd, dir_ec);
  Answer a = Answer::object();
  a["key"] = row.key;
  a["provider"] = std::string(agent_kind_name(row.kind));
  a["cwd"] = row.cwd;
  a["title"] = row.title;
  a["context"] = row.context;
  a["free"] = is_free_chat_folder(free_dir, row.cwd);
  a["messages"] = row.stat.messages;
  a["first"] = row.stat.first;
  a["last"] = row.stat.last;
  a["began"] = row.stat.began;
  a["at"] = row.stat.at;
  // On failure file_size returns the largest uintmax_t, so the error code is checked and a chat
  // without a log shows 0 bytes.
  a["bytes"] = ec ? std::uintmax_t{0} : bytes;
  a["missing"] = !exists;
  a["busy"] = act.busy;
  a["waiting"] = act.waiting;
  // With seen 100 and answered 120 the chat is unread; with both at 120 it is read. A busy chat is
  // not shown as unread until it stops being busy.
  a["unread"] = !act.busy && row.stat.seen < row.stat.answered;
  // The later of the two times: at 100 and answered 120 give 120.
  a["moved"] = std::max(row.stat.at, row.stat.answered);
  return a;
}

Answer attachment_to_answer(const AttachmentInfo& info) {
  Answer a = Answer::object();
  a["path"] = info.path;
  a["name"] = info.name;
  a["size"] = info.size;
  a["is_image"] = info.is_image;
  a["is_dir"] = info.is_dir;
  // The key is present even without a thumbnail, holding null. Both branches are wrapped in Answer
  // because the conditional needs one type.
  a["thumb"] = info.thumb ? Answer(*info.thumb) : Answer(nullptr);
  return a;
}

Result<Answer> path_answer(const Result<fs::path>& r) {
  if (!r) return fail(r.error());
  return Answer(r->string());
}

// What a folder's deletion changes in memory, as it was before.
struct ChatFolderHeld {
  // The normalized folder, which is also the key of `listed` in the chat index.
  std::string folder;
  // The key of `memory` in the memory store; it comes from project_key and need not equal the
  // folder's text.
  std::string project;
  // One entry for each chat key asked about. An empty optional records that the map had no such
  // key, which putting back must turn into an erase, not a default value.
  std::map<std::string, std::optional<std::string>> ids, rules;
  std::map<std::string, std::optional<Stat>> stats;
  std::optional<Folder> listed;
  std::optional<MemoryMap::mapped_type> memory;
};

// Must run before anything is cleared, as it is the only copy to go back to. The three locks are
// taken one after another and never held together, so this adds no lock order to respect, but the
// copy is not a single instant across the three stores.
ChatFolderHeld hold_chat_folder(AppState& s, const std::string& folder, const std::vector<std::string>& keys) {
  ChatFolderHeld h;
  h.folder = folder;
  h.project = knowledge::project_key(folder);
  auto get = [](const auto& map, const auto& key) {
    using V = typename std::decay_t<decltype(map)>::mapped_type;
    // Uses find because operator[] would insert the missing key, and copies the value so that a
    // later erase cannot reach it.
    const auto it = map.find(key);
    return it == map.end() ? std::optional<V>() : std::optional<V>(it->second);
  };
  {
    std::lock_guard lock(s.store.mutex);
    for (const auto& k : keys) {
      h.ids[k] = get(s.store.value.data.chats, k);
      h.rules[k] = get(s.store.value.data.chat_rules, k);
    }
  }
  {
    std::lock_guard lock(s.chat_index.mutex);
    for (const auto& k : keys) h.stats[k] = get(s.chat_index.index.chats, k);
    h.listed = get(s.chat_index.index.folders, folder);
  }
  {
    std::lock_guard lock(s.memory_store.mutex);
    h.memory = get(s.memory_store.projects, h.project);
  }
  return h;
}

// The mirror of hold_chat_folder, with the same locks in the same turn. It changes memory only and
// writes no file. Keys that were not held are left alone; the held ones are overwritten with
// whatever they had at the time of the copy.
void put_chat_folder_back(AppState& s, const ChatFolderHeld& h) {
  auto put = [](auto& map, const auto& key, const auto& value) {
    if (value)
      map[key] = *value;
    else
      map.erase(key);
  };
  {
    std::lock_guard lock(s.store.mutex);
    for (const auto& [k, v] : h.ids) put(s.store.value.data.chats, k, v);
    for (const auto& [k, v] : h.rules) put(s.store.value.data.chat_rules, k, v);
  }
  {
    std::lock_guard lock(s.chat_index.mutex);
    for (const auto& [k, v] : h.stats) put(s.chat_index.index.chats, k, v);
    put(s.chat_index.index.folders, h.folder, h.listed);
  }
  {
    std::lock_guard lock(s.memory_store.mutex);
    put(s.memory_store.projects, h.project, h.memory);
  }
}

}  // namespace

void register_chatlist_commands(CommandTable& t) {
  t.set("chats_list", [](AppState& s, const Json&) -> Result<Answer> {
    // Looked up once and shared by all the rows.
    const auto free_dir = free_chats_dir();
    Answer out = Answer::array();
    // Each row's activity is looked up after the index lock is released.
    for (const auto& row : list_chats(s.chat_index)) out.push_back(summary_of(s, row, free_dir));
    return out;
  });

  t.set("chats_note", [](AppState& s, const Json& a) -> Result<Answer> {
    // Stays empty unless the page asks for a sweep, so ordinary notes do not take the store lock
    // here.
    std::optional<ChatSweep> sweep;
    if (arg<bool>(a, "sweep")) sweep = sweep_of(s);
    if (auto st = note_chats(s.chats_dir, s.chat_index, arg<std::vector<ChatNote>>(a, "notes"), sweep); !st)
      return fail(st.error());
    return Answer(nullptr);
  });

  t.set("chats_rename", [](AppState& s, const Json& a) -> Result<Answer> {
    if (auto st = rename_chat_folder(s.chat_index, arg<std::string>(a, "cwd"), arg<std::string>(a, "title")); !st)
      return fail(st.error());
    return Answer(nullptr);
  });

  t.set("chats_delete", [](AppState& s, const Json& a) -> Result<Answer> {
    const std::string cwd = arg<std::string>(a, "cwd");
    // The chat keys and the index use the normalized form, while the raw cwd is kept for removing
    // a free chat's folder at the end.
    const std::string folder = normalize_path(cwd);
    if (folder.empty()) return fail("falta dizer qual conversa");
    // Whatever runs in the folder's chats stops first; their logs, Stats
    // and stored conversations go with them, as one change: every file is
    // written aside first and put in place only once all are, so that a
    // disk that refuses any of them leaves every file as it was, and memory
    // takes back what it had.
    std::vector<std::string> keys;
    // Gives three keys for each agent kind: the plain chat key and the same key behind "orq:" and
    // "orq-plan:". Keys are listed whether or not such a chat exists, and the same list serves
    // both the copy and the clearing.
    for (const AgentKind kind : all_agent_kinds)
      for (const char* prefix : {"", "orq:", "orq-plan:"}) keys.push_back(prefix + chat_key_for(kind, folder));
    const ChatFolderHeld held = hold_chat_folder(s, folder, keys);
    // Every failure after the copy must leave through here, so that memory is put back before the
    // error is answered. Returning fail directly would leave memory without the chats while their
    // files remain.
    auto refused = [&](const std::string& error) -> Result<Answer> {
      put_chat_folder_back(s, held);
      return fail(error);
    };
    {
      // A commit cut off by a crash is finished at the next start.
      StagedWrites staged(s.data_dir);
      // Any refusal from here on returns before the commit, so the staged files are not put in
      // place. Clearing comes before forgetting the folder, so that running chats have stopped by
      // the time their entries go.
      if (s.sessions) {
        for (const auto& key : keys)
          if (auto st = clear_chat(s.sessions, key); !st) return refused(st.error());
      }
      if (auto st = forget_chat_folder(s.chat_index, folder); !st) return refused(st.error());
      if (auto st = knowledge::forget_project_memory(s.memory_store, folder); !st) return refused(st.error());
      // Comes last, once every removal has been accepted. Until it succeeds the held copy is still
      // needed, which is why its failure also goes through refused.
      if (auto st = staged.commit(); !st) return refused(save_failed(s.chat_index.path, st.error()).text);
    }
    // A free chat's own folder (outside the data folder) goes last; one that
    // is not a free chat's is left alone.
    (void)remove_free_chat_folder(free_chats_dir(), cwd);
    return Answer(nullptr);
  });

  t.set("chats_seen", [](AppState& s, const Json& a) -> Result<Answer> {
    // Unlike open_chat, which carries on when the mark is refused, this reports the refusal to the
    // page. It also emits no "chats" event itself.
    if (auto st = mark_chat_seen(s.chat_index, arg<std::string>(a, "key"), now_secs()); !st) return fail(st.error());
    return Answer(nullptr);
  });

  t.set("new_free_chat", [](AppState&, const Json&) -> Result<Answer> {
    return path_answer(make_free_chat_folder(free_chats_dir(), now_secs()));
  });

  t.set("projects_dir", [](AppState&, const Json&) -> Result<Answer> {
    return path_answer(projects_dir_path(documents_dir()));
  });

  t.set("new_project", [](AppState&, const Json& a) -> Result<Answer> {
    return path_answer(make_project_folder(documents_dir(), arg<std::string>(a, "name")));
  });

  t.set("paste_image", [](AppState&, const Json& a) -> Result<Answer> {
    // Takes a reference into the arguments, as a pasted image's text can be long and a copy would
    // double it. Both at and get_ref throw on a missing or non-text value, so this relies on the
    // dispatcher's check of the declared argument.
    const auto& data = a.at("data").get_ref<const std::string&>();
    return path_answer(save_pasted_image(pasted_images_dir(), data, now_secs()));
  });

  t.set("file_info", [](AppState&, const Json& a) -> Result<Answer> {
    // Starts as an array so that an empty list of paths answers [] and not null.
    Answer out = Answer::array();
    for (const auto& info : describe_attachments(arg<std::vector<std::string>>(a, "paths")))
      out.push_back(attachment_to_answer(info));
    return out;
  });
}

}  // namespace qox
