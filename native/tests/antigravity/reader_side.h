#pragma once
// The chat side of a launch with the real readers of Antigravity and Kilo:
// every line they hand on is collected, with the end of each run.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "antigravity/program_run.h"
#include "antigravity/reader.h"
#include "kilo/reader.h"
#include "launch/launch.h"

namespace qox::test {

class ReaderSide : public LaunchSide {
 public:
  struct Line {
    bool err = false;
    std::string text;
  };

  AgentProcesses maps;
  std::optional<std::string> session_id;
  AssistantContext context;

  ~ReaderSide() override {
    kill_all_agent_children(maps);
    for (auto& t : threads_) t.join();
  }

  AgentProcesses& processes() override { return maps; }
  std::optional<std::string> agent_session_id_of(const std::string&) override { return session_id; }
  void store_agent_session_id(const std::string&, const std::optional<std::string>& id) override { session_id = id; }
  AssistantContext build_assistant_context(const std::string&, const Message&) override { return context; }
  std::vector<McpServerEntry> whatsapp_mcp_server() override { return {}; }
  /// The earlier views of the rule's files the next turns are judged by.
  RuleViews views;
  RuleViews rule_views(const Message&) override { return views; }

  bool start_readers(AgentKind kind, const std::string& key, std::uint64_t, std::uint64_t run, Fd out,
                     Fd err) override {
    AgentLineSink sink;
    sink.output = [this](const std::string& l) { push({false, l}); };
    sink.error = [this](const std::string& l) { push({true, l}); };
    sink.end = [this](std::optional<int> code, bool) {
      std::lock_guard lock(mutex_);
      ends_.push_back(code);
      cv_.notify_all();
    };
    if (kind == AgentKind::kilo) {
      auto slot = std::make_shared<PermissionSlot>();
      threads_.emplace_back([this, key, run, slot, sink, fd = std::move(out)]() mutable {
        kilo_reader_thread(std::move(fd), maps.kilo, key, run, slot, sink);
      });
      threads_.emplace_back([this, slot, sink, fd = std::move(err)]() mutable {
        kilo_stderr_thread(std::move(fd), slot, sink);
        error_stream_closed();
      });
      return true;
    }
    threads_.emplace_back([this, kind, key, run, sink, fd = std::move(out)]() mutable {
      antigravity_reader_thread(std::move(fd), maps.of(kind), key, run, sink);
    });
    threads_.emplace_back([this, sink, fd = std::move(err)]() mutable {
      read_lines(fd.get(), [&](const std::string& l) {
        if (l.find_first_not_of(" \t\r") != std::string::npos) sink.error(l);
      });
      error_stream_closed();
    });
    return true;
  }

  /// Waits for the end of `n` runs and for their error streams to close (the
  /// error reader is a thread of its own, so its last lines can come after
  /// the end); false when `limit` passed. Bounded generously: the real kilo
  /// takes a minute to start on a busy machine (its config, project indexing
  /// and a model list it cannot fetch).
  bool wait_ends(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(300)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return ends_.size() >= n && errors_closed_ >= n; });
  }
  std::vector<Line> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::optional<int>> ends() {
    std::lock_guard lock(mutex_);
    return ends_;
  }
  /// The stream lines (not error output), in order.
  std::vector<std::string> output() {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (!l.err) out.push_back(l.text);
    return out;
  }
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.err) out.push_back(l.text);
    return out;
  }

 private:
  void error_stream_closed() {
    std::lock_guard lock(mutex_);
    ++errors_closed_;
    cv_.notify_all();
  }
  void push(Line l) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(l));
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Line> lines_;
  std::vector<std::optional<int>> ends_;
  std::size_t errors_closed_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace qox::test
