#pragma once
// The chat side of a launch for these tests: process maps, a stored
// conversation id, a fixed assistant context, and tiny readers that collect
// each child's lines (the real readers belong to the chat sessions).
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "launch/launch.h"

namespace qox::test {

struct ReaderLine {
  std::string key;
  std::uint64_t generation = 0;
  bool err = false;
  std::string text;
};

class TestSide : public LaunchSide {
 public:
  AgentProcesses maps;
  std::optional<std::string> session_id;
  AssistantContext context;
  std::vector<McpServerEntry> servers;
  std::vector<std::string> context_folders;

  ~TestSide() override {
    kill_all_agent_children(maps);
    for (auto& t : threads_) t.join();
  }

  AgentProcesses& processes() override { return maps; }
  std::optional<std::string> agent_session_id_of(const std::string&) override { return session_id; }
  void store_agent_session_id(const std::string&, const std::optional<std::string>& id) override { session_id = id; }
  /// What the chat keeps of the rules its conversation received.
  std::optional<std::string> rules;
  std::optional<std::string> agent_rules_of(const std::string&) override { return rules; }
  void store_agent_rules(const std::string&, const std::optional<std::string>& digest) override { rules = digest; }
  AssistantContext build_assistant_context(const std::string&, const Message& msg) override {
    context_folders.push_back(msg.cwd);
    return context;
  }
  std::vector<McpServerEntry> whatsapp_mcp_server() override { return servers; }

  bool start_readers(AgentKind kind, const std::string& key, std::uint64_t generation, std::uint64_t run, Fd out,
                     Fd err) override {
    ++readers_started;
    threads_.emplace_back([this, kind, key, generation, run, fd = std::move(out)]() mutable {
      read_lines(fd.get(), key, generation, false);
      auto code = finish_child(maps.of(kind), key, run);
      std::lock_guard<std::mutex> lock(mutex_);
      exits.push_back({key, generation, code});
      cv_.notify_all();
    });
    threads_.emplace_back([this, key, generation, fd = std::move(err)]() mutable {
      read_lines(fd.get(), key, generation, true);
    });
    return true;
  }

  struct Exit {
    std::string key;
    std::uint64_t generation;
    std::optional<int> code;
  };

  /// Waits until `pred` holds over the lines read so far.
  bool wait_for(const std::function<bool(const std::vector<ReaderLine>&)>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(90)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return pred(lines_); });
  }
  bool wait_exits(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(90)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return exits.size() >= n; });
  }
  std::vector<ReaderLine> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  /// Parsed stdout lines of a type.
  std::vector<nlohmann::json> of_type(const std::string& type) {
    std::vector<nlohmann::json> out;
    for (const auto& l : lines()) {
      if (l.err) continue;
      auto j = nlohmann::json::parse(l.text, nullptr, false);
      if (j.is_object() && j.value("type", "") == type) out.push_back(j);
    }
    return out;
  }
  std::vector<Exit> exits_copy() {
    std::lock_guard<std::mutex> lock(mutex_);
    return exits;
  }

  std::atomic<int> readers_started{0};
  std::vector<Exit> exits;

 private:
  void read_lines(int fd, const std::string& key, std::uint64_t generation, bool err) {
    std::string buf;
    char chunk[8192];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        push({key, generation, err, buf.substr(0, nl)});
        buf.erase(0, nl + 1);
      }
    }
    if (!buf.empty()) push({key, generation, err, buf});
  }
  void push(ReaderLine l) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(l));
    cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<ReaderLine> lines_;
  std::vector<std::thread> threads_;
};

/// Sets an environment variable for the test's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;  // a copy: callers pass names of temporaries
  std::optional<std::string> old_;
};

/// The folder of the real agent programs installed by the test set-up.
inline std::string agents_bin() { return std::string(QOX_SOURCE_DIR) + "/build-deps/agents/node_modules/.bin"; }

}  // namespace qox::test
