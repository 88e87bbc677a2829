#pragma once
// Small chat data folders for the tool tests: an index and the logs of a
// few chats, written in the program's own formats.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/enums.h"
#include "session/chat_key.h"
#include "session/chat_log.h"
#include "session/stream.h"
#include "store/chat_index_file.h"
#include "support/test_support.h"

namespace qox::test {

inline std::string person(std::uint64_t at, const std::string& text) {
  return qox_user_line(at, std::nullopt, false, text);
}

inline std::string assistant(const std::string& text) {
  nlohmann::json line{{"type", "assistant"},
                      {"parent_tool_use_id", nullptr},
                      {"message",
                       {{"role", "assistant"},
                        {"content", nlohmann::json::array({{{"type", "text"}, {"text", text}}})}}}};
  return line.dump();
}

/// A tool result line, as large as asked.
inline std::string tool_result(const std::string& text) {
  nlohmann::json line{
      {"type", "user"},
      {"message",
       {{"role", "user"},
        {"content", nlohmann::json::array({{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", text}}})}}}};
  return line.dump();
}

class ChatData {
 public:
  /// `data` is read at each use (a fixture sets its folder after construction).
  explicit ChatData(const std::filesystem::path& data) : data_(data) {}

  /// A chat of `kind` in `folder` whose person last wrote at `at`; `title`
  /// empty leaves the folder without a stored title.
  std::string chat(AgentKind kind, const std::string& folder, const std::string& title, std::uint64_t at,
                   const std::vector<std::string>& lines) {
    const std::string key = chat_key_for(kind, normalize_path(folder));
    Stat st;
    st.messages = 1;
    st.at = at;
    index_.chats[key] = st;
    Folder f;
    f.cwd = folder;
    f.title = title;
    index_.folders[normalize_path(folder)] = f;
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    write_text(chat_log_path(data_ / "chats", key), text);
    (void)save_chats_index(data_ / "chats" / "index.json", index_);
    return key;
  }

  ChatIndexFile& index() { return index_; }
  void save() { (void)save_chats_index(data_ / "chats" / "index.json", index_); }

 private:
  const std::filesystem::path& data_;
  ChatIndexFile index_;
};

}  // namespace qox::test
