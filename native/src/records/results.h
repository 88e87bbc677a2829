#pragma once
// The records that command answers and event payloads carry. They are only
// written (compact), every key always, none as a left-out key.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "records/enums.h"
#include "records/limits_records.h"
#include "records/settings_records.h"

namespace qox {

/// One process group of a scan.
struct ProcessEntry {
  std::uint32_t root = 0;
  std::uint32_t pid = 0;
  std::string name;
  std::string category;  ///< dev, db, infra, idle, other
  std::vector<std::uint16_t> ports;
  std::optional<std::string> project;
  std::string cmd;  ///< clipped to 220 characters + "…"
  std::string command;
  std::optional<std::string> cwd;
  std::uint64_t started = 0;
  double mem_mb = 0;
  std::uint64_t uptime = 0;
  std::uint64_t procs = 0;
  bool is_protected = false;  ///< JSON key "protected"
  std::optional<std::string> tag;
  std::optional<std::string> service;
};
const json::RecordDesc<ProcessEntry>& json_record(json::Tag<ProcessEntry>);

/// The answer of "scan" and the "processes" payload.
struct ProcessSnapshot {
  std::vector<ProcessEntry> entries;
  std::uint64_t rev = 0;  ///< the store's revision but for the history's own saves (favourites and the rest)
  std::uint64_t history_rev = 0;    ///< the history's revision
  std::uint64_t history_count = 0;  ///< the entries the history holds
};
const json::RecordDesc<ProcessSnapshot>& json_record(json::Tag<ProcessSnapshot>);

/// A release the last check offered.
struct UpdateOffer {
  std::string version;
  std::string notes;
};
const json::RecordDesc<UpdateOffer>& json_record(json::Tag<UpdateOffer>);

/// The outcome of the last update check.
struct UpdateStatus {
  std::string current;
  std::optional<UpdateOffer> available;
  std::uint64_t checked_at = 0;
  std::string error;
};
const json::RecordDesc<UpdateStatus>& json_record(json::Tag<UpdateStatus>);

/// One provider's reading with its samples.
struct LimitsReport {
  std::string provider;
  std::string plan;
  std::vector<Window> windows;
  std::uint64_t seen_at = 0;
  std::vector<Sample> samples;

  bool operator==(const LimitsReport&) const = default;
};
const json::RecordDesc<LimitsReport>& json_record(json::Tag<LimitsReport>);

/// One deploy account as the page lists it.
struct AccountView {
  std::string id;
  Provider kind = Provider::supabase;
  std::string label;
  std::string who;
  std::uint64_t projects = 0;
  std::uint64_t refreshed = 0;
  std::vector<std::string> sample;  ///< first 4 project names
};
const json::RecordDesc<AccountView>& json_record(json::Tag<AccountView>);

/// One folder's project memory as the page sees it.
struct MemoryView {
  std::vector<Entry> entries;
  std::string notes;
  bool off = false;
};
const json::RecordDesc<MemoryView>& json_record(json::Tag<MemoryView>);

/// A paired device as the page lists it (no keys).
struct DeviceView {
  std::string id;
  std::string name;
  std::uint64_t paired_at = 0;
  std::uint64_t last_seen = 0;
  bool connected = false;
};
const json::RecordDesc<DeviceView>& json_record(json::Tag<DeviceView>);

/// Remote access as the page sees it.
struct RemoteStatus {
  bool enabled = false;
  std::string relay;
  bool online = false;
  std::vector<DeviceView> devices;
};
const json::RecordDesc<RemoteStatus>& json_record(json::Tag<RemoteStatus>);

/// A message an agent wants to send on WhatsApp, waiting for the person.
struct PendingApproval {
  std::string id;
  std::string name;
  std::string phone;
  bool group = false;
  std::string text;
  std::string via;
};
const json::RecordDesc<PendingApproval>& json_record(json::Tag<PendingApproval>);

/// The speech-to-text model.
struct SpeechState {
  bool ready = false;
  bool preparing = false;
  std::uint64_t progress = 0;
  std::string error;
  bool ffmpeg = false;
  std::uint64_t bytes = 0;
};
const json::RecordDesc<SpeechState>& json_record(json::Tag<SpeechState>);

/// The Node.js runtime found for the WhatsApp service.
struct NodeView {
  bool found = false;
  std::string version;
  bool ok = false;
};
const json::RecordDesc<NodeView>& json_record(json::Tag<NodeView>);

/// The WhatsApp link as the page sees it.
struct WhatsappState {
  std::string state = "off";
  std::string name;
  std::string phone;
  std::uint64_t chats = 0;
  std::uint64_t messages = 0;
  std::uint64_t contacts = 0;
  std::uint64_t oldest = 0;
  std::uint64_t newest = 0;
  std::optional<std::uint64_t> progress;  ///< null while no history download runs
  std::string error;
  std::vector<PendingApproval> pending;
  SpeechState speech;
  bool enabled = false;
  NodeView node;
  std::string qr;  ///< SVG markup, empty when none
  AssistantSettings qox;
};
const json::RecordDesc<WhatsappState>& json_record(json::Tag<WhatsappState>);

/// A reasoning effort a model offers.
struct EffortOption {
  std::string id;
  std::string label;
  std::string hint;
  std::string model;
};
const json::RecordDesc<EffortOption>& json_record(json::Tag<EffortOption>);

/// A model choice of an agent program.
struct ModelOption {
  std::string id;
  std::string label;
  std::string hint;
  std::string group;
  std::vector<EffortOption> efforts;
  std::string effort;
};
const json::RecordDesc<ModelOption>& json_record(json::Tag<ModelOption>);

/// One watched address.
struct WatchedSite {
  std::string url;
  bool up = false;
  std::uint64_t since = 0;
  std::uint64_t checked = 0;
  std::uint32_t fails = 0;
  std::string error;
};
const json::RecordDesc<WatchedSite>& json_record(json::Tag<WatchedSite>);

/// What a stop request ended and what it could not.
struct KillReport {
  std::uint64_t killed = 0;
  std::vector<std::string> failed;
  std::vector<std::string> ended;  // what each ended group took with it, in words
};
const json::RecordDesc<KillReport>& json_record(json::Tag<KillReport>);

/// Whether an agent program is found and signed in.
struct AgentStatus {
  bool found = false;
  bool logged_in = false;
  std::string path;
};
const json::RecordDesc<AgentStatus>& json_record(json::Tag<AgentStatus>);

/// WhatsApp voice notes and videos in the Downloads folder.
struct MediaScan {
  std::string folder;
  std::uint64_t audios = 0;
  std::uint64_t videos = 0;
  std::uint64_t bytes = 0;
};
const json::RecordDesc<MediaScan>& json_record(json::Tag<MediaScan>);

}  // namespace qox
