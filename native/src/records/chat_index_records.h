#pragma once
// The records of chats/index.json: one Folder per chat folder and one Stat
// per chat in which the person wrote.
#include <cstdint>
#include <map>
#include <string>

#include "json/record.h"

namespace qox {

/// What the chat list knows of one chat folder.
struct Folder {
  std::string cwd;  ///< as last noted, not normalized
  std::string title;
  std::string context;
  std::uint64_t at = 0;  ///< latest note; never lowered

  bool operator==(const Folder&) const = default;
};
const json::RecordDesc<Folder>& json_record(json::Tag<Folder>);

/// Running statistics of one chat.
struct Stat {
  std::uint64_t messages = 0;
  std::string first;  ///< preview of the first message
  std::string last;   ///< preview of the latest message
  std::uint64_t began = 0;
  std::uint64_t at = 0;
  std::uint64_t answered = 0;  ///< 0 while no turn ended
  std::uint64_t seen = 0;      ///< 0 while never looked at

  bool operator==(const Stat&) const = default;
};
const json::RecordDesc<Stat>& json_record(json::Tag<Stat>);

/// The root of chats/index.json.
struct ChatIndexFile {
  std::map<std::string, Folder> folders;  ///< normalized folder -> Folder
  std::map<std::string, Stat> chats;      ///< chat key -> Stat

  bool operator==(const ChatIndexFile&) const = default;
};
const json::RecordDesc<ChatIndexFile>& json_record(json::Tag<ChatIndexFile>);

}  // namespace qox
