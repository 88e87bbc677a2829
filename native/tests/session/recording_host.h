#pragma once
// A session host for the session tests: real chat logs and index in the
// test's folder, every relayed line kept in order, stored conversation ids in
// a map, and what other subsystems would add set by the test.
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

#include "app/hosts.h"
#include "session/session.h"
#include "session/chat_log.h"
#include "session/stream.h"

namespace qox::test {

/// An observer that drops every line.
class NullObserver : public SessionObserver {
 public:
  void on_line(const std::string&) override {}
};

class RecordingHost : public SessionHost {
 public:
  explicit RecordingHost(std::filesystem::path chats_dir) : chats(std::move(chats_dir)) {
    index.path = chats / "index.json";
  }

  void emit(const std::string&, const nlohmann::json&) override {}
  bool main_window_focused() override { return false; }

  // As the application does: a line is shown once the log holds what was
  // logged before it, after the note of a write the disk refused.
  void relay_line(const std::string& key, const std::string& line) override {
    auto note = flush_chat_log(key);
    std::lock_guard lock(mu);
    if (closed) return;
    if (note) relayed.emplace_back(key, *note);
    relayed.emplace_back(key, line);
    cv.notify_all();
  }
  std::optional<std::string> flush_chat_log(const std::string& key) override { return qox::flush_chat_log(chats, key); }
  // What a page that draws typing was offered in place of each stream line.
  void relay_stream_line(const std::string& key, std::string_view line, const LineFacts&,
                         const LineTyping& typing) override {
    {
      std::lock_guard lock(mu);
      if (typing.delta) typed += typing.text;
    }
    relay_line(key, std::string(line));
  }
  void record_chat_line(const std::string& key, const std::string& line) override {
    std::optional<std::string> note;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      note = append_chat_line(chats, index, key, line);
      ++recorded;
      cv.notify_all();
    }
    // As the application does: the log stopped taking this turn's lines, and
    // the person is told why.
    if (note) relay_line(key, *note);
  }
  // Each change of a chat's waiting count, with how many messages the notes
  // in its log had told as not sent by then.
  void keep_waiting_count(const std::string& key, std::size_t waiting) override {
    std::uint64_t told = 0;
    for (const auto& l : chat_log_lines(chats, key)) {
      const auto p = parse_stream_line(l);
      if (p && stream_line_type(*p) == "qox_note") told += p->value("dropped", std::uint64_t{0});
    }
    std::lock_guard lock(mu);
    auto& seen = waiting_counts[key];
    if (seen.empty() ? waiting == 0 : seen.back().first == waiting) return;
    seen.emplace_back(waiting, told);
    cv.notify_all();
  }
  std::vector<std::string> read_chat_log(const std::string& key) override { return chat_log_tail(chats, key); }
  Status delete_chat_log(const std::string& key) override { return remove_chat_log(chats, key); }
  std::optional<std::string> agent_session_id_of(const std::string& key) override {
    std::lock_guard lock(mu);
    const auto it = ids.find(key);
    if (it == ids.end()) return std::nullopt;
    return it->second;
  }
  void store_agent_session_id(const std::string& key, const std::optional<std::string>& id) override {
    std::lock_guard lock(mu);
    if (id) ids[key] = *id;
    else ids.erase(key);
    cv.notify_all();
  }
  void record_limits(const nlohmann::json& line) override {
    std::lock_guard lock(mu);
    limits.push_back(line);
  }
  void start_delegation(const std::string& key, const Message&, const std::string& answer) override {
    std::lock_guard lock(mu);
    delegations.push_back(key + ": " + answer);
  }
  std::optional<MemoryBlock> build_project_memory(const Message&, bool fresh, bool, const BusyPeers& p) override {
    std::lock_guard lock(mu);
    fresh_calls.push_back(fresh);
    peers = p;
    return memory;
  }
  std::vector<McpServerEntry> whatsapp_mcp_server() override { return {}; }
  bool free_reads_enabled() override { return free_reads; }
  void record_turn_journal(const std::string& key, const Message&, bool outside, const std::string& summary,
                           const std::vector<std::string>& files) override {
    std::lock_guard lock(mu);
    journal.push_back(key + (outside ? " (fora): " : ": ") + summary + " [" + std::to_string(files.size()) + "]");
    cv.notify_all();
  }
  AssistantContext build_assistant_context(const std::string& folder, bool with_tokens) override {
    std::function<void(const std::string&)> gate;
    {
      std::lock_guard lock(mu);
      token_calls.push_back(with_tokens);
      gate = context_gate;
    }
    // A keyring slow to answer, as the test makes it.
    if (gate) gate(folder);
    std::lock_guard lock(mu);
    return context;
  }

  /// Waits (bounded) until `pred` holds, with the host's lock held.
  bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, pred);
  }
  /// The relayed lines of `key` (lock taken).
  std::vector<std::string> lines_of(const std::string& key) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& [k, l] : relayed)
      if (k == key) out.push_back(l);
    return out;
  }
  /// Relayed lines of `key` whose type is `type` (lock held by the caller).
  std::size_t count_type(const std::string& key, const std::string& type) const {
    std::size_t n = 0;
    for (const auto& [k, l] : relayed) {
      // Read only a line that names the type: this runs at every line relayed,
      // over every line so far, and a long answer's thousands of lines each
      // parsed again starved the chat's reader of the lock under the sanitizers.
      if (k != key || l.find(type) == std::string::npos) continue;
      const auto p = parse_stream_line(l);
      if (p && stream_line_type(*p) == type) ++n;
    }
    return n;
  }
  void close() {
    std::lock_guard lock(mu);
    closed = true;
  }

  std::filesystem::path chats;
  ChatIndex index;
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  std::vector<std::pair<std::string, std::string>> relayed;
  std::string typed;                        ///< the typing offered, joined
  std::size_t recorded = 0;
  std::map<std::string, std::string> ids;
  std::map<std::string, std::vector<std::pair<std::size_t, std::uint64_t>>> waiting_counts;
  std::vector<nlohmann::json> limits;
  std::vector<std::string> delegations, journal;
  std::vector<bool> fresh_calls;
  std::vector<bool> token_calls;  // with_tokens of each context built
  BusyPeers peers;
  std::optional<MemoryBlock> memory;
  AssistantContext context;
  /// Called (without the host's lock) as each turn's context is built.
  std::function<void(const std::string&)> context_gate;
  bool free_reads = false;
};

}  // namespace qox::test
