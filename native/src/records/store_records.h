#pragma once
// The records of store.json: favourites, the process history, the agent
// programs' conversation ids per chat, the theme and the free-reads switch.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace qox {

/// One command of a favourite (also the `steps` argument of "play").
struct FavoriteStep {
  std::string command;
  std::string cwd;

  bool operator==(const FavoriteStep&) const = default;
};
const json::RecordDesc<FavoriteStep>& json_record(json::Tag<FavoriteStep>);

/// A named list of commands that starts a project's servers.
struct Favorite {
  std::string id;  ///< made by next_id; empty until saved
  std::string name;
  std::vector<FavoriteStep> steps;
  std::vector<std::uint16_t> ports;  ///< ascending, no repeats once saved
  std::string url;
  bool auto_open = false;
  std::uint64_t created = 0;
  std::optional<std::uint64_t> last_run;  ///< written null while never started

  bool operator==(const Favorite&) const = default;
};
const json::RecordDesc<Favorite>& json_record(json::Tag<Favorite>);

/// One process group that ran, identified by (root, started).
struct HistoryItem {
  std::string id;
  std::string name;
  std::string category;  ///< "dev" or "db"
  std::vector<std::uint16_t> ports;
  std::string command;
  std::optional<std::string> cwd;
  std::uint32_t root = 0;
  std::uint64_t started = 0;
  std::uint64_t last_seen = 0;
  std::optional<std::uint64_t> ended;  ///< none while it runs
  std::optional<std::string> how;      ///< "killed" or "ended"; none while it runs

  bool operator==(const HistoryItem&) const = default;
};
const json::RecordDesc<HistoryItem>& json_record(json::Tag<HistoryItem>);

/// The root of store.json.
struct Data {
  std::vector<Favorite> favorites;
  std::vector<HistoryItem> history;  ///< oldest first
  std::map<std::string, std::string> chats;  ///< chat key -> agent conversation id
  std::string theme;  ///< "light", "dark", or empty while never chosen
  bool free_reads = false;
  /// chat key -> digest of the rules its agent conversation last received
  std::map<std::string, std::string> chat_rules;

  bool operator==(const Data&) const = default;
};
const json::RecordDesc<Data>& json_record(json::Tag<Data>);

}  // namespace qox
